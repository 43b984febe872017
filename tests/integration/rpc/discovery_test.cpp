// Discovery through a real etcd: backends registered under the client's key prefix share the calls,
// leave and come back while the client keeps running.
#include <gtest/gtest.h>

#include <string_view>

#include "fake_platform.h"
#include "integration/rpc/etcd_server.h"
#include "rpc/management.h"
#include "support/io_runner.h"
#include "support/redis_server.h"
#include "support/wait_until.h"

namespace tav::rpc {
namespace {

using namespace std::chrono_literals;

constexpr char kPath[] = "/orvel.service.tav.management.Management/QueryTavType";

class DiscoveryTest : public ::testing::Test {
 protected:
  // own_etcd: a private etcd even when the test script names a shared one (a test that restarts it).
  explicit DiscoveryTest(bool own_etcd = false) : etcd_(own_etcd) {}

  void SetUp() override {
    prefix_ = "tav.test.management." + std::to_string(::getpid()) + "." +
              ::testing::UnitTest::GetInstance()->current_test_info()->name();
    etcd_.DeletePrefix(prefix_);
    for (auto* fake : {&a_, &b_}) {
      auto started = fakeplatform::FakePlatform::Start({});
      ASSERT_TRUE(started) << started.error().Text();
      *fake = std::move(*started);
    }
  }
  void TearDown() override { etcd_.DeletePrefix(prefix_); }

  RpcClientConf Conf(bool non_block) const {
    RpcClientConf conf;
    conf.Etcd.Hosts = {etcd_.Address()};
    conf.Etcd.Key = prefix_;
    conf.NonBlock = non_block;
    return conf;
  }

  // Makes n calls and counts those each backend received.
  std::pair<size_t, size_t> Spread(Management& m, int n) {
    a_->ClearCalls();
    b_->ClearCalls();
    for (int i = 0; i < n; ++i) {
      auto reply = io_.Run(m.QueryTavType({}, {}));
      EXPECT_TRUE(reply) << reply.error().Text();
    }
    return {a_->Calls(kPath).size(), b_->Calls(kPath).size()};
  }

  // Repeats batches of ten calls until one is spread as wanted, for at most a few seconds.
  template <class Pred>
  ::testing::AssertionResult Eventually(Management& m, Pred ok, std::string_view what) {
    return support::WaitUntil([&] { return ok(Spread(m, 10)); }, 5s, what, 50ms);
  }

  testing::EtcdServer etcd_;
  std::string prefix_;
  support::IoRunner io_;
  std::unique_ptr<fakeplatform::FakePlatform> a_, b_;
};

TEST_F(DiscoveryTest, CallsFollowTheBackendsRegisteredUnderThePrefix) {
  etcd_.Put(prefix_ + "/a", a_->GrpcAddress());
  etcd_.Put(prefix_ + "/b", b_->GrpcAddress());
  auto m = MakeManagement(Conf(false), io_.Executor());
  ASSERT_TRUE(m) << m.error().Text();
  Management& client = **m;

  auto [a, b] = Spread(client, 20);
  EXPECT_EQ(a, 10u);
  EXPECT_EQ(b, 10u);

  etcd_.Delete(prefix_ + "/a");
  EXPECT_TRUE(Eventually(client, [](auto s) { return s.first == 0 && s.second == 10; }, "every call on b"));

  etcd_.Put(prefix_ + "/a", a_->GrpcAddress());
  EXPECT_TRUE(Eventually(client, [](auto s) { return s.first == 5 && s.second == 5; }, "calls shared evenly"));
}

TEST_F(DiscoveryTest, CallInFlightOnARemovedBackendFinishes) {
  ASSERT_FALSE(
      a_->LoadScript(R"({"rules": [{"method": "/orvel.service.tav.management.Management/QueryTavType",
      "response": {"tavType": "slow"}, "delay_ms": 700}]})"));
  etcd_.Put(prefix_ + "/a", a_->GrpcAddress());
  auto m = MakeManagement(Conf(false), io_.Executor());
  ASSERT_TRUE(m) << m.error().Text();

