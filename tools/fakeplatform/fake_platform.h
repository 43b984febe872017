#pragma once
// A test double of the platform the gateway talks to: the Management and Monitor gRPC services and
// the identity service and web application over HTTP, all answered from one script and all recording
// what they receive. It shares nothing with the gateway's own logic. Tests run it in-process on
// ephemeral loopback ports; the fakeplatform program runs it for the local stack.
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/errors/error.h"
#include "script.h"

namespace grpc {
class Server;
}  // namespace grpc
namespace tav::http {
class Server;
}  // namespace tav::http

namespace tav::fakeplatform {

class GrpcFake;

struct Options {
  std::string grpc_addr = "127.0.0.1:0";  // host:port; port 0 picks a free one
  std::string http_addr = "127.0.0.1:0";
  std::string script_file;  // optional JSON script loaded at start
  int http_threads = 2;
  size_t max_calls = 100000;  // recorded calls kept
};

class FakePlatform {
 public:
  static errors::Result<std::unique_ptr<FakePlatform>> Start(const Options& options);
  ~FakePlatform();  // Stop
  FakePlatform(const FakePlatform&) = delete;
  FakePlatform& operator=(const FakePlatform&) = delete;

  int GrpcPort() const { return grpc_port_; }
  int HttpPort() const;
  // "127.0.0.1:port" forms, as a client or a registry entry wants them.
  std::string GrpcAddress() const;
  std::string HttpAddress() const;
  // "http://127.0.0.1:port", the form the gateway's configuration takes for HTTP services.
  std::string HttpUrl() const { return "http://" + HttpAddress(); }

  // Loads a script document (see script.h); merge adds to the rules in force.
  errors::Error LoadScript(std::string_view json_text, bool merge = false) {
    return script_.Load(json_text, merge);
  }
  std::vector<Call> Calls(std::string_view method = {}) const { return script_.Calls(method); }
  void ClearCalls(std::string_view method = {}) { script_.ClearCalls(method); }
  Script& script() { return script_; }

  // Ends calls in flight (delayed gRPC calls are cancelled) and closes both servers. Idempotent.
  void Stop();

 private:
  FakePlatform(const Options& options);
  errors::Error Validate(const Rule& rule) const;

  std::string http_host_;
  std::string grpc_host_;
  Script script_;
  std::unique_ptr<http::Server> http_;
  std::thread http_thread_;
  std::unique_ptr<GrpcFake> grpc_fake_;
  std::unique_ptr<grpc::Server> grpc_;
  int grpc_port_ = 0;
  bool stopped_ = false;
};

// Splits "host:port" (the host may be empty or a bracketed IPv6 address).
errors::Result<std::pair<std::string, uint16_t>> SplitHostPort(std::string_view addr);

}  // namespace tav::fakeplatform
