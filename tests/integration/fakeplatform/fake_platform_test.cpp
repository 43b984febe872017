// The fake platform as tests use it: scripted gRPC and HTTP answers, the record of every call, the
// control API, and registration in a real etcd (TAV_TEST_ETCD).
#include "fake_platform.h"

#include <gmock/gmock.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "etcd/rpc.grpc.pb.h"
#include "etcd_registration.h"
#include "http_fake.h"
#include "management.grpc.pb.h"
#include "monitor.grpc.pb.h"
#include "support/wait_until.h"

namespace tav::fakeplatform {
namespace {

namespace mgmt = orvel::service::tav::management;
namespace mon = orvel::service::tav::monitor;
namespace json = boost::json;
namespace beast = boost::beast;

// These full gRPC paths serve as the "method" of a script rule, as the argument of Calls() and as
// the method query of /_fake/calls. A rule naming a path that the fake does not know is refused,
// so each must match the package, service and method names exactly.
constexpr const char* kQueryTavType = "/orvel.service.tav.management.Management/QueryTavType";
constexpr const char* kQueryPolicyVersion = "/orvel.service.tav.management.Management/QueryPolicyVersion";
constexpr const char* kQueryClientInfo = "/orvel.service.tav.management.Management/QueryClientInfo";
constexpr const char* kReportClientEvent = "/orvel.service.tav.management.Management/ReportClientEvent";
constexpr const char* kReportNetWorkInfo = "/orvel.service.tav.monitor.Monitor/ReportNetWorkInfo";

// The parts of an HTTP answer that tests check, copied out so that they outlive the connection and
// the response they were read from.
struct HttpResult {
  int status = 0;
  std::string body;
  std::string content_type;
};

// Sends one blocking request on a connection of its own, which closes when the stream goes out of
// scope. The calls used here take no error code, so a failed connect, write or read throws and
// fails the test.
HttpResult Request(const std::string& addr, beast::http::verb verb, const std::string& target,
                   const std::string& body = {}) {
  auto hp = SplitHostPort(addr).value();
  boost::asio::io_context io;
  beast::tcp_stream stream(io);
  boost::asio::ip::tcp::resolver resolver(io);
  stream.expires_after(std::chrono::seconds(10));
  stream.connect(resolver.resolve(hp.first, std::to_string(hp.second)));
  beast::http::request<beast::http::string_body> req(verb, target, 11);
  req.set(beast::http::field::host, addr);
  req.set(beast::http::field::content_type, "application/json");
  req.body() = body;
  // Sets Content-Length from the body, so it has to come after the body is assigned; without it
  // the server could not tell where the JSON ends.
  req.prepare_payload();
  beast::http::write(stream, req);
  beast::flat_buffer buf;
  beast::http::response<beast::http::string_body> res;
  // Returns once one whole response has been parsed and does not wait for the server to close the
  // connection.
  beast::http::read(stream, buf, res);
  // A header that is absent reads as an empty string here. The header value is only a view into
  // res, hence the copy.
  return {static_cast<int>(res.result_int()), res.body(), std::string(res[beast::http::field::content_type])};
}

// Each test starts a fake of its own, so neither scripts nor recorded calls carry over from one
// test to the next.
class FakePlatformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // If the start fails, the ASSERT ends SetUp and gtest skips the test body, so tests may use
    // fake_ without checking it.
    auto fake = FakePlatform::Start({});
    ASSERT_TRUE(fake) << fake.error().Text();
    fake_ = std::move(*fake);
    // Creating the channel does not connect yet; the first call does. Both stubs share it because
    // the fake serves both services at one address.
    channel_ = grpc::CreateChannel(fake_->GrpcAddress(), grpc::InsecureChannelCredentials());
    management_ = mgmt::Management::NewStub(channel_);
    monitor_ = mon::Monitor::NewStub(channel_);
  }

  // A refused script ends only this helper, not the calling test, which goes on with whatever
  // rules the fake had before.
  void Script(const std::string& text, bool merge = false) {
    auto err = fake_->LoadScript(text, merge);
    ASSERT_FALSE(err) << err.Text();
  }

  // gRPC calls have no deadline unless one is set, so a call that the fake never answers would
  // hang the test. It has to be set before the call starts.
  static void Deadline(grpc::ClientContext& ctx, std::chrono::milliseconds ms = std::chrono::seconds(10)) {
    ctx.set_deadline(std::chrono::system_clock::now() + ms);
  }

