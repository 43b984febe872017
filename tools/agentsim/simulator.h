#pragma once
// Simulated terminals posting heartbeats to one or more gateway instances over keep-alive HTTP/1.1
// connections (Beast client coroutines on a few threads).
//
// Two ways of driving them:
//   rate   heartbeats are sent at a fixed total rate, terminal after terminal, for throughput runs;
//   fleet  every terminal sends its first heartbeat at a random instant within the start spread and
//          comes back after the flushInterval of each reply, as agents do. With a churn period the
//          second half of the fleet leaves at one multiple of the period (in Unix seconds) and joins
//          again at the next, its first heartbeats again within the start spread.
// Terminal n always talks to target n mod (number of targets); each target has its own connections.
//
// Besides heartbeats: in rate mode, `report` sends that one report kind instead of heartbeats (for
// measuring one route); in fleet mode, `reports` makes every terminal also send the other reports on
// the schedule of reports.h, with `report_speed` simulated seconds passing per second.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "packet.h"
#include "reports.h"
#include "stats.h"

namespace tav::agentsim {

// One heartbeat as the simulator saw it, for an observer (Options::on_reply).
struct Exchanged {
  uint64_t terminal = 0;
  std::chrono::steady_clock::time_point sent;  // when it was written to its connection
  std::chrono::steady_clock::duration took{};  // until its reply was read, or it failed
  int status = 0;          // the reply's status; 0 without a reply
  std::string error;       // empty on success (status 200 with a flushInterval), else its kind
  std::string body;        // the reply's body
};

struct Options {
  std::vector<std::string> targets;  // host:port
  double rate = 0;                   // > 0: rate mode, heartbeats per second in total
  uint64_t terminals = 1000;
  double start_spread = 30;  // fleet mode: seconds over which the first heartbeats are spread
  double duration = 20;      // seconds of sending
  int concurrency = 64;      // connections, hence heartbeats in flight, over all targets
  int threads = 2;
  bool v2 = false;
  std::string auth_token;
  double timeout = 10;         // seconds per heartbeat
  int64_t default_cycle = 30;  // fleet mode: the wait after a failed heartbeat
  int64_t cycle_report = 0;    // > 0: peak-to-mean of arrivals per window of this many seconds
  int64_t churn = 0;           // fleet mode, > 0: seconds between the half fleet leaving and joining
  bool quiet = false;          // no per-second lines
  // > 0: every this many seconds one line "interval t=<s> hb=<n> errors=<n> p50_ms=<x> p99_ms=<y>
  // max_ms=<z>" for the heartbeats answered in the interval (also when quiet).
  int64_t interval = 0;
  PacketOptions packet;
  // Called for every heartbeat once it is over, on the simulator's threads (at the same time from
  // several of them when threads > 1).
  std::function<void(const Exchanged&)> on_reply;
  std::optional<ReportKind> report;  // rate mode: this report instead of heartbeats
  bool reports = false;              // fleet mode: the other reports as well
  double report_speed = 1;           // fleet mode: simulated seconds of the report schedule per second
  ReportOptions report_opts;
};

// Reports of one kind sent in fleet mode, and how many were taken.
struct ReportCount {
  uint64_t sent = 0;
  uint64_t ok = 0;
};

struct RunResult {
  int64_t start_unix = 0;
  double seconds = 0;      // from the first heartbeat to the end of sending
  uint64_t sent = 0;       // heartbeats (or rate mode's reports) written to a connection
  uint64_t ok = 0;         // replies with status 200 that carry configs.flushInterval (reports: their OK)
  uint64_t not_sent = 0;   // rate mode: heartbeats dropped because too many were waiting for a connection
  LatencySummary latency;  // from the instant each heartbeat was due to its reply
  LatencySummary exchange_latency;  // from writing each heartbeat to its reply
  std::map<std::string, uint64_t> errors;
  uint64_t error_total = 0;
  std::map<std::string, ReportCount> reports;  // fleet mode with reports, by kind name
  int64_t max_flush = 0;         // the longest flushInterval of any reply
  std::vector<int64_t> changes;  // Unix seconds at which half the fleet left or joined
};

class Simulator {
 public:
  explicit Simulator(Options opts);
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Runs for the configured duration plus the time to finish the heartbeats in flight.
  RunResult Run();
  const ArrivalCounter& Arrivals() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tav::agentsim
