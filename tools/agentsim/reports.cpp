/*
 * Builds the HTTP requests for one simulated terminal's reports and decides when each is due. The
 * schedule holds a priority queue with one pending entry for each kind that still has a report to
 * come; taking the earliest entry queues its successor, so the recurring kinds never run dry. The
 * event taken goes to the builder, which turns kind, terminal number, sequence number and time
 * into method, target, body and expected reply. The schedule draws from its own seeded generator,
 * the builder from the caller's.
 */
#include "reports.h"

#include <fmt/format.h>

#include <array>
#include <iterator>

namespace tav::agentsim {

namespace {

// Times are in seconds, so kSession is 14400. Those handed to Exp are means, not fixed lengths;
// kDay is used as an exact step.
constexpr double kHour = 3600;
constexpr double kSession = 4 * kHour;
constexpr double kPause = 15 * 60;
constexpr double kUsbEvery = 3 * kHour;
constexpr double kUsbKept = 20 * 60;
constexpr double kSoftwareUpdateEvery = 8 * kHour;
constexpr double kNotificationEvery = 6 * kHour;
constexpr double kUpgradeEvery = 30 * 24 * kHour;
constexpr double kDay = 24 * kHour;

// Indexed by the numeric value of ReportKind, so the order here must match the enum; Name and
// ParseReportKind both rely on it.
constexpr std::array<std::string_view, 8> kNames = {"loginout",   "pluginout",    "notification",
                                                    "upgrade",    "software-all", "software-update",
                                                    "onlinelogs", "networkinfo"};

const std::array<const char*, 12> kApps = {"firefox",     "libreoffice",    "wps-office", "vim",
                                           "thunderbird", "gimp",           "vlc",        "code",
                                           "git",         "openssh-client", "curl",       "evince"};

std::string Path(const ReportOptions& o, std::string_view path) {
  return (o.v2 ? "/v2" : "") + std::string(path);
}

std::string DateText(int64_t unix_seconds) {
  // Rounds down to whole days before 1970 too: -1 gives (-1 - 86399) / 86400 = -1, hence
  // 1969-12-31, where plain division would give day 0.
  const int64_t days = (unix_seconds >= 0 ? unix_seconds : unix_seconds - 86399) / 86400;
  // Civil date from days since 1970-01-01 (Howard Hinnant's algorithm).
  const int64_t z = days + 719468;
  // An era is 400 years of 146097 days, with years starting on 1 March so that the leap day comes
  // last. For 1714550400 the day is 19844, z is 739312, era 5, doe 8827, yoe 24, doy 61 and mp 2,
  // which gives 2024-05-01.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  // mp counts months from March, so 10 and 11 are January and February of the next civil year; the
  // (m <= 2) below adds that year.
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  const int64_t y = yoe + era * 400 + (m <= 2);
  return fmt::format("{:04d}-{:02d}-{:02d}", y, m, d);
}

std::string Rfc3339(int64_t unix_seconds) {
  // The double modulo keeps s within 0 to 86399 for negative times as well. Date and hour are both
  // shifted by eight hours, so they turn over together: 20:00 UTC becomes 04:00 on the following
  // date.
  const int64_t s = ((unix_seconds % 86400) + 86400) % 86400;
  return fmt::format("{}T{:02d}:{:02d}:{:02d}+08:00", DateText(unix_seconds + 8 * 3600), (s / 3600 + 8) % 24,
                     s / 60 % 60, s % 60);
}

std::string App(uint64_t i) {
  if (i < kApps.size()) return kApps[i];
  return fmt::format("lib-package-{}", i);
}

}  // namespace

// The index is not checked, so kind must be one of the declared enumerators.
std::string_view Name(ReportKind kind) { return kNames[static_cast<size_t>(kind)]; }

std::optional<ReportKind> ParseReportKind(std::string_view name) {
  for (size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == name) return static_cast<ReportKind>(i);
  }
  return std::nullopt;
}

const std::vector<ReportKind>& AllReportKinds() {
  static const std::vector<ReportKind> all = {ReportKind::kLoginOut,     ReportKind::kPlugInOut,
                                              ReportKind::kNotification, ReportKind::kUpgrade,
                                              ReportKind::kSoftwareAll,  ReportKind::kSoftwareUpdate,
                                              ReportKind::kOnlineLogs,   ReportKind::kNetworkInfo};
  return all;
}

