// tavservice: the terminal-facing gateway of the fleet management platform.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>

#include "config/config.h"
#include "core/http/server.h"
#include "core/i18n/catalog.h"
#include "core/logger/logger.h"
#include "core/metrics/metrics_server.h"
#include "core/metrics/process.h"
#include "core/metrics/registry.h"
#include "core/proc/fatal.h"
#include "core/proc/local_zone.h"
#include "core/proc/shutdown.h"
#include "core/runtime/runtime.h"
#include "core/service/service_group.h"
#include "debugmode/debug_mode_server.h"
#include "handler/routes.h"
#include "svc/service_context.h"

namespace {

constexpr const char* kDefaultConfig = "etc/tavservice.yaml";
constexpr const char* kTimeZone = "Asia/Shanghai";

void Usage(const char* prog) {
  std::string_view name(prog);
  if (auto at = name.rfind('/'); at != std::string_view::npos) name = name.substr(at + 1);
  std::fprintf(stderr,
               "Usage of %.*s:\n  -check\n    \tcheck the config file, print what is wrong or \"ok\", and exit\n"
               "  -f string\n    \tthe config file (default \"%s\")\n",
               static_cast<int>(name.size()), name.data(), kDefaultConfig);
}

struct Args {
  std::string path = kDefaultConfig;
  bool check = false;
};

// The command line: "-f path", "-f=path", "--f path" or "--f=path", and the switch "-check" (also
// "-check=true" or "-check=false"); parsing stops at the first argument that is not an option (or
// after "--"), and what follows is ignored.
Args ParseArgs(int argc, char** argv) {
  Args args;
  for (int i = 1; i < argc; ++i) {
    std::string_view a(argv[i]);
    if (a == "--") break;
    if (a.size() < 2 || a[0] != '-' || a == "-") break;
    std::string_view name = a.substr(a[1] == '-' ? 2 : 1);
    std::string_view value;
    bool has_value = false;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    if (name == "h" || name == "help") {
      Usage(argv[0]);
      std::exit(0);
    }
    if (name == "check") {
      if (!has_value || value == "true" || value == "1") {
        args.check = true;
      } else if (value == "false" || value == "0") {
        args.check = false;
      } else {
        std::fprintf(stderr, "invalid boolean value \"%.*s\" for -check\n", static_cast<int>(value.size()),
                     value.data());
        Usage(argv[0]);
        std::exit(2);
      }
      continue;
    }
    if (name != "f") {
      std::fprintf(stderr, "flag provided but not defined: -%.*s\n", static_cast<int>(name.size()),
                   name.data());
      Usage(argv[0]);
      std::exit(2);
    }
    if (!has_value) {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "flag needs an argument: -f\n");
        Usage(argv[0]);
        std::exit(2);
      }
      value = argv[++i];
    }
    args.path = std::string(value);
  }
  return args;
}

// The configuration check: what loading finds, and whether the TLS files can serve. Exit status 0
// with "ok", 1 with the reason (which names the key).
[[noreturn]] void CheckConfig(const std::string& path) {
  auto loaded = tav::config::LoadConfig(path);
  tav::errors::Error err;
  if (!loaded) {
    err = loaded.error();
  } else if (!loaded->CertFile.empty()) {
    auto tls = tav::http::MakeTlsContext(loaded->CertFile, loaded->KeyFile, loaded->TlsCiphers);
    if (!tls) err = tls.error();
  }
  if (err) {
    std::fprintf(stderr, "error: config file %s, %s\n", path.c_str(), err.Text().c_str());
    std::exit(1);
  }
  std::printf("ok\n");
  std::exit(0);
}

using tav::proc::Fatal;

}  // namespace

