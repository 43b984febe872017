/*
 * Assembles the stack for one end-to-end test and wraps the ways a test drives and inspects it.
 * Redis is up as a member before the constructor's body runs; then come the before_start hook, the
 * fake platform, the configuration holding their addresses, and last the gateway process. Requests
 * go over HTTP to port_, while Calls, RedisCli and Sql look at what the gateway did behind it.
 */
#include "support/gateway.h"

#include <signal.h>
#include <stdio.h>

#include <cctype>
#include <cstring>
#include <stdexcept>

#include "support/wait_until.h"

namespace tav::e2e {

namespace {

// The command's exit status is dropped, so callers add 2>&1 to get its errors in the text.
std::string Capture(const std::string& cmd) {
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) throw std::runtime_error("cannot run " + cmd);
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
  pclose(f);
  return out;
}

}  // namespace

std::string M(const char* method) {
  return std::string("/orvel.service.tav.management.Management/") + method;
}
std::string Mon(const char* method) { return std::string("/orvel.service.tav.monitor.Monitor/") + method; }

std::string FormEncode(std::string_view s) {
  std::string out;
  // Unsigned, because isalnum is undefined for negative values and %02X must give two digits: the
  // byte 0xE9 becomes %E9, a space %20.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      char buf[4];
      snprintf(buf, sizeof(buf), "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

Gateway::Gateway(const std::string& extra, const std::function<void(Gateway&)>& before_start) {
  // The hook may use redis() and RedisCli(). The fake platform and the process do not exist yet,
  // so fake(), proc(), Script() and Calls() must wait.
  if (before_start) before_start(*this);
  auto fake = fakeplatform::FakePlatform::Start({});
  if (!fake) throw std::runtime_error(fake.error().Text());
  fake_ = std::move(*fake);
  port_ = FreePort();
  dir_ = TempDir();
  std::string conf = BaseConfig(port_, redis_.Addr(), extra);
  auto replace_all = [&conf](std::string_view from, const std::string& to) {
    // The search resumes after the inserted text, so a replacement that contains the pattern is
    // not replaced again.
    for (size_t at = 0; (at = conf.find(from, at)) != std::string::npos; at += to.size()) {
      conf.replace(at, from.size(), to);
    }
  };
  replace_all("127.0.0.1:1]", fake_->GrpcAddress() + "]");
  replace_all("{fake_http}", fake_->HttpUrl());
  WriteFile(dir_ + "/tav.yaml", conf);
  proc_ = std::make_unique<Process>(std::vector<std::string>{BinaryPath(), "-f", dir_ + "/tav.yaml"}, dir_);
  HttpReply up = HttpWhenUp(port_, "/health");
  // The first answer decides: a status other than 200 fails at once. On this throw ~Gateway does
  // not run, but the proc_ member's destructor still kills the process.
  if (up.status != 200) throw std::runtime_error("gateway did not start: " + proc_->Stderr());
}

Gateway::~Gateway() {
  if (proc_) {
    // The gateway gets the chance to shut down by itself; if it outlasts Wait's 20 seconds,
    // ~Process kills it.
    proc_->Signal(SIGTERM);
    proc_->Wait();
  }
}

void Gateway::Script(const std::string& rules) {
  auto err = fake_->LoadScript(R"({"rules":[)" + rules + "]}");
  if (err) throw std::runtime_error(err.Text());
}

HttpReply Gateway::Request(const std::string& method, const std::string& target, const std::string& body,
                           const std::map<std::string, std::string>& headers) {
  return Http(port_, method, target, body, headers);
}

HttpReply Gateway::Post(const std::string& packet, const std::string& path,
                        std::map<std::string, std::string> headers) {
  // Overrides a Content-Type given by the caller.
  headers["Content-Type"] = "application/x-www-form-urlencoded";
  return Http(port_, "POST", path, "data=" + FormEncode(packet), headers);
}

HttpReply Gateway::PostRaw(const std::string& body, const std::string& path) {
  return Http(port_, "POST", path, body, {{"Content-Type", "application/x-www-form-urlencoded"}});
}

// May return fewer than n calls once the two seconds are over, so the caller checks the size.
std::vector<fakeplatform::Call> Gateway::Calls(const std::string& method, size_t n) {
  std::vector<fakeplatform::Call> calls;
  (void)support::WaitUntil(
      [&] {
        calls = fake_->Calls(method);
        return calls.size() >= n;
      },
      std::chrono::seconds(2), std::to_string(n) + " calls of " + method);
  return calls;
}

std::string Gateway::RedisCli(const std::string& args) {
  return Capture("redis-cli -p " + std::to_string(redis_.Port()) + " " + args + " 2>&1");
}

std::string Sql(const std::string& statement) {
  // Uses the same variables and defaults as BaseConfig, so it reads the database the gateway works
  // on. The statement stands in double quotes in a shell command: the caller escapes double
  // quotes, dollar signs and backticks.
  return Capture("mysql -h " + Env("TAV_TEST_MYSQL_HOST", "127.0.0.1") + " -P " +
                 Env("TAV_TEST_MYSQL_PORT", "13306") + " -u " + Env("TAV_TEST_MYSQL_USER", "tav") + " -p" +
                 Env("TAV_TEST_MYSQL_PASSWORD", "tav") + " -N -e \"" + statement + "\" " +
                 Env("TAV_TEST_MYSQL_DB", "tav") + " 2>&1");
}

}  // namespace tav::e2e
