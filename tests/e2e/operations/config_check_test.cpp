// The configuration check: -check loads and validates the file, prints "ok" or what is wrong naming
// the key, and exits without starting anything (no server is reached, no port is bound).
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <regex>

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
  // The base with one of its lines replaced.
  auto with = [port](const std::string& from, const std::string& to) {
    std::string text = BaseConfig(port, "127.0.0.1:1");
    return text.replace(text.find(from), from.size(), to);
  };
  const std::string port_line = "Port: " + std::to_string(port) + "\n";
  const std::string log_block = "Log:\n  Mode: console\n";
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
      // Each of these was once "ok" here and then failed or misbehaved at start.
      {"port above 16 bits", with(port_line, "Port: 700000\n"), 1,
       "Port: value 700000 is out of range [1:65535]"},
      {"port negative", with(port_line, "Port: -1\n"), 1, "Port: value -1 is out of range [1:65535]"},
      {"port zero", with(port_line, "Port: 0\n"), 1, "Port: value 0 is out of range [1:65535]"},
      {"threads negative", conf("Threads: -5\n"), 1, "Threads: value -5 is out of range [0:1024]"},
      {"metrics listener without a port", conf("Metrics:\n  ListenOn: localhost-44091\n"), 1,
       "Metrics: ListenOn: address localhost-44091: missing port in address"},
      {"log folder that cannot be made",
       with(log_block, "Log:\n  Mode: file\n  Path: " + dir + "/garbage.pem/logs\n"), 1,
       "log: create log folder \"" + dir + "/garbage.pem/logs\" (Log.Path): "},
      {"log folder that can be made", with(log_block, "Log:\n  Mode: file\n  Path: " + dir + "/not/yet\n"), 0,
       "ok\n"},
      {"compressed size rotation",
       with(log_block, "Log:\n  Mode: console\n  Rotation: size\n  Compress: true\n"), 1,
       "log: Log.Compress is for the daily rotation"},
      {"misspelt key", conf("Metrics:\n  Enabel: true\n"), 1,
       "unknown key Metrics.Enabel (did you mean Metrics.Enable?)"},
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
  // Nothing was started and nothing was made: the port of the configuration stayed free, the log
  // folder that could be made was not.
  EXPECT_EQ(Http(port, "GET", "/health").status, 0);
  EXPECT_NE(::access((dir + "/not").c_str(), F_OK), 0);
}

// -check-allow-unknown turns unknown keys into warnings; the check passes when nothing else is wrong.
TEST(ConfigCheck, UnknownKeysAreWarningsWhenAllowed) {
  const std::string dir = TempDir();
  const std::string path = dir + "/tav.yaml";
  std::string text = BaseConfig(FreePort(), "127.0.0.1:1", "Metrics:\n  Enabel: true\n");
  text.replace(text.find("  Level: info\n"), 14, "  Levle: error\n");
  WriteFile(path, text);
  Process strict({BinaryPath(), "-check", "-f", path}, dir);
  ASSERT_EQ(strict.Wait().status, 1) << strict.Stderr();
  EXPECT_EQ(strict.Stderr(), "error: config file " + path +
                                 ", unknown key Log.Levle (did you mean Log.Level?)\n"
                                 "error: config file " +
                                 path + ", unknown key Metrics.Enabel (did you mean Metrics.Enable?)\n");
  Process allowed({BinaryPath(), "-check", "-check-allow-unknown", "-f", path}, dir);
  ASSERT_EQ(allowed.Wait().status, 0) << allowed.Stderr();
  EXPECT_EQ(allowed.Stdout(), "ok\n");
  EXPECT_EQ(allowed.Stderr(), "warning: config file " + path +
                                  ", unknown key Log.Levle (did you mean Log.Level?)\n"
                                  "warning: config file " +
                                  path + ", unknown key Metrics.Enabel (did you mean Metrics.Enable?)\n");
}

TEST(ConfigCheck, VersionNamesTheVersionAndTheCommit) {
  Process p({BinaryPath(), "-version"});
  ASSERT_EQ(p.Wait().status, 0) << p.Stderr();
  EXPECT_TRUE(std::regex_match(
      p.Stdout(), std::regex("tavservice 1\\.0\\.0 \\(commit ([0-9a-f]{12}(-dirty)?|unknown)\\)\n")))
      << p.Stdout();
}

}  // namespace
}  // namespace tav::e2e
