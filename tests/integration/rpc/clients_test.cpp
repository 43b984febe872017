// The management and monitor clients against the fake platform over real gRPC: every method reaches
// its own path with exactly the fields sent, the wire forms the backends rely on, and the statuses
// a failed call carries up to the common error reply.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/message_differencer.h>

#include <gtest/gtest.h>

#include <functional>

#include "core/http/response.h"
#include "fake_platform.h"
#include "rpc/management.h"
#include "rpc/monitor.h"
#include "support/io_runner.h"
#include "support/redis_server.h"

namespace tav::rpc {
namespace {

namespace asio = boost::asio;
namespace pb = google::protobuf;
using namespace std::chrono_literals;

// Gives every field of a message a value, so that a field lost or renumbered on the way shows:
// strings name their field, numbers count up, repeated fields get two elements, maps one entry,
// nested messages are filled to a few levels. Any fields are left to the caller.
void Fill(pb::Message& m, int depth = 0) {
  // Shared by every call of Fill, nested ones included, and never reset, so the numbers keep
  // growing over all the messages of a run. A field's value therefore depends on what was filled
  // before it: tests must compare with the message they sent, not with fixed numbers.
  static int counter = 0;
  const pb::Descriptor* d = m.GetDescriptor();
  const pb::Reflection* r = m.GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const pb::FieldDescriptor* f = d->field(i);
    // Counted up for each field, strings and maps too, and before first use, so that no number is
    // ever 0. A zero is the default of a proto3 number and reads the same as a field that was
    // lost.
    ++counter;
    // Must come before the is_repeated test, as a map is a repeated field of entry messages to
    // reflection. Filling the entry sets its key and value like ordinary fields. A second entry
    // would get the same string key, "key-0", and so collide with the first.
    if (f->is_map()) {
      pb::Message* entry = r->AddMessage(&m, f);
      Fill(*entry, depth + 1);
      continue;
    }
    const int n = f->is_repeated() ? 2 : 1;
    for (int k = 0; k < n; ++k) {
      switch (f->cpp_type()) {
        case pb::FieldDescriptor::CPPTYPE_STRING: {
          // Holds the field's own name and the element's index, as in "clientid-0", so that two
          // string fields swapped on the way don't compare equal and neither do two elements out
          // of order.
          std::string v = f->name() + "-" + std::to_string(k);
          f->is_repeated() ? r->AddString(&m, f, v) : r->SetString(&m, f, v);
          break;
        }
        case pb::FieldDescriptor::CPPTYPE_INT32:
          f->is_repeated() ? r->AddInt32(&m, f, counter + k) : r->SetInt32(&m, f, counter);
          break;
        case pb::FieldDescriptor::CPPTYPE_INT64:
          // Values that need more than one byte or more than 32 bits: the repeated ones are
          // multiples of 300, past the 127 a single varint byte holds, and a single one is 2^40
          // plus the counter, e.g. 1099511627781 for 5. A cut to 32 bits would lose the high bit.
          f->is_repeated() ? r->AddInt64(&m, f, 300LL * (counter + k))
                           : r->SetInt64(&m, f, 1LL << 40 | counter);
          break;
        case pb::FieldDescriptor::CPPTYPE_UINT64:
          r->SetUInt64(&m, f, counter);
          break;
        case pb::FieldDescriptor::CPPTYPE_FLOAT:
          // A quarter is exact in binary, so the float comes back equal and can be compared
          // without a tolerance.
          f->is_repeated() ? r->AddFloat(&m, f, counter + 0.25f) : r->SetFloat(&m, f, counter + 0.25f);
          break;
        case pb::FieldDescriptor::CPPTYPE_BOOL:
          r->SetBool(&m, f, true);
          break;
        case pb::FieldDescriptor::CPPTYPE_ENUM:
          r->SetEnumValue(&m, f, 2);
          break;
        case pb::FieldDescriptor::CPPTYPE_MESSAGE: {
          // The depth limit ends the recursion for message types that contain themselves. The
          // outermost message has depth 0, so messages nested in one of depth 5 stay unset. The
          // break leaves the switch alone, and the loop goes on to the next field.
          if (f->message_type()->full_name() == "google.protobuf.Any" || depth > 4) break;
          pb::Message* sub = f->is_repeated() ? r->AddMessage(&m, f) : r->MutableMessage(&m, f);
          Fill(*sub, depth + 1);
          break;
        }
        default:
          break;
      }
    }
  }
}

// Every test runs on both transports (the parameter: native or library).
class ClientsTest : public ::testing::TestWithParam<std::string> {
 protected:
  // Each test gets its own fake platform, so neither recorded calls nor scripted rules pass from
  // one test to the next. A fatal failure here keeps the test body from running, which is why the
  // bodies use the clients without checking them.
  void SetUp() override {
    auto fake = fakeplatform::FakePlatform::Start({});
    ASSERT_TRUE(fake) << fake.error().Text();
    fake_ = std::move(*fake);
    RpcClientConf conf;
    conf.Endpoints = {fake_->GrpcAddress()};
    conf.Timeout = 2000;
    conf.Transport = GetParam();
    auto m = MakeManagement(conf, io_.Executor());
    ASSERT_TRUE(m) << m.error().Text();
    management_ = *m;
    auto mon = MakeMonitor(conf, io_.Executor());
    ASSERT_TRUE(mon) << mon.error().Text();
    monitor_ = *mon;
  }

