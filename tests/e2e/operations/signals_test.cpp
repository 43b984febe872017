// SIGHUP, the reload signal: the process lives on, opens its log files again (logrotate moved them
// away) and serves new connections with the certificate and key as the files hold them now; what
// cannot be reloaded is said in one line.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/e2e_process.h"
#include "support/gateway.h"
#include "support/tls_client.h"
#include "support/wait_until.h"

namespace tav::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string Heartbeat(const std::string& devsn) {
  return R"({"RegisterInfo":{"RegisterCode":")" + devsn + R"(","Devsn":"h"}})";
}

TEST(Signals, SighupReopensTheLogFilesAndTheProcessLivesOn) {
  RedisProcess redis;
  const int port = FreePort();
  const std::string dir = TempDir();
  const std::string logs = dir + "/logs";
  // Plain files without a rotation of the gateway's own: logrotate's case.
  std::string conf = BaseConfig(port, redis.Addr());
  const std::string console = "Log:\n  Mode: console\n";
  conf.replace(conf.find(console), console.size(),
               "Log:\n  Mode: file\n  Path: " + logs + "\n  Rotation: size\n");
  WriteFile(dir + "/tav.yaml", conf);
  Process p({BinaryPath(), "-f", dir + "/tav.yaml"}, dir);
  ASSERT_EQ(HttpWhenUp(port, "/health").status, 200) << p.Stderr();
  auto post = [port](const std::string& devsn) {
    return Http(port, "POST", "/monit/server/" + devsn, "data=" + FormEncode(Heartbeat(devsn)),
                {{"Content-Type", "application/x-www-form-urlencoded"}});
  };
  ASSERT_EQ(post("hup-1").status, 200);
  fs::rename(logs + "/access.log", logs + "/access.log.1");
  p.Signal(SIGHUP);
  ASSERT_TRUE(support::WaitUntil([&] { return p.Stderr().find("SIGHUP: ") != std::string::npos; }, 10s,
                                 "the reload line"));
  ASSERT_EQ(post("hup-2").status, 200);
  ASSERT_TRUE(
      support::WaitUntil([&] { return Read(logs + "/access.log").find("hup-2") != std::string::npos; }, 5s,
                         "the new lines in a new access.log"));
  EXPECT_NE(Read(logs + "/access.log.1").find("hup-1"), std::string::npos);
  EXPECT_EQ(Read(logs + "/access.log.1").find("hup-2"), std::string::npos);
  EXPECT_EQ(Read(logs + "/access.log").find("hup-1"), std::string::npos);
  // One line says what was done and what was not, in the configured encoding.
  const std::string err = p.Stderr();
  const size_t begin = err.rfind('\n', err.find("SIGHUP: ")) + 1;
  boost::json::value line = boost::json::parse(err.substr(begin, err.find('\n', begin) - begin));
  EXPECT_EQ(line.at("content").as_string(), "SIGHUP: log files reopened; the rest of " + dir +
                                                "/tav.yaml is read at start only: restart to apply it");
  // The process is still serving, and ends cleanly on SIGTERM.
  EXPECT_EQ(Http(port, "GET", "/health").status, 200);
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(15s).status, 0) << p.Stderr();
}

TEST(Signals, SighupReloadsTheCertificateForNewConnections) {
  support::TestCert first, second;
  const std::string dir = TempDir();
  const std::string cert = dir + "/cert.pem", key = dir + "/key.pem";
  fs::copy_file(first.cert, cert);
  fs::copy_file(first.key, key);
  RedisProcess redis;
  const int port = FreePort();
  WriteFile(dir + "/tav.yaml",
            BaseConfig(port, redis.Addr(), "CertFile: " + cert + "\nKeyFile: " + key + "\n"));
  Process p({BinaryPath(), "-f", dir + "/tav.yaml"}, dir);
  ASSERT_TRUE(
      support::WaitUntil([&] { return support::Https(port, first.cert, "GET", "/health").status == 200; },
                         20s, "the TLS listener"))
      << p.Stderr();

  // The files are replaced by another certificate: new connections get it after SIGHUP.
  fs::copy_file(second.cert, cert, fs::copy_options::overwrite_existing);
  fs::copy_file(second.key, key, fs::copy_options::overwrite_existing);
  EXPECT_FALSE(support::Https(port, second.cert, "GET", "/health").handshake) << "served before the signal";
  p.Signal(SIGHUP);
  ASSERT_TRUE(
      support::WaitUntil([&] { return support::Https(port, second.cert, "GET", "/health").status == 200; },
                         10s, "the second certificate served"));
  EXPECT_FALSE(support::Https(port, first.cert, "GET", "/health").handshake);
  EXPECT_NE(p.Stderr().find("certificate and key reloaded for new connections"), std::string::npos)
      << p.Stderr();

  // A key that does not belong to the certificate is refused: the one in use stays, and it is said.
  fs::copy_file(first.key, key, fs::copy_options::overwrite_existing);
  p.Signal(SIGHUP);
  ASSERT_TRUE(support::WaitUntil(
      [&] {
        return (p.Stdout() + p.Stderr()).find("SIGHUP: reloading CertFile and KeyFile failed") !=
               std::string::npos;
      },
      10s, "the refusal"));
  EXPECT_EQ(support::Https(port, second.cert, "GET", "/health").status, 200);
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(15s).status, 0) << p.Stderr();
}

}  // namespace
}  // namespace tav::e2e