// The JSON is composed in b and copied to the body at the end, so a case that writes nothing to b,
// such as the upgrade, sends an empty body.
ReportRequest BuildReport(const ReportEvent& event, const PacketOptions& popts, const ReportOptions& ropts,
                          uint64_t terminal, uint64_t seq, int64_t unix_now, std::mt19937_64& rng) {
  const std::string devsn = Devsn(terminal);
  const std::string user = UserOf(popts, terminal);
  const std::string host = fmt::format("host-{}", terminal);
  ReportRequest r;
  r.content_type = "application/json";
  r.ok_body = "OK";
  fmt::memory_buffer b;
  auto out = std::back_inserter(b);
  switch (event.kind) {
    case ReportKind::kLoginOut:
      r.method = "PUT";
      r.target = Path(ropts, "/monit/loginout/" + devsn);
      fmt::format_to(out,
                     R"({{"type":"{}","devsn":"{}","username":"{}","hostname":"{}","ip":"10.{}.{}.{}",)"
                     R"("event_time":"{}.{:03d}"}})",
                     event.second ? "logout" : "login", devsn, user, host, (terminal >> 16) & 0xff,
                     (terminal >> 8) & 0xff, terminal & 0xff, unix_now, rng() % 1000);
      break;
    case ReportKind::kPlugInOut:
      r.method = "PUT";
      r.target = Path(ropts, "/monit/pluginout/" + devsn);
      // The cast makes fmt print a letter: seq 3 gives /dev/sde, where the bare sum would print
      // 101. The serial depends on the terminal alone, so plug-in and pull-out name the same
      // stick.
      fmt::format_to(
          out,
          R"({{"type":"{}","devsn":"{}","vid":"0781","pid":"5567","make":"SanDisk",)"
          R"("model":"Cruzer Blade","devpath":"/dev/sd{}","hostname":"{}","serial":"4C53{:08d}"}})",
          event.second ? "usb_storage_pull_out" : "usb_storage_plug_in", devsn,
          static_cast<char>('b' + seq % 4), host, terminal);
      break;
    case ReportKind::kNotification:
      r.method = "PUT";
      r.target = Path(ropts, "/monit/notificationput/" + devsn);
      // The quotes belong to the expected reply, which the simulator compares character by
      // character.
      r.ok_body = R"("OK")";
      fmt::format_to(out, R"({{"devsn":"{}","status":{},"uuid":"note-{}-{}"}})", devsn, 1 + rng() % 2,
                     terminal, seq);
      break;
    case ReportKind::kUpgrade:
      r.method = "PUT";
      r.target = Path(ropts, "/monit/putupgrade/" + devsn);
      r.content_type.clear();
      r.ok_body = R"("OK")";
      break;
    case ReportKind::kSoftwareAll: {
      r.method = "POST";
      r.target = Path(ropts, "/software/all");
      fmt::format_to(out, R"({{"devsn":"{}","UpdateTime":"{} 08:00:00","data":[)", devsn, DateText(unix_now));
      // Entries depend only on i, so terminals with the same count report the same inventory:
      // entry 20 is lib-package-20, version 3.7.6, installed on 2024-03-10. Months stay within 01
      // to 09 and days within 10 to 19, so every date exists. A count of zero leaves an empty
      // array.
      for (int i = 0; i < ropts.software_count; ++i) {
        fmt::format_to(out,
                       R"({}{{"app_name":"{}","app_version":"{}.{}.{}","install_status":true,)"
                       R"("app_installation_time":"2024-0{}-1{} 10:00:00","user_name":"root"}})",
                       i ? "," : "", App(static_cast<uint64_t>(i)), 1 + i % 9, i % 13, i % 7, 1 + i % 9,
                       i % 10);
      }
      fmt::format_to(out, "]}}");
      break;
    }
    case ReportKind::kSoftwareUpdate: {
      r.method = "POST";
      r.target = Path(ropts, "/software/update");
      fmt::format_to(out, R"({{"devsn":"{}","UpdateTime":"{} 12:00:00","data":[)", devsn, DateText(unix_now));
      // One to three changes, drawn from the first 40 names of App, so the same name can occur
      // twice in one report.
      const uint64_t n = 1 + rng() % 3;
      for (uint64_t i = 0; i < n; ++i) {
        fmt::format_to(out,
                       R"({}{{"app_name":"{}","app_version":"{}.{}","install_status":{},)"
                       R"("app_installation_time":"{} 12:00:00","user_name":"{}"}})",
                       i ? "," : "", App(rng() % 40), 2 + seq % 5, i, rng() % 4 ? "true" : "false",
                       DateText(unix_now), user);
      }
      fmt::format_to(out, "]}}");
      break;
    }
    case ReportKind::kOnlineLogs: {
      r.method = "POST";
      r.target = Path(ropts, "/reportonlinelogs/" + devsn);
      const int64_t day = unix_now - unix_now % 86400 - 86400;  // yesterday, UTC
      fmt::format_to(out, R"({{"serial_number":"SN{:08d}","hostname":"{}","date":"{}","usage":[)", terminal,
                     host, DateText(day));
      const uint64_t users = 1 + rng() % 2;
      for (uint64_t u = 0; u < users; ++u) {
        // Sessions last 1800 to 12599 seconds with half an hour between them, so even three end by
        // 20:29:57 and stay on one date at UTC+8.
        const uint64_t sessions = 1 + rng() % 3;
        double spent = 0;
        std::string records;
        int64_t at = day + 1 * 3600;  // 09:00 at UTC+8
        for (uint64_t s = 0; s < sessions; ++s) {
          const int64_t length = 1800 + static_cast<int64_t>(rng() % 10800);
          // The random fraction does not show in the records, so time_spent can exceed the
          // recorded lengths by almost a second per session.
          spent += static_cast<double>(length) + static_cast<double>(rng() % 1000) / 1000;
          records += fmt::format(R"({}{{"login_time":"{}","logout_time":"{}","login_reason":"boot",)"
                                 R"("logout_reason":"shutdown"}})",
                                 s ? "," : "", Rfc3339(at), Rfc3339(at + length));
          at += length + 1800;
        }
        fmt::format_to(out, R"({}{{"user_id":"{}","time_spent":{:.3f},"records":[{}]}})", u ? "," : "",
                       u ? fmt::format("user-{}", terminal % 7 + 1000) : user, spent, records);
      }
      fmt::format_to(out, "]}}");
      break;
    }
    case ReportKind::kNetworkInfo: {
      r.method = "POST";
      r.target = "/reportnetworkinfo/" + devsn;  // no version-2 route
      r.content_type = "application/x-www-form-urlencoded";
      r.ok_body = R"({"status":0})";
      const std::string doc =
          fmt::format(R"({{"interfaces":[{{"name":"eno1","mac":"52:54:00:{:02x}:{:02x}:{:02x}",)"
                      R"("ipv4":["10.{}.{}.{}/16"],"gateway":"10.0.0.1","up":true}},)"
                      R"({{"name":"lo","ipv4":["127.0.0.1/8"],"up":true}}],"dns":["10.0.0.53"],)"
                      R"("hostname":"{}","proxy":""}})",
                      (terminal >> 16) & 0xff, (terminal >> 8) & 0xff, terminal & 0xff,
                      (terminal >> 16) & 0xff, (terminal >> 8) & 0xff, terminal & 0xff, host);
      // Returns at once because the body is already complete; the assignment after the switch
      // would replace it with the empty buffer.
      r.body = FormBody(doc);
      return r;
    }
  }
  r.body.assign(b.data(), b.size());
  return r;
}

