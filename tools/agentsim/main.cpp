// agentsim: simulated terminals that post heartbeats to the gateway, and with --reports the other
// reports a terminal sends (events, software inventories, online logs, network documents).
//
//   agentsim --target 127.0.0.1:8888 --rate 2000 --terminals 1000 --duration 20 --concurrency 64
//   agentsim --target 127.0.0.1:8888 --target 127.0.0.1:8889 --terminals 20000 --start-spread 1
//            --duration 600 --cycle-report 30 --arrivals-csv arrivals.csv --png arrivals.png
//   agentsim --target 127.0.0.1:8888 --terminals 2000 --duration 600 --reports --report-speed 60
//   agentsim --target 127.0.0.1:8888 --rate 2000 --report software-all --duration 20
//
// Prints heartbeats and errors every second, then totals, latency percentiles, errors by kind and
// one machine-readable line that begins with "summary ". Latency counts from the instant a heartbeat
// was due (its slot in rate mode, the end of its terminal's wait in fleet mode), so time spent
// waiting for a connection or for a busy gateway is part of it; the exchange latency (x..._ms)
// counts from the write of the request alone.
#include <fmt/format.h>

#include <boost/program_options.hpp>
#include <cstdio>
#include <fstream>
#include <iostream>

#include "simulator.h"
#include "stats.h"

namespace po = boost::program_options;
using namespace tav::agentsim;

namespace {

// Turns a latency in microseconds into milliseconds for printing: 1530 gives 1.53.
double Ms(uint64_t micros) { return static_cast<double>(micros) / 1000.0; }

// Asks the shell whether gnuplot is on the PATH. DrawPng needs this check first because popen only
// starts a shell, which succeeds even when the program to run does not exist.
bool HaveGnuplot() { return std::system("command -v gnuplot > /dev/null 2>&1") == 0; }

// Draws the arrivals per second of the CSV file; returns false when gnuplot is missing or fails.
bool DrawPng(const std::string& csv, const std::string& png, const std::string& title) {
  if (!HaveGnuplot()) return false;
  FILE* gp = popen("gnuplot", "w");
  if (!gp) return false;
  // The script reads columns 1 and 2 of the comma-separated file, and "skip 1" passes over its
  // first line. "noenhanced" keeps characters such as the underscore in a title from being read as
  // markup.
  fmt::print(gp,
             "set terminal pngcairo size 1200,500 noenhanced\n"
             "set output '{}'\n"
             "set datafile separator ','\n"
             "set title '{}'\n"
             "set xlabel 'second of the run'\n"
             "set ylabel 'heartbeats arriving'\n"
             "set grid\n"
             "plot '{}' using 1:2 skip 1 with lines title 'arrivals per second'\n",
             png, title, csv);
  // pclose sends what is still buffered, waits for gnuplot to end and returns its exit status, so
  // success is known only here, and the PNG is complete once this returns true.
  return pclose(gp) == 0;
}

}  // namespace

