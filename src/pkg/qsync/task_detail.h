#pragma once
// The record of one finished synchronous job, as offered to the manager's subscribers.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "core/errors/error.h"

namespace tav::qsync {

struct TaskDetail {
  std::string Name;
  // One per failed attempt, in order.
  std::vector<errors::Error> Errs;
  int64_t StartMilliTimestamp = 0;
  // The 0-based number of the last attempt started.
  int64_t Retries = 0;
  std::chrono::nanoseconds RetryInterval{0};
  // One per attempt made, in order.
  std::vector<std::chrono::nanoseconds> Durations;
  int64_t EndMilliTimestamp = 0;
  // The deadline had passed when a further attempt was due.
  bool IsTimeout = false;
};

// A duration as the platform's logs print it: "0s", "850ns", "1.5µs", "2.25ms", "1m30s", "2h0m0.5s".
std::string FormatDuration(std::chrono::nanoseconds d);
// "[a b c]": the error texts, or the durations, separated by spaces.
std::string FormatErrors(const std::vector<errors::Error>& errs);
std::string FormatDurations(const std::vector<std::chrono::nanoseconds>& durations);

}  // namespace tav::qsync