  // The devsn travels in the clientid field, which is where the fake looks for it when it picks a
  // rule. The reply is a new message each time, so no version of an earlier call can show up in
  // *version.
  grpc::Status PolicyVersion(const std::string& devsn, std::string* version) {
    grpc::ClientContext ctx;
    Deadline(ctx);
    mgmt::QueryPolicyVersionRequest req;
    req.set_clientid(devsn);
    mgmt::QueryPolicyVersionResponse resp;
    auto status = management_->QueryPolicyVersion(&ctx, req, &resp);
    *version = resp.policyversion();
    return status;
  }

  // Members are destroyed in reverse order: the stubs and the channel go first and the fake they
  // talk to goes last.
  std::unique_ptr<FakePlatform> fake_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<mgmt::Management::Stub> management_;
  std::unique_ptr<mon::Monitor::Stub> monitor_;
};

TEST_F(FakePlatformTest, UnscriptedMethodsAnswerAnEmptyReply) {
  grpc::ClientContext ctx;
  Deadline(ctx);
  mgmt::QueryClientInfoRequest req;
  req.set_clientid("dev-empty");
  mgmt::QueryClientInfoResponse resp;
  // Parsing a reply clears the message first, so this value disappears only if an empty reply
  // really arrived; an untouched resp would still hold it.
  resp.set_vantorntpaddress("left over");
  ASSERT_TRUE(management_->QueryClientInfo(&ctx, req, &resp).ok());
  EXPECT_EQ(resp.ByteSizeLong(), 0u);
}

TEST_F(FakePlatformTest, ScriptedReplyIsConvertedFromJson) {
  // Keys are the JSON names of the fields: "cpuStatus" fills cpu_status, and the Timestamp is
  // given as RFC 3339 text. The rule has no devsn, so it answers the request below, which sets
  // none.
  Script(R"({"rules": [{"method": ")" + std::string(kQueryClientInfo) + R"(", "response": {
      "register": {"devsn": "dev-1", "lastLogin": "2026-01-02T03:04:05Z"},
      "threshold": {"cpu": {"low": 0.5}, "switches": {"cpuStatus": "on"}},
      "vantorNtpAddress": "ntp.local"}}]})");
  grpc::ClientContext ctx;
  Deadline(ctx);
  mgmt::QueryClientInfoRequest req;
  mgmt::QueryClientInfoResponse resp;
  ASSERT_TRUE(management_->QueryClientInfo(&ctx, req, &resp).ok());
  EXPECT_EQ(resp.register_().devsn(), "dev-1");
  // 2026-01-01T00:00:00Z is 1767225600; one day (86400) and 03:04:05 (11045) more make 1767323045.
  EXPECT_EQ(resp.register_().lastlogin().seconds(), 1767323045);
  EXPECT_FLOAT_EQ(resp.threshold().cpu().low(), 0.5f);
  EXPECT_EQ(resp.threshold().switches().cpu_status(), "on");
  EXPECT_EQ(resp.vantorntpaddress(), "ntp.local");
}

TEST_F(FakePlatformTest, ScriptedStatusAndPerDevsnRules) {
  // A devsn rule wins over the method's general rule whatever their order; other devsns get the
  // general one; the scripted status arrives as it was written.
  Script(R"({"rules": [
      {"method": ")" +
         std::string(kQueryPolicyVersion) + R"(", "devsn": "dev-down", "code": 14, "message": "backend gone"},
      {"method": ")" +
         std::string(kQueryPolicyVersion) + R"(", "response": {"policyVersion": "general"}},
      {"method": ")" +
         std::string(kQueryPolicyVersion) + R"(", "devsn": "dev-a", "response": {"policyVersion": "for a"}},
      {"method": ")" +
         std::string(kQueryPolicyVersion) +
         R"(", "devsn": "", "response": {"policyVersion": "no devsn"}}]})");
  // version_or_message is the expected policy version when code is OK and the expected status
  // message otherwise.
  struct Case {
    std::string devsn;
    grpc::StatusCode code;
    std::string version_or_message;
  };
  // dev-b has no rule of its own and falls to the one without a "devsn" key. A rule with "devsn":
  // "" is not such a general rule: it answers only calls whose devsn is empty.
  for (const Case& c : std::vector<Case>{{"dev-a", grpc::StatusCode::OK, "for a"},
                                         {"dev-b", grpc::StatusCode::OK, "general"},
                                         {"", grpc::StatusCode::OK, "no devsn"},
                                         {"dev-down", grpc::StatusCode::UNAVAILABLE, "backend gone"}}) {
    SCOPED_TRACE(c.devsn);
    std::string version;
    auto status = PolicyVersion(c.devsn, &version);
    EXPECT_EQ(status.error_code(), c.code);
    // For dev-down the scripted code 14 arrives as UNAVAILABLE, so the message is compared; the
    // other three compare the version.
    EXPECT_EQ(status.ok() ? version : status.error_message(), c.version_or_message);
  }

  // Merging replaces the rule of the same method and devsn and keeps the others.
  Script(R"({"rules": [{"method": ")" + std::string(kQueryPolicyVersion) +
             R"(", "devsn": "dev-a", "response": {"policyVersion": "a again"}}]})",
         true);
  std::string version;
  ASSERT_TRUE(PolicyVersion("dev-a", &version).ok());
  EXPECT_EQ(version, "a again");
  // The merged script did not mention the general rule, so this answer shows that it survived the
  // merge.
  ASSERT_TRUE(PolicyVersion("dev-b", &version).ok());
  EXPECT_EQ(version, "general");
}

