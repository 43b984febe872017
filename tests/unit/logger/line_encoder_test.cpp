/*
 * Checks the text the line encoder produces, from whole log lines down to the quoting of one
 * value. The fixture fixes the process's time zone so that timestamps can be compared literally,
 * then passes a chosen time and a set of line parts through the encoder into a memory buffer. The
 * free-standing cases feed the JSON quoting, plain value and caller shortening functions from
 * tables of input and expected output. Expected caller texts come from the same source location
 * that is passed in, so they stay right when lines move.
 */
#include "core/logger/line_encoder.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <ctime>
#include <string>

#include "core/logger/logger.h"

namespace tav::logger {
namespace {

using namespace std::chrono;

// Every case below uses a time in a second of its own: the encoder caches the calendar text of the
// last second per thread.
sys_time<milliseconds> At(int hour, int minute, int second, int milli) {
  // The sum is a UTC time. At(2, 11, 12, 345) is 02:11:12.345 UTC, which the fixture's zone shows
  // as 10:11:12.345+08:00.
  return sys_days{year{2026} / 12 / 15} + hours{hour} + minutes{minute} + seconds{second} +
         milliseconds{milli};
}

class LineEncoderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // POSIX zone strings give the hours to add to local time to reach UTC, so a zone east of
    // Greenwich has a minus sign.
    setenv("TZ", "CST-8", 1);  // fixed +08:00 without depending on installed zone data
    // The C library takes over a changed TZ for certain only after tzset.
    tzset();
  }
  static std::string Encode(Encoding encoding, system_clock::time_point t, const LineParts& parts,
                            const std::string& time_format = "") {
    fmt::memory_buffer buf;
    EncodeLine(buf, encoding, time_format, t, parts);
    return fmt::to_string(buf);
  }
};

std::string Caller(const std::source_location& loc) {
  return fmt::format("{}:{}", ShortCaller(loc.file_name()), loc.line());
}

TEST_F(LineEncoderTest, JsonLineHoldsItsMembersInOrder) {
  const auto loc = std::source_location::current();
  // Strings are expected in quotes, while the number and the bool stand bare in the JSON.
  const std::vector<Field> fields = {F("method", "QueryUserInformation"), F("devsn", "D-1"), F("count", 3),
                                     F("ok", true)};
  const std::string line = Encode(Encoding::kJson, At(2, 11, 12, 345),
                                  LineParts{"info", "query \"user\" done", &loc, "t-1", "s-2", &fields});
  EXPECT_EQ(line,
            "{\"@timestamp\":\"2026-12-15T10:11:12.345+08:00\",\"level\":\"info\","
            "\"content\":\"query \\\"user\\\" done\",\"caller\":\"" +
                Caller(loc) +
                "\",\"trace\":\"t-1\",\"span\":\"s-2\",\"method\":\"QueryUserInformation\","
                "\"devsn\":\"D-1\",\"count\":3,\"ok\":true}\n");
}

TEST_F(LineEncoderTest, JsonLineWithoutRequestLeavesTraceAndSpanOut) {
  const auto loc = std::source_location::current();
  const std::vector<Field> none;
  const std::string line =
      Encode(Encoding::kJson, At(2, 11, 13, 7), LineParts{"error", "x", &loc, "", "", &none});
  auto obj = boost::json::parse(line).as_object();
  // The four members left are the timestamp, level, content and caller. The 7 milliseconds must be
  // padded to .007.
  EXPECT_EQ(obj.size(), 4u);
  EXPECT_EQ(obj.at("@timestamp").as_string(), "2026-12-15T10:11:13.007+08:00");
  EXPECT_FALSE(obj.contains("trace"));
  EXPECT_FALSE(obj.contains("span"));
}

TEST_F(LineEncoderTest, PlainLineIsTabSeparated) {
  const auto loc = std::source_location::current();
  // The tab inside the value must come out as a backslash and a t, or it would read as a
  // separator. An error that holds nothing is written as null.
  const std::vector<Field> fields = {F("method", "Get\tToken"), F("n", int64_t{-4}),
                                     F("err", errors::Error())};
  const std::string line =
      Encode(Encoding::kPlain, At(2, 11, 14, 0), LineParts{"slow", "took long", &loc, "t", "s", &fields});
  EXPECT_EQ(line, "2026-12-15T10:11:14.000+08:00\tslow\ttook long\tcaller=" + Caller(loc) +
                      "\ttrace=t\tspan=s\tmethod=Get\\tToken\tn=-4\terr=null\n");
}

TEST_F(LineEncoderTest, CustomTimeFormatIsAStrftimePattern) {
  const std::vector<Field> none;
  // The pattern has no fraction, so the 999 milliseconds are dropped without rounding up. A null
  // location and empty trace and span leave no parts behind.
  const std::string line = Encode(Encoding::kPlain, At(2, 11, 15, 999),
                                  LineParts{"info", "c", nullptr, "", "", &none}, "%Y/%m/%d %H:%M:%S");
  EXPECT_EQ(line, "2026/12/15 10:11:15\tinfo\tc\n");
}