  // Declared first and so destroyed last: both clients were made on this runner's executor and are
  // gone before it is. The fake platform outlives the clients in the same way.
  support::IoRunner io_;
  std::unique_ptr<fakeplatform::FakePlatform> fake_;
  std::shared_ptr<Management> management_;
  std::shared_ptr<Monitor> monitor_;
};

// One method of either service: fills its request, calls it, and hands back the request sent.
struct MethodCase {
  std::string path;
  // The request comes back as a plain protobuf Message, so that methods with unrelated request
  // types fit in one list and the test can still compare what was sent with what arrived.
  std::function<asio::awaitable<errors::Result<std::unique_ptr<pb::Message>>>(Management&, Monitor&)> call;
};

// The service, request and reply types are all deduced from the member pointer, so a list entry
// needs just names and a pointer. The name is a separate string that the compiler can't match with
// the pointer; a wrong pairing shows when the test compares paths.
template <class Svc, class Req, class Resp>
MethodCase Case(std::string service, std::string method,
                asio::awaitable<errors::Result<Resp>> (Svc::*fn)(const CallContext&, const Req&,
                                                                 const CallOptions&)) {
  MethodCase c;
  c.path = "/" + service + "/" + method;
  // The pointer is captured by value because the closure outlives this function. The coroutine
  // reads it through the closure, not from its own frame, so the MethodCase has to stay alive
  // until the call has ended.
  c.call = [fn](Management& m,
                Monitor& mon) -> asio::awaitable<errors::Result<std::unique_ptr<pb::Message>>> {
    // Owned by the coroutine's frame, because the client takes the request by reference and it
    // must last through the co_await. It is handed to the caller afterwards.
    auto req = std::make_unique<Req>();
    Fill(*req);
    Svc* svc;
    // A compile-time choice: with an ordinary if, both assignments would have to compile, and a
    // Monitor can't be assigned to a Management pointer.
    if constexpr (std::is_same_v<Svc, Management>) {
      svc = &m;
    } else {
      svc = &mon;
    }
    auto reply = co_await (svc->*fn)(CallContext{}, *req, CallOptions{});
    if (!reply) co_return errors::Fail(reply.error());
    co_return std::unique_ptr<pb::Message>(std::move(req));
  };
  return c;
}

// Twenty-one management methods and five monitor methods. A method added to a client needs a line
// here, and the total of 26 checked by the test has to change with it.
std::vector<MethodCase> AllMethods() {
  using M = Management;
  using N = Monitor;
  const std::string m = kManagementService;
  const std::string n = kMonitorService;
  return {
      Case(m, "ReportCommandRespond", &M::ReportCommandRespond),
      Case(m, "ReportMessageRespond", &M::ReportMessageRespond),
      Case(m, "QueryClientInfo", &M::QueryClientInfo),
      Case(m, "ReportClientInfo", &M::ReportClientInfo),
      Case(m, "RemoveClientInfo", &M::RemoveClientInfo),
      Case(m, "QueryClientBacklogCommand", &M::QueryClientBacklogCommand),
      Case(m, "QueryClientUpdateInformation", &M::QueryClientUpdateInformation),
      Case(m, "ReportClientEvent", &M::ReportClientEvent),
      Case(m, "QueryTavType", &M::QueryTavType),
      Case(m, "QueryPolicyVersion", &M::QueryPolicyVersion),
      Case(m, "QueryAgentJson", &M::QueryAgentJson),
      Case(m, "QueryDefaultAgentJson", &M::QueryDefaultAgentJson),
      Case(m, "AddClientLocalUserStatus", &M::AddClientLocalUserStatus),
      Case(m, "QueryClientPoliciesAndNotLaunch", &M::QueryClientPoliciesAndNotLaunch),
      Case(m, "QueryUserLoginClientCount", &M::QueryUserLoginClientCount),
      Case(m, "QueryUserLoginClientList", &M::QueryUserLoginClientList),
      Case(m, "ReportAllSoftwareInfo", &M::ReportAllSoftwareInfo),
      Case(m, "ReportClientSoftwareInfo", &M::ReportClientSoftwareInfo),
      Case(m, "QueryUserInformation", &M::QueryUserInformation),
      Case(m, "QueryClientInformation", &M::QueryClientInformation),
      Case(m, "NotifyWebTpmTask", &M::NotifyWebTpmTask),
      Case(n, "ReportClientStatusInformation", &N::ReportClientStatusInformation),
      Case(n, "ReportClientAlarm", &N::ReportClientAlarm),
      Case(n, "GetClientLatestStatusInformation", &N::GetClientLatestStatusInformation),
      Case(n, "ReportClientOnlineLog", &N::ReportClientOnlineLog),
      Case(n, "ReportNetWorkInfo", &N::ReportNetWorkInfo),
  };
}

TEST_P(ClientsTest, EveryMethodReachesItsPathWithTheFieldsSent) {
  auto cases = AllMethods();
  ASSERT_EQ(cases.size(), 26u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Clears what the previous method left, so that the count of one and calls[0] below speak of
    // this method alone.
    fake_->ClearCalls();
    auto sent = io_.Run(c.call(*management_, *monitor_));
    ASSERT_TRUE(sent) << sent.error().Text();
    auto calls = fake_->Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].method, c.path);
    // New gives an empty message of the same concrete type as the request, which lets one loop
    // parse every method's bytes. Messages are compared by field, not by bytes, since protobuf
    // does not promise one canonical serialisation.
    std::unique_ptr<pb::Message> received((*sent)->New());
    ASSERT_TRUE(received->ParseFromString(calls[0].raw));
    EXPECT_TRUE(pb::util::MessageDifferencer::Equals(**sent, *received))
        << "sent " << (*sent)->ShortDebugString() << "\nreceived " << received->ShortDebugString();
  }
}

