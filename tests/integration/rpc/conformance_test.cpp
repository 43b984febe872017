// One table of gRPC client behaviours, run for both transports (the native one and the library's)
// against two servers: the fake platform (gRPC's C++ server) and a small server on Python's grpcio.
// Both transports must give the same status codes and texts. A third, bare HTTP/2 server (Python's h2)
// sends what no gRPC server library would (an HTTP status without grpc-status, a compressed reply, a
// GOAWAY below a stream it never answered, stream resets), for the cases only a hand-made peer shows.
#include <google/protobuf/io/coded_stream.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/serialize.hpp>
#include <future>
#include <thread>

#include "fake_platform.h"
#include "rpc/management.h"
#include "rpc/monitor.h"
#include "rpc/native_call.h"
#include "support/e2e_process.h"
#include "support/io_runner.h"
#include "support/redis_server.h"
#include "support/tcp_proxy.h"
#include "support/wait_until.h"

namespace tav::rpc {
namespace {

namespace asio = boost::asio;
namespace mpb = managementpb;
using namespace std::chrono_literals;

const std::string kPrefix = "/orvel.service.tav.management.Management/";

// Without TAV_SOURCE_DIR the path is relative to the working directory, so the test then has to be
// started from the source root.
std::string ScriptPath(const std::string& name) {
  return e2e::Env("TAV_SOURCE_DIR", ".") + "/tests/integration/rpc/conformance/" + name;
}

// A Python server started for one test: its port is the first line it prints.
class PythonServer {
 public:
  // Waits for the newline and not just for some output, so that a port of which half has arrived
  // is never parsed. If nothing comes within 20 seconds the failure is recorded with the process's
  // stderr, and the port stays 0, since a constructor can't use gtest's ASSERT macros.
  explicit PythonServer(const std::string& script, std::vector<std::string> args = {}) {
    std::vector<std::string> argv{"/usr/bin/python3", ScriptPath(script)};
    argv.insert(argv.end(), args.begin(), args.end());
    process_ = std::make_unique<e2e::Process>(argv);
    EXPECT_TRUE(support::WaitUntil([&] { return process_->Stdout().find('\n') != std::string::npos; }, 20s,
                                   script + " to print its port"))
        << process_->Stderr();
    port_ = std::atoi(process_->Stdout().c_str());
  }
  int Port() const { return port_; }
  e2e::Process& Process() { return *process_; }

 private:
  std::unique_ptr<e2e::Process> process_;
  int port_ = 0;
};

// How a server is made to answer one call.
struct Behaviour {
  // Each kind reads its own fields: kStatus takes code and text, kDelay and kReplySize take n, and
  // the others take none. A Behaviour written as {} is a plain reply.
  enum Kind { kPlain, kStatus, kDelay, kHang, kReplySize, kEcho } kind = kPlain;
  int code = 0;
  std::string text{};
  int64_t n = 0;  // delay in ms, reply size in bytes
};

// A server of the table, behind a relay that can take it away or freeze it.
class Server {
 public:
  virtual ~Server() = default;
  virtual std::string Name() const = 0;
  // Makes the next calls of method (a Management method name) behave as b; may add metadata to opts.
  virtual void Prepare(const std::string& method, const Behaviour& b, CallOptions& opts) = 0;
  // Stops the server gracefully: calls in flight finish, new ones are refused.
  virtual void GracefulStop() = 0;
  virtual int Port() const = 0;
  // Calls the server has received so far.
  virtual size_t Received() = 0;
};

// Behaviours become script rules loaded into the fake before the call, keyed by method path, so
// the options of the call stay as they are.
class FakeServer final : public Server {
 public:
  FakeServer() {
    auto fake = fakeplatform::FakePlatform::Start({});
    EXPECT_TRUE(fake) << fake.error().Text();
    fake_ = std::move(*fake);
  }
  std::string Name() const override { return "fake"; }
  int Port() const override { return fake_->GrpcPort(); }
  void Prepare(const std::string& method, const Behaviour& b, CallOptions&) override {
    boost::json::object rule{{"method", kPrefix + method}};
    switch (b.kind) {
      case Behaviour::kPlain:
        rule["response"] = boost::json::object{{"tavType", "fake"}};
        break;
      case Behaviour::kStatus:
        rule["code"] = b.code;
        rule["message"] = b.text;
        break;
      case Behaviour::kDelay:
        rule["delay_ms"] = b.n;
        rule["response"] = boost::json::object{{"tavType", "fake"}};
        break;
      case Behaviour::kHang:
        // Far longer than the 5000 the fixture's clients have as Timeout: no answer comes while a
        // test waits, and the call has to end in another way.
        rule["delay_ms"] = 60000;
        break;
      case Behaviour::kReplySize: {
        // agentJson (field 1) sized so that the whole message is n bytes.
        int64_t len = b.n - 2;
        // The message is one tag byte, the varint length and the string, and the varint's size
        // depends on the length itself, so the length is found by stepping down. For 4194304 bytes
        // it starts at 4194302, whose varint takes 4 bytes, and stops at 4194299: 1 + 4 + 4194299
        // = 4194304.
        while (static_cast<int64_t>(
                   1 + google::protobuf::io::CodedOutputStream::VarintSize64(static_cast<uint64_t>(len))) +
                   len >
               b.n)
          --len;
        rule["response"] = boost::json::object{{"agentJson", std::string(static_cast<size_t>(len), 'x')}};
        break;
      }
      case Behaviour::kEcho:
        // The fake returns fixed values here and does not copy the caller's, so the metadata test
        // also looks at what the fake received. The explicit length of 3 keeps the leading zero
        // byte, and the "-bin" ending marks a binary value in gRPC.
        rule["metadata"] =
            boost::json::object{{"x-echo-text", "value"}, {"x-echo-bytes-bin", std::string("\0\1\x7f", 3)}};
        // The names get a prefix of their own because the client puts headers and trailers into
        // one list, where equal names could not be told apart.
        rule["trailers"] = boost::json::object{{"trailer-x-echo-text", "value"},
                                               {"trailer-x-echo-bytes-bin", std::string("\0\1\x7f", 3)}};
        rule["response"] = boost::json::object{{"tavType", "fake"}};
        break;
    }
    boost::json::object doc{{"rules", boost::json::array{rule}}};
    auto err = fake_->LoadScript(boost::json::serialize(doc), true);
    EXPECT_FALSE(err) << err.Text();
  }
  void GracefulStop() override { fake_->Stop(); }
  size_t Received() override { return fake_->Calls().size(); }
  fakeplatform::FakePlatform& Fake() { return *fake_; }

