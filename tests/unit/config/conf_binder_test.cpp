// The annotation-driven binder: a small record that uses every annotation, bound from YAML texts.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/conf/binder.h"
#include "core/conf/loader.h"

namespace tav::conf::test {

using namespace std::chrono_literals;

// Binds short YAML texts into records declared here and checks the values, the exact error texts
// and the keys reported as unknown. The Schema specializations connect each key to a member and an
// annotation, so an expected message has to be worked out from the annotation text rather than
// from the record. BindYaml parses a text and passes the tree to Bind. The other tests call Bind
// on a tree made in code, UnknownKeys on a parsed tree, or ParseAnnotations by itself. Texts meant
// to be valid need the two required keys of Sample, which kRequired supplies.
struct Endpoint {
  std::string Addr;  // required
  int64_t Weight = 1;
};

// Neither field is required, so a file may leave the whole block out even though Sample does not
// mark it optional.
struct Tuning {
  int64_t Level = 3;
  std::string Label;
};

// The initialisers repeat the default= texts in Schema<Sample>. A default changed in one place has
// to be changed in the other and in the tests that expect it.
struct Sample {
  std::string Name;
  std::string Mode = "pro";
  int64_t Count = 10;
  int64_t Ratio = 0;
  // The narrow unsigned types give the overflow cases their limits: 255 fits here and 256 is
  // refused.
  uint8_t Algo = 0;
  uint16_t Port = 0;
  // Holds values above the largest int64_t, so reading it through a signed integer would lose the
  // upper half of its range.
  uint64_t Big = 0;
  bool Flag = false;
  std::chrono::nanoseconds Wait = 5s;
  // Has a coarser unit than Wait, so the binder must convert a duration text to the unit of the
  // member it fills.
  std::chrono::milliseconds WaitMs = 250ms;
  double Share = 0.5;
  std::vector<std::string> Tags;
  std::map<std::string, int64_t> Weights;
  Endpoint Primary;                   // block with a required key, not optional
  std::optional<Endpoint> Secondary;  // present or not
  // Unlike Secondary, a plain member cannot tell that its block was left out: it then just holds
  // an empty Addr.
  Endpoint Backup;                    // optional block with a required key
  Tuning Tune;                        // block without required keys
  std::vector<Endpoint> Pool;
};

struct Faulty {
  int64_t N = 0;
};

}  // namespace tav::conf::test

namespace tav::conf {
// An explicit specialization has to be declared in a namespace enclosing the template and before
// the first use that would instantiate it. That is why the test namespace is closed here and
// opened again after the schemas.
template <>
struct Schema<test::Endpoint> {
  static void Describe(Fields<test::Endpoint>& f) {
    // A text field without an annotation is required. The brackets of the range include both ends,
    // so weights 1 and 100 pass and 0 is refused.
    f.Field("Addr", &test::Endpoint::Addr)
        .Field("Weight", &test::Endpoint::Weight, "default=1,range=[1:100]");
  }
};
template <>
struct Schema<test::Tuning> {
  static void Describe(Fields<test::Tuning>& f) {
    // Round brackets exclude the ends: for this integer (0:10) means 1 to 9, and the default 3
    // lies inside.
    f.Field("Level", &test::Tuning::Level, "default=3,range=(0:10)")
        .Field("Label", &test::Tuning::Label, "optional");
  }
  // A rule that no annotation can express. It sees the record with its fields filled, and the
  // binder puts the path of the block before the text, giving "Tune: label must not be bad".
  static errors::Error Validate(const test::Tuning& t) {
    if (t.Label == "bad") return errors::Error::New("label must not be bad");
    // An empty Error means that the block is accepted.
    return {};
  }
};
template <>
struct Schema<test::Sample> {
  static void Describe(Fields<test::Sample>& f) {
    using T = test::Sample;
    // Error paths use the keys as spelled here, so Algo is reported as "algorithm" and Port as
    // "port", whatever case the file uses. Tags, Weights and Pool carry no annotation and may
    // still be left out, because a missing list or map binds as empty. Primary may not: its own
    // required Addr is then reported as missing.
    f.Field("Name", &T::Name)
        .Field("Mode", &T::Mode, "default=pro,options=dev|test|pro")
        .Field("Count", &T::Count, "default=10,range=[1:100]")
        .Field("Ratio", &T::Ratio, "optional,range=[0:1000)")
        .Field("algorithm", &T::Algo, "default=0")
        .Field("port", &T::Port, "optional")
        .Field("Big", &T::Big, "optional")
        .Field("Flag", &T::Flag, "optional")
        .Field("Wait", &T::Wait, "default=5s")
        .Field("WaitMs", &T::WaitMs, "default=250ms")
        .Field("Share", &T::Share, "default=0.5,range=[0:1]")
        .Field("Tags", &T::Tags)
        .Field("Weights", &T::Weights)
        .Field("Primary", &T::Primary)
        .Field("Secondary", &T::Secondary, "optional")
        .Field("Backup", &T::Backup, "optional")
        .Field("Tune", &T::Tune)
        .Field("Pool", &T::Pool);
  }
};
template <>
struct Schema<test::Faulty> {
  // The upper bound x is not a number, so this annotation cannot be parsed and binding fails for
  // every input.
  static void Describe(Fields<test::Faulty>& f) { f.Field("N", &test::Faulty::N, "range=[1:x]"); }
};
}  // namespace tav::conf