// Each kind gets exactly one entry, which Next replaces one for one; a second log-in entry would
// break the alternation with log-outs.
ReportSchedule::ReportSchedule(uint64_t seed) : rng_(seed) {
  // At start, a few seconds apart: the agent's start-up reports.
  Add(Exp(2), {ReportKind::kLoginOut});
  Add(Exp(5), {ReportKind::kSoftwareAll});
  Add(Exp(5), {ReportKind::kOnlineLogs});
  Add(Exp(5), {ReportKind::kNetworkInfo});
  Add(Exp(kUsbEvery), {ReportKind::kPlugInOut});
  Add(Exp(kSoftwareUpdateEvery), {ReportKind::kSoftwareUpdate});
  Add(Exp(kNotificationEvery), {ReportKind::kNotification});
  Add(Exp(kUpgradeEvery), {ReportKind::kUpgrade});
}

// The distribution takes a rate, the inverse of the mean, so mean must be positive: 10800 gives a
// rate of 1/10800 per second.
double ReportSchedule::Exp(double mean) { return std::exponential_distribution<double>(1 / mean)(rng_); }

std::pair<double, ReportEvent> ReportSchedule::Next() {
  // Copied, because pop destroys the element that top refers to. Successors are counted from d.at
  // and intervals are never negative, so the times returned never go backwards, however late the
  // caller is.
  const Due d = queue_.top();
  queue_.pop();
  switch (d.event.kind) {
    case ReportKind::kLoginOut:
      // A log-in ends with a log-out after the session; the next log-in follows a pause.
      Add(d.at + Exp(d.event.second ? kPause : kSession), {ReportKind::kLoginOut, !d.event.second});
      break;
    case ReportKind::kPlugInOut:
      // After a plug-in the pull-out follows by the short mean; the long mean runs from a pull-out
      // to the next plug-in.
      Add(d.at + Exp(d.event.second ? kUsbEvery : kUsbKept), {ReportKind::kPlugInOut, !d.event.second});
      break;
    case ReportKind::kOnlineLogs:
      Add(d.at + kDay, d.event);
      break;
    case ReportKind::kSoftwareUpdate:
      Add(d.at + Exp(kSoftwareUpdateEvery), d.event);
      break;
    case ReportKind::kNotification:
      Add(d.at + Exp(kNotificationEvery), d.event);
      break;
    case ReportKind::kUpgrade:
      Add(d.at + Exp(kUpgradeEvery), d.event);
      break;
    case ReportKind::kSoftwareAll:
    case ReportKind::kNetworkInfo:
      break;  // once, at start
  }
  return {d.at, d.event};
}

}  // namespace tav::agentsim
