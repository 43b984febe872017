// The registry's text format as a Prometheus server parses it: sample lines, labels and their
// escaping, cumulative histogram buckets, and the switch that turns counting off.
#include "core/metrics/registry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace tav::metrics {
namespace {

// The counting switch is shared by the whole process, so each case turns it on and off again. The
// registry is a member and therefore new for each case, which keeps families from carrying over.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override { SetEnabled(true); }
  void TearDown() override { SetEnabled(false); }
  // The block of one family in the exposition (its HELP line up to the next family's).
  static std::string Block(const std::string& text, const std::string& name) {
    // The space after the name keeps "t_open" from matching a longer name that starts the same
    // way. A family that is not there gives an empty string, which some cases check for.
    const size_t at = text.find("# HELP " + name + " ");
    if (at == std::string::npos) return "";
    const size_t next = text.find("# HELP ", at + 1);
    return text.substr(at, next == std::string::npos ? std::string::npos : next - at);
  }
  Registry r_;
};

TEST_F(RegistryTest, CountersAndGaugesWithLabelsSortedAndEscaped) {
  // Help text has its line ends and backslashes escaped. Label values have quotes escaped as well,
  // since they stand between quotes.
  auto& c = r_.Counter("t_requests_total", "Requests.\nBy path \\ code.", {"path", "code"});
  c.Inc({"/b", "200"});
  // Counted before the 200 series of the same path, yet expected after it: series are sorted by
  // their label values, not by first use.
  c.Inc({"/a", "500"}, 3);
  c.Inc({"/a", "200"});
  c.Inc({"/a", "200"});
  c.Inc({"quote\"back\\slash\nline", "200"});
  auto& g = r_.Gauge("t_open", "Open things.");
  // A family without labels takes an empty list of values and is written without braces. 2.5 less
  // 1 gives the expected 1.5.
  g.Set({}, 2.5);
  g.Add({}, -1);

  const std::string text = r_.Expose();
  EXPECT_EQ(Block(text, "t_open"), "# HELP t_open Open things.\n# TYPE t_open gauge\nt_open 1.5\n");
  EXPECT_EQ(Block(text, "t_requests_total"),
            "# HELP t_requests_total Requests.\\nBy path \\\\ code.\n"
            "# TYPE t_requests_total counter\n"
            "t_requests_total{path=\"/a\",code=\"200\"} 2\n"
            "t_requests_total{path=\"/a\",code=\"500\"} 3\n"
            "t_requests_total{path=\"/b\",code=\"200\"} 1\n"
            "t_requests_total{path=\"quote\\\"back\\\\slash\\nline\",code=\"200\"} 1\n");
  // Families come out sorted by name.
  EXPECT_LT(text.find("t_open"), text.find("t_requests_total"));
}

TEST_F(RegistryTest, HistogramBucketsAreCumulativeWithSumAndCount) {
  auto& h = r_.Histogram("t_seconds", "Time.", {"op"}, {0.125, 0.5, 1});
  // All five values are exact in binary, so their sum prints as exactly 3.1875. Each bucket
  // includes the ones below it: 2, then 3, then 4, and the 2.0 lies past the last bound and shows
  // only in +Inf.
  for (double v : {0.0625, 0.125, 0.25, 0.75, 2.0}) h.Observe({"get"}, v);
  EXPECT_EQ(Block(r_.Expose(), "t_seconds"),
            "# HELP t_seconds Time.\n# TYPE t_seconds histogram\n"
            "t_seconds_bucket{op=\"get\",le=\"0.125\"} 2\n"  // an observation on a bound is in its bucket
            "t_seconds_bucket{op=\"get\",le=\"0.5\"} 3\n"
            "t_seconds_bucket{op=\"get\",le=\"1\"} 4\n"
            "t_seconds_bucket{op=\"get\",le=\"+Inf\"} 5\n"
            "t_seconds_sum{op=\"get\"} 3.1875\n"
            "t_seconds_count{op=\"get\"} 5\n");
}

TEST_F(RegistryTest, NothingIsCountedWhileCountingIsOff) {
  auto& c = r_.Counter("t_off_total", "Off.", {"k"});
  auto& h = r_.Histogram("t_off_seconds", "Off.", {}, {1});
  // Both families are registered while counting is on, so it is the calls below that must have no
  // effect.
  SetEnabled(false);
  c.Inc({"x"});
  h.Observe({}, 0.5);
  // A family with no series writes nothing, not even its HELP line.
  EXPECT_EQ(r_.Expose(), "");
  SetEnabled(true);
  // The result is 1, not 2: what was skipped while counting was off is not made up for.
  c.Inc({"x"});
  EXPECT_EQ(Block(r_.Expose(), "t_off_total"), "# HELP t_off_total Off.\n# TYPE t_off_total counter\nt_off_total{k=\"x\"} 1\n");
}

