#pragma once
// The end-to-end fixture: the built gateway with a private Redis and the fake platform behind it,
// driven over HTTP as terminals and the platform drive it, plus the helpers its tests read state
// with (the fake's call record, redis-cli, the test database).
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fake_platform.h"
#include "support/e2e_process.h"

namespace tav::e2e {

// Method paths of the backends, as the fake platform records them.
std::string M(const char* method);    // "/orvel.service.tav.management.Management/" + method
std::string Mon(const char* method);  // "/orvel.service.tav.monitor.Monitor/" + method

// Form encoding of a value (every byte but unreserved ones as %XY).
std::string FormEncode(std::string_view s);

class Gateway {
 public:
  // extra is appended to the configuration (YAML); in it "{fake_http}" stands for the fake
  // platform's HTTP base URL (identity service, web application). before_start runs once Redis is up
  // and before the gateway starts.
  explicit Gateway(const std::string& extra = "", const std::function<void(Gateway&)>& before_start = {});
  ~Gateway();
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  fakeplatform::FakePlatform& fake() { return *fake_; }
  RedisProcess& redis() { return redis_; }
  Process& proc() { return *proc_; }
  int Port() const { return port_; }
  // Everything the gateway has written (its log lines go to standard output on the console).
  std::string Output() { return proc_->Stdout() + proc_->Stderr(); }

  // Replaces the fake platform's rules: rules is the inside of its "rules" list.
  void Script(const std::string& rules);

  // Any request to the gateway.
  HttpReply Request(const std::string& method, const std::string& target, const std::string& body = "",
                    const std::map<std::string, std::string>& headers = {});
  // A heartbeat: the packet as the form value "data".
  HttpReply Post(const std::string& packet, const std::string& path = "/monit/server/x",
                 std::map<std::string, std::string> headers = {});
  // A form-encoded body as it stands.
  HttpReply PostRaw(const std::string& body, const std::string& path = "/monit/server/x");

  // The calls of one method received so far, waiting up to two seconds for at least n of them.
  std::vector<fakeplatform::Call> Calls(const std::string& method, size_t n = 1);

  // redis-cli against the gateway's Redis: what it printed, errors included.
  std::string RedisCli(const std::string& args);

 private:
  std::unique_ptr<fakeplatform::FakePlatform> fake_;
  RedisProcess redis_;
  int port_ = 0;
  std::string dir_;
  std::unique_ptr<Process> proc_;
};

// Runs one statement on the test database with the mysql client; what it printed (tab-separated
// rows without column names), errors included.
std::string Sql(const std::string& statement);

}  // namespace tav::e2e