TEST_P(ClientsTest, ScriptedReplyReachesTheCaller) {
  // LoadScript returns an error that is false when the script was taken, hence the ASSERT_FALSE.
  // The JSON uses lowerCamel names, while the C++ accessors are all lower case, and register gets
  // a trailing underscore because it is a C++ keyword.
  ASSERT_FALSE(fake_->LoadScript(R"({"rules": [{
      "method": "/orvel.service.tav.management.Management/QueryClientInfo", "devsn": "dev-1",
      "response": {"register": {"devsn": "dev-1", "tavVersion": "3.2"}, "vantorNtpAddress": "ntp.local",
                   "threshold": {"cpu": {"high": 0.5}}}}]})"));
  managementpb::QueryClientInfoRequest req;
  req.set_clientid("dev-1");
  auto reply = io_.Run(management_->QueryClientInfo({}, req));
  ASSERT_TRUE(reply) << reply.error().Text();
  EXPECT_EQ(reply->register_().tavversion(), "3.2");
  EXPECT_EQ(reply->vantorntpaddress(), "ntp.local");
  EXPECT_FLOAT_EQ(reply->threshold().cpu().high(), 0.5f);
  EXPECT_FALSE(reply->has_config());  // absent nested message reads as empty
}

TEST_P(ClientsTest, EventsCarryTheirFullTypeUrl) {
  managementpb::ReportClientEventRequest req;
  req.set_clientid("dev-1");
  managementpb::UserLoginEvent login;
  login.set_username("alice");
  managementpb::UserLogoutEvent logout;
  logout.set_username("alice");
  // PackFrom writes the type URL along with the payload. Both events carry the same user name, so
  // a backend has the URL to tell a login from a logout.
  req.add_events()->PackFrom(login);
  req.add_events()->PackFrom(logout);
  ASSERT_TRUE(io_.Run(management_->ReportClientEvent({}, req)));

  auto calls = fake_->Calls("/orvel.service.tav.management.Management/ReportClientEvent");
  ASSERT_EQ(calls.size(), 1u);
  managementpb::ReportClientEventRequest got;
  ASSERT_TRUE(got.ParseFromString(calls[0].raw));
  ASSERT_EQ(got.events_size(), 2);
  EXPECT_EQ(got.events(0).type_url(), "type.googleapis.com/orvel.service.tav.management.UserLoginEvent");
  EXPECT_EQ(got.events(1).type_url(), "type.googleapis.com/orvel.service.tav.management.UserLogoutEvent");
  managementpb::UserLogoutEvent back;
  // UnpackTo succeeds only if the type named in the URL is the type of its target, so this checks
  // the URL and the payload together.
  ASSERT_TRUE(got.events(1).UnpackTo(&back));
  EXPECT_EQ(back.username(), "alice");
}

