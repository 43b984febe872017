// The event time of log-in and log-out reports: what becomes an instant and what takes the
// parse-failure path (the event is then sent with the zero date text and the time of receipt).
#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "logic/client_event.h"

namespace tav::logic {
namespace {

using std::chrono::system_clock;

// A failed parse becomes nullopt, so it compares unequal to the expected count and the loop goes
// on to the next text.
std::optional<int64_t> Nanos(const char* text) {
  auto t = ParseEventTime(text);
  if (!t) return std::nullopt;
  // The clock's tick differs between standard libraries, so the count is taken only after a cast
  // to nanoseconds.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t->time_since_epoch()).count();
}

// The sign cases tell truncation from rounding down: -1.9 ns gives -1, where a floor would give
// -2. The last row times 1e9 is 9223372036000000000, below the int64_t maximum of
// 9223372036854775807; one more second would pass it.
TEST(EventTime, DecimalSecondsBecomeNanosecondsTruncatedTowardZero) {
  const struct {
    const char* text;
    int64_t ns;
  } cases[] = {
      {"1700000000.5", 1700000000500000000},
      {"1700000000", 1700000000000000000},
      {"+1700000000", 1700000000000000000},
      {"1.7e9", 1700000000000000000},
      {"0.0000000019", 1},  // 1.9 ns
      {"-0.0000000019", -1},
      {"-1.5", -1500000000},
      {"0", 0},
      {"9223372036", 9223372036000000000},  // the last whole second that fits
  };
  for (const auto& c : cases) EXPECT_EQ(Nanos(c.text), c.ns) << c.text;
}

// The two range errors come from different steps. 1e400 does not fit a double at all, while 1e300
// is a finite double whose nanosecond count overflows int64_t. -9223372037 s fails in that second
// way too.
TEST(EventTime, TextsThatAreNoUsableInstantFailNamingTheText) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"abc", R"(parsing "abc": invalid syntax)"},
      {" 1700000000", R"(parsing " 1700000000": invalid syntax)"},
      {"1700000000 ", R"(parsing "1700000000 ": invalid syntax)"},
      {"1,5", R"(parsing "1,5": invalid syntax)"},
      {"+-1", R"(parsing "+-1": invalid syntax)"},
      {"++1", R"(parsing "++1": invalid syntax)"},
      {"", R"(parsing "": invalid syntax)"},
      {"nan", R"(parsing "nan": not a finite number of seconds)"},
      {"NaN", R"(parsing "NaN": not a finite number of seconds)"},
      {"inf", R"(parsing "inf": not a finite number of seconds)"},
      {"-Infinity", R"(parsing "-Infinity": not a finite number of seconds)"},
      {"1e300", R"(parsing "1e300": nanoseconds out of range)"},
      {"-9223372037", R"(parsing "-9223372037": nanoseconds out of range)"},
      {"1e400", R"(parsing "1e400": value out of range)"},
  };
  for (const auto& c : cases) {
    auto t = ParseEventTime(c.text);
    ASSERT_FALSE(t) << c.text;
    EXPECT_EQ(t.error().Text(), c.error);
  }
}

// A Timestamp's nanos must lie in 0 to 999999999 even before 1970, so -1.5 s is stored as -2 s
// plus 500000000 ns. Plain division would give -1 and -500000000.
TEST(EventTime, TimestampsRoundSecondsDown) {
  google::protobuf::Timestamp ts;
  SetTimestamp(&ts, system_clock::time_point(std::chrono::nanoseconds(-1500000000)));
  EXPECT_EQ(ts.seconds(), -2);
  EXPECT_EQ(ts.nanos(), 500000000);
  SetTimestamp(&ts, system_clock::time_point(std::chrono::nanoseconds(1700000000500000000)));
  EXPECT_EQ(ts.seconds(), 1700000000);
  EXPECT_EQ(ts.nanos(), 500000000);
}

}  // namespace
}  // namespace tav::logic