 private:
  std::unique_ptr<fakeplatform::FakePlatform> fake_;
};

// Behaviours travel with the call itself as x-behaviour metadata. Prepare therefore ignores the
// method name and works only if the same options are then passed to the call.
class GrpcioServer final : public Server {
 public:
  GrpcioServer() : server_("grpc_server.py", {"--grace", "5"}) {}
  std::string Name() const override { return "python"; }
  int Port() const override { return server_.Port(); }
  void Prepare(const std::string&, const Behaviour& b, CallOptions& opts) override {
    std::string v;
    switch (b.kind) {
      case Behaviour::kPlain:
        // Returns before the metadata is added: a call without x-behaviour gets the server's plain
        // reply.
        return;
      case Behaviour::kStatus:
        // gRPC allows only printable ASCII in a text metadata value, so the Unicode text can't be
        // sent as it is and "~" goes in its place. The status test still expects the full text
        // back.
        v = fmt::format("status:{}:{}", b.code, b.text == kUnicodeText ? "~" : b.text);
        break;
      case Behaviour::kDelay:
        v = fmt::format("delay:{}", b.n);
        break;
      case Behaviour::kHang:
        v = "hang";
        break;
      case Behaviour::kReplySize:
        v = fmt::format("reply-size:{}", b.n);
        break;
      case Behaviour::kEcho:
        v = "echo";
        break;
    }
    opts.metadata.emplace_back("x-behaviour", v);
  }
  void GracefulStop() override {
    // Blocks until the process has ended, for at most 20 seconds, so a call made after
    // GracefulStop meets a server that is gone and not one still closing.
    server_.Process().Signal(SIGTERM);
    server_.Process().Wait(20s);
  }
  size_t Received() override {
    const std::string err = server_.Process().Stderr();
    size_t n = 0;
    // The server's stderr is the only count there is: each received call shows as "call" at the
    // end of a line. The search goes on one character past the last match, or it would find the
    // same one for ever.
    for (size_t at = err.find("call\n"); at != std::string::npos; at = err.find("call\n", at + 1)) ++n;
    return n;
  }
  // Holds what a grpc-message header has to percent-encode: letters outside ASCII, a tab, and the
  // percent sign itself, which would be misread if it were sent bare.
  static inline const std::string kUnicodeText = "état 100% – ünïcode\tand a tab";

