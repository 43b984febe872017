#pragma once
// The process's own figures in the names Prometheus client libraries use (process_cpu_seconds_total,
// process_resident_memory_bytes, ...), read from /proc at each scrape, and the build information.
#include <string>

namespace tav::metrics {

// Registers the process figures and `tav_build_info{version}` (always 1) in the default registry.
void RegisterProcessMetrics(const std::string& version);

// The figures one scrape reads; absent members could not be read.
struct ProcessStat {
  double cpu_seconds = 0;        // user + system
  double resident_bytes = 0;
  double virtual_bytes = 0;
  double threads = 0;
  double start_time_seconds = 0;  // Unix time
  bool ok = false;
};
ProcessStat ReadProcessStat();
// Descriptors open now, and the soft limit; -1 when unknown.
double OpenDescriptors();
double MaxDescriptors();

}  // namespace tav::metrics
