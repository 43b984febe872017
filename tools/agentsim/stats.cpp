/*
 * Collects latencies, arrivals and errors from concurrent callers and reduces them to the figures
 * of a run. Each recorder guards its data with its own mutex; latencies are kept raw and sorted
 * only on a copy when a summary is asked for. Arrivals are counted per Unix second, then cut into
 * aligned windows, and the window functions judge from these when and how well the load flattened
 * out.
 */
#include "stats.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace tav::agentsim {

uint64_t Percentile(const std::vector<uint64_t>& sorted, double p) {
  if (sorted.empty()) return 0;
  const double rank = std::ceil(p / 100.0 * static_cast<double>(sorted.size()));
  // A rank below 1 selects the first sample, since subtracting 1 from a size_t of 0 would wrap.
  // For {10, 20}, p 50 has rank 1 and gives 10, while p 51 has rank ceil(1.02) = 2 and gives 20.
  size_t index = rank < 1 ? 0 : static_cast<size_t>(rank) - 1;
  return sorted[std::min(index, sorted.size() - 1)];
}

void LatencyRecorder::Add(uint64_t micros) {
  std::lock_guard lock(mu_);
  samples_.push_back(micros);
}

namespace {

LatencySummary SummaryOf(std::vector<uint64_t> sorted) {
  std::sort(sorted.begin(), sorted.end());
  LatencySummary s;
  s.count = sorted.size();
  if (sorted.empty()) return s;
  s.p50 = Percentile(sorted, 50);
  s.p90 = Percentile(sorted, 90);
  s.p99 = Percentile(sorted, 99);
  s.max = sorted.back();
  return s;
}

}  // namespace

LatencySummary LatencyRecorder::Summarize() const {
  std::vector<uint64_t> copy;
  {
    // The lock covers only the copy, so the sort in SummaryOf does not hold up threads calling
    // Add.
    std::lock_guard lock(mu_);
    copy = samples_;
  }
  return SummaryOf(std::move(copy));
}

LatencySummary LatencyRecorder::SummarizeSinceLast() {
  std::vector<uint64_t> copy;
  {
    std::lock_guard lock(mu_);
    // Copying and moving the mark under one lock keeps a sample from being lost or reported in two
    // intervals. The samples stay in the vector, so Summarize still covers the whole run.
    copy.assign(samples_.begin() + static_cast<std::ptrdiff_t>(interval_from_), samples_.end());
    interval_from_ = samples_.size();
  }
  return SummaryOf(std::move(copy));
}

void ArrivalCounter::Add(int64_t unix_second, uint64_t n) {
  std::lock_guard lock(mu_);
  counts_[unix_second] += n;
}

uint64_t ArrivalCounter::At(int64_t unix_second) const {
  std::lock_guard lock(mu_);
  auto it = counts_.find(unix_second);
  return it == counts_.end() ? 0 : it->second;
}

std::vector<std::pair<int64_t, uint64_t>> ArrivalCounter::Series() const {
  std::lock_guard lock(mu_);
  std::vector<std::pair<int64_t, uint64_t>> out;
  if (counts_.empty()) return out;
  const int64_t first = counts_.begin()->first, last = counts_.rbegin()->first;
  out.reserve(static_cast<size_t>(last - first + 1));
  auto it = counts_.begin();
  for (int64_t s = first; s <= last; ++s) {
    // The map is ordered by second, so one iterator keeps pace with s and advances only on a
    // match.
    if (it != counts_.end() && it->first == s) {
      out.emplace_back(s, it->second);
      ++it;
    } else {
      out.emplace_back(s, 0);
    }
  }
  return out;
}

std::string ArrivalCounter::Csv(int64_t start_unix) const {
  std::string out = "second,count\n";
  // Takes no lock here, because Series locks mu_ itself and a std::mutex must not be locked twice
  // by one thread.
  for (const auto& [s, n] : Series()) out += fmt::format("{},{}\n", s - start_unix, n);
  return out;
}

std::vector<CycleSpread> SpreadByCycle(const ArrivalCounter& arrivals, int64_t cycle, int64_t from,
                                       int64_t to) {
  std::vector<CycleSpread> out;
  if (cycle <= 0) return out;
  // The first window that starts at or after from.
  int64_t start = (from + cycle - 1) / cycle * cycle;
  // With from 995 and cycle 10, start is 1004 / 10 * 10 = 1000. With to 1032 the last window is
  // 1020, as one at 1030 would end at 1040.
  for (; start + cycle <= to; start += cycle) {
    CycleSpread w;
    w.start = start;
    for (int64_t s = start; s < start + cycle; ++s) {
      const uint64_t n = arrivals.At(s);
      w.total += n;
      w.peak = std::max(w.peak, n);
    }
    if (w.total > 0) {
      // Perfectly flat arrivals give 1.0; a peak of 50 in a total of 95 over 10 seconds gives 50 *
      // 10 / 95, about 5.26.
      w.peak_to_mean =
          static_cast<double>(w.peak) * static_cast<double>(cycle) / static_cast<double>(w.total);
    }
    out.push_back(w);
  }
  return out;
}

size_t CyclesUntilSettled(const std::vector<CycleSpread>& spreads, double limit) {
  size_t settled = 0;
  for (size_t i = 0; i < spreads.size(); ++i) {
    // A later high window overwrites an earlier one, so a relapse counts: 30, 1.2, 1.6, 1.1 with
    // limit 1.5 gives 3. A ratio equal to the limit is not settled.
    if (!(spreads[i].peak_to_mean < limit)) settled = i + 1;
  }
  return settled;
}

double WorstSettled(const std::vector<CycleSpread>& spreads, const std::vector<int64_t>& changes,
                    int64_t cycle) {
  double worst = 0;
  for (size_t i = 1; i < spreads.size(); ++i) {
    const int64_t start = spreads[i].start;
    const bool follows_change = std::any_of(changes.begin(), changes.end(), [&](int64_t c) {
      // Tests whether the window overlaps [c, c + cycle). With cycle 10, a change at 1065 excludes
      // the windows at 1060 and 1070, one at 1030 only that at 1030.
      return start < c + cycle && start + cycle > c;
    });
    if (!follows_change) worst = std::max(worst, spreads[i].peak_to_mean);
  }
  return worst;
}

void ErrorCounter::Add(std::string_view kind) {
  std::lock_guard lock(mu_);
  // The map's std::less<> allows lookup by string_view, so a string is built only for the first
  // error of a kind.
  auto it = counts_.find(kind);
  if (it == counts_.end()) {
    counts_.emplace(std::string(kind), 1);
  } else {
    ++it->second;
  }
}

std::map<std::string, uint64_t> ErrorCounter::Snapshot() const {
  std::lock_guard lock(mu_);
  return {counts_.begin(), counts_.end()};
}

uint64_t ErrorCounter::Total() const {
  std::lock_guard lock(mu_);
  uint64_t n = 0;
  for (const auto& [k, v] : counts_) n += v;
  return n;
}

}  // namespace tav::agentsim