 private:
  PythonServer server_;
};

struct Param {
  std::string transport;
  std::string server;
};
// gtest finds this by argument-dependent lookup and prints it for a failing case in place of the
// raw bytes of the struct.
void PrintTo(const Param& p, std::ostream* os) {
  *os << p.transport << " transport, " << p.server << " server";
}

// The client talks to the relay and the relay to the server, so a test can cut or freeze the
// connection without the server's help. Each test has its own server, relay and client, and call
// counts start from 0.
class ConformanceTest : public ::testing::TestWithParam<Param> {
 protected:
  void SetUp() override {
    if (GetParam().server == "fake") {
      server_ = std::make_unique<FakeServer>();
    } else {
      server_ = std::make_unique<GrpcioServer>();
    }
    // Port 0 means the Python server never printed its port; stopping here avoids a relay that
    // leads nowhere.
    ASSERT_GT(server_->Port(), 0);
    proxy_ = std::make_unique<support::TcpProxy>("127.0.0.1", server_->Port());
    management_ = Client(proxy_->Address());
  }

  // With non_block unset, a client for an address that refuses connections can't be made at all,
  // so the test of refused connections sets it. A failure is recorded and gives null, which
  // callers that expect trouble have to check.
  std::shared_ptr<Management> Client(const std::string& address, bool non_block = false) {
    RpcClientConf conf;
    conf.Endpoints = {address};
    conf.Timeout = 5000;
    conf.NonBlock = non_block;
    conf.Transport = GetParam().transport;
    auto m = MakeManagement(conf, io_.Executor());
    EXPECT_TRUE(m) << m.error().Text();
    return m ? *m : nullptr;
  }

  // One call of any path with an empty request, through the transport's own call (the native call, or
  // the library's generic stub), for paths no client interface offers.
  std::pair<int, std::string> RawCall(const std::string& address, const std::string& path) {
    const mpb::QueryTavTypeRequest req;
    if (GetParam().transport == "native") {
      auto channel = NativeChannel::New(io_.Executor(), address);
      EXPECT_TRUE(channel);
      auto outcome = io_.Run(NativeCall(**channel, path, std::chrono::steady_clock::now() + 5s, req, {}));
      return {outcome.code, outcome.message};
    }
    auto channel = grpc::CreateChannel(address, grpc::InsecureChannelCredentials());
    grpc::GenericStub stub(channel);
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 5s);
    grpc::Slice slice(req.SerializeAsString());
    grpc::ByteBuffer in(&slice, 1), out;
    std::promise<grpc::Status> done;
    // The callback runs on one of the library's threads, and the stub keeps pointers to the
    // context and both buffers. Waiting on the promise in the next line keeps these locals alive
    // until the call is over.
    stub.UnaryCall(&ctx, path, grpc::StubOptions(), &in, &out, [&](grpc::Status s) { done.set_value(s); });
    const grpc::Status s = done.get_future().get();
    return {s.error_code(), s.error_message()};
  }

  // The status of a failed call: code and message (code 0 for success).
  template <class T>
  static std::pair<int, std::string> StatusOf(const errors::Result<T>& r) {
    if (r) return {0, ""};
    auto s = errors::RpcStatusOf(r.error());
    // An error that carries no RPC status gives -1, which no gRPC code equals, so it can't pass
    // for an expected status and its text still shows in the failure.
    return s ? std::pair{s->code, s->message} : std::pair{-1, r.error().Text()};
  }

  // The options are taken by value because Prepare may add metadata to them, and the caller's own
  // copy must not collect entries from one call to the next.
  errors::Result<mpb::QueryTavTypeResponse> TavType(const Behaviour& b, CallOptions opts = {}) {
    server_->Prepare("QueryTavType", b, opts);
    return io_.Run(management_->QueryTavType({}, {}, opts));
  }