TEST_F(RegistryTest, RegisteringAgainGivesTheSameFamilyAndMismatchesAreFaults) {
  auto& a = r_.Counter("t_same_total", "Same.", {"k"});
  auto& b = r_.Counter("t_same_total", "Same.", {"k"});
  // The same object is returned, so separate pieces of code can register one family and add to the
  // same numbers.
  EXPECT_EQ(&a, &b);
  // A name is tied to its label names and its kind. Other labels, a gauge or a function under this
  // name are each refused.
  EXPECT_THROW(r_.Counter("t_same_total", "Same.", {"other"}), std::invalid_argument);
  EXPECT_THROW(r_.Gauge("t_same_total", "Same.", {"k"}), std::invalid_argument);
  EXPECT_THROW(r_.Func("t_same_total", "Same.", Kind::kGauge, [] { return 1.0; }), std::invalid_argument);
  for (const char* bad : {"", "1abc", "a-b", "a b"}) {
    EXPECT_THROW(r_.Counter(bad, "Bad."), std::invalid_argument) << bad;
  }
  // Prometheus allows a colon in metric names but not in label names.
  EXPECT_THROW(r_.Counter("t_label_total", "Bad.", {"a:b"}), std::invalid_argument);
  // The histogram writes its bucket bounds under the label le, so a caller's own label of that
  // name would clash.
  EXPECT_THROW(r_.Histogram("t_le_seconds", "Bad.", {"le"}, {1}), std::invalid_argument);
  // Cumulative buckets need their bounds in ascending order.
  EXPECT_THROW(r_.Histogram("t_order_seconds", "Bad.", {}, {1, 0.5}), std::invalid_argument);
  // The number of label values must match the names.
  EXPECT_THROW(a.Inc({"x", "y"}), std::invalid_argument);
}

TEST_F(RegistryTest, FunctionsAreReadAtEachScrapeAndTheLatestRegistrationWins) {
  double value = 1;
  // The function holds a reference to a local variable, while the registry lives longer than this
  // case. The later registrations replace it before the variable goes away.
  r_.Func("t_func", "A value.", Kind::kGauge, [&value] { return std::optional<double>(value); });
  EXPECT_EQ(Block(r_.Expose(), "t_func"), "# HELP t_func A value.\n# TYPE t_func gauge\nt_func 1\n");
  value = 7;
  EXPECT_NE(r_.Expose().find("t_func 7\n"), std::string::npos);
  r_.Func("t_func", "A value.", Kind::kGauge, [] { return std::optional<double>(); });
  EXPECT_EQ(Block(r_.Expose(), "t_func"), "");  // nothing to report now
  // A function may be registered again even as another kind, unlike the counter in the case above,
  // and the TYPE line follows the latest registration.
  r_.Func("t_func", "A value.", Kind::kCounter, [] { return std::optional<double>(3); });
  EXPECT_NE(r_.Expose().find("# TYPE t_func counter\nt_func 3\n"), std::string::npos);
}

TEST(FormatValue, SpellsValuesAsTheTextFormatReadsThem) {
  // Whole numbers have no decimal point, 0.1 is not padded with digits, and exponents have a sign
  // and at least two digits. Infinity always carries its sign.
  struct Case {
    double v;
    const char* text;
  } cases[] = {{0, "0"},
               {42, "42"},
               {-3, "-3"},
               {0.1, "0.1"},
               {1e21, "1e+21"},
               {1.5e-7, "1.5e-07"},
               {std::numeric_limits<double>::infinity(), "+Inf"},
               {-std::numeric_limits<double>::infinity(), "-Inf"},
               {std::nan(""), "NaN"}};
  for (const auto& c : cases) EXPECT_EQ(FormatValue(c.v), c.text) << c.v;
}

TEST_F(RegistryTest, ConcurrentCountingLosesNothing) {
  auto& c = r_.Counter("t_race_total", "Race.", {"k"});
  auto& h = r_.Histogram("t_race_seconds", "Race.", {"k"}, {1});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value because the loop goes on changing t while the threads
    // run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10000; ++i) {
        // The threads share these series from their first use, so creating a series is contested
        // as well as adding to it.
        c.Inc({i % 2 ? "odd" : "even"});
        h.Observe({t % 2 ? "a" : "b"}, 0.5);
      }
    });
  }
  for (auto& t : threads) t.join();
  const std::string text = r_.Expose();
  // Four threads with 10000 rounds make 40000 counts, half of them odd. Two threads share each
  // histogram label, which gives 20000 observations of 0.5 and a sum of exactly 10000.
  EXPECT_NE(text.find("t_race_total{k=\"even\"} 20000\n"), std::string::npos) << text;
  EXPECT_NE(text.find("t_race_total{k=\"odd\"} 20000\n"), std::string::npos);
  EXPECT_NE(text.find("t_race_seconds_count{k=\"a\"} 20000\n"), std::string::npos);
  EXPECT_NE(text.find("t_race_seconds_sum{k=\"b\"} 10000\n"), std::string::npos);
}

}  // namespace
}  // namespace tav::metrics
