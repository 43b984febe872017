// Whether a backend can be reached, as readiness asks it: its addresses found as its client finds them
// (fixed, under a prefix in etcd, or a gRPC target text), reachable when one takes a connection within
// the bound, and an error that says why none did.
#include "svc/backend_probe.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <string>

#include "fake_platform.h"
#include "integration/rpc/etcd_server.h"
#include "support/e2e_process.h"
#include "support/wait_until.h"

namespace tav::svc {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

rpc::RpcClientConf Fixed(std::vector<std::string> endpoints) {
  rpc::RpcClientConf c;
  c.Endpoints = std::move(endpoints);
  return c;
}
rpc::RpcClientConf Target(std::string target) {
  rpc::RpcClientConf c;
  c.Target = std::move(target);
  return c;
}

class BackendProbeTest : public ::testing::Test {
 protected:
  BackendProbeTest() : listener_(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
  ~BackendProbeTest() override { blocking_.join(); }

  // One check on a strand of its own, as readiness runs it.
  BackendProbe::Result Check(BackendProbe& probe, std::chrono::milliseconds bound = 500ms) {
    auto strand = asio::make_strand(io_);
    auto done = asio::co_spawn(strand, probe.Check(bound, blocking_), asio::use_future);
    while (done.wait_for(0ms) != std::future_status::ready) io_.run_one_for(10ms);
    return done.get();
  }
  std::string Listening() const { return "127.0.0.1:" + std::to_string(listener_.local_endpoint().port()); }
  // A port nothing listens on.
  static std::string Refusing() { return "127.0.0.1:" + std::to_string(e2e::FreePort()); }

  asio::io_context io_;
  asio::thread_pool blocking_{2};
  asio::ip::tcp::acceptor listener_;  // listens (the kernel takes connections) and accepts none
};

TEST_F(BackendProbeTest, FixedAddressesAndTargetTexts) {
  // gRPC's own connection to a target text needs a gRPC server at the other end.
  auto fake = fakeplatform::FakePlatform::Start({});
  ASSERT_TRUE(fake) << fake.error().Text();
  struct Case {
    const char* name;
    rpc::RpcClientConf conf;
    size_t endpoints, reachable;
  } cases[] = {
      {"one of two answers", Fixed({Refusing(), Listening()}), 2, 1},
      {"none answers", Fixed({Refusing()}), 1, 0},
      {"a name", Fixed({"localhost:" + Listening().substr(10)}), 1, 1},
      {"fixed addresses as a target", Target("direct:///" + Refusing() + "," + Listening()), 2, 1},
      {"a gRPC target text", Target("dns:///" + (*fake)->GrpcAddress()), 1, 1},
      {"a gRPC target text that does not answer", Target("dns:///" + Refusing()), 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto probe = BackendProbe::New(c.conf);
    ASSERT_TRUE(probe) << probe.error().Text();
    const BackendProbe::Result r = Check(**probe);
    EXPECT_EQ(r.endpoints, c.endpoints);
    EXPECT_EQ(r.reachable, c.reachable);
    EXPECT_EQ(static_cast<bool>(r.err), c.reachable == 0) << (r.err ? r.err.Text() : "");
  }
}

TEST_F(BackendProbeTest, AddressesFollowEtcd) {
  rpc::testing::EtcdServer etcd;
  const std::string prefix = "probe-test-" + std::to_string(::getpid()) + "/";
  etcd.DeletePrefix(prefix);
  rpc::RpcClientConf conf;
  conf.Etcd.Hosts = {etcd.Address()};
  conf.Etcd.Key = prefix;
  auto probe = BackendProbe::New(conf);
  ASSERT_TRUE(probe) << probe.error().Text();
  // Nothing registered: nothing to reach, and it is said.
  ASSERT_TRUE(support::WaitUntil([&] { return !Check(**probe).err.Text().empty(); }, 5s, "a first read"));
  EXPECT_NE(Check(**probe).err.Text().find("no backend address"), std::string::npos)
      << Check(**probe).err.Text();

  etcd.Put(prefix + "a", Refusing());
  etcd.Put(prefix + "b", Listening());
  ASSERT_TRUE(support::WaitUntil([&] { return (*probe)->Addresses().size() == 2; }, 5s, "both addresses"));
  BackendProbe::Result r = Check(**probe);
  EXPECT_EQ(r.reachable, 1u);
  EXPECT_FALSE(r.err);

  etcd.Delete(prefix + "b");
  ASSERT_TRUE(
      support::WaitUntil([&] { return (*probe)->Addresses().size() == 1; }, 5s, "the listening one gone"));
  r = Check(**probe);
  EXPECT_EQ(r.reachable, 0u);
  EXPECT_TRUE(r.err);
  etcd.DeletePrefix(prefix);
}

}  // namespace
}  // namespace tav::svc