  // Destroyed in reverse order: the client first, then the relay, then the server, and the runner
  // they were used with last.
  support::IoRunner io_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<support::TcpProxy> proxy_;
  std::shared_ptr<Management> management_;
};

TEST_P(ConformanceTest, APlainReplyReachesTheCaller) {
  auto reply = TavType({});
  ASSERT_TRUE(reply) << reply.error().Text();
  EXPECT_EQ(reply->tavtype(), GetParam().server == "fake" ? "fake" : "py");
}

TEST_P(ConformanceTest, EveryStatusCodeAndItsMessageArriveAsSent) {
  // 1 to 16 are all of gRPC's codes apart from OK. Odd codes carry the text that needs encoding
  // and even ones plain text, so code 3 gets the Unicode text and code 4 "plain text 4".
  for (int code = 1; code <= 16; ++code) {
    SCOPED_TRACE(code);
    const std::string text = code % 2 ? GrpcioServer::kUnicodeText : fmt::format("plain text {}", code);
    auto reply = TavType({.kind = Behaviour::kStatus, .code = code, .text = text});
    EXPECT_EQ(StatusOf(reply), std::pair(code, text));
  }
}

TEST_P(ConformanceTest, ADeadlineThatPassesOnASlowServer) {
  auto reply = TavType({.kind = Behaviour::kDelay, .n = 3000}, {.timeout = 200ms});
  EXPECT_EQ(StatusOf(reply),
            std::pair(static_cast<int>(kDeadlineExceeded), std::string("Deadline Exceeded")));
  // The request's own deadline, earlier than the timeout.
  CallOptions opts;
  // Prepared by hand because TavType passes an empty context, and here the deadline has to come
  // from the context. The earlier of the two limits counts: 150 ms against the configured 5000.
  server_->Prepare("QueryTavType", {.kind = Behaviour::kDelay, .n = 3000}, opts);
  auto early = io_.Run(management_->QueryTavType(std::chrono::steady_clock::now() + 150ms, {}, opts));
  EXPECT_EQ(StatusOf(early).first, kDeadlineExceeded);
}

TEST_P(ConformanceTest, AHungServerEndsInDeadlineExceededAndTheConnectionServesOnOnceItAnswers) {
  // Opens the connection before the freeze, so that the next call hangs on an established
  // connection and not while dialling, which would fail with another text.
  ASSERT_TRUE(TavType({}));
  proxy_->Freeze();
  auto hung = TavType({}, {.timeout = 300ms});
  EXPECT_EQ(StatusOf(hung), std::pair(static_cast<int>(kDeadlineExceeded), std::string("Deadline Exceeded")));
  proxy_->Thaw();
  auto after = TavType({});
  EXPECT_TRUE(after) << after.error().Text();
}

TEST_P(ConformanceTest, AServerGoneMidCallFailsTheCallUnavailableAndACallAfterItReconnects) {
  // The helper blocks until the call ends, so it runs on a thread of its own while this one cuts
  // the connection.
  auto pending = std::async(std::launch::async, [&] { return TavType({.kind = Behaviour::kHang}); });
  // Cutting the relay before the server has the call would test a failed dial instead. The count
  // is exactly 1 because the server was started for this test.
  ASSERT_TRUE(support::WaitUntil([&] { return server_->Received() == 1; }, 5s, "the call at the server"));
  proxy_->SetDown(true);
  auto gone = pending.get();
  EXPECT_EQ(StatusOf(gone), std::pair(static_cast<int>(kUnavailable), std::string("Socket closed")));
  proxy_->SetDown(false);
  // The channel dials again: within the library's first backoff a call succeeds.
  EXPECT_TRUE(
      support::WaitUntil([&] { return static_cast<bool>(TavType({})); }, 10s, "a call after the reconnect"));
}

TEST_P(ConformanceTest, ARefusedConnectionFailsUnavailable) {
  const std::string address = fmt::format("127.0.0.1:{}", support::FreeLoopbackPort());
  auto client = Client(address, /*non_block=*/true);
  ASSERT_TRUE(client);
  for (int i = 0; i < 2; ++i) {  // while dialling, and while backing off after the failed dial
    auto reply = io_.Run(client->QueryTavType({}, {}));
    // The second round must give the same text as the first: a call that meets the backoff reports
    // the error of the last dial, address included, and not a vaguer one of its own.
    EXPECT_EQ(StatusOf(reply),
              std::pair(static_cast<int>(kUnavailable),
                        "failed to connect to all addresses; last error: UNKNOWN: ipv4:" + address +
                            ": Failed to connect to remote host: Connection refused"));
  }
}

TEST_P(ConformanceTest, AGracefulStopLetsTheCallInFlightFinishAndRefusesTheNext) {
  ASSERT_TRUE(TavType({}));
  auto in_flight =
      std::async(std::launch::async, [&] { return TavType({.kind = Behaviour::kDelay, .n = 50}); });
  // Two calls: the one that opened the connection and the delayed one. Stopping before the second
  // has arrived would refuse it, and the test would fail for the wrong reason.
  ASSERT_TRUE(
      support::WaitUntil([&] { return server_->Received() == 2; }, 5s, "the delayed call at the server"));
  server_->GracefulStop();
  auto finished = in_flight.get();
  EXPECT_TRUE(finished) << finished.error().Text();
  auto refused = TavType({}, {.timeout = 2000ms});
  // The relay still takes the connection and closes it: the server is gone behind it. Whether the
  // close reads as an end of stream or a reset is a race the library names either way ("Socket
  // closed", "recvmsg:Connection reset by peer"); the native transport says "Socket closed" for both.
  const auto [code, text] = StatusOf(refused);
  // The relay's address appears in the text, not the server's, because the relay is the peer the
  // client dials.
  EXPECT_EQ(code, kUnavailable);
  EXPECT_TRUE(text.starts_with(
      "failed to connect to all addresses; last error: UNAVAILABLE: ipv4:" + proxy_->Address() + ": "))
      << text;
  if (GetParam().transport == "native") {
    EXPECT_TRUE(text.ends_with(": Socket closed")) << text;
  }
}

TEST_P(ConformanceTest, RepliesUpToFourMebibytesArriveAndLargerOnesAreRefused) {
  // QueryAgentJson is used because its reply has a string that can be sized freely. The options
  // are new for each size, as the Python server reads the size from their metadata.
  auto call = [&](int64_t size) {
    CallOptions opts;
    server_->Prepare("QueryAgentJson", {.kind = Behaviour::kReplySize, .n = size}, opts);
    return io_.Run(management_->QueryAgentJson({}, {}, opts));
  };
  auto fits = call(kMaxReceiveMessageBytes);
  ASSERT_TRUE(fits) << fits.error().Text();
  // The string is a few bytes shorter than the message: its tag takes 1 byte and its length 4, so
  // 5 bytes fall away and a margin of 8 is enough.
  EXPECT_GT(fits->agentjson().size(), kMaxReceiveMessageBytes - 8);
  // One byte over the limit, which together with the call before it shows that the limit itself is
  // still accepted.
  auto over = call(kMaxReceiveMessageBytes + 1);
  EXPECT_EQ(StatusOf(over), std::pair(static_cast<int>(kResourceExhausted),
                                      fmt::format("Received message larger than max ({} vs. {})",
                                                  kMaxReceiveMessageBytes + 1, kMaxReceiveMessageBytes)));
  // The connection carries on.
  EXPECT_TRUE(TavType({}));
}

TEST_P(ConformanceTest, MetadataTravelsBothWays) {
  Metadata received;
  CallOptions opts{.metadata = {{"x-echo-text", "value"}, {"x-echo-bytes-bin", std::string("\0\1\x7f", 3)}},
                   .received = &received};
  auto reply = TavType({.kind = Behaviour::kEcho}, opts);
  ASSERT_TRUE(reply) << reply.error().Text();
  // The order in which metadata arrives is not part of what is tested. The expected list is
  // written in sorted order too, and as whole lists are compared, any transport header let through
  // to the caller would fail the test.
  std::sort(received.begin(), received.end());
  const Metadata expected{{"trailer-x-echo-bytes-bin", std::string("\0\1\x7f", 3)},
                          {"trailer-x-echo-text", "value"},
                          {"x-echo-bytes-bin", std::string("\0\1\x7f", 3)},
                          {"x-echo-text", "value"}};
  EXPECT_EQ(received, expected);
  // The cast gives null for the Python server, which can only echo what it was sent. The fake's
  // reply is scripted, so what it received has to be looked up among its recorded calls, where
  // other headers may stand beside these two.
  if (auto* fake = dynamic_cast<FakeServer*>(server_.get())) {
    auto calls = fake->Fake().Calls(kPrefix + "QueryTavType");
    ASSERT_EQ(calls.size(), 1u);
    Metadata sent(calls[0].metadata.begin(), calls[0].metadata.end());
    EXPECT_NE(
        std::find(sent.begin(), sent.end(), std::pair<std::string, std::string>("x-echo-text", "value")),
        sent.end());
    EXPECT_NE(std::find(sent.begin(), sent.end(),
                        std::pair<std::string, std::string>("x-echo-bytes-bin", std::string("\0\1\x7f", 3))),
              sent.end());
  }
}

TEST_P(ConformanceTest, AnUnknownMethodIsUnimplemented) {
  // The monitor service's methods at a server of the management service alone.
  std::unique_ptr<PythonServer> only;
  std::string address = proxy_->Address();
  if (GetParam().server == "python") {
    // This server registers the management service alone, so every monitor path is unknown to it.
    // It is dialled directly, without the relay.
    only = std::make_unique<PythonServer>(
        "grpc_server.py", std::vector<std::string>{"--only", std::string(kManagementService)});
    address = fmt::format("127.0.0.1:{}", only->Port());
  }
  RpcClientConf conf;
  conf.Endpoints = {address};
  conf.Transport = GetParam().transport;
  if (GetParam().server == "fake") {
    // The fake serves both services: a path it does not know, through the native call itself or the
    // library's generic stub.
    auto status = RawCall(address, "/orvel.service.tav.management.Management/NoSuchMethod");
    EXPECT_EQ(status.first, kUnimplemented) << status.second;
    return;
  }
  auto monitor = MakeMonitor(conf, io_.Executor());
  ASSERT_TRUE(monitor) << monitor.error().Text();
  auto reply = io_.Run((*monitor)->ReportClientAlarm({}, {}));
  EXPECT_EQ(StatusOf(reply).first, kUnimplemented) << StatusOf(reply).second;
}

TEST_P(ConformanceTest, ManyCallsAtOnceAllArrive) {
  constexpr int kCalls = 300;
  // The client takes the request by reference and the spawned calls run on after the statement
  // that starts them, so a temporary would be gone too early. One static request serves all 300.
  static const mpb::QueryTavTypeRequest kEmpty;
  std::vector<std::future<errors::Result<mpb::QueryTavTypeResponse>>> futures;
  for (int i = 0; i < kCalls; ++i) {
    // No behaviour is prepared: both servers answer such a call with success. The calls share one
    // client and start without waiting for each other, and the loop below collects them all.
    futures.push_back(
        asio::co_spawn(io_.Executor(), management_->QueryTavType({}, kEmpty), asio::use_future));
  }
  int ok = 0;
  for (auto& f : futures) ok += f.get() ? 1 : 0;
  EXPECT_EQ(ok, kCalls);
}

// gtest accepts only letters, digits and underscores in a test name and wants each to be unique;
// this gives names such as "native_python".
std::string ParamName(const ::testing::TestParamInfo<Param>& info) {
  return info.param.transport + "_" + info.param.server;
}

INSTANTIATE_TEST_SUITE_P(Transports, ConformanceTest,
                         ::testing::Values(Param{"native", "fake"}, Param{"native", "python"},
                                           Param{"library", "fake"}, Param{"library", "python"}),
                         ParamName);

// What a bare HTTP/2 peer sends that a gRPC server library would not, for either transport.
class BarePeerTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    RpcClientConf conf;
    conf.Endpoints = {fmt::format("127.0.0.1:{}", server_.Port())};
    conf.Timeout = 5000;
    conf.Transport = GetParam();
    auto m = MakeManagement(conf, io_.Executor());
    ASSERT_TRUE(m) << m.error().Text();
    management_ = *m;
  }

  // The peer picks its answer by the x-behaviour metadata. The received list, if given, collects
  // the reply's metadata and has to outlive the call, which it does because Run blocks.
  errors::Result<mpb::QueryTavTypeResponse> Call(const std::string& behaviour, Metadata* received = nullptr) {
    CallOptions opts{.metadata = {{"x-behaviour", behaviour}}, .received = received};
    return io_.Run(management_->QueryTavType({}, {}, opts));
  }

  // Returns a marker and not an empty string when the key is missing, so a header that came with
  // an empty value can be told from one that never came.
  static std::string Find(const Metadata& md, const std::string& key) {
    for (const auto& [k, v] : md) {
      if (k == key) return v;
    }
    return "<absent>";
  }

  PythonServer server_{"h2_server.py"};
  support::IoRunner io_;
  std::shared_ptr<Management> management_;
};