int main(int argc, char** argv) {
  using namespace tav;

  // 1. The command line; a configuration check prints its verdict alone and exits.
  const Args args = ParseArgs(argc, argv);
  const std::string& path = args.path;
  if (args.check) CheckConfig(path);

  // The message catalog loads before the gateway does anything else, and reports on standard error.
  if (auto err = i18n::LoadProcessCatalog()) Fatal(err.Text());

  // The local time zone is process-wide state that time conversions on every thread read: it is
  // switched now, before any thread starts; its start-up line and failure come at step 6.
  const errors::Error zone_err = proc::SwitchLocalZone(kTimeZone);

  // 2. The configuration.
  auto loaded = config::LoadConfig(path);
  if (!loaded) Fatal("error: config file " + path + ", " + loaded.error().Text());
  const config::Config& c = *loaded;
  // Counting starts before the context is built, so that its start-up work is counted too.
  if (c.Metrics.Enable) {
    metrics::SetEnabled(true);
    metrics::RegisterProcessMetrics(TAV_VERSION);
  }

  // The I/O threads serve the start-up work of the context (Redis) and, later, every request.
  runtime::Runtime rt(static_cast<std::size_t>(c.Threads), static_cast<std::size_t>(c.BlockingThreads));
  rt.Start();

  // 3. The service context.
  auto built = svc::NewServiceContext(c, rt);
  if (!built) Fatal(built.error().Text());
  std::shared_ptr<svc::ServiceContext> svc_ctx = std::move(*built);

  // 4. The HTTP server; creating it applies the logging settings.
  logger::LogConf log_conf = c.Log;
  if (log_conf.ServiceName.empty()) log_conf.ServiceName = c.Name;
  if (auto err = logger::SetUp(log_conf)) Fatal(err.Text());
  http::ServerSettings settings;
  settings.Host = c.Host;
  settings.Port = static_cast<uint16_t>(c.Port);
  settings.Timeout = c.Timeout;
  settings.MaxConns = c.MaxConns;
  settings.MaxBytes = c.MaxBytes;
  settings.MaxHeaderBytes = c.MaxHeaderBytes;
  settings.MaxOpenConns = c.MaxOpenConns;
  {
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    // Whole seconds for the idle time, at least one.
    settings.IdleTimeout = std::max<int64_t>(1, duration_cast<std::chrono::seconds>(c.IdleTimeout).count());
    settings.ReadHeaderTimeout = std::max<int64_t>(1, duration_cast<milliseconds>(c.ReadHeaderTimeout).count());
    settings.ReadBodyTimeout = std::max<int64_t>(1, duration_cast<milliseconds>(c.ReadBodyTimeout).count());
    settings.ReadIdleTimeout = std::max<int64_t>(1, duration_cast<milliseconds>(c.ReadIdleTimeout).count());
  }
  settings.ShutdownGrace = std::chrono::duration_cast<std::chrono::milliseconds>(c.ShutdownWaitTime).count();
  settings.CertFile = c.CertFile;
  settings.KeyFile = c.KeyFile;
  settings.TlsCiphers = c.TlsCiphers;
  settings.CpuThreshold = config::SheddingEnabled(c) ? c.CpuThreshold : 0;
  settings.Verbose = c.Verbose;
  http::Server server(settings, rt.Io());

  // 5. Routes.
  if (auto err = handler::RegisterHandlers(server.Routes(), svc_ctx)) Fatal(err.Text());

  // 6. The process's local time zone.
  if (zone_err) Fatal("change time zone to Asia/Shanghai fail: " + zone_err.Text());
  std::fprintf(stderr, "local changed to %s\n", kTimeZone);

  // 7. The service group with the HTTP server.
  service::ServiceGroup group;
  group.Add(service::MakeService(
      [&server] {
        if (auto err = server.Listen()) Fatal(err.Text());
        server.Start();
      },
      [&server] { server.Stop(); }));

  // 8. The profiling listener.
  std::unique_ptr<debugmode::DebugModeServer> debug;
  if (c.DebugMode.Enable) {
    std::fprintf(stderr, "Enable Debug Mode Start pprof on %s\n", c.DebugMode.ListenOn.c_str());
    debug = std::make_unique<debugmode::DebugModeServer>(c.DebugMode.ListenOn);
    group.Add(service::MakeService(
        [&debug] {
          if (auto err = debug->Start()) Fatal(err.Text());
        },
        [&debug] { debug->Stop(); }));
  }

  // The operator listener of the metrics.
  std::unique_ptr<metrics::MetricsServer> metrics_server;
  if (c.Metrics.Enable) {
    std::fprintf(stderr, "Serving metrics on %s%s\n", c.Metrics.ListenOn.c_str(), c.Metrics.Path.c_str());
    metrics_server = std::make_unique<metrics::MetricsServer>(c.Metrics.ListenOn, c.Metrics.Path);
    group.Add(service::MakeService(
        [&metrics_server] {
          if (auto err = metrics_server->Start()) Fatal(err.Text());
        },
        [&metrics_server] { metrics_server->Stop(); }));
  }

  proc::WatchSignals(rt.Io(), c.ShutdownWaitTime);

  // 10-11.
  std::fprintf(stderr, "Starting server at %s:%lld...\n", c.Host.c_str(), static_cast<long long>(c.Port));
  group.Start();

  // 9. Every way out stops the group; then the other shutdown listeners are given their time.
  group.Stop();
  // The server has drained: the reports its last requests handed over get the rest of the grace time.
  const auto grace_end =
      std::min(proc::ShutdownDeadline(), std::chrono::steady_clock::now() + c.ShutdownWaitTime) -
      std::chrono::milliseconds(100);
  svc_ctx->StopTasks(grace_end);
  proc::WaitListeners(c.ShutdownWaitTime);
  logger::Close();
  std::fflush(stderr);
  // Background tasks may still hold the io_context; the process ends here.
  std::_Exit(0);
}