TEST_F(FakePlatformTest, DelayedReplyOutlivesAShortDeadlineButReachesAPatientCaller) {
  // The 300 ms delay lies between the two deadlines used below, 50 ms and the default 10 s, so one
  // rule gives both outcomes.
  Script(R"({"rules": [{"method": ")" + std::string(kQueryTavType) +
         R"(", "delay_ms": 300, "response": {"tavType": "late"}}]})");
  mgmt::QueryTavTypeRequest req;
  {
    grpc::ClientContext ctx;
    Deadline(ctx, std::chrono::milliseconds(50));
    mgmt::QueryTavTypeResponse resp;
    EXPECT_EQ(management_->QueryTavType(&ctx, req, &resp).error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  }
  // A ClientContext serves a single call, so the second attempt needs a new one.
  grpc::ClientContext ctx;
  Deadline(ctx);
  mgmt::QueryTavTypeResponse resp;
  ASSERT_TRUE(management_->QueryTavType(&ctx, req, &resp).ok());
  EXPECT_EQ(resp.tavtype(), "late");
}

TEST_F(FakePlatformTest, StopEndsDelayedCalls) {
  // The delay is ten minutes, far beyond the 60 s deadline of the call and the 10 s wait below. A
  // call that ends within that wait was therefore ended neither by its reply nor by its deadline,
  // but by Stop.
  Script(R"({"rules": [{"method": ")" + std::string(kQueryTavType) + R"(", "delay_ms": 600000}]})");
  grpc::ClientContext ctx;
  Deadline(ctx, std::chrono::seconds(60));
  mgmt::QueryTavTypeRequest req;
  mgmt::QueryTavTypeResponse resp;
  grpc::Status status;
  bool done = false;
  std::mutex mu;
  std::condition_variable cv;
  // The callback runs on a gRPC thread, so status and done are guarded by mu. ctx, req, resp and
  // the captured locals must all stay alive until it has run.
  management_->async()->QueryTavType(&ctx, &req, &resp, [&](grpc::Status s) {
    std::lock_guard lock(mu);
    status = s;
    done = true;
    // Notified with mu still held, so the waiting test cannot wake, return and destroy cv while
    // this call is in progress.
    cv.notify_all();
  });
  // Stopped in any case: the call must end before the locals it completes into go.
  EXPECT_TRUE(support::WaitUntil([&] { return !fake_->Calls(kQueryTavType).empty(); },
                                 std::chrono::seconds(5), "the call at the fake"));
  fake_->Stop();
  // Taken only after Stop returns; held earlier, it would block the callback for as long as Stop
  // runs.
  std::unique_lock lock(mu);
  // Checking done also covers a callback that ran before this wait began, whose notification would
  // otherwise be missed.
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return done; }))
      << "the delayed call never ended";
  // Any status but OK will do: OK would mean that the call was answered as though its delay had
  // passed.
  EXPECT_FALSE(status.ok());
}