namespace tav::conf::test {
namespace {

// Holds just the keys Sample requires. It ends with a line break, so a test can append further
// top-level keys. An appended line indented by two spaces would become part of Primary instead.
constexpr const char* kRequired = "Name: n\nPrimary:\n  Addr: a:1\n";

// Passes a parse error on unchanged, so a failed result may come from either the parser or the
// binder.
errors::Result<Sample> BindYaml(const std::string& text) {
  auto tree = ParseYaml(text);
  if (!tree) return errors::Fail(tree.error());
  return Bind<Sample>(*tree);
}

TEST(ConfBinder, DefaultsApplyWhenKeysAreLeftOut) {
  auto s = BindYaml(kRequired);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->Name, "n");
  EXPECT_EQ(s->Mode, "pro");
  EXPECT_EQ(s->Count, 10);
  EXPECT_EQ(s->Wait, 5s);
  EXPECT_EQ(s->WaitMs, 250ms);
  // Exact comparison is sound here because 0.5 has an exact binary form.
  EXPECT_EQ(s->Share, 0.5);
  EXPECT_TRUE(s->Tags.empty());
  EXPECT_TRUE(s->Weights.empty());
  EXPECT_EQ(s->Primary.Addr, "a:1");
  EXPECT_EQ(s->Primary.Weight, 1);
  EXPECT_FALSE(s->Secondary.has_value());
  // The omitted block is optional, so its required Addr is not asked for and stays empty.
  EXPECT_EQ(s->Backup.Addr, "");
  // Level takes its default although the whole Tune block is absent.
  EXPECT_EQ(s->Tune.Level, 3);
  EXPECT_TRUE(s->Pool.empty());
}

TEST(ConfBinder, KeysMatchInAnyCase) {
  // Covers keys at the top and inside a block, and keys whose declared spelling differs from the
  // member name.
  auto s = BindYaml("NAME: n\nprimary:\n  aDDR: a:1\n  WEIGHT: 7\nALGORITHM: 2\nPort: 80\nwaitms: 1s\n");
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->Name, "n");
  EXPECT_EQ(s->Primary.Addr, "a:1");
  EXPECT_EQ(s->Primary.Weight, 7);
  EXPECT_EQ(s->Algo, 2);
  EXPECT_EQ(s->Port, 80);
  // The text says one second; the member counts milliseconds.
  EXPECT_EQ(s->WaitMs, 1000ms);
}