TEST_P(BarePeerTest, RepliesWithoutAGrpcStatusMapAsGrpcSaysAndMalformedRepliesFail) {
  struct Case {
    std::string behaviour;
    int code;
    std::string message;  // empty: not checked
    // The message is the native transport's: the library's own says little ("Stream removed").
    bool native_only;
  };
  // An HTTP status without grpc-status is translated by gRPC's own table, in which 500 has no
  // entry and so becomes Unknown, unlike 502 to 504. The number after "rst:" is the HTTP/2 error
  // code of the stream reset: 8 is a cancel, 2 an internal error and 11 a demand to slow down.
  const std::vector<Case> cases = {
      {"http:400", kInternal, "Received http2 header with status: 400", false},
      {"http:401", kUnauthenticated, "Received http2 header with status: 401", false},
      {"http:403", kPermissionDenied, "Received http2 header with status: 403", false},
      {"http:404", kUnimplemented, "Received http2 header with status: 404", false},
      {"http:429", kUnavailable, "Received http2 header with status: 429", false},
      {"http:502", kUnavailable, "Received http2 header with status: 502", false},
      {"http:503", kUnavailable, "Received http2 header with status: 503", false},
      {"http:504", kUnavailable, "Received http2 header with status: 504", false},
      {"http:500", kUnknown, "Received http2 header with status: 500", false},
      {"rst:8", kCancelled, "", false},
      {"rst:2", kInternal, "", false},
      {"rst:11", kResourceExhausted, "", false},
      {"no-status", kUnknown, "Received a reply that ended without a status", true},
      {"not-grpc", kUnknown, "Received a reply that is not gRPC (content-type \"text/html\")", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.behaviour);
    auto reply = Call(c.behaviour);
    ASSERT_FALSE(reply);
    auto status = errors::RpcStatusOf(reply.error());
    ASSERT_TRUE(status) << reply.error().Text();
    EXPECT_EQ(status->code, c.code) << status->message;
    // The code is checked for both transports, the text only where one is given and, for rows
    // marked native_only, only on the native transport.
    if (!c.message.empty() && (!c.native_only || GetParam() == "native")) {
      EXPECT_EQ(status->message, c.message);
    }
  }
}