TEST_P(ClientsTest, PidsPackedAndEmptyMapsAbsentOnTheWire) {
  monitorpb::ReportClientStatusInformationRequest req;
  req.set_clientid("dev-1");
  auto* process = req.mutable_clientstatus()->mutable_process()->add_process();
  // 300 is there for its two-byte varint: its low seven bits with the continuation bit give 0xac,
  // then 0x02 follows. With 1 and 2 the packed payload is four bytes long.
  for (int64_t pid : {1, 2, 300}) process->add_pids(pid);
  req.mutable_clientstatus()->mutable_meta()->set_hostname("h");  // hardwareInfo left empty
  req.mutable_clientstatus()->mutable_containers();               // containers map left empty
  ASSERT_TRUE(io_.Run(monitor_->ReportClientStatusInformation({}, req)));

  auto calls = fake_->Calls("/orvel.service.tav.monitor.Monitor/ReportClientStatusInformation");
  ASSERT_EQ(calls.size(), 1u);
  const std::string& raw = calls[0].raw;
  // pids: one length-delimited field 1 holding the three varints, not three tagged elements.
  const std::string packed_process("\x0a\x04\x01\x02\xac\x02", 6);
  // 0x0a is the tag of field 1 with wire type 2 (1 × 8 + 2), and 0x04 the payload length. Unpacked
  // elements would each repeat a tag 0x08, and this sequence would not occur.
  EXPECT_NE(raw.find(packed_process), std::string::npos);
  // meta is field 7 of the status and holds only hostname (field 7): no hardwareInfo (field 6).
  const std::string meta("\x3a\x03\x3a\x01h", 5);
  // 0x3a is 7 × 8 + 2, used both for the status's field 7 and for hostname inside it. The length
  // of 3 covers just hostname's tag, length and letter, so an empty hardwareInfo written out would
  // change it.
  EXPECT_NE(raw.find(meta), std::string::npos);
  // containers (field 9) is present but empty: a zero-length message, no map entries.
  EXPECT_NE(raw.find(std::string("\x4a\x00", 2)), std::string::npos);
}