TEST(ConfBinder, NestedValuesListsAndMaps) {
  auto s =
      BindYaml(std::string(kRequired) +
               "Tags: [a, \"b\", 3]\nWeights: {x: 1, y: 2}\nSecondary: {Addr: s:2}\n"
               "Pool:\n  - Addr: p:1\n  - Addr: p:2\n    Weight: 9\nBig: 18446744073709551615\nFlag: True\n");
  ASSERT_TRUE(s) << s.error().Text();
  // The unquoted 3 is a number in YAML, but a text element keeps it as written.
  EXPECT_EQ(s->Tags, (std::vector<std::string>{"a", "b", "3"}));
  EXPECT_EQ(s->Weights, (std::map<std::string, int64_t>{{"x", 1}, {"y", 2}}));
  ASSERT_TRUE(s->Secondary);
  EXPECT_EQ(s->Secondary->Addr, "s:2");
  // Defaults also apply inside an optional block once that block is given.
  EXPECT_EQ(s->Secondary->Weight, 1);
  // Stops the test before Pool[1] is read from a shorter list.
  ASSERT_EQ(s->Pool.size(), 2u);
  EXPECT_EQ(s->Pool[1].Weight, 9);
  EXPECT_EQ(s->Big, UINT64_MAX);
  // The capitalised True is accepted, while the table below shows that the word yes is not.
  EXPECT_TRUE(s->Flag);
}

// Each case adds lines to a valid file (or replaces it) and names the error it must give.
TEST(ConfBinder, AnnotationCases) {
  // The range rows test both sides of an end: [1:100] takes 1 and 100 and refuses 0 and 101, and
  // [0:1000) takes 999 and refuses 1000. The overflow rows use the first value that no longer
  // fits, such as 65536 for uint16. That check is separate from the range check and has its own
  // message.
  struct Case {
    const char* name;
    // The whole text to bind, not an addition, so rows about a missing required key can start
    // without kRequired.
    std::string yaml;
    std::string want_error;  // empty: accepted
  } cases[] = {
      {"missing required key", "Primary: {Addr: a}\n", "Name: missing required key"},
      {"null counts as left out", "Name:\nPrimary: {Addr: a}\n", "Name: missing required key"},
      {"required key inside an omitted block", "Name: n\n", "Primary.Addr: missing required key"},
      {"required key inside an omitted optional block", kRequired, ""},
      {"required key inside a given optional block", std::string(kRequired) + "Backup: {Weight: 2}\n",
       "Backup.Addr: missing required key"},
      {"required key inside a list item", std::string(kRequired) + "Pool: [{Weight: 2}]\n",
       "Pool[0].Addr: missing required key"},
      {"option accepted", std::string(kRequired) + "Mode: dev\n", ""},
      {"option violated", std::string(kRequired) + "Mode: prod\n",
       "Mode: value \"prod\" is not one of dev|test|pro"},
      {"options compare letter case", std::string(kRequired) + "Mode: DEV\n",
       "Mode: value \"DEV\" is not one of dev|test|pro"},
      {"range inclusive low end", std::string(kRequired) + "Count: 1\n", ""},
      {"range inclusive high end", std::string(kRequired) + "Count: 100\n", ""},
      {"range below", std::string(kRequired) + "Count: 0\n", "Count: value 0 is out of range [1:100]"},
      {"range above", std::string(kRequired) + "Count: 101\n", "Count: value 101 is out of range [1:100]"},
      {"range exclusive high end", std::string(kRequired) + "Ratio: 1000\n",
       "Ratio: value 1000 is out of range [0:1000)"},
      {"range exclusive high end minus one", std::string(kRequired) + "Ratio: 999\n", ""},
      {"range exclusive low end", std::string(kRequired) + "Tune: {Level: 0}\n",
       "Tune.Level: value 0 is out of range (0:10)"},
      {"range on a list item block", std::string(kRequired) + "Pool: [{Addr: x, Weight: 0}]\n",
       "Pool[0].Weight: value 0 is out of range [1:100]"},
      {"range on a float", std::string(kRequired) + "Share: 1.5\n", "Share: value 1.5 is out of range [0:1]"},
      {"integer given as quoted text", std::string(kRequired) + "Count: \"50\"\n",
       "Count: expected an integer, got text \"50\""},
      {"integer given as a word", std::string(kRequired) + "Count: many\n",
       "Count: expected an integer, got many"},
      {"integer given as a fraction", std::string(kRequired) + "Count: 1.5\n",
       "Count: expected an integer, got 1.5"},
      {"integer given as a list", std::string(kRequired) + "Count: [1]\n",
       "Count: expected an integer, got a list"},
      {"uint16 at its top", std::string(kRequired) + "port: 65535\n", ""},
      {"uint16 overflow", std::string(kRequired) + "port: 65536\n", "port: value 65536 overflows uint16"},
      {"uint16 negative", std::string(kRequired) + "port: -1\n", "port: value -1 overflows uint16"},
      {"uint8 overflow", std::string(kRequired) + "algorithm: 256\n", "algorithm: value 256 overflows uint8"},
      {"int64 overflow", std::string(kRequired) + "Ratio: 9223372036854775808\n",
       "Ratio: value 9223372036854775808 overflows int64"},
      {"uint64 overflow", std::string(kRequired) + "Big: 18446744073709551616\n",
       "Big: value 18446744073709551616 overflows uint64"},
      {"bool given as a word", std::string(kRequired) + "Flag: yes\n",
       "Flag: expected true or false, got yes"},
      {"bool given as quoted text", std::string(kRequired) + "Flag: \"true\"\n",
       "Flag: expected true or false, got text \"true\""},
      {"text given as a block", "Name: {a: 1}\nPrimary: {Addr: a}\n", "Name: expected text, got a block"},
      {"block given as text", "Name: n\nPrimary: a:1\n", "Primary: expected a block, got a:1"},
      {"list given as text", std::string(kRequired) + "Tags: a\n", "Tags: expected a list, got a"},
      {"duration with units", std::string(kRequired) + "Wait: 1h30m\n", ""},
      {"duration fraction", std::string(kRequired) + "Wait: 1.5s\n", ""},
      {"duration without unit", std::string(kRequired) + "Wait: 30\n",
       "Wait: missing unit in duration \"30\""},
      {"duration unknown unit", std::string(kRequired) + "Wait: 3d\n",
       "Wait: unknown unit \"d\" in duration \"3d\""},
      {"duration as bool", std::string(kRequired) + "Wait: true\n", "Wait: invalid duration \"true\""},
      {"key given twice in two cases", std::string(kRequired) + "count: 5\nCOUNT: 6\n",
       "Count: key given more than once (count, COUNT)"},
      {"unknown keys are ignored", std::string(kRequired) + "Telemetry: {Name: x}\n", ""},
      {"block rule across fields", std::string(kRequired) + "Tune: {Label: bad}\n",
       "Tune: label must not be bad"},
      {"top level not a block", "- a\n- b\n", "expected a block at the top, got a list"},
  };
  for (const auto& c : cases) {
    auto s = BindYaml(c.yaml);
    if (c.want_error.empty()) {
      // The streamed text is evaluated only when the check fails, so error() is not asked of a
      // successful result.
      EXPECT_TRUE(s) << c.name << ": " << s.error().Text();
    } else {
      // Returns from the test, so the rows after a wrongly accepted one are not run.
      ASSERT_FALSE(s) << c.name;
      EXPECT_EQ(s.error().Text(), c.want_error) << c.name;
    }
  }
}

