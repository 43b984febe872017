/*
 * Turns a report's texts and numbers into protobuf values, keeping no state between calls.
 * convertClientOnlineLogEntries walks the users, giving each total to DurationOfSeconds and each
 * session to convertClientOnlineRecord, which reads both times through SessionTime. That helper
 * relies on ParseRFC3339, a strict left-to-right reader whose fixed-width parts go through Digits
 * and Expect, sharing one cursor. A text that does not parse never stops the conversion, so the
 * output keeps one entry per user and one record per session.
 */
#include "logic/online_log_convert.h"

#include <chrono>
#include <cmath>

namespace tav::logic {

namespace {

// Seconds of 9999-12-31T23:59:59Z, the last instant a Timestamp holds.
constexpr int64_t kMaxInstantSeconds = 253402300799;

// Reads exactly n digits at pos.
bool Digits(std::string_view s, size_t& pos, size_t n, int& out) {
  // On failure pos and out stay as they were, since both are written only after all n characters
  // pass. With n at most 4 here, v cannot overflow.
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    const char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  pos += n;
  out = v;
  return true;
}

bool Expect(std::string_view s, size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

google::protobuf::Timestamp ZeroInstant() {
  google::protobuf::Timestamp ts;
  ts.set_seconds(kZeroInstantSeconds);
  return ts;
}

// The zero instant for an empty text; for a text that is not a time, the zero instant as well, after
// telling bad_time.
google::protobuf::Timestamp SessionTime(const std::string& text, std::string_view user,
                                        std::string_view field, const BadTime& bad_time) {
  if (text.empty()) return ZeroInstant();
  if (auto ts = ParseRFC3339(text)) return *ts;
  // bad_time may be an empty function; calling one would throw std::bad_function_call.
  if (bad_time) bad_time(user, field, text);
  return ZeroInstant();
}

}  // namespace

std::optional<google::protobuf::Timestamp> ParseRFC3339(std::string_view s) {
  size_t pos = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!Digits(s, pos, 4, year) || !Expect(s, pos, '-') || !Digits(s, pos, 2, month) || !Expect(s, pos, '-') ||
      !Digits(s, pos, 2, day) || !Expect(s, pos, 'T') || !Digits(s, pos, 2, hour) || !Expect(s, pos, ':') ||
      !Digits(s, pos, 2, minute) || !Expect(s, pos, ':') || !Digits(s, pos, 2, second)) {
    return std::nullopt;
  }
  // Second 60 is refused, so a leap second does not parse.
  if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(year),
                                         std::chrono::month(static_cast<unsigned>(month)),
                                         std::chrono::day(static_cast<unsigned>(day))};
  // ok() rejects days the month lacks: 2023-02-29 fails, 2024-02-29 passes. It accepts year 0,
  // hence the separate test.
  if (year == 0 || !date.ok()) return std::nullopt;

  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    const size_t first = pos;
    // Weight of the first fraction digit in nanoseconds: .25 gives 2 * 100000000 + 5 * 10000000 =
    // 250000000. After nine digits the weight is 0, so further ones add nothing.
    int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are below a nanosecond.
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == first) return std::nullopt;
  }

  int64_t offset = 0;  // seconds east of UTC
  if (pos < s.size()) {
    if (s[pos] == 'Z') {
      ++pos;
    } else if (s[pos] == '+' || s[pos] == '-') {
      const int sign = s[pos] == '-' ? -1 : 1;
      ++pos;
      int oh = 0, om = 0;
      if (!Digits(s, pos, 2, oh) || !Expect(s, pos, ':') || !Digits(s, pos, 2, om) || oh > 23 || om > 59) {
        return std::nullopt;
      }
      offset = sign * (oh * 3600 + om * 60);
    } else {
      return std::nullopt;
    }
  }
  // Anything left after the offset makes the whole text invalid.
  if (pos != s.size()) return std::nullopt;

  const int64_t days = std::chrono::sys_days(date).time_since_epoch().count();
  // East of UTC is ahead, so the offset is subtracted: 08:00:00+08:00 has offset 28800 and lands
  // on 00:00:00Z of the same day.
  const int64_t seconds = days * 86400 + hour * 3600 + minute * 60 + second - offset;
  // Valid fields can still leave the range: 0001-01-01T00:00:00+01:00 falls an hour before the
  // zero instant.
  if (seconds < kZeroInstantSeconds || seconds > kMaxInstantSeconds) return std::nullopt;
  google::protobuf::Timestamp ts;
  ts.set_seconds(seconds);
  ts.set_nanos(static_cast<int32_t>(nanos));
  return ts;
}

google::protobuf::Duration DurationOfSeconds(double seconds) {
  // 1.2345 becomes 1234 ms, then 1 s and 234000000 ns; -1.5 becomes -1500 ms, then -1 s and
  // -500000000 ns, because / and % both truncate toward zero.
  const auto ms = static_cast<int64_t>(std::trunc(seconds * 1000));
  google::protobuf::Duration d;
  d.set_seconds(ms / 1000);
  d.set_nanos(static_cast<int32_t>((ms % 1000) * 1000000));
  return d;
}

monitorpb::OnlineDetailRecord convertClientOnlineRecord(const types::ClientOnlineRecord& record,
                                                        std::string_view user, const BadTime& bad_time) {
  monitorpb::OnlineDetailRecord out;
  *out.mutable_loginat() = SessionTime(record.LoginTime, user, "login_time", bad_time);
  out.set_loginreason(record.LoginReason);
  *out.mutable_logoutat() = SessionTime(record.LogoutTime, user, "logout_time", bad_time);
  out.set_logoutreason(record.LogoutReason);
  return out;
}

std::vector<monitorpb::ClientUserOnlineEntry> convertClientOnlineLogEntries(
    const std::vector<types::ClientOnlineLogEntry>& entries, const BadTime& bad_time) {
  std::vector<monitorpb::ClientUserOnlineEntry> out;
  out.reserve(entries.size());
  for (const auto& e : entries) {
    monitorpb::ClientUserOnlineEntry entry;
    entry.set_username(e.Username);
    *entry.mutable_onlinedurationtotal() = DurationOfSeconds(e.TimeSpent);
    for (const auto& r : e.Records) *entry.add_records() = convertClientOnlineRecord(r, e.Username, bad_time);
    out.push_back(std::move(entry));
  }
  return out;
}

std::string ReportAt(std::string_view date) {
  std::string out(date);
  for (char& c : out) {
    if (c == '-') c = '.';
  }
  return out;
}

}  // namespace tav::logic