TEST_P(ClientsTest, StatusesReachTheCommonErrorReply) {
  ASSERT_FALSE(fake_->LoadScript(R"({"rules": [
      {"method": "/orvel.service.tav.management.Management/QueryTavType", "delay_ms": 3000},
      {"method": "/orvel.service.tav.management.Management/QueryPolicyVersion", "code": 5, "message": "no such terminal"}]})"));

  // Past the client's Timeout.
  CallOptions short_timeout{.timeout = 200ms};
  // The 200 ms given with this call apply instead of the 2000 configured in SetUp, and both are
  // shorter than the scripted delay of 3000 ms. Run blocks until the call ends, so the temporary
  // arguments last long enough.
  auto slow = io_.Run(management_->QueryTavType({}, {}, short_timeout));
  ASSERT_FALSE(slow);
  ASSERT_TRUE(errors::RpcStatusOf(slow.error()));
  EXPECT_EQ(errors::RpcStatusOf(slow.error())->code, grpc::StatusCode::DEADLINE_EXCEEDED);
  EXPECT_EQ(http::ErrorReply(slow.error()).status, 504);

  // The request's own deadline, earlier than Timeout.
  auto early = io_.Run(management_->QueryTavType(std::chrono::steady_clock::now() + 100ms, {}));
  ASSERT_FALSE(early);
  EXPECT_EQ(errors::RpcStatusOf(early.error())->code, grpc::StatusCode::DEADLINE_EXCEEDED);

  // The service's own status passes through unchanged.
  auto missing = io_.Run(management_->QueryPolicyVersion({}, {}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "rpc error: code = NotFound desc = no such terminal");
  EXPECT_EQ(http::ErrorReply(missing.error()).status, 404);
}

// Runs each of the fixture's tests once per transport, with the string going into the client
// configuration unchanged.
INSTANTIATE_TEST_SUITE_P(Transports, ClientsTest, ::testing::Values("native", "library"));

TEST(ClientsUnreachable, CallsFailUnavailableWithNonBlock) {
  support::IoRunner io;
  RpcClientConf conf;
  conf.Endpoints = {fmt::format("127.0.0.1:{}", support::FreeLoopbackPort())};
  // Lets the client be made although nothing listens on the port, so the failure shows on the
  // first call. The test after this one leaves it unset and fails while the client is being made.
  conf.NonBlock = true;
  auto m = MakeManagement(conf, io.Executor());
  ASSERT_TRUE(m) << m.error().Text();
  auto reply = io.Run((*m)->QueryTavType({}, {}));
  ASSERT_FALSE(reply);
  EXPECT_EQ(errors::RpcStatusOf(reply.error())->code, grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(http::ErrorReply(reply.error()).status, 503);
}

TEST(ClientsUnreachable, StartUpWithoutNonBlockFailsNamingTheService) {
  RpcClientConf conf;
  conf.Endpoints = {fmt::format("127.0.0.1:{}", support::FreeLoopbackPort())};
  support::IoRunner io;
  // The 300 ms bound the wait for a first connection that can't come. The error must name the
  // service, as a process with several clients could not otherwise tell which backend was missing
  // at start-up.
  auto client = RpcClient::New(conf, kMonitorService, MonitorStubMaker(), 300ms, io.Executor());
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().Text(), "rpc dial: no ready connection for orvel.service.tav.monitor.Monitor");
}

}  // namespace
}  // namespace tav::rpc