  auto call = [](std::shared_ptr<Management> m)
      -> boost::asio::awaitable<errors::Result<managementpb::QueryTavTypeResponse>> {
    co_return co_await m->QueryTavType({}, {});
  };
  auto pending = boost::asio::co_spawn(io_.Executor(), call(*m), boost::asio::use_future);
  // The backend has the call (it answers 700 ms later) when its registration goes.
  ASSERT_TRUE(support::WaitUntil([&] { return a_->Calls(kPath).size() == 1; }, 5s, "the call at backend a"));
  etcd_.Delete(prefix_ + "/a");
  auto reply = pending.get();
  ASSERT_TRUE(reply) << reply.error().Text();
  EXPECT_EQ(reply->tavtype(), "slow");
}

TEST_F(DiscoveryTest, NonBlockStartsWithoutBackendsAndPicksThemUpLater) {
  auto m = MakeManagement(Conf(true), io_.Executor());
  ASSERT_TRUE(m) << m.error().Text();
  auto before = io_.Run((*m)->QueryTavType({}, {}));
  ASSERT_FALSE(before);
  EXPECT_EQ(errors::RpcStatusOf(before.error())->code, grpc::StatusCode::UNAVAILABLE);

  etcd_.Put(prefix_ + "/b", b_->GrpcAddress());
  // Calls fail with Unavailable until the watch delivers the new backend; none is expected to succeed
  // before that, and every call after it reaches the backend.
  auto up = [&] {
    auto reply = io_.Run((*m)->QueryTavType({}, {}));
    if (reply) return true;
    EXPECT_EQ(errors::RpcStatusOf(reply.error())->code, grpc::StatusCode::UNAVAILABLE);
    return false;
  };
  ASSERT_TRUE(support::WaitUntil(up, 5s, "a call to succeed", 20ms));
  EXPECT_EQ(Spread(**m, 10).second, 10u);
}

// The test restarts etcd, so it runs against a private one whatever the test script shares.
class DiscoveryEtcdRestartTest : public DiscoveryTest {
 protected:
  DiscoveryEtcdRestartTest() : DiscoveryTest(/*own_etcd=*/true) {}
};

TEST_F(DiscoveryEtcdRestartTest, WatchComesBackAfterEtcdRestarts) {
  etcd_.Put(prefix_ + "/a", a_->GrpcAddress());
  auto m = MakeManagement(Conf(false), io_.Executor());
  ASSERT_TRUE(m) << m.error().Text();
  ASSERT_TRUE(etcd_.Restart());
  // Backends already known keep serving while etcd is away.
  EXPECT_TRUE(Eventually(**m, [](auto s) { return s.first == 10; }, "every call on a"));
  etcd_.Put(prefix_ + "/b", b_->GrpcAddress());
  EXPECT_TRUE(Eventually(**m, [](auto s) { return s.first == 5 && s.second == 5; }, "calls shared evenly"));
}

TEST_F(DiscoveryTest, BlockingStartWithNothingRegisteredFails) {
  auto client = RpcClient::New(Conf(false), kManagementService, ManagementStubMaker(), 500ms, io_.Executor());
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().Text(),
            "rpc dial: no ready connection for orvel.service.tav.management.Management");
}

TEST(DiscoveryUnreachableEtcd, BlockingStartFailsNamingTheService) {
  RpcClientConf conf;
  conf.Etcd.Hosts = {fmt::format("127.0.0.1:{}", support::FreeLoopbackPort())};
  conf.Etcd.Key = "management.rpc";
  support::IoRunner io;
  auto client = RpcClient::New(conf, kManagementService, ManagementStubMaker(), 500ms, io.Executor());
  ASSERT_FALSE(client);
  EXPECT_TRUE(client.error().Text().starts_with(
      "rpc dial: no ready connection for orvel.service.tav.management.Management"))
      << client.error().Text();
}

}  // namespace
}  // namespace tav::rpc
