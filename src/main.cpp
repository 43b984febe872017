// tavservice: the terminal-facing gateway of the fleet management platform.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "build_info.h"
#include "config/config.h"
#include "core/conf/unknown_key.h"
#include "core/database/database.h"
#include "core/http/request_watch.h"
#include "core/http/server.h"
#include "core/http/transport.h"
#include "core/i18n/catalog.h"
#include "core/logger/logger.h"
#include "core/metrics/metrics_server.h"
#include "core/metrics/process.h"
#include "core/metrics/registry.h"
#include "core/pool/worker_pool.h"
#include "core/proc/fatal.h"
#include "core/proc/local_zone.h"
#include "core/proc/reload.h"
#include "core/proc/shutdown.h"
#include "core/runtime/runtime.h"
#include "core/service/service_group.h"
#include "debugmode/debug_mode_server.h"
#include "handler/routes.h"
#include "logic/heartbeat_metrics.h"
#include "pkg/qredis/redis_metrics.h"
#include "pkg/qsync/sync_task_manager.h"
#include "pkg/regulator/regulator.h"
#include "rpc/call_metrics.h"
#include "rpc/management.h"
#include "rpc/monitor.h"
#include "svc/probes.h"
#include "svc/service_context.h"

namespace {

constexpr const char* kDefaultConfig = "etc/tavservice.yaml";
constexpr const char* kTimeZone = "Asia/Shanghai";

void Usage(const char* prog) {
  std::string_view name(prog);
  if (auto at = name.rfind('/'); at != std::string_view::npos) name = name.substr(at + 1);
  std::fprintf(
      stderr,
      "Usage of %.*s:\n  -check\n    \tcheck the config file as start-up does, print what is wrong or "
      "\"ok\", "
      "and exit\n"
      "  -check-allow-unknown\n    \twith -check: report keys the gateway does not know as warnings, "
      "not errors\n"
      "  -f string\n    \tthe config file (default \"%s\")\n"
      "  -version\n    \tprint the version and the commit it was built from, and exit\n",
      static_cast<int>(name.size()), name.data(), kDefaultConfig);
}

struct Args {
  std::string path = kDefaultConfig;
  bool check = false;
  bool allow_unknown = false;
  bool version = false;
};

// The command line: "-f path", "-f=path", "--f path" or "--f=path", and the switches "-check",
// "-check-allow-unknown" and "-version" (each also "-name=true" or "-name=false"); parsing stops at the
// first argument that is not an option (or after "--"), and what follows is ignored.
Args ParseArgs(int argc, char** argv) {
  Args args;
  const std::pair<std::string_view, bool Args::*> switches[] = {
      {"check", &Args::check}, {"check-allow-unknown", &Args::allow_unknown}, {"version", &Args::version}};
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
    auto sw = std::find_if(std::begin(switches), std::end(switches),
                           [name](const auto& s) { return s.first == name; });
    if (sw != std::end(switches)) {
      if (!has_value || value == "true" || value == "1") {
        args.*(sw->second) = true;
      } else if (value == "false" || value == "0") {
        args.*(sw->second) = false;
      } else {
        std::fprintf(stderr, "invalid boolean value \"%.*s\" for -%.*s\n", static_cast<int>(value.size()),
                     value.data(), static_cast<int>(name.size()), name.data());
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

// The logger's settings: the service's name when the block names none.
tav::logger::LogConf LogConfOf(const tav::config::Config& c) {
  tav::logger::LogConf log_conf = c.Log;
  if (log_conf.ServiceName.empty()) log_conf.ServiceName = c.Name;
  return log_conf;
}

// What start-up needs of the outside world besides the servers it connects to: a log folder it can
// make and write in, and certificate and key files that can serve. Start-up meets the same checks
// when it sets up the logger and opens the listener; the configuration check runs them beforehand.
tav::errors::Error ResourceChecks(const tav::config::Config& c) {
  if (auto err = tav::logger::Check(LogConfOf(c))) return err;
  if (!c.CertFile.empty()) {
    if (auto tls = tav::http::MakeTlsContext(c.CertFile, c.KeyFile, c.TlsCiphers); !tls) return tls.error();
  }
  return {};
}

// Every series whose labels are known at start, at zero, so that the first scrape holds them: a series
// that appears at its first event loses that event to rate() and increase(), and an alert on it
// cannot fire on the first one. Families labelled by route, command, method or component appear with
// their first value.
void RegisterSeries(const tav::config::Config& c) {
  using namespace tav;
  http::RequestWatcher::DeclareMetrics();
  if (!c.CertFile.empty()) http::DeclareHandshakeMetrics();
  logic::heartbeat_metrics::DeclareMetrics(c.HeartbeatRegulate.Enable);
  rpc::DeclareServiceMetrics(rpc::kManagementService);
  rpc::DeclareServiceMetrics(rpc::kMonitorService);
  qredis::DeclareMetrics();
  database::DeclareMetrics();
  qsync::DeclareMetrics();
  pool::DeclareMetrics();
  if (c.HeartbeatRegulate.Enable && c.HeartbeatRegulate.Driver == "redis") regulator::DeclareRedisMetrics();
}

// The configuration check: what loading finds, then the resource checks of start-up. Exit status 0
// with "ok", 1 with the reason (which names the key). A key the gateway does not know is an error too,
// unless allow_unknown makes it a warning.
[[noreturn]] void CheckConfig(const std::string& path, bool allow_unknown) {
  std::vector<tav::conf::UnknownKey> unknown;
  auto loaded = tav::config::LoadConfig(path, &unknown);
  tav::errors::Error err = loaded ? ResourceChecks(*loaded) : loaded.error();
  if (err) {
    std::fprintf(stderr, "error: config file %s, %s\n", path.c_str(), err.Text().c_str());
    std::exit(1);
  }
  for (const auto& key : unknown) {
    std::fprintf(stderr, "%s: config file %s, %s\n", allow_unknown ? "warning" : "error", path.c_str(),
                 tav::conf::Describe(key).c_str());
  }
  if (!unknown.empty() && !allow_unknown) std::exit(1);
  std::printf("ok\n");
  std::exit(0);
}

using tav::proc::Fatal;

}  // namespace

int main(int argc, char** argv) {
  using namespace tav;
  // SIGHUP must not end the process while it starts; once serving it reopens the logs (below).
  proc::IgnoreReload();

  // 1. The command line; a configuration check prints its verdict alone and exits.
  const Args args = ParseArgs(argc, argv);
  if (args.version) {
    std::printf("tavservice %s (commit %s)\n", TAV_VERSION, BuildCommit());
    return 0;
  }
  const std::string& path = args.path;
  if (args.check) CheckConfig(path, args.allow_unknown);

  // The message catalog loads before the gateway does anything else, and reports on standard error.
  if (auto err = i18n::LoadProcessCatalog()) Fatal(err.Text());

  // The local time zone is process-wide state that time conversions on every thread read: it is
  // switched now, before any thread starts; its start-up line and failure come at step 6.
  const errors::Error zone_err = proc::SwitchLocalZone(kTimeZone);

  // 2. The configuration.
  std::vector<conf::UnknownKey> unknown;
  auto loaded = config::LoadConfig(path, &unknown);
  if (!loaded) Fatal("error: config file " + path + ", " + loaded.error().Text());
  const config::Config& c = *loaded;
  // Logging follows the Log block from here on, so that every line of the start (and what building
  // the context logs) is in the configured encoding and outputs.
  if (auto err = logger::SetUp(LogConfOf(c))) Fatal(err.Text());
  for (const auto& key : unknown) {
    logger::Announce(fmt::format("warning: config file {}, {}: ignored", path, conf::Describe(key)));
  }
  // Counting starts before the context is built, so that its start-up work is counted too; every
  // series that can be known now is there from the first scrape, at zero.
  if (c.Metrics.Enable) {
    metrics::SetEnabled(true);
    metrics::RegisterProcessMetrics(TAV_VERSION);
    RegisterSeries(c);
  }

  // The I/O threads serve the start-up work of the context (Redis) and, later, every request.
  runtime::Runtime rt(static_cast<std::size_t>(c.Threads), static_cast<std::size_t>(c.BlockingThreads));
  rt.Start();

  // 3. The service context.
  auto built = svc::NewServiceContext(c, rt);
  if (!built) Fatal(built.error().Text());
  std::shared_ptr<svc::ServiceContext> svc_ctx = std::move(*built);

  // 4. The HTTP server.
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
  logger::Announce(fmt::format("local changed to {}", kTimeZone));

  // The probes of the operator listener; readiness turns 503 when a graceful stop begins.
  std::shared_ptr<svc::Probes> probes;
  if (c.Metrics.Enable) {
    auto made = svc::Probes::New(svc_ctx);
    if (!made) Fatal(made.error().Text());
    probes = std::move(*made);
  }

  // 7. The service group with the HTTP server. Its stop first makes readiness answer 503, then stops
  // accepting and drains.
  service::ServiceGroup group;
  group.Add(service::MakeService(
      [&server] {
        if (auto err = server.Listen()) Fatal(err.Text());
        server.Start();
      },
      [&server, &probes] {
        if (probes) probes->SetStopping();
        server.Stop();
      }));

  // 8. The profiling listener.
  std::unique_ptr<debugmode::DebugModeServer> debug;
  if (c.DebugMode.Enable) {
    logger::Announce(fmt::format("Enable Debug Mode Start pprof on {}", c.DebugMode.ListenOn));
    debug = std::make_unique<debugmode::DebugModeServer>(c.DebugMode.ListenOn);
    group.Add(service::MakeService(
        [&debug] {
          if (auto err = debug->Start()) Fatal(err.Text());
        },
        [&debug] { debug->Stop(); }));
  }

  // The operator listener of the metrics and probes. It is not in the group: it answers (readiness
  // 503, liveness, scrapes) while the terminal listener drains, and closes once the drain is over.
  std::unique_ptr<metrics::MetricsServer> metrics_server;
  std::thread metrics_thread;
  if (c.Metrics.Enable) {
    logger::Announce(fmt::format("Serving metrics on {}{}, probes on {}/livez and {}/readyz",
                                 c.Metrics.ListenOn, c.Metrics.Path, c.Metrics.ListenOn, c.Metrics.ListenOn));
    metrics_server = std::make_unique<metrics::MetricsServer>(c.Metrics.ListenOn, c.Metrics.Path, probes);
    metrics_thread = std::thread([&metrics_server] {
      if (auto err = metrics_server->Start()) Fatal(err.Text());
    });
  }

  proc::WatchSignals(rt.Io(), c.ShutdownWaitTime);
  proc::WatchReload(rt.Io(), [&server, log_mode = c.Log.Mode, path] {
    std::vector<std::string> done;
    if (log_mode != "console") {
      if (auto err = logger::Reopen()) {
        logger::Errorf("SIGHUP: reopening the log files failed, lines go to the files open before: {}", err);
      } else {
        done.push_back("log files reopened");
      }
    }
    if (server.Tls()) {
      if (auto err = server.ReloadTls()) {
        logger::Errorf("SIGHUP: reloading CertFile and KeyFile failed, the certificate in use stays: {}",
                       err);
      } else {
        done.push_back("certificate and key reloaded for new connections");
      }
    }
    done.push_back(fmt::format("the rest of {} is read at start only: restart to apply it", path));
    logger::Announce(fmt::format("SIGHUP: {}", fmt::join(done, "; ")));
  });

  // 10-11.
  logger::Announce(fmt::format("Starting server at {}:{}...", c.Host, c.Port));
  group.Start();

  // 9. Every way out stops the group; then the other shutdown listeners are given their time.
  group.Stop();
  if (metrics_server) {
    metrics_server->Stop();
    metrics_thread.join();
  }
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