TEST_P(BarePeerTest, TwoMessagesForAUnaryCallFailAtOnceOnTheNativeTransport) {
  // gRPC 1.51's client waits for the deadline instead (and then says DeadlineExceeded).
  auto reply = io_.Run(
      management_->QueryTavType({}, {}, {.timeout = 1000ms, .metadata = {{"x-behaviour", "two-messages"}}}));
  ASSERT_FALSE(reply);
  auto status = errors::RpcStatusOf(reply.error());
  ASSERT_TRUE(status) << reply.error().Text();
  // The timeout of 1000 ms keeps the library's wait short. The native transport must report the
  // second message before that, or its code would be DeadlineExceeded as well.
  if (GetParam() == "native") {
    EXPECT_EQ(status->code, kInternal);
    EXPECT_EQ(status->message, "Received more than one message for a unary request");
  } else {
    EXPECT_EQ(status->code, kDeadlineExceeded) << status->message;
  }
}

TEST_P(BarePeerTest, ACallTheServerRefusedWithGoawayGoesToANewConnection) {
  Metadata received;
  auto reply = Call("goaway-refuse", &received);
  ASSERT_TRUE(reply) << reply.error().Text();
  EXPECT_EQ(reply->tavtype(), "h2");
  // The GOAWAY names a last stream below this call's, which tells the client that the server did
  // not process it, so sending it again can't run it twice. The peer numbers its connections, and
  // the answer has to come from the second.
  EXPECT_EQ(Find(received, "x-connection"), "2");
}

