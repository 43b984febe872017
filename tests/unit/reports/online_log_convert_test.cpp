// The conversions of a daily online-log report: session times, the day's total, the report date.
#include "logic/online_log_convert.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tav::logic {
namespace {

// The offset is subtracted to reach UTC: 16:00 at +08:00 and 03:30 at -04:30 are both 08:00Z.
// Digits after the ninth of the fraction are dropped, not rounded. Half a second before 1970 is
// held as -1 s plus 500000000 ns.
TEST(OnlineLog, Rfc3339TimesWithTheirOffsets) {
  const struct {
    const char* text;
    int64_t seconds;
    int32_t nanos;
  } cases[] = {
      {"2024-05-01T08:00:00Z", 1714550400, 0},
      {"2024-05-01T16:00:00+08:00", 1714550400, 0},
      {"2024-05-01T03:30:00-04:30", 1714550400, 0},
      {"2024-05-01T08:00:00.25Z", 1714550400, 250000000},
      {"2024-05-01T08:00:00.1234567891Z", 1714550400, 123456789},
      {"2024-05-01T08:00:00", 1714550400, 0},  // no offset: UTC
      {"2024-02-29T00:00:00Z", 1709164800, 0},
      {"0001-01-01T00:00:00Z", kZeroInstantSeconds, 0},
      {"9999-12-31T23:59:59Z", 253402300799, 0},
      {"1969-12-31T23:59:59.5Z", -1, 500000000},
  };
  for (const auto& c : cases) {
    auto ts = ParseRFC3339(c.text);
    // Stops the test here on failure, since the lines below dereference the result.
    ASSERT_TRUE(ts) << c.text;
    EXPECT_EQ(ts->seconds(), c.seconds) << c.text;
    EXPECT_EQ(ts->nanos(), c.nanos) << c.text;
  }
}

// Dates are checked against the calendar, so 29 February passes in 2024 and fails in 2023. The
// year range is applied after the offset: one minute east of UTC moves the first instant of year 1
// into year 0, and one minute west moves the last second of 9999 into year 10000.
TEST(OnlineLog, TextsThatAreNotRfc3339Times) {
  for (const char* text : {"",
                           "2024-05-01",
                           "2024-05-01 08:00:00Z",
                           "2024-05-01t08:00:00Z",
                           "2024-5-01T08:00:00Z",
                           "2024-05-01T08:00Z",
                           "2024-02-30T00:00:00Z",
                           "2023-02-29T00:00:00Z",
                           "2024-13-01T00:00:00Z",
                           "2024-05-01T24:00:00Z",
                           "2024-05-01T08:60:00Z",
                           "2024-05-01T08:00:60Z",
                           "2024-05-01T08:00:00.Z",
                           "2024-05-01T08:00:00+0800",
                           "2024-05-01T08:00:00+08",
                           "2024-05-01T08:00:00Z ",
                           "0000-01-01T00:00:00Z",
                           "0001-01-01T00:00:00+00:01",
                           "9999-12-31T23:59:59-00:01",
                           "1714550400",
                           "yesterday"}) {
    EXPECT_FALSE(ParseRFC3339(text)) << text;
  }
}

// The part below a millisecond is cut off toward zero: 0.0019 s is 1.9 ms and becomes 1000000 ns.
// A Duration's two fields share one sign, so -1.5 s is -1 and -500000000, unlike a Timestamp,
// which keeps its nanos positive.
TEST(OnlineLog, TimeSpentBecomesWholeMilliseconds) {
  const struct {
    double seconds;
    int64_t s;
    int32_t nanos;
  } cases[] = {
      {3600.0004, 3600, 0}, {1.5, 1, 500000000},    {0, 0, 0},
      {0.0019, 0, 1000000}, {-1.5, -1, -500000000}, {315576000000.5, 315576000000, 500000000},
  };
  for (const auto& c : cases) {
    auto d = DurationOfSeconds(c.seconds);
    EXPECT_EQ(d.seconds(), c.s) << c.seconds;
    EXPECT_EQ(d.nanos(), c.nanos) << c.seconds;
  }
}

// A protobuf Duration spans 315576000000 s either way. 9.3e15 s would be 9.3e18 ms, more than
// int64_t holds, so the range has to be checked before the value is turned into integer
// milliseconds.
TEST(OnlineLog, TimeSpentBeyondADurationIsRefusedNamingTheField) {
  for (double seconds : {315576000001.0, -315576000001.0, 1e300, 9.3e15}) {
    types::ClientOnlineLogEntry e;
    e.TimeSpent = seconds;
    auto err = e.Validate();
    ASSERT_TRUE(err) << seconds;
    EXPECT_NE(err.Text().find("\"time_spent\""), std::string::npos) << err.Text();
  }
  // The limit is on whole seconds: half a second past 315576000000 is still accepted, in step with
  // the last row of the conversion test above.
  types::ClientOnlineLogEntry ok;
  ok.TimeSpent = 315576000000.5;
  EXPECT_FALSE(ok.Validate());
}

// One entry holds a complete session, one without a logout and one with two unreadable times, so
// the three outcomes for a time can be compared side by side. A bad time does not drop its record.
TEST(OnlineLog, EntriesKeepTheirOrderAndBadTimesAreToldAndSentAsZero) {
  std::vector<types::ClientOnlineLogEntry> entries(2);
  entries[0].Username = "alice";
  entries[0].TimeSpent = 7200.25;
  entries[0].Records = {{"2024-05-01T08:00:00Z", "2024-05-01T10:00:00Z", "boot", "shutdown"},
                        {"2024-05-01T11:00:00Z", "", "", ""},
                        {"08:00", "tomorrow", "", ""}};
  entries[1].Username = "bob";

  // Collects each callback in call order, so the comparison below also fixes that login is told
  // before logout.
  std::vector<std::string> told;
  auto out = convertClientOnlineLogEntries(
      entries, [&](std::string_view user, std::string_view field, std::string_view text) {
        told.push_back(std::string(user) + " " + std::string(field) + " " + std::string(text));
      });
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].username(), "alice");
  EXPECT_EQ(out[0].onlinedurationtotal().seconds(), 7200);
  EXPECT_EQ(out[0].onlinedurationtotal().nanos(), 250000000);
  // The entry was given no date, and the conversion leaves it empty.
  EXPECT_EQ(out[0].recorddate(), "");
  ASSERT_EQ(out[0].records_size(), 3);
  EXPECT_EQ(out[0].records(0).loginat().seconds(), 1714550400);
  EXPECT_EQ(out[0].records(0).logoutat().seconds(), 1714557600);
  EXPECT_EQ(out[0].records(0).loginreason(), "boot");
  EXPECT_EQ(out[0].records(0).logoutreason(), "shutdown");
  // An absent logout is the zero instant and is not an error.
  EXPECT_EQ(out[0].records(1).logoutat().seconds(), kZeroInstantSeconds);
  EXPECT_EQ(out[0].records(1).logoutat().nanos(), 0);
  EXPECT_EQ(out[0].records(2).loginat().seconds(), kZeroInstantSeconds);
  EXPECT_EQ(out[0].records(2).logoutat().seconds(), kZeroInstantSeconds);
  // Only the two non-empty unreadable texts are told; the empty logout of the second record is not
  // among them.
  EXPECT_EQ(told, (std::vector<std::string>{"alice login_time 08:00", "alice logout_time tomorrow"}));
  EXPECT_EQ(out[1].username(), "bob");
  EXPECT_EQ(out[1].records_size(), 0);
}

// Each hyphen is replaced by a point with no check that the text is a date, so "--" becomes ".."
// and a date without hyphens passes unchanged.
TEST(OnlineLog, ReportDateUsesPoints) {
  EXPECT_EQ(ReportAt("2024-05-01"), "2024.05.01");
  EXPECT_EQ(ReportAt("20240501"), "20240501");
  EXPECT_EQ(ReportAt("--"), "..");
  EXPECT_EQ(ReportAt(""), "");
}

}  // namespace
}  // namespace tav::logic