TEST(ConfBinder, ValuesAtTheEndsOfTheirRangeAreKept) {
  // The first three values are the highest allowed, so the error can only come from Ratio.
  auto s = BindYaml(std::string(kRequired) + "Count: 100\nport: 65535\nalgorithm: 255\nRatio: -5\n");
  ASSERT_FALSE(s);  // Ratio's range starts at 0
  EXPECT_EQ(s.error().Text(), "Ratio: value -5 is out of range [0:1000)");
  // The same text without Ratio shows that the other three values were fine.
  s = BindYaml(std::string(kRequired) + "Count: 100\nport: 65535\nalgorithm: 255\n");
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->Count, 100);
  EXPECT_EQ(s->Port, 65535);
  EXPECT_EQ(s->Algo, 255);
}

TEST(ConfBinder, FaultyDeclarationIsReported) {
  // The tree is empty and N is not given, which shows that the fault is found in the declaration
  // and not in a value.
  auto s = Bind<Faulty>(Node::Map());
  ASSERT_FALSE(s);
  // Only the part naming the field is fixed here; the rest of the message may change.
  EXPECT_NE(s.error().Text().find("declaration of N"), std::string::npos) << s.error().Text();
}

TEST(ConfBinder, EncodedRecordBindsBackToTheSameRecord) {
  auto s =
      BindYaml(std::string(kRequired) +
               "Tags: [a]\nWeights: {x: 1}\nSecondary: {Addr: s}\nPool: [{Addr: p}]\nWait: 1.5s\nWaitMs: 2s\n"
               "Big: 18446744073709551615\nFlag: true\nShare: 0.25\n");
  ASSERT_TRUE(s) << s.error().Text();
  // The encoded tree must use keys and value forms that Bind accepts, including durations and the
  // full unsigned range.
  Node tree = Encode(*s);
  auto again = Bind<Sample>(tree);
  ASSERT_TRUE(again) << again.error().Text();
  // Sample defines no equality, so the trees encoded from both records are compared instead.
  EXPECT_EQ(Encode(*again), tree) << tree.Dump();
  // Equal trees alone would not show a loss in the first Encode. If 1.5s were written as 1s, both
  // trees would say 1s, so the value is checked too.
  EXPECT_EQ(again->Wait, 1500ms);
  EXPECT_EQ(again->Big, UINT64_MAX);
}