TEST_P(BarePeerTest, RequestHeadersAreGrpcs) {
  Metadata received;
  // The binary value holds a zero byte and two bytes that are not valid text, so it only survives
  // if it is base64-encoded on the way. The length of 4 is given because the value starts with the
  // zero.
  CallOptions opts{
      .timeout = 1500ms,
      .metadata = {{"x-behaviour", "echo-headers"}, {"x-data-bin", std::string("\0\1\xfe\xff", 4)}},
      .received = &received};
  auto reply = io_.Run(management_->QueryTavType({}, {}, opts));
  ASSERT_TRUE(reply) << reply.error().Text();
  EXPECT_EQ(Find(received, "x-seen-method"), "POST");
  EXPECT_EQ(Find(received, "x-seen-path"), "/orvel.service.tav.management.Management/QueryTavType");
  EXPECT_EQ(Find(received, "x-seen-content-type"), "application/grpc");
  EXPECT_EQ(Find(received, "x-seen-te"), "trailers");
  // Sent base64-encoded and echoed so; the client decodes "-bin" values it receives.
  EXPECT_EQ(Find(received, "x-seen-x-data-bin"), std::string("\0\1\xfe\xff", 4));
  const std::string timeout = Find(received, "x-seen-grpc-timeout");
  auto left = ParseGrpcTimeout(timeout);
  ASSERT_TRUE(left) << timeout;
  // The header holds what is left of the 1500 ms when it is written, so it can be somewhat less.
  // The low bound allows a slow machine a whole second and still catches a wrong unit.
  EXPECT_GT(*left, 500ms);
  EXPECT_LE(*left, 1600ms);  // the library rounds up to its own unit
}

TEST_P(BarePeerTest, ACompressedReplyIsRefusedWithAClearStatusByTheNativeTransport) {
  auto reply = Call("compressed");
  if (GetParam() == "library") {
    // The library takes gzip; the native transport asks for identity and refuses anything else.
    EXPECT_TRUE(reply) << reply.error().Text();
    return;
  }
  ASSERT_FALSE(reply);
  EXPECT_EQ(
      reply.error().Text(),
      "rpc error: code = Internal desc = Received a compressed reply (grpc-encoding \"gzip\"); this client "
      "asks for identity");
}

// HTTP/2 windows start at 65535 bytes unless the receiver raises them, so a reply of this size
// would stop again and again for an update. The peer reports in x-window-waited whether it ever
// had to stop.
TEST(NativeWindows, AFourMebibyteReplyNeverWaitsForAWindowUpdate) {
  PythonServer server("h2_server.py");
  support::IoRunner io;
  RpcClientConf conf;
  conf.Endpoints = {fmt::format("127.0.0.1:{}", server.Port())};
  conf.Transport = "native";
  auto m = MakeManagement(conf, io.Executor());
  ASSERT_TRUE(m) << m.error().Text();
  Metadata received;
  CallOptions opts{.metadata = {{"x-behaviour", fmt::format("reply-size:{}", kMaxReceiveMessageBytes)}},
                   .received = &received};
  auto reply = io.Run((*m)->QueryAgentJson({}, {}, opts));
  ASSERT_TRUE(reply) << reply.error().Text();
  auto waited =
      std::find_if(received.begin(), received.end(), [](auto& kv) { return kv.first == "x-window-waited"; });
  // A missing header has to fail here, before the iterator is used: silence from the peer does not
  // prove that it never waited.
  ASSERT_NE(waited, received.end());
  EXPECT_EQ(waited->second, "no");
}

