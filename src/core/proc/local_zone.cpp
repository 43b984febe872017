/*
 * Switches the C library's zone through TZ and keeps the host's former offset, so that
 * HostLocalText can still format in the host's zone.
 */
#include "core/proc/local_zone.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>

namespace tav::proc {

namespace {
// Seconds east of UTC of the host's zone, once the process's zone has been switched.
std::optional<long> host_offset;

std::string Format(const std::tm& tm) {
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}
}  // namespace

errors::Error SwitchLocalZone(const char* zone) {
  const std::string file = std::string("/usr/share/zoneinfo/") + zone;
  // tzset reports no error for an unknown name, so the zone's file is looked for first, before
  // anything changes.
  if (std::FILE* f = std::fopen(file.c_str(), "rb")) {
    std::fclose(f);
  } else {
    return errors::Error::New("unknown time zone " + std::string(zone));
  }
  std::tm host{};
  const std::time_t now = std::time(nullptr);
  ::tzset();
  // Must run before TZ is set, or it would read the new zone's offset.
  localtime_r(&now, &host);
  host_offset = host.tm_gmtoff;
  ::setenv("TZ", zone, 1);
  ::tzset();
  return {};
}

std::string HostLocalText(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  if (host_offset) {
    // Shifting the seconds and reading them as UTC gives local time: at 28800, 00:00 UTC becomes
    // 08:00.
    secs += *host_offset;
    gmtime_r(&secs, &tm);
  } else {
    localtime_r(&secs, &tm);
  }
  return Format(tm);
}

}  // namespace tav::proc
