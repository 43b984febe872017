// Expiry times as the platform writes them.
#include "entity/rfc3339.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tav::entity {
namespace {

using namespace std::chrono;

// The offset is subtracted to reach UTC: 18:04:05+08:00 and 05:34:05-04:30 both come to 10:04:05.
TEST(ParseRFC3339, ReadsTheInstantWhateverTheOffset) {
  const auto want = sys_days(2026y / 12 / 15) + 10h + 4min + 5s;
  struct Case {
    const char* text;
    // The nanosecond cases convert to this type implicitly, which compiles only where the system
    // clock counts in nanoseconds or finer.
    system_clock::time_point at;
  } cases[] = {
      {"2026-12-15T10:04:05Z", want},
      {"2026-12-15T18:04:05+08:00", want},
      {"2026-12-15T05:34:05-04:30", want},
      {"2026-12-15T10:04:05.5Z", want + 500ms},
      {"2026-12-15T10:04:05.123456789Z", want + 123456789ns},
      {"2026-12-15T10:04:05.1234567891Z", want + 123456789ns},  // digits past nanoseconds are dropped
      {"2024-02-29T00:00:00Z", sys_days(2024y / 2 / 29)},
  };
  for (const auto& c : cases) {
    auto got = ParseRFC3339(c.text);
    // Stops the test before an empty result is dereferenced; later cases then do not run.
    ASSERT_TRUE(got) << c.text << ": " << got.error().Text();
    EXPECT_EQ(*got, c.at) << c.text;
  }
}

// Among the refused are lower-case t and z, an offset without a colon, 29 February in a non-leap
// year, second 60 and a trailing space.
TEST(ParseRFC3339, RefusesOtherForms) {
  for (const char* text :
       {"", "2026-12-15", "2026-12-15 10:04:05Z", "2026-12-15T10:04:05", "2026-12-15t10:04:05z",
        "2026-12-15T10:04:05+0800", "2026-12-15T10:04:05.Z", "2026-13-01T00:00:00Z", "2023-02-29T00:00:00Z",
        "2026-12-00T00:00:00Z", "2026-12-15T24:00:00Z", "2026-12-15T10:60:00Z", "2026-12-15T10:04:60Z",
        "2026-12-15T10:04:05+24:00", "2026-12-15T10:04:05Z ", "+2026-12-15T10:04:05Z", "1e3"}) {
    auto got = ParseRFC3339(text);
    ASSERT_FALSE(got) << text;
    // Only the start is compared, which quotes the whole input; the reason after it may vary.
    EXPECT_THAT(got.error().Text(), ::testing::StartsWith(std::string("parsing time \"") + text + "\""));
  }
}

}  // namespace
}  // namespace tav::entity