INSTANTIATE_TEST_SUITE_P(Transports, BarePeerTest, ::testing::Values("native", "library"));

// The native transport's own connection handling, on a channel made with short built-in times.
class NativeChannelTest : public ::testing::Test {
 protected:
  std::shared_ptr<NativeChannel> Channel(const std::string& address, NativeSettings settings = {}) {
    auto channel = NativeChannel::New(io_.Executor(), address, std::move(settings));
    EXPECT_TRUE(channel) << channel.error().Text();
    return *channel;
  }
  // Turns a relative timeout into the absolute deadline that NativeCall takes, and blocks until
  // the outcome is there. Tests that need several calls at once run it on threads of their own.
  CallOutcome Call(NativeChannel& channel, std::chrono::milliseconds timeout,
                   const std::string& behaviour = "") {
    CallOptions opts;
    if (!behaviour.empty()) opts.metadata.emplace_back("x-behaviour", behaviour);
    static const std::string kPath = kPrefix + "QueryTavType";
    return io_.Run(NativeCall(channel, kPath, std::chrono::steady_clock::now() + timeout, request_, opts));
  }

  support::IoRunner io_;
  const mpb::QueryTavTypeRequest request_;
};

TEST_F(NativeChannelTest, AServerThatTakesTwoStreamsAtOnceGetsMoreConnections) {
  PythonServer server("grpc_server.py", {"--max-concurrent-streams", "2"});
  auto channel = Channel(fmt::format("127.0.0.1:{}", server.Port()));
  ASSERT_EQ(Call(*channel, 5s).code, kOk);  // the server's SETTINGS are in
  // With two streams a connection, seven calls of 300 ms on a single connection would go in four
  // rounds. The channel is expected to open further connections for them; how many depends on
  // timing, so only a second one is required.
  constexpr int kCalls = 7;
  std::vector<std::future<CallOutcome>> calls;
  for (int i = 0; i < kCalls; ++i) {
    calls.push_back(std::async(std::launch::async, [&] { return Call(*channel, 10s, "delay:300"); }));
  }
  for (auto& c : calls) EXPECT_EQ(c.get().code, kOk);
  // Two streams a connection: seven calls at once did not all wait on the first one.
  EXPECT_GE(channel->Connections(), 2u);
}

TEST_F(NativeChannelTest, AServerThatStopsAnsweringIsFoundOutByTheKeepalivePing) {
  FakeServer server;
  support::TcpProxy proxy("127.0.0.1", server.Port());
  // A ping after 200 ms and 200 ms for its answer reveal the frozen peer after about 400 ms. The
  // call's own 30 seconds are far longer, so the status must be the keepalive's and not
  // DeadlineExceeded.
  auto channel = Channel(proxy.Address(), {.keepalive_time = 200ms, .keepalive_timeout = 200ms});
  ASSERT_EQ(Call(*channel, 5s).code, kOk);
  proxy.Freeze();
  const auto outcome = Call(*channel, 30s);
  EXPECT_EQ(outcome.code, kUnavailable);
  EXPECT_EQ(outcome.message, "keepalive watchdog timeout");
}

TEST_F(NativeChannelTest, APeerThatNeverSpeaksHttp2FailsTheDialAndTheChannelBacksOff) {
  FakeServer server;
  support::TcpProxy proxy("127.0.0.1", server.Port());
  proxy.Freeze();  // the connection is taken, and nothing ever comes back
  // The relay accepts the TCP connection, so the dial can only fail by waiting in vain for the
  // server's HTTP/2 settings. The 300 ms end that wait long before the call's deadline.
  auto channel = Channel(proxy.Address(), {.connect_timeout = 300ms});
  const auto outcome = Call(*channel, 30s);
  EXPECT_EQ(outcome.code, kUnavailable);
  EXPECT_EQ(outcome.message, "failed to connect to all addresses; last error: UNAVAILABLE: ipv4:" +
                                 proxy.Address() + ": no HTTP/2 settings came from the server");
  EXPECT_TRUE(channel->Failing());
  // Within the backoff, calls fail at once without a dial.
  const int accepted = proxy.Accepted();
  EXPECT_EQ(Call(*channel, 30s).code, kUnavailable);
  // An unchanged count of accepted connections shows that the second call was failed from the
  // backoff: a new dial would have reached the relay, which still accepts.
  EXPECT_EQ(proxy.Accepted(), accepted);
}

}  // namespace
}  // namespace tav::rpc