TEST_F(FakePlatformTest, RecordsEveryCallWithItsFieldsAndMetadata) {
  {
    grpc::ClientContext ctx;
    Deadline(ctx);
    // gRPC metadata keys must be lower case.
    ctx.AddMetadata("x-trace", "t-1");
    mgmt::ReportClientEventRequest req;
    req.set_clientid("dev-ev");
    // Too large for 32 bits, and the JSON form of protobuf writes 64-bit integers as strings,
    // which is why the record below shows "1234567890123" in quotes.
    req.set_eventid(1234567890123);
    mgmt::UserLogoutEvent logout;
    logout.set_username("alice");
    req.add_events()->PackFrom(logout);
    mgmt::ReportClientEventResponse resp;
    ASSERT_TRUE(management_->ReportClientEvent(&ctx, req, &resp).ok());
  }
  {
    grpc::ClientContext ctx;
    Deadline(ctx);
    mon::ReportNetWorkInfoRequest req;
    req.set_clientid("dev-net");
    // JSON text inside a string field: the record has to keep it as one string and not turn it
    // into a nested object.
    req.set_network(R"({"eth0":"up"})");
    mon::ReportNetWorkInfoResponse resp;
    ASSERT_TRUE(monitor_->ReportNetWorkInfo(&ctx, req, &resp).ok());
  }

  auto events = fake_->Calls(kReportClientEvent);
  ASSERT_EQ(events.size(), 1u);
  const Call& ev = events[0];
  EXPECT_EQ(ev.devsn, "dev-ev");
  // Contains rather than an exact match, because gRPC adds headers of its own to a call.
  EXPECT_THAT(ev.metadata, ::testing::Contains(std::make_pair(std::string("x-trace"), std::string("t-1"))));
  // Comparing the serialized text also pins the spelling and order of the keys. The Any is written
  // out with its "@type" and its fields, not as packed bytes.
  EXPECT_EQ(json::serialize(ev.request),
            R"({"clientID":"dev-ev","eventId":"1234567890123","events":[{"@type":"type.googleapis.com/)"
            R"(orvel.service.tav.management.UserLogoutEvent","username":"alice"}]})");
  // The bytes as received decode to the message that was sent.
  mgmt::ReportClientEventRequest wire;
  ASSERT_TRUE(wire.ParseFromString(ev.raw));
  EXPECT_EQ(wire.events(0).type_url(), "type.googleapis.com/orvel.service.tav.management.UserLogoutEvent");

  auto net = fake_->Calls(kReportNetWorkInfo);
  ASSERT_EQ(net.size(), 1u);
  EXPECT_EQ(net[0].devsn, "dev-net");
  EXPECT_EQ(fake_->Calls().size(), 2u);

  // The control API gives the same record, per method, and clears it.
  auto listed = json::parse(Request(fake_->HttpAddress(), beast::http::verb::get,
                                    std::string("/_fake/calls?method=") + kReportNetWorkInfo)
                                .body);
  // Two calls were recorded, one per service; the method query leaves just the monitor one.
  ASSERT_EQ(listed.at("calls").as_array().size(), 1u);
  EXPECT_EQ(listed.at("calls").at(0).at("request").at("network"), R"({"eth0":"up"})");
  EXPECT_EQ(Request(fake_->HttpAddress(), beast::http::verb::delete_, "/_fake/calls").status, 200);
  // Cleared over HTTP but seen through the C++ interface: both work on the same record.
  EXPECT_TRUE(fake_->Calls().empty());
}

TEST_F(FakePlatformTest, ScriptsThatCannotBeServedAreRefusedWhole) {
  // This rule is in place first, so that the end of the test can show that no refused script
  // replaced or removed it.
  Script(R"({"rules": [{"method": ")" + std::string(kQueryTavType) +
         R"(", "response": {"tavType": "kept"}}]})");
  const std::string addr = fake_->HttpAddress();
  // In order: a method the service lacks, a response field its message lacks, a gRPC code on an
  // HTTP path, an unknown rule key ("delay" for "delay_ms"), rules that are not a list, and text
  // that is not JSON.
  for (const std::string& bad : std::vector<std::string>{
           R"({"rules": [{"method": "/orvel.service.tav.management.Management/NoSuchMethod"}]})",
           R"({"rules": [{"method": ")" + std::string(kQueryTavType) + R"(", "response": {"unknown": 1}}]})",
           R"({"rules": [{"method": "/addUsbApproval", "code": 14}]})",
           R"({"rules": [{"method": ")" + std::string(kQueryTavType) + R"(", "delay": 5}]})",
           R"({"rules": {}})",
           R"(not json)",
       }) {
    SCOPED_TRACE(bad);
    auto res = Request(addr, beast::http::verb::put, "/_fake/script", bad);
    EXPECT_EQ(res.status, 400);
    EXPECT_FALSE(res.body.empty());
  }
  // Read back after all six attempts: still exactly the one rule from the start.
  auto rules = json::parse(Request(addr, beast::http::verb::get, "/_fake/script").body);
  ASSERT_EQ(rules.at("rules").as_array().size(), 1u);
  EXPECT_EQ(rules.at("rules").at(0).at("response").at("tavType"), "kept");
}