// Parses the options, checks them, runs the simulator and prints the results. The exit code is 2
// for a command line that is refused, 1 when the simulator throws, and 0 for the help text or a
// finished run, even one in which heartbeats failed.
int main(int argc, char** argv) {
  Options o;
  std::vector<std::string> urls;
  std::string csv, png;
  // Each option is bound to a variable or a field of o, and po::notify writes the user's values
  // there. Until then these hold their defaults, so checks on them belong after the parsing below.
  po::options_description desc("agentsim: simulated terminals posting heartbeats");
  auto add = desc.add_options();
  add("help,h", "this text");
  add("target", po::value(&o.targets)->composing(),
      "gateway host:port; repeat to spread terminals over instances");
  add("url", po::value(&urls)->composing(), "gateway base URL (http://host:port); same as --target");
  add("rate", po::value(&o.rate)->default_value(0), "fixed total heartbeats per second (0: fleet mode)");
  // The default is read from the field's own initializer, here and in the similar options below,
  // so the help text and the Options struct cannot drift apart.
  add("terminals", po::value(&o.terminals)->default_value(o.terminals),
      "simulated terminals sim-0 .. sim-N-1");
  add("start-spread", po::value(&o.start_spread)->default_value(o.start_spread),
      "fleet mode: seconds within which every terminal sends its first heartbeat (1: all in one second)");
  add("duration", po::value(&o.duration)->default_value(o.duration), "seconds of sending");
  add("concurrency", po::value(&o.concurrency)->default_value(o.concurrency),
      "connections, that is heartbeats in flight at most, over all targets");
  add("threads", po::value(&o.threads)->default_value(o.threads), "client threads");
  add("v2", po::bool_switch(&o.v2), "post to /v2/monit/server/:registercode");
  add("auth-token", po::value(&o.auth_token), "Authorization header of --v2 heartbeats");
  add("timeout", po::value(&o.timeout)->default_value(o.timeout), "seconds per heartbeat");
  add("default-cycle", po::value(&o.default_cycle)->default_value(o.default_cycle),
      "fleet mode: seconds to wait after a failed heartbeat");
  add("users", po::value(&o.packet.users)->default_value(o.packet.users),
      "distinct users over the terminals");
  add("file-monitor-version",
      po::value(&o.packet.file_monitor_version)->default_value(o.packet.file_monitor_version),
      "monitored-file list version the terminals report");
  add("file-protect-version",
      po::value(&o.packet.file_protect_version)->default_value(o.packet.file_protect_version),
      "protected-file list version the terminals report");
  add("devsn-prefix", po::value(&o.packet.devsn_prefix)->default_value(o.packet.devsn_prefix),
      "terminal n is <prefix><n>");
  add("cycle-report", po::value(&o.cycle_report)->default_value(0),
      "report peak-to-mean of arrivals per second for each window of this many seconds");
  add("churn", po::value(&o.churn)->default_value(0),
      "fleet mode: every this many seconds (at multiples in Unix time) the second half of the terminals "
      "leaves, and joins again at the next multiple");
  add("arrivals-csv", po::value(&csv), "write arrivals per second (second,count) to this file");
  add("png", po::value(&png), "draw the arrivals per second with gnuplot into this PNG file");
  add("quiet,q", po::bool_switch(&o.quiet), "no per-second lines");
  add("interval", po::value(&o.interval)->default_value(0),
      "print heartbeats, errors and latency of every interval of this many seconds");
  // Kept as text because the name becomes a report kind only after parsing; an empty string means
  // that --report was not given.
  std::string report;
  add("report", po::value(&report),
      "rate mode: send this report instead of heartbeats (loginout, pluginout, notification, upgrade, "
      "software-all, software-update, onlinelogs, networkinfo)");
  add("reports", po::bool_switch(&o.reports),
      "fleet mode: each terminal also sends the other reports (log-in and log-out per session, USB now and "
      "then, software inventory at start and changes now and then, notification answers, online logs "
      "daily, network document at start)");
  add("report-speed", po::value(&o.report_speed)->default_value(o.report_speed),
      "fleet mode with --reports: simulated seconds of the report schedule per second (3600: an hour a "
      "second)");
  add("software-count", po::value(&o.report_opts.software_count)->default_value(o.report_opts.software_count),
      "applications in a full software inventory");
  po::variables_map vm;
  // An unknown option or a value of the wrong type throws here; the user gets the reason together
  // with the option list on stderr.
  try {
    po::store(po::parse_command_line(argc, argv, desc), vm);
    po::notify(vm);
  } catch (const std::exception& e) {
    std::cerr << "agentsim: " << e.what() << "\n" << desc;
    return 2;
  }
  // Help comes before the checks of the values, so "--help --terminals 0" still prints the text
  // and ends with 0.
  if (vm.count("help")) {
    std::cout << desc;
    return 0;
  }
  // Addresses given with --url follow those of --target in one list, so the targets= field of the
  // summary counts both.
  o.targets.insert(o.targets.end(), urls.begin(), urls.end());
  // The report options carry their own v2 flag; it has to be copied after po::notify has set o.v2,
  // or the reports would keep the default.
  o.report_opts.v2 = o.v2;
  // From here on a set o.report means that one kind of report replaces the heartbeats. An unknown
  // name leaves it empty and is refused together with a missing rate.
  if (!report.empty()) {
    o.report = ParseReportKind(report);
    if (!o.report || o.rate <= 0) {
      std::cerr << "agentsim: --report takes a report name and needs --rate\n";
      return 2;
    }
  }
  if (o.reports && o.rate > 0) {
    std::cerr
        << "agentsim: --reports belongs to fleet mode (no --rate); use --report for one report at a rate\n";
    return 2;
  }
  // The speed is a factor on simulated time and must be above zero, while a software count of 0 is
  // accepted.
  if (o.report_speed <= 0 || o.report_opts.software_count < 0) {
    std::cerr << "agentsim: --report-speed must be positive, --software-count not negative\n";
    return 2;
  }
  if (o.terminals == 0 || o.concurrency <= 0 || o.duration <= 0 || o.rate < 0) {
    std::cerr
        << "agentsim: --terminals, --concurrency and --duration must be positive, --rate not negative\n";
    return 2;
  }

  // Both live outside the try block because the output below still needs them: r for the totals
  // and sim for the arrivals per second.
  RunResult r;
  std::unique_ptr<Simulator> sim;
  try {
    sim = std::make_unique<Simulator>(o);
    r = sim->Run();
  } catch (const std::exception& e) {
    std::cerr << "agentsim: " << e.what() << "\n";
    return 1;
  }

  // Counts only the answered requests, over the measured length of the run and not the requested
  // duration: 39000 answers in 20 s give 1950.0.
  const double hbps = static_cast<double>(r.ok) / r.seconds;
  if (o.report) {
    fmt::print("total {} {} reports sent, {} taken, {} errors, {} not sent; {:.1f} requests/s over {:.1f}s\n",
               r.sent, Name(*o.report), r.ok, r.error_total, r.not_sent, hbps, r.seconds);
  } else {
    fmt::print("total {} heartbeats sent, {} answered, {} errors, {} not sent; {:.1f} hb/s over {:.1f}s\n",
               r.sent, r.ok, r.error_total, r.not_sent, hbps, r.seconds);
  }
  // Extra fields for the summary line. The text starts with a blank when it is set, so it can be
  // appended directly and adds nothing when empty.
  std::string report_fields;
  if (!r.reports.empty()) {
    std::string counts;
    for (const auto& [kind, c] : r.reports) {
      // Each entry reads kind:taken/sent, for example 98/100 when two of a hundred were not taken.
      // The comma goes before every entry but the first.
      counts += fmt::format("{}{}:{}/{}", counts.empty() ? "" : ",", kind, c.ok, c.sent);
    }
    fmt::print("reports taken/sent: {}\n", counts);
    report_fields = " reports=" + counts;
  }
  // Assigns instead of appending: with --report the summary gets request= and rps= in place of the
  // reports= list.
  if (o.report) report_fields = fmt::format(" request={} rps={:.1f}", Name(*o.report), hbps);
  fmt::print("latency ms (from due): p50 {:.2f}  p90 {:.2f}  p99 {:.2f}  max {:.2f}\n", Ms(r.latency.p50),
             Ms(r.latency.p90), Ms(r.latency.p99), Ms(r.latency.max));
  fmt::print("exchange ms (from write): p50 {:.2f}  p99 {:.2f}\n", Ms(r.exchange_latency.p50),
             Ms(r.exchange_latency.p99));
  std::string errors;
  for (const auto& [kind, n] : r.errors) errors += fmt::format("{}{}={}", errors.empty() ? "" : ",", kind, n);
  if (!errors.empty()) fmt::print("errors by kind: {}\n", errors);

  std::string cycle_fields;
  if (o.cycle_report > 0) {
    // The cast drops the fraction of the last second: a run of 20.7 s ends the range at start_unix
    // + 20.
    const int64_t to = r.start_unix + static_cast<int64_t>(r.seconds);
    const auto spreads = SpreadByCycle(sim->Arrivals(), o.cycle_report, r.start_unix, to);
    std::string ratios;
    for (const auto& w : spreads) {
      // The value in brackets is the window's distance from the start of the run. Peak-to-mean is
      // 1.00 for perfectly even arrivals; a peak of 90/s over a mean of 30/s gives 3.00.
      fmt::print("window {} (+{}s): {} heartbeats, peak {}/s, peak-to-mean {:.2f}\n", w.start,
                 w.start - r.start_unix, w.total, w.peak, w.peak_to_mean);
      ratios += fmt::format("{}{:.2f}", ratios.empty() ? "" : ",", w.peak_to_mean);
    }
    std::string changes;
    // Unix times become seconds since the start: a change at 1700000040 in a run begun at
    // 1700000010 is written as 30.
    for (int64_t c : r.changes) changes += fmt::format("{}{}", changes.empty() ? "" : ",", c - r.start_unix);
    // Empty lists are written as "-", so that every key has a value and the line can still be
    // split at blanks.
    cycle_fields = fmt::format(
        " cycle={} windows={} peak_to_mean={} settled_after={} worst_settled={:.2f} changes_at={}",
        o.cycle_report, spreads.size(), ratios.empty() ? "-" : ratios, CyclesUntilSettled(spreads, 1.5),
        WorstSettled(spreads, r.changes, o.cycle_report), changes.empty() ? "-" : changes);
  }

  if (!csv.empty() || !png.empty()) {
    // With --png alone the data still needs a file for gnuplot to read: arrivals.png gets
    // arrivals.png.csv beside it, which stays there afterwards.
    const std::string path = csv.empty() ? png + ".csv" : csv;
    // The stream is a temporary that closes at the end of this statement, so the whole CSV is on
    // disk before gnuplot opens it. A named stream still open during DrawPng could leave the last
    // rows in its buffer.
    std::ofstream(path) << sim->Arrivals().Csv(r.start_unix);
    // A drawing that fails only brings a message; the CSV remains and the exit code is still 0.
    if (!png.empty() && !DrawPng(path, png, fmt::format("{} terminals, arrivals per second", o.terminals))) {
      std::cerr << "agentsim: no PNG drawn (gnuplot missing or failed); the CSV is " << path << "\n";
    }
  }

  // One line of key=value pairs for scripts, so renaming a key breaks its readers. The fields that
  // depend on the options come last and leave the fixed ones in place; hbps= is printed with
  // --report too, with the same number as rps=.
  fmt::print(
      "summary mode={} terminals={} targets={} seconds={:.1f} start_unix={} sent={} ok={} errors={} "
      "not_sent={} "
      "hbps={:.1f} p50_ms={:.2f} p90_ms={:.2f} p99_ms={:.2f} max_ms={:.2f} xp50_ms={:.2f} xp99_ms={:.2f} "
      "max_flush={} error_kinds={}{}{}\n",
      o.rate > 0 ? "rate" : "fleet", o.terminals, o.targets.size(), r.seconds, r.start_unix, r.sent, r.ok,
      r.error_total, r.not_sent, hbps, Ms(r.latency.p50), Ms(r.latency.p90), Ms(r.latency.p99),
      Ms(r.latency.max), Ms(r.exchange_latency.p50), Ms(r.exchange_latency.p99), r.max_flush,
      errors.empty() ? "-" : errors, cycle_fields, report_fields);
  // Pushes the summary out before main returns and sim is destroyed; redirected output would
  // otherwise wait in the buffer until the process exits.
  std::fflush(stdout);
  return 0;
}
