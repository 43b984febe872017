#pragma once
// The reports a terminal's agent sends besides its heartbeat, as requests to the gateway, and the
// schedule on which one terminal sends them:
//   at start             a log-in, the full software inventory, yesterday's online log, the network
//                        document;
//   during the day       a log-out at the end of each user session (mean 4 h) and a log-in after a
//                        pause (mean 15 min); a USB stick now and then (mean every 3 h, pulled out after
//                        a mean 20 min); a software change (mean every 8 h); an answer to a
//                        notification (mean every 6 h); an agent upgrade (mean every 30 days);
//   daily                the online log of the day before.
// Intervals are drawn from exponential distributions, so terminals do not move in step.
#include <cstdint>
#include <optional>
#include <queue>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "packet.h"

namespace tav::agentsim {

enum class ReportKind {
  kLoginOut,        // PUT /monit/loginout/:registercode
  kPlugInOut,       // PUT /monit/pluginout/:registercode
  kNotification,    // PUT /monit/notificationput/:registercode
  kUpgrade,         // PUT /monit/putupgrade/:registercode
  kSoftwareAll,     // POST /software/all
  kSoftwareUpdate,  // POST /software/update
  kOnlineLogs,      // POST /reportonlinelogs/:devsn
  kNetworkInfo,     // POST /reportnetworkinfo/:devsn (version 1 only)
};

// The names used on the command line and in the summary: loginout, pluginout, notification, upgrade,
// software-all, software-update, onlinelogs, networkinfo.
std::string_view Name(ReportKind kind);
std::optional<ReportKind> ParseReportKind(std::string_view name);
const std::vector<ReportKind>& AllReportKinds();

// One report as it goes to the gateway, and the reply body that means it was taken.
struct ReportRequest {
  std::string method;
  std::string target;
  std::string content_type;  // empty: no body
  std::string body;
  std::string ok_body;
};

struct ReportOptions {
  int software_count = 200;  // applications in a full inventory
  bool v2 = false;           // "/v2" routes (the network document has none and stays on version 1)
};

// What the report says; a log-in or log-out, or a plug-in or pull-out, as `second` says.
struct ReportEvent {
  ReportKind kind;
  bool second = false;  // log-out rather than log-in, pull-out rather than plug-in
};

ReportRequest BuildReport(const ReportEvent& event, const PacketOptions& popts, const ReportOptions& ropts,
                          uint64_t terminal, uint64_t seq, int64_t unix_now, std::mt19937_64& rng);

// The schedule of one terminal, in seconds of simulated time from its start.
class ReportSchedule {
 public:
  explicit ReportSchedule(uint64_t seed);
  // The next report and when it is due; the schedule moves on past it.
  std::pair<double, ReportEvent> Next();

 private:
  struct Due {
    double at;
    ReportEvent event;
    bool operator>(const Due& o) const { return at > o.at; }
  };
  double Exp(double mean);
  void Add(double at, ReportEvent e) { queue_.push({at, e}); }

  std::mt19937_64 rng_;
  std::priority_queue<Due, std::vector<Due>, std::greater<Due>> queue_;
};

}  // namespace tav::agentsim