TEST_F(LineEncoderTest, ZeroOffsetIsWrittenAsZ) {
  setenv("TZ", "UTC0", 1);
  tzset();
  fmt::memory_buffer buf;
  AppendTimestamp(buf, At(2, 11, 16, 5), "");
  // The suite's zone is put back before the check, so later cases see +08:00 again whatever the
  // result here.
  setenv("TZ", "CST-8", 1);
  tzset();
  EXPECT_EQ(fmt::to_string(buf), "2026-12-15T02:11:16.005Z");
}

TEST(JsonEscaping, Table) {
  const struct {
    std::string in;
    std::string want;
  } rows[] = {
      {"plain", R"("plain")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f<>&", "\"\x7f<>&\""},
      {"终端 😀 é", "\"终端 😀 é\""},
      {"a\xff"
       "b",
       R"("a\ufffdb")"},
      {"\xe7\xbb", R"("\ufffd\ufffd")"},                      // cut short at the end
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong '/'
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // a surrogate half
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // past U+10FFFF
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.want);
    EXPECT_EQ(QuoteJson(row.in), row.want);
    // Whatever goes in, what comes out is one valid JSON string.
    EXPECT_NO_THROW(boost::json::parse(QuoteJson(row.in)));
  }
}

TEST(JsonEscaping, ValidTextRoundTrips) {
  std::string all;
  // Starts at 1, as the table above already covers NUL. The text added below ends in U+10FFFF, the
  // highest code point, which takes four bytes.
  for (int c = 1; c < 0x80; ++c) all.push_back(static_cast<char>(c));
  all += "终端不存在退域令牌\U0010FFFF";
  EXPECT_EQ(boost::json::parse(QuoteJson(all)).as_string(), all);
}

TEST(PlainValue, JsonStringsLoseTheirQuoting) {
  const struct {
    std::string json;
    std::string want;
  } rows[] = {
      {R"("a\tb\"c\\d\/")", "a\\tb\"c\\d/"},
      {R"("two\nlines\r\u0001")", "two\\nlines\\r\\u0001"},
      {R"("\u00e9\u7ec8")", "é终"},
      {R"("\ud83d\ude00")", "😀"},
      {R"("\ud83d")", "\xef\xbf\xbd"},
      {"42", "42"},
      {"true", "true"},
      {"null", "null"},
      {R"("")", ""},
  };
  for (const auto& row : rows) {
    fmt::memory_buffer buf;
    AppendPlainValue(buf, row.json);
    EXPECT_EQ(fmt::to_string(buf), row.want) << row.json;
  }
}

// A plain line is one line whatever its message and fields hold: line ends, tabs (the separator of its
// parts) and other control characters are written escaped.
TEST(PlainLine, ControlCharactersAreEscaped) {
  // These fields are built directly, so the value must already be JSON, hence QuoteJson. The
  // second key holds a raw tab to show that keys are escaped too.
  const std::vector<Field> fields = {{"err", QuoteJson("refused\nby peer")}, {"k\tx", "1"}};
  const std::source_location loc = std::source_location::current();
  fmt::memory_buffer buf;
  EncodeLine(buf, Encoding::kPlain, "", std::chrono::system_clock::now(),
             LineParts{"error", "first\nsecond\r\tthird\x01", &loc, "t\n", "", &fields});
  const std::string line = fmt::to_string(buf);
  ASSERT_EQ(line.find('\n'), line.size() - 1) << line;
  EXPECT_NE(line.find("\terror\tfirst\\nsecond\\r\\tthird\\u0001\tcaller="), std::string::npos) << line;
  EXPECT_NE(line.find("\ttrace=t\\n"), std::string::npos) << line;
  EXPECT_NE(line.find("\terr=refused\\nby peer\tk\\tx=1\n"), std::string::npos) << line;
}

TEST(ShortCaller, Table) {
  // What follows the last src folder is kept, as the path with two of them shows. Without one, the
  // last folder and the file name remain, and a path too short for that is returned whole.
  const struct {
    const char* in;
    const char* want;
  } rows[] = {
      {"/work/main/src/core/logger/logger.cpp", "core/logger/logger.cpp"},
      {"/home/x/src/proj/src/logic/heartbeat_post_logic.cpp", "logic/heartbeat_post_logic.cpp"},
      {"src/main.cpp", "main.cpp"},
      {"/work/main/tests/unit/logger/logger_test.cpp", "logger/logger_test.cpp"},
      {"logger.cpp", "logger.cpp"},
      {"/logger.cpp", "/logger.cpp"},
  };
  for (const auto& row : rows) EXPECT_EQ(ShortCaller(row.in), row.want) << row.in;
}

}  // namespace
}  // namespace tav::logger
