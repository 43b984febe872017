// fakeplatform: the platform's services as a test double for the local stack and for manual runs.
//
//   fakeplatform [--grpc-addr 127.0.0.1:9000] [--http-addr 127.0.0.1:5000] [--script FILE.json]
//                [--etcd HOST:PORT --etcd-key-management PREFIX --etcd-key-monitor PREFIX]
//                [--max-calls N]
//
// Serves until SIGINT or SIGTERM; then removes its etcd entries and exits 0.
#include <fmt/format.h>

#include <boost/program_options.hpp>
#include <csignal>
#include <iostream>

#include "etcd_registration.h"
#include "fake_platform.h"

namespace po = boost::program_options;
using tav::fakeplatform::EtcdRegistration;
using tav::fakeplatform::FakePlatform;

// Exits with 2 for a bad command line, 1 when the servers or the etcd registration fail to start,
// and 0 after the help text or a stop signal.
int main(int argc, char** argv) {
  tav::fakeplatform::Options options;
  std::string etcd, key_management, key_monitor;
  int64_t ttl = 10;
  po::options_description desc("fakeplatform: a test double of the platform's services");
  // The defaults are read from the Options struct, so its values are the ones shown in the help
  // and kept when an option is absent.
  desc.add_options()("help,h", "this text")("grpc-addr",
                                            po::value(&options.grpc_addr)->default_value(options.grpc_addr),
                                            "gRPC listening address of the Management and Monitor services")(
      "http-addr", po::value(&options.http_addr)->default_value(options.http_addr),
      "HTTP listening address of the identity service, the web application and the control API")(
      "script", po::value(&options.script_file), "JSON script loaded at start")(
      "max-calls", po::value(&options.max_calls)->default_value(options.max_calls),
      "recorded calls kept (the oldest are dropped first); long load runs keep few")(
      "etcd", po::value(&etcd), "etcd client address host:port to register in")(
      "etcd-key-management", po::value(&key_management), "key prefix of the Management service")(
      "etcd-key-monitor", po::value(&key_monitor), "key prefix of the Monitor service")(
      "etcd-ttl", po::value(&ttl)->default_value(ttl), "seconds of the registration lease");
  po::variables_map vm;
  try {
    po::store(po::parse_command_line(argc, argv, desc), vm);
    po::notify(vm);
  } catch (const std::exception& e) {
    std::cerr << "fakeplatform: " << e.what() << "\n" << desc;
    return 2;
  }
  if (vm.count("help")) {
    std::cout << desc;
    return 0;
  }
  // Both sides must be given or both left out, and one prefix is enough: --etcd with just
  // --etcd-key-monitor passes, --etcd alone does not.
  if (etcd.empty() != (key_management.empty() && key_monitor.empty())) {
    std::cerr << "fakeplatform: --etcd and the --etcd-key-* prefixes go together\n";
    return 2;
  }

  // Block the stop signals before any thread starts so that only sigwait below sees them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  // The servers start before the registration, so that the entries carry the port really bound,
  // also when port 0 was asked for.
  auto fake = FakePlatform::Start(options);
  if (!fake) {
    std::cerr << "fakeplatform: " << fake.error().Text() << "\n";
    return 1;
  }
  std::unique_ptr<EtcdRegistration> registration;
  if (!etcd.empty()) {
    std::vector<EtcdRegistration::Entry> entries;
    // One gRPC server serves both services, so both entries hold the same address; a prefix not
    // given is skipped.
    if (!key_management.empty()) entries.push_back({key_management, (*fake)->GrpcAddress()});
    if (!key_monitor.empty()) entries.push_back({key_monitor, (*fake)->GrpcAddress()});
    auto reg = EtcdRegistration::Register(etcd, std::move(entries), ttl);
    if (!reg) {
      std::cerr << "fakeplatform: " << reg.error().Text() << "\n";
      // Returning destroys fake, and its destructor stops the servers.
      return 1;
    }
    registration = std::move(*reg);
  }
  fmt::print("fakeplatform: gRPC on {}, HTTP on {}\n", (*fake)->GrpcAddress(), (*fake)->HttpAddress());
  if (registration) {
    for (const auto& key : registration->Keys())
      fmt::print("fakeplatform: registered {} in etcd {}\n", key, etcd);
  }
  // Output to a pipe or file is buffered and the program now blocks; without the flush, a script
  // waiting for the address line would see nothing.
  std::fflush(stdout);

  int sig = 0;
  // A stop signal sent during start-up is still pending here, so the wait then returns at once.
  sigwait(&stop, &sig);
  // The entries go first, so that clients stop finding the address before the servers close.
  if (registration) registration->Close();
  (*fake)->Stop();
  fmt::print("fakeplatform: stopped\n");
  return 0;
}
