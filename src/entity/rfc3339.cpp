/*
 * Parses an RFC 3339 time into a system_clock time point. Cursor moves through the text once from
 * left to right while ParseRFC3339 asks for the date, the time of day, an optional fraction and
 * the zone. Date and time ranges are checked only after the whole text has matched, so a malformed
 * text is reported before an out-of-range number; the zone offset is checked as soon as it is
 * read.
 */
#include "entity/rfc3339.h"

#include <fmt/format.h>

namespace tav::entity {

namespace {

using namespace std::chrono;

class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}

  // n decimal digits as a number; false when there are fewer.
  bool Digits(size_t n, int& out) {
    if (s_.size() - pos_ < n) return false;
    int v = 0;
    for (size_t i = 0; i < n; ++i) {
      const char c = s_[pos_ + i];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    // Moves only after all n digits have matched, so a failed call consumes nothing.
    pos_ += n;
    out = v;
    return true;
  }
  bool Char(char c) {
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool AtEnd() const { return pos_ == s_.size(); }
  std::string_view Rest() const { return s_.substr(pos_); }
  char Peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }
  // Has no bounds check: call it only after Peek has shown a character, or the subtraction in
  // Digits would wrap.
  void Skip() { ++pos_; }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

errors::Result<system_clock::time_point> ParseRFC3339(std::string_view text) {
  const auto fail = [text](std::string_view why) {
    return errors::Fail(fmt::format("parsing time \"{}\" as \"2006-01-02T15:04:05Z07:00\": {}", text, why));
  };
  Cursor c(text);
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  if (!c.Digits(4, y) || !c.Char('-') || !c.Digits(2, mo) || !c.Char('-') || !c.Digits(2, d)) {
    return fail("cannot parse the date");
  }
  if (!c.Char('T')) return fail(fmt::format("cannot parse \"{}\" as \"T\"", c.Rest()));
  if (!c.Digits(2, h) || !c.Char(':') || !c.Digits(2, mi) || !c.Char(':') || !c.Digits(2, sec)) {
    return fail("cannot parse the time of day");
  }
  int64_t nanos = 0;
  if (c.Peek() == '.' || c.Peek() == ',') {
    c.Skip();
    int digits = 0;
    while (c.Peek() >= '0' && c.Peek() <= '9') {
      // Digits past the ninth are consumed but dropped, so the fraction is cut to whole
      // nanoseconds, not rounded.
      if (digits < 9) nanos = nanos * 10 + (c.Peek() - '0');
      ++digits;
      c.Skip();
    }
    if (digits == 0) return fail("a fraction of a second needs digits");
    // Scales to nanoseconds: ".25" gives 25 with two digits, and seven more steps make 250000000.
    for (int i = digits; i < 9; ++i) nanos *= 10;
  }
  int offset_minutes = 0;
  if (!c.Char('Z')) {
    const char sign = c.Peek();
    int oh = 0, om = 0;
    if (sign != '+' && sign != '-') return fail(fmt::format("cannot parse \"{}\" as \"Z07:00\"", c.Rest()));
    c.Skip();
    if (!c.Digits(2, oh) || !c.Char(':') || !c.Digits(2, om)) {
      return fail(fmt::format("cannot parse \"{}\" as \"Z07:00\"", c.Rest()));
    }
    if (oh > 23 || om > 59) return fail("time zone offset out of range");
    offset_minutes = (sign == '-' ? -1 : 1) * (oh * 60 + om);
  }
  if (!c.AtEnd()) return fail(fmt::format("extra text: \"{}\"", c.Rest()));
  if (mo < 1 || mo > 12) return fail("month out of range");
  const year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  // ok() knows month lengths and leap years, so 2023-02-29 is refused.
  if (d < 1 || !ymd.ok()) return fail("day out of range");
  if (h > 23) return fail("hour out of range");
  if (mi > 59) return fail("minute out of range");
  if (sec > 59) return fail("second out of range");
  const auto civil = sys_days(ymd) + hours(h) + minutes(mi) + seconds(sec);
  // Local time is UTC plus the offset, so the offset is subtracted: 08:00 at +08:00 is 480 minutes
  // ahead and becomes 00:00 UTC.
  const auto utc = civil - minutes(offset_minutes);
  return time_point_cast<system_clock::duration>(utc + nanoseconds(nanos));
}

}  // namespace tav::entity
