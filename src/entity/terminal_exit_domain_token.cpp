/*
 * Writes an exit-domain token as a JSON object, sending its three times through the local-zone
 * formatter defined here.
 */
#include "entity/terminal_exit_domain_token.h"

#include <fmt/format.h>

#include <ctime>

#include "core/json/writer.h"

namespace tav::entity {

std::string RFC3339Nano(std::chrono::system_clock::time_point tp) {
  using namespace std::chrono;
  // floor rounds toward the past, so the rest stays within 0 to 999999999 even before the epoch:
  // -0.25 s gives secs -1 and nanos 750000000.
  auto secs = floor<seconds>(tp);
  int64_t nanos = duration_cast<nanoseconds>(tp - secs).count();
  std::time_t t = system_clock::to_time_t(system_clock::time_point(secs));
  std::tm tm{};
  localtime_r(&t, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (nanos > 0) {
    // Padding to nine digits keeps leading zeros: 50000000 ns becomes "050000000", then ".05".
    std::string frac = fmt::format("{:09}", nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += "Z";
  } else {
    // The sign is taken off first so that it appears once: -12600 gives "-", 12600 / 3600 = 3 and
    // 1800 / 60 = 30, hence "-03:30".
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    out += fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
  }
  return out;
}

std::string TerminalExitDomainToken::ToJson() const {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("devsn").String(DevSn);
  w.Key("token").String(Token);
  w.Key("expire_time").String(RFC3339Nano(ExpireTime));
  w.Key("create_time").String(RFC3339Nano(CreateTime));
  w.Key("update_time").String(RFC3339Nano(UpdateTime));
  w.EndObject();
  return out;
}

}  // namespace tav::entity
