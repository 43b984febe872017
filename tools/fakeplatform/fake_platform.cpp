/*
 * Runs an HTTP server and a gRPC server side by side, both answering from one shared script of
 * rules. Starting parses the addresses, builds the HTTP server, hangs the gRPC fake on its
 * executor, loads the script and only then opens the ports. Rules are checked against whichever
 * side owns their method. Stopping goes through gRPC first and HTTP second, because the gRPC side
 * depends on the HTTP server's timers.
 */
#include "fake_platform.h"

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <fstream>
#include <sstream>

#include "core/http/server.h"
#include "grpc_fake.h"
#include "http_fake.h"

namespace tav::fakeplatform {

errors::Result<std::pair<std::string, uint16_t>> SplitHostPort(std::string_view addr) {
  // Searching from the right leaves the colons of a bracketed IPv6 host alone: "[::1]:9000" gives
  // host "::1" and port 9000.
  const auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return errors::Fail(fmt::format("address {} has no port", addr));
  std::string host(addr.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::string_view port_text = addr.substr(colon + 1);
  uint16_t port = 0;
  auto [ptr, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // from_chars reports an empty port or one above 65535 through ec; the pointer check catches
  // trailing text such as "80x". Port 0 is accepted.
  if (ec != std::errc() || ptr != port_text.data() + port_text.size()) {
    return errors::Fail(fmt::format("address {} has a bad port", addr));
  }
  // ":8080" therefore means every IPv4 interface.
  if (host.empty()) host = "0.0.0.0";
  return std::make_pair(host, port);
}

// The validator keeps a pointer to this object, which therefore must stay at one address; Start
// creates it on the heap. The validator also uses grpc_fake_, so no gRPC rule may be checked
// before Start has set that.
FakePlatform::FakePlatform(const Options& options)
    : script_([this](const Rule& r) { return Validate(r); }, options.max_calls) {}

errors::Error FakePlatform::Validate(const Rule& rule) const {
  const auto paths = HttpFakePaths();
  // The method name alone decides the kind of rule: a known HTTP path is an HTTP rule, anything
  // else is treated as gRPC. Setting the other kind's status field is an error rather than being
  // ignored.
  if (std::find(paths.begin(), paths.end(), rule.method) != paths.end()) {
    if (rule.code != 0)
      return errors::Error::New("\"code\" is for gRPC methods; HTTP rules use \"http_status\"");
    return {};
  }
  if (rule.http_status != 200)
    return errors::Error::New("\"http_status\" is for HTTP routes; gRPC rules use \"code\"");
  return grpc_fake_->Validate(rule);
}

errors::Result<std::unique_ptr<FakePlatform>> FakePlatform::Start(const Options& options) {
  auto http_addr = SplitHostPort(options.http_addr);
  if (!http_addr) return errors::Fail(errors::Wrap(http_addr.error(), "http address"));
  auto grpc_addr = SplitHostPort(options.grpc_addr);
  if (!grpc_addr) return errors::Fail(errors::Wrap(grpc_addr.error(), "grpc address"));
  // The constructor is called directly because make_unique cannot reach a private one. From here
  // on each early return destroys the object, whose destructor runs Stop on whatever exists so
  // far.
  std::unique_ptr<FakePlatform> fake(new FakePlatform(options));
  fake->http_host_ = http_addr->first;
  fake->grpc_host_ = grpc_addr->first;

  http::ServerSettings settings;
  settings.Host = http_addr->first;
  settings.Port = http_addr->second;
  settings.Timeout = 0;  // scripted delays may be long
  settings.MaxBytes = 64 << 20;
  settings.Threads = options.http_threads;
  settings.ShutdownGrace = 1000;
  fake->http_ = std::make_unique<http::Server>(settings);
  // Needs the HTTP server for its executor, and must itself exist before the script is loaded,
  // since checking a gRPC rule calls it.
  fake->grpc_fake_ = std::make_unique<GrpcFake>(fake->script_, fake->http_->Executor(), PlatformServices());
  if (auto err = AddHttpRoutes(fake->http_->Routes(), fake->script_)) return errors::Fail(err);

  if (!options.script_file.empty()) {
    std::ifstream in(options.script_file);
    if (!in) return errors::Fail(fmt::format("cannot read script {}", options.script_file));
    std::stringstream text;
    text << in.rdbuf();
    // Loaded before either port opens, so the first call already meets the scripted rules.
    if (auto err = fake->script_.Load(text.str(), false)) {
      return errors::Fail(errors::Wrap(err, fmt::format("script {}", options.script_file)));
    }
  }

  if (auto err = fake->http_->Listen()) return errors::Fail(err);
  grpc::ServerBuilder builder;
  // gRPC shares ports by default; a second fake on a taken port must fail instead of splitting calls.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  // gRPC gets the address text as given, not the split host. It stores the port it bound in
  // grpc_port_, which matters when port 0 asked the system to choose one.
  builder.AddListeningPort(options.grpc_addr, grpc::InsecureServerCredentials(), &fake->grpc_port_);
  builder.RegisterCallbackGenericService(fake->grpc_fake_.get());
  fake->grpc_ = builder.BuildAndStart();
  // A port that could not be bound shows as a null server or as port 0, so both are checked.
  if (!fake->grpc_ || fake->grpc_port_ == 0) {
    fake->grpc_.reset();
    return errors::Fail(fmt::format("cannot listen for gRPC on {}", options.grpc_addr));
  }
  fake->http_thread_ = std::thread([s = fake->http_.get()] { s->Start(); });
  return fake;
}

FakePlatform::~FakePlatform() { Stop(); }

void FakePlatform::Stop() {
  if (stopped_) return;
  // Set before the work, so the destructor's call after an explicit Stop returns at once.
  stopped_ = true;
  // gRPC first: delayed calls finish on the HTTP server's timers, which must still run.
  if (grpc_) grpc_->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(100));
  // Stop has to precede the join, which waits for the server's Start call to return on that
  // thread.
  if (http_) http_->Stop();
  if (http_thread_.joinable()) http_thread_.join();
}

int FakePlatform::HttpPort() const { return http_ ? http_->Port() : 0; }

namespace {
// A wildcard listening address is reached through loopback.
std::string Reachable(const std::string& host) {
  return host == "0.0.0.0" || host == "::" ? "127.0.0.1" : host;
}
}  // namespace

std::string FakePlatform::GrpcAddress() const {
  return fmt::format("{}:{}", Reachable(grpc_host_), grpc_port_);
}

std::string FakePlatform::HttpAddress() const {
  return fmt::format("{}:{}", Reachable(http_host_), HttpPort());
}

}  // namespace tav::fakeplatform
