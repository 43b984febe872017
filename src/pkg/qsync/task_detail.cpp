/*
 * Builds the log texts for durations and error lists. FormatDuration chooses the unit by magnitude
 * and works on unsigned integers, so digits are never rounded; the sign goes on last. WithFraction
 * supplies the decimal part for every unit above nanoseconds.
 */
#include "pkg/qsync/task_detail.h"

#include <fmt/format.h>

#include <cstdint>
#include <string>

namespace tav::qsync {

namespace {
// The integer part of v / 10^prec, followed by its fraction without trailing zeros.
std::string WithFraction(uint64_t v, int prec) {
  uint64_t scale = 1;
  for (int i = 0; i < prec; ++i) scale *= 10;
  uint64_t whole = v / scale;
  uint64_t frac = v % scale;
  std::string out = std::to_string(whole);
  if (frac == 0) return out;
  // Padding to prec digits keeps the leading zeros of the fraction: 1050 with prec 3 leaves 50,
  // written "050" and trimmed to "1.05", where an unpadded 50 would read as 1.5.
  std::string digits = fmt::format("{:0{}}", frac, prec);
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  return out + "." + digits;
}
}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool negative = n < 0;
  // Magnitude without overflowing on the most negative value.
  uint64_t u = negative ? uint64_t(0) - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out;
  constexpr uint64_t kSecond = 1000000000;
  if (u < kSecond) {
    if (u < 1000) {
      out = std::to_string(u) + "ns";
    } else if (u < 1000000) {
      out = WithFraction(u, 3) + "\u00b5s";
    } else {
      out = WithFraction(u, 6) + "ms";
    }
  } else {
    uint64_t secs = u / kSecond;
    uint64_t sub = u % kSecond;
    // Seconds within the minute are turned back into nanoseconds so that one call prints both
    // parts: 90.5 s gives secs 90, then 30500000000, hence "30.5s" behind "1m".
    std::string s = WithFraction((secs % 60) * kSecond + sub, 9) + "s";
    uint64_t mins = secs / 60;
    if (mins == 0) {
      out = s;
    } else {
      uint64_t hours = mins / 60;
      out = std::to_string(mins % 60) + "m" + s;
      if (hours > 0) out = std::to_string(hours) + "h" + out;
    }
  }
  return negative ? "-" + out : out;
}

std::string FormatErrors(const std::vector<errors::Error>& errs) {
  std::string out = "[";
  for (std::size_t i = 0; i < errs.size(); ++i) {
    if (i) out += ' ';
    // An entry that holds no error still takes its place in the list.
    out += errs[i] ? errs[i].Text() : "<nil>";
  }
  return out + "]";
}

std::string FormatDurations(const std::vector<std::chrono::nanoseconds>& durations) {
  std::string out = "[";
  for (std::size_t i = 0; i < durations.size(); ++i) {
    if (i) out += ' ';
    out += FormatDuration(durations[i]);
  }
  return out + "]";
}

}  // namespace tav::qsync