TEST_F(FakePlatformTest, HttpServicesAnswerUnscriptedAsAnAgreeingPlatform) {
  const std::string addr = fake_->HttpAddress();
  auto auth = Request(addr, beast::http::verb::get, "/zel/v2/terminal/authorized", "{}");
  EXPECT_EQ(auth.status, 200);
  auto token = json::parse(Request(addr, beast::http::verb::post, "/zel/v2/terminal/exit_domain/token",
                                   R"({"activateCodes":["dev-x"],"expiredTime":"2026-12-15T00:00:00Z"})")
                               .body);
  EXPECT_EQ(token.at("ret"), 300000);
  // With no rule for this path, the fake gives its default token.
  EXPECT_EQ(token.at("data").at("token"), json::value(kDefaultExitDomainToken));
  auto usb =
      json::parse(Request(addr, beast::http::verb::post, "/addUsbApproval", R"({"devsn":"dev-x"})").body);
  EXPECT_EQ(usb.at("success"), true);
  auto policies = json::parse(
      Request(addr, beast::http::verb::post, "/publishStrategyToHost", R"({"devsn":"dev-x"})").body);
  EXPECT_TRUE(policies.at("data").is_object());
  EXPECT_EQ(policies.at("success"), true);

  // HTTP calls are recorded under their path, just as gRPC calls are under their full method name.
  auto calls = fake_->Calls("/zel/v2/terminal/exit_domain/token");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].http_method, "POST");
  EXPECT_EQ(calls[0].devsn, "dev-x");  // the first of activateCodes
  EXPECT_EQ(calls[0].request.at("expiredTime"), "2026-12-15T00:00:00Z");
  // One record for each of the four requests above, whether or not the test looks at it more
  // closely.
  EXPECT_EQ(fake_->Calls().size(), 4u);
}

TEST_F(FakePlatformTest, HttpServicesAnswerTheirScript) {
  // "field" names the request field that the rule's devsn is compared with, here a list. The
  // /addUsbApproval rule leaves it out and matches on the plain devsn field.
  Script(R"({"rules": [
      {"method": "/zel/v2/terminal/authorized", "http_status": 403},
      {"method": "/zel/v2/terminal/exit_domain/token", "devsn": "dev-2", "field": "activateCodes",
       "response": {"ret": 300000, "data": {"token": "tok-2"}}},
      {"method": "/publishStrategyToHost", "response": "not json at all", "http_status": 502},
      {"method": "/addUsbApproval", "devsn": "dev-slow", "delay_ms": 50,
       "response": {"success": false, "msg": "refused", "data": {"id": 7}}}]})");
  const std::string addr = fake_->HttpAddress();
  EXPECT_EQ(Request(addr, beast::http::verb::get, "/zel/v2/terminal/authorized").status, 403);
  // dev-2 is the second of the codes: a list matches through any element.
  auto token = Request(addr, beast::http::verb::post, "/zel/v2/terminal/exit_domain/token",
                       R"({"activateCodes":["dev-1","dev-2"]})");
  EXPECT_EQ(json::parse(token.body).at("data").at("token"), "tok-2");
  auto other = Request(addr, beast::http::verb::post, "/zel/v2/terminal/exit_domain/token",
                       R"({"activateCodes":["dev-3"]})");
  // dev-3 matches no element of the scripted rule, so the answer falls back to the unscripted
  // default.
  EXPECT_EQ(json::parse(other.body).at("data").at("token"), json::value(kDefaultExitDomainToken));
  auto policy = Request(addr, beast::http::verb::post, "/publishStrategyToHost", R"({"devsn":"d"})");
  EXPECT_EQ(policy.status, 502);
  // A response given as a JSON string is sent as it is, without quotes, so a test can script a
  // body that is not valid JSON.
  EXPECT_EQ(policy.body, "not json at all");
  auto usb = Request(addr, beast::http::verb::post, "/addUsbApproval", R"({"devsn":"dev-slow"})");
  EXPECT_EQ(usb.status, 200);
  // Both sides are parsed before comparing, so key order and spacing do not matter.
  EXPECT_EQ(json::parse(usb.body), json::parse(R"({"success": false, "msg": "refused", "data": {"id": 7}})"));
  EXPECT_THAT(usb.content_type, ::testing::HasSubstr("application/json"));
}

