// The configuration check: -check loads and validates the file, prints "ok" or what is wrong naming
// the key, and exits without starting anything (no server is reached, no port is bound).
#include <gtest/gtest.h>

#include <fstream>

#include "support/e2e_process.h"
#include "support/tls_client.h"

namespace tav::e2e {
namespace {

TEST(ConfigCheck, PrintsOkOrTheFaultWithItsKeyAndStartsNothing) {
  support::TestCert cert, other;
  const std::string dir = TempDir();
  WriteFile(dir + "/garbage.pem", "not a certificate\n");
  const int port = FreePort();
  // Redis at a port nobody listens on: a check that tried to connect would fail.
  auto conf = [port](const std::string& extra) { return BaseConfig(port, "127.0.0.1:1", extra); };
  struct Case {
    const char* name;
    std::string yaml;
    int status;
    std::string out;  // standard output, or the start of standard error on failure
  } cases[] = {
      {"valid", conf(""), 0, "ok\n"},
      {"valid with TLS", conf("CertFile: " + cert.cert + "\nKeyFile: " + cert.key + "\n"), 0, "ok\n"},
      {"out of range", conf("HeartbeatRegulate:\n  DefaultLimit: 50\n"), 1,
       "HeartbeatRegulate.DefaultLimit: "},
      {"missing block", "Name: x\nPort: 1\n", 1, "ManagementRpc: "},
      {"wrong type", conf("Metrics:\n  Enable: yes please\n"), 1, "Metrics.Enable: "},
      {"metrics path", conf("Metrics:\n  Path: metrics\n"), 1, "Metrics: Path: \"metrics\" must start with /"},
      {"cert alone", conf("CertFile: " + cert.cert + "\n"), 1, "KeyFile: TLS needs both CertFile and KeyFile"},
      {"unreadable cert", conf("CertFile: " + dir + "/garbage.pem\nKeyFile: " + cert.key + "\n"), 1,
       "CertFile: " + dir + "/garbage.pem: "},
      {"foreign key", conf("CertFile: " + cert.cert + "\nKeyFile: " + other.key + "\n"), 1,
       "KeyFile: " + other.key + " does not belong to the certificate of " + cert.cert},
  };
  for (const auto& c : cases) {
    const std::string path = dir + "/tav.yaml";
    WriteFile(path, c.yaml);
    Process p({BinaryPath(), "-check", "-f", path}, dir);
    Exit e = p.Wait();
    ASSERT_TRUE(e.exited) << c.name;
    EXPECT_EQ(e.status, c.status) << c.name << ": " << p.Stderr();
    if (c.status == 0) {
      EXPECT_EQ(p.Stdout(), c.out) << c.name;
      EXPECT_EQ(p.Stderr(), "") << c.name;
    } else {
      const std::string prefix = "error: config file " + path + ", ";
      EXPECT_EQ(p.Stderr().rfind(prefix + c.out, 0), 0u) << c.name << ": " << p.Stderr();
      EXPECT_EQ(p.Stdout(), "") << c.name;
    }
  }
  // Nothing was started: the port of the configuration stayed free.
  EXPECT_EQ(Http(port, "GET", "/health").status, 0);
}

}  // namespace
}  // namespace tav::e2e
