#pragma once
// The simulator's bookkeeping: reply latencies and their percentiles, heartbeats sent per second
// (arrivals at the gateway) and errors by kind. Every recorder is safe for concurrent use.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tav::agentsim {

struct LatencySummary {
  uint64_t count = 0;
  // Microseconds; nearest-rank percentiles of the samples.
  uint64_t p50 = 0;
  uint64_t p90 = 0;
  uint64_t p99 = 0;
  uint64_t max = 0;
};

// The nearest-rank percentile p (0 < p <= 100) of sorted samples: the smallest sample that at least
// p percent of the samples do not exceed. 0 for no samples.
uint64_t Percentile(const std::vector<uint64_t>& sorted, double p);

class LatencyRecorder {
 public:
  void Add(uint64_t micros);
  LatencySummary Summarize() const;
  // The samples added since the last call (since the start for the first one).
  LatencySummary SummarizeSinceLast();

 private:
  mutable std::mutex mu_;
  std::vector<uint64_t> samples_;
  size_t interval_from_ = 0;
};

// Heartbeats per Unix second.
class ArrivalCounter {
 public:
  void Add(int64_t unix_second, uint64_t n = 1);
  // Every second from the first to the last one counted, the seconds without arrivals as 0.
  std::vector<std::pair<int64_t, uint64_t>> Series() const;
  uint64_t At(int64_t unix_second) const;
  // "second,count" lines after that header; second counts from start_unix.
  std::string Csv(int64_t start_unix) const;

 private:
  mutable std::mutex mu_;
  std::map<int64_t, uint64_t> counts_;
};

// The arrivals of one regulation window: the Unix seconds [start, start + cycle).
struct CycleSpread {
  int64_t start = 0;
  uint64_t total = 0;
  uint64_t peak = 0;
  double peak_to_mean = 0;  // peak / (total / cycle); 0 for a window without arrivals
};

// The series cut into windows that begin at multiples of cycle, as the gateway's regulator counts
// them; only windows lying wholly within [from, to) are given, so a run's partial first and last
// windows do not count.
std::vector<CycleSpread> SpreadByCycle(const ArrivalCounter& arrivals, int64_t cycle, int64_t from,
                                       int64_t to);

// The number of leading windows after which every later window keeps its peak-to-mean ratio below
// limit: 0 when all do, the number of windows when the last one does not.
size_t CyclesUntilSettled(const std::vector<CycleSpread>& spreads, double limit);

// The highest peak-to-mean ratio of the windows from the second on, leaving out each window that
// overlaps the cycle after a change of the fleet (Unix seconds in changes): how flat the arrivals
// stay once the regulator has had a cycle to follow the fleet. 0 when no window is left.
double WorstSettled(const std::vector<CycleSpread>& spreads, const std::vector<int64_t>& changes,
                    int64_t cycle);

class ErrorCounter {
 public:
  void Add(std::string_view kind);
  std::map<std::string, uint64_t> Snapshot() const;
  uint64_t Total() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, uint64_t, std::less<>> counts_;
};

}  // namespace tav::agentsim