TEST(FakePlatformStart, LoadsItsScriptFileAndRefusesABadOne) {
  const std::string good = ::testing::TempDir() + "/fake_script_good.json";
  const std::string bad = ::testing::TempDir() + "/fake_script_bad.json";
  // The temporary stream closes at the end of the statement, so the file is complete before Start
  // reads it.
  std::ofstream(good) << R"({"rules": [{"method": ")" << kQueryTavType
                      << R"(", "response": {"tavType": "file"}}]})";
  std::ofstream(bad) << R"({"rules": [{"method": "/nowhere"}]})";

  auto fake = FakePlatform::Start({.script_file = good});
  ASSERT_TRUE(fake) << fake.error().Text();
  auto rules = (*fake)->script().RulesJson();
  EXPECT_EQ(rules.at("rules").at(0).at("response").at("tavType"), "file");

  auto refused = FakePlatform::Start({.script_file = bad});
  ASSERT_FALSE(refused);
  // The error has to name the script file, so that a failed start shows which one to look at.
  EXPECT_THAT(refused.error().Text(), ::testing::HasSubstr(bad));
  // A missing file is an error too and is not taken for an empty script.
  EXPECT_FALSE(FakePlatform::Start({.script_file = bad + ".missing"}));
}

// Registration in a real etcd: the entries appear under the prefixes and go when it is closed.
TEST(EtcdRegistrationTest, RegistersUnderALeaseAndLeavesOnClose) {
  const char* etcd = std::getenv("TAV_TEST_ETCD");
  if (!etcd || !*etcd) GTEST_SKIP() << "TAV_TEST_ETCD is not set";
  // The process id keeps runs that share one etcd from seeing each other's entries.
  const std::string prefix = "fakeplatform-test." + std::to_string(::getpid());

  auto channel = grpc::CreateChannel(etcd, grpc::InsecureChannelCredentials());
  auto kv = etcdserverpb::KV::NewStub(channel);
  // Lists the keys and values below p. It checks with EXPECT because an ASSERT cannot be used in a
  // lambda that returns a value.
  auto under = [&](const std::string& p) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
    etcdserverpb::RangeRequest req;
    req.set_key(p + "/");
    // The range end is exclusive and '0' is the byte after '/', so the range holds exactly the
    // keys that begin with p + "/": "p/x" is in it, "p0" and "p.other/x" are not.
    req.set_range_end(p + "0");  // '/' + 1
    etcdserverpb::RangeResponse resp;
    EXPECT_TRUE(kv->Range(&ctx, req, &resp).ok());
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& e : resp.kvs()) out.emplace_back(e.key(), e.value());
    return out;
  };

  auto reg = EtcdRegistration::Register(
      etcd, {{prefix + ".management", "127.0.0.1:1111"}, {prefix + ".monitor", "127.0.0.1:1111"}}, 5);
  ASSERT_TRUE(reg) << reg.error().Text();
  const auto keys = (*reg)->Keys();
  ASSERT_EQ(keys.size(), 2u);
  // Exactly one entry, and its key is keys[0]: Keys() follows the order in which the services were
  // given.
  EXPECT_THAT(under(prefix + ".management"),
              ::testing::ElementsAre(std::make_pair(keys[0], std::string("127.0.0.1:1111"))));
  EXPECT_THAT(under(prefix + ".monitor"), ::testing::SizeIs(1));
  (*reg)->Close();
  // Read straight after Close with no waiting, so Close itself must have removed the entries
  // before it returned.
  EXPECT_THAT(under(prefix + ".management"), ::testing::IsEmpty());
  EXPECT_THAT(under(prefix + ".monitor"), ::testing::IsEmpty());

  // Relies on nothing listening on port 1: an etcd that cannot be reached makes Register fail
  // instead of returning a registration that holds nothing.
  EXPECT_FALSE(EtcdRegistration::Register("127.0.0.1:1", {{prefix, "x"}}, 5));
}

}  // namespace
}  // namespace tav::fakeplatform