// Keys no field declares, wherever they are: each is named by its full path with the declared key of
// its block nearest in spelling. Binding still ignores them.
TEST(ConfBinder, UnknownKeysAreListedWithTheNearestDeclaredKey) {
  struct Case {
    const char* name;
    std::string yaml;  // appended to a valid file
    // Pairs of the full path of the unknown key and the suggested path, in the order of the file.
    // List items count from 0, so the second item of Pool is Pool[1].
    std::vector<std::pair<std::string, std::string>> want;
  } cases[] = {
      {"none", "Tune: {LEVEL: 4}\nWeights: {anything: 1}\n", {}},
      {"top level, swapped letters", "Flga: true\n", {{"Flga", "Flag"}}},
      {"inside a block", "Tune: {Levle: 4}\n", {{"Tune.Levle", "Tune.Level"}}},
      {"letter case of the parent is the declared one", "tune: {Lable: x}\n", {{"Tune.Lable", "Tune.Label"}}},
      {"inside an optional block",
       "Secondary: {Addr: s, Wieght: 2}\n",
       {{"Secondary.Wieght", "Secondary.Weight"}}},
      {"inside a list item",
       "Pool: [{Addr: p}, {Addr: q, Wieght: 2}]\n",
       {{"Pool[1].Wieght", "Pool[1].Weight"}}},
      {"several, in file order",
       "Cuont: 3\nTune: {Levl: 1}\nShaer: 0.1\n",
       {{"Cuont", "Count"}, {"Tune.Levl", "Tune.Level"}, {"Shaer", "Share"}}},
  };
  for (const auto& c : cases) {
    // The tree is kept because both UnknownKeys and Bind are run on it.
    auto tree = ParseYaml(std::string(kRequired) + c.yaml);
    ASSERT_TRUE(tree) << c.name;
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& u : UnknownKeys<Sample>(*tree)) got.emplace_back(u.path, u.nearest);
    EXPECT_EQ(got, c.want) << c.name;
    // A misspelt key must not make the binding fail.
    EXPECT_TRUE(Bind<Sample>(*tree)) << c.name;
  }
}

TEST(ConfAnnotations, Parsing) {
  // A comma separates annotations only where a known one follows: "b" stays in the default, while
  // "options=" starts the next annotation.
  auto a = ParseAnnotations("optional,default=a,b,options=x|y,range=(1:]");
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_TRUE(a->optional);
  EXPECT_EQ(a->default_value, "a,b");  // a default may hold commas
  EXPECT_EQ(a->options, (std::vector<std::string>{"x", "y"}));
  ASSERT_TRUE(a->range);
  // The round bracket excludes the low end itself.
  EXPECT_FALSE(a->range->Contains(1));
  // Without a number after the colon the range has no upper end.
  EXPECT_TRUE(a->range->Contains(1e18));

  for (const char* bad :
       {"range=[1:2", "range=1:2", "range=[2:1]", "options=a||b", "requried", "range=[a:b]"}) {
    // The texts fail for different reasons: no closing bracket, no brackets at all, a low end
    // above the high end, an empty option, a misspelt word, and bounds that are not numbers.
    EXPECT_FALSE(ParseAnnotations(bad)) << bad;
  }
}

}  // namespace
}  // namespace tav::conf::test
