// The terminal listener over TLS with a certificate made at test time: a heartbeat posted over TLS is
// answered as over plain HTTP, and plain HTTP on the TLS port is refused.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <signal.h>

#include <boost/json.hpp>
#include <stdexcept>
#include <thread>

#include "fake_platform.h"
#include "support/e2e_process.h"
#include "support/gateway.h"
#include "support/tls_client.h"
#include "support/wait_until.h"

namespace tav::e2e {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

// The gateway with CertFile and KeyFile set, against the fake platform and a private Redis.
class TlsGateway {
 public:
  explicit TlsGateway(const support::TestCert& cert) {
    auto fake = fakeplatform::FakePlatform::Start({});
    if (!fake) throw std::runtime_error(fake.error().Text());
    fake_ = std::move(*fake);
    port_ = FreePort();
    const std::string dir = TempDir();
    std::string conf = BaseConfig(port_, redis_.Addr(), "CertFile: " + cert.cert + "\nKeyFile: " + cert.key + "\n");
    const std::string placeholder = "127.0.0.1:1]";
    for (size_t at; (at = conf.find(placeholder)) != std::string::npos;) {
      conf.replace(at, placeholder.size(), fake_->GrpcAddress() + "]");
    }
    WriteFile(dir + "/tav.yaml", conf);
    proc_ = std::make_unique<Process>(std::vector<std::string>{BinaryPath(), "-f", dir + "/tav.yaml"}, dir);
    if (!proc_->WaitForStderr("Starting server at")) throw std::runtime_error("no start: " + proc_->Stderr());
    if (!support::WaitUntil([&] { return support::Https(port_, cert.cert, "GET", "/health").status == 200; },
                            10s, "the health check over TLS", 50ms)) {
      throw std::runtime_error("no TLS health: " + proc_->Stderr());
    }
  }
  ~TlsGateway() {
    proc_->Signal(SIGTERM);
    proc_->Wait();
  }
  int Port() const { return port_; }
  fakeplatform::FakePlatform& fake() { return *fake_; }

 private:
  std::unique_ptr<fakeplatform::FakePlatform> fake_;
  RedisProcess redis_;
  int port_ = 0;
  std::unique_ptr<Process> proc_;
};

TEST(Tls, AHeartbeatOverTlsIsAnsweredAndPlainHttpOnThePortIsRefused) {
  support::TestCert cert;
  TlsGateway gw(cert);
  json::object packet{{"RegisterInfo", json::object{{"RegisterCode", "tls-1"}, {"Devsn", "host-tls-1"}}}};
  auto r = support::Https(gw.Port(), cert.cert, "POST", "/monit/server/tls-1",
                          "data=" + FormEncode(json::serialize(packet)),
                          {{"Content-Type", "application/x-www-form-urlencoded"}});
  ASSERT_TRUE(r.handshake);
  EXPECT_EQ(r.version, "TLSv1.3");
  EXPECT_EQ(r.status, 200) << r.body;
  json::value reply = json::parse(r.body);
  EXPECT_EQ(reply.at("configs").at("flushInterval").as_int64(), 30) << r.body;
  EXPECT_FALSE(gw.fake().Calls(M("QueryClientInfo")).empty());

  // TLS 1.2 is served; older versions are refused at the handshake.
  EXPECT_EQ(support::Https(gw.Port(), cert.cert, "GET", "/health", "", {}, TLS1_2_VERSION, TLS1_2_VERSION).status,
            200);
  EXPECT_FALSE(support::Https(gw.Port(), cert.cert, "GET", "/health", "", {}, TLS1_VERSION, TLS1_1_VERSION).handshake);

  HttpReply plain = Http(gw.Port(), "GET", "/health");
  EXPECT_EQ(plain.status, 400);
  EXPECT_EQ(plain.body, "Client sent an HTTP request to an HTTPS server.\n");
}

}  // namespace
}  // namespace tav::e2e
