/*
 * Turns Linux's /proc files and the descriptor limit into metric values. RegisterProcessMetrics
 * gives the default registry callbacks that read their source again at each call, so no figure is
 * cached here. The readers they use report failure in the result, as ok left false or as -1, and
 * the callbacks turn that into an empty optional instead of a misleading number.
 */
#include "core/metrics/process.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

#include "core/metrics/registry.h"

namespace tav::metrics {

namespace {

// A file that cannot be opened gives an empty string, which ReadProcessStat then rejects for lack
// of a ')'.
std::string ReadAll(const char* path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

double BootTime() {
  std::istringstream in(ReadAll("/proc/stat"));
  std::string word;
  while (in >> word) {
    if (word == "btime") {
      double t = 0;
      in >> t;
      return t;
    }
  }
  return 0;
}

}  // namespace

ProcessStat ReadProcessStat() {
  ProcessStat s;
  const std::string text = ReadAll("/proc/self/stat");
  // The command name may hold spaces and parentheses; the fields after it are counted from its end.
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return s;
  std::istringstream in(text.substr(close + 2));
  std::vector<std::string> fields{std::istream_iterator<std::string>(in), std::istream_iterator<std::string>()};
  // fields[0] is the state (field 3 of the stat line).
  auto at = [&fields](size_t stat_field) -> double {
    // Callers use the numbering of the stat line, which starts at 1: field 14 is fields[11].
    const size_t i = stat_field - 3;
    return i < fields.size() ? std::strtod(fields[i].c_str(), nullptr) : 0;
  };
  // Field 24 is the highest one read and sits at index 21, so 22 words are needed.
  if (fields.size() < 22) return s;
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
  // CPU times are in clock ticks: at 100 a second, 250 user and 50 system ticks give 3 seconds.
  s.cpu_seconds = (at(14) + at(15)) / tick;
  s.threads = at(20);
  // The kernel gives the start in ticks since boot, so the boot time is added to get Unix time.
  s.start_time_seconds = BootTime() + at(22) / tick;
  s.virtual_bytes = at(23);
  s.resident_bytes = at(24) * page;
  s.ok = true;
  return s;
}

double OpenDescriptors() {
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return -1;
  double n = 0;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(dir);
  return n - 1;  // the descriptor of the listing itself
}

double MaxDescriptors() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return -1;
  // No limit is reported like an unknown one, as there is no finite number to give.
  return rl.rlim_cur == RLIM_INFINITY ? -1 : static_cast<double>(rl.rlim_cur);
}

void RegisterProcessMetrics(const std::string& version) {
  Registry& r = Registry::Default();
  // Captures which member to return. The five figures built with it each parse the stat file on
  // their own, so together they are not one snapshot.
  auto stat_value = [](double ProcessStat::*member) -> ValueFunc {
    return [member]() -> std::optional<double> {
      ProcessStat s = ReadProcessStat();
      if (!s.ok) return std::nullopt;
      return s.*member;
    };
  };
  r.Func("process_cpu_seconds_total", "User and system CPU time spent, in seconds.", Kind::kCounter,
         stat_value(&ProcessStat::cpu_seconds));
  r.Func("process_resident_memory_bytes", "Resident memory size in bytes.", Kind::kGauge,
         stat_value(&ProcessStat::resident_bytes));
  r.Func("process_virtual_memory_bytes", "Virtual memory size in bytes.", Kind::kGauge,
         stat_value(&ProcessStat::virtual_bytes));
  r.Func("process_threads", "Threads of the process.", Kind::kGauge, stat_value(&ProcessStat::threads));
  r.Func("process_start_time_seconds", "Start time of the process since the Unix epoch, in seconds.",
         Kind::kGauge, stat_value(&ProcessStat::start_time_seconds));
  r.Func("process_open_fds", "Open file descriptors.", Kind::kGauge, []() -> std::optional<double> {
    double n = OpenDescriptors();
    return n < 0 ? std::nullopt : std::optional<double>(n);
  });
  r.Func("process_max_fds", "Maximum number of open file descriptors.", Kind::kGauge,
         []() -> std::optional<double> {
           double n = MaxDescriptors();
           return n < 0 ? std::nullopt : std::optional<double>(n);
         });
  auto& info = r.Gauge("tav_build_info", "The gateway's version; the value is always 1.", {"version"});
  info.With({version}).Set(1);
}

}  // namespace tav::metrics
