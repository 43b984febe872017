/*
 * Helpers that turn settings into HTTP limits and turn headers, bytes and the current time into
 * text.
 */
#include "logic/web_relay.h"

#include <unistd.h>

#include <cstdlib>
#include <ctime>

namespace tav::logic {

httputils::Limits WebApiLimits(const config::MonitWebApiConfig& c) {
  return httputils::Limits(std::chrono::duration_cast<std::chrono::milliseconds>(c.Timeout),
                           static_cast<size_t>(c.MaxResponseBytes));
}

// Two headers give "map[A:1 B:2]", none gives "map[]".
std::string HeaderText(const httputils::Header& headers) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [name, value] : headers) {
    if (!first) out += ' ';
    first = false;
    out += name + ":" + value;
  }
  return out + "]";
}

// "Hi" gives "[72 105]"; the cast keeps bytes above 127 from printing as negative numbers.
std::string BytesText(std::string_view bytes) {
  std::string out = "[";
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += ' ';
    out += std::to_string(static_cast<unsigned char>(bytes[i]));
  }
  return out + "]";
}

std::string ShanghaiNowText() {
  // The zone has kept UTC+8 without daylight saving since 1991: only whether the host knows it decides.
  static const bool known = [] {
    // Runs once, at the first call; a later change of TZDIR has no effect.
    const char* dir = std::getenv("TZDIR");
    const std::string base = dir != nullptr && *dir != '\0' ? dir : "/usr/share/zoneinfo";
    return ::access((base + "/Asia/Shanghai").c_str(), R_OK) == 0;
  }();
  // The shift is added before gmtime_r, so its UTC fields read as local time: 20:00 UTC prints as
  // 04:00 of the next day.
  const std::time_t t =
      std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()) + (known ? 8 * 3600 : 0);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return std::string(buf, n);
}

}  // namespace tav::logic
