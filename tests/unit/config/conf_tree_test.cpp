// Reading files into the configuration tree, and duration texts.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>

#include "core/conf/duration.h"
#include "core/conf/loader.h"
#include "core/conf/node.h"

namespace tav::conf {
namespace {

using namespace std::chrono_literals;

// Checks how a configuration file becomes a tree of nodes and how duration texts become
// nanoseconds. LoadFile chooses the parser from the extension before it opens the file, and the
// YAML, JSON and TOML parsers all produce the same Node type. A scalar keeps its text together
// with a kind that depends on what the format can tell. Keys are found without regard to letter
// case. Errors worded by third-party parsers are checked only by their beginning, which gives the
// format and the position.
TEST(ConfFormat, ExtensionDecidesFormatWithoutRegardToCase) {
  // Only the extension of the last path component counts: dir.json/a.Yml is YAML in spite of its
  // directory.
  struct Case {
    const char* path;
    Format want;
  } cases[] = {{"a.yaml", Format::kYaml}, {"a.YML", Format::kYaml},  {"dir.json/a.Yml", Format::kYaml},
               {"a.json", Format::kJson}, {"a.JSON", Format::kJson}, {"a.toml", Format::kToml},
               {"a.TomL", Format::kToml}};
  for (const auto& c : cases) {
    auto f = FormatOf(c.path);
    ASSERT_TRUE(f) << c.path;
    EXPECT_EQ(*f, c.want) << c.path;
  }
  // In order: an extension that is not offered, a known one that is not last, a name without a
  // dot, and a dot with nothing after it.
  for (const char* bad : {"etc/tav.ini", "a.yaml.bak", "yaml", "a."}) {
    auto f = FormatOf(bad);
    ASSERT_FALSE(f) << bad;
    EXPECT_EQ(f.error().Text(), std::string("unrecognized file type: ") + bad);
  }
}

TEST(ConfLoad, UnknownExtensionIsRefusedBeforeTheFileIsOpened) {
  // The file does not exist either, so a message about its type proves that the type is checked
  // first.
  auto t = LoadFile("/nonexistent/dir/tav.ini");
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Text(), "unrecognized file type: /nonexistent/dir/tav.ini");
}

TEST(ConfLoad, MissingFileNamesThePath) {
  auto t = LoadFile("/nonexistent/dir/tav.yaml");
  ASSERT_FALSE(t);
  EXPECT_NE(t.error().Text().find("/nonexistent/dir/tav.yaml"), std::string::npos) << t.error().Text();
}

TEST(ConfLoad, ReadsFileByItsUpperCaseExtension) {
  std::string path = testing::TempDir() + "/conf_tree_upper.YML";
  // The temporary stream is destroyed at the end of this statement, which writes and closes the
  // file before LoadFile reads it.
  std::ofstream(path) << "Name: demo\nPort: 8080\n";
  auto t = LoadFile(path);
  ASSERT_TRUE(t) << t.error().Text();
  // The file says Port. The check also protects the next line, which uses the pointer.
  ASSERT_NE(t->Find("port"), nullptr);
  EXPECT_EQ(t->Find("port")->Text(), "8080");
}

// The kind of each scalar decides later whether a number field accepts it, so each format must
// report quoted text apart from untyped or typed values.
TEST(ConfParse, ScalarKindsPerFormat) {
  // An unquoted YAML scalar has no type, so 1 and true are both kPlain, while either kind of
  // quotes gives kString. Both ~ and a key with nothing after it are null.
  auto y = ParseYaml("a: 1\nb: \"1\"\nc: true\nd: 'x'\ne: ~\nf:\ng: [1, two]\nh: {k: v}\ni: 1.5\n");
  ASSERT_TRUE(y) << y.error().Text();
  EXPECT_EQ(y->Find("a")->GetScalarKind(), ScalarKind::kPlain);
  EXPECT_EQ(y->Find("b")->GetScalarKind(), ScalarKind::kString);
  EXPECT_EQ(y->Find("c")->GetScalarKind(), ScalarKind::kPlain);
  EXPECT_EQ(y->Find("d")->GetScalarKind(), ScalarKind::kString);
  EXPECT_TRUE(y->Find("e")->IsNull());
  EXPECT_TRUE(y->Find("f")->IsNull());
  ASSERT_TRUE(y->Find("g")->IsList());
  EXPECT_EQ(y->Find("g")->Items().size(), 2u);
  ASSERT_TRUE(y->Find("h")->IsMap());
  EXPECT_EQ(y->Find("h")->Find("K")->Text(), "v");

  // JSON values carry a type, so the integer, fraction and bool each get a kind of their own
  // instead of kPlain.
  auto j = ParseJson(R"({"a": 1, "b": "1", "c": true, "e": null, "i": 1.5, "u": 18446744073709551615})");
  ASSERT_TRUE(j) << j.error().Text();
  EXPECT_EQ(j->Find("a")->GetScalarKind(), ScalarKind::kInt);
  EXPECT_EQ(j->Find("b")->GetScalarKind(), ScalarKind::kString);
  EXPECT_EQ(j->Find("c")->GetScalarKind(), ScalarKind::kBool);
  EXPECT_TRUE(j->Find("e")->IsNull());
  EXPECT_EQ(j->Find("i")->GetScalarKind(), ScalarKind::kFloat);
  // This is the largest uint64, beyond int64 and beyond what a double holds exactly, so the digits
  // must be kept without passing through either.
  EXPECT_EQ(j->Find("u")->Text(), "18446744073709551615");

  auto t = ParseToml("a = 1\nb = \"1\"\nc = true\ni = 1.5\nd = 1979-05-27\n[h]\nk = \"v\"\n");
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_EQ(t->Find("a")->GetScalarKind(), ScalarKind::kInt);
  EXPECT_EQ(t->Find("b")->GetScalarKind(), ScalarKind::kString);
  EXPECT_EQ(t->Find("c")->GetScalarKind(), ScalarKind::kBool);
  EXPECT_EQ(t->Find("i")->GetScalarKind(), ScalarKind::kFloat);
  // A TOML date has no matching value in the JSON or YAML samples; here it is kept as its text.
  EXPECT_EQ(t->Find("d")->Text(), "1979-05-27");
  EXPECT_EQ(t->Find("h")->Find("k")->Text(), "v");
}

TEST(ConfParse, EnvironmentVariablesAreNotExpanded) {
  // The variable is really set, so an unchanged text cannot be explained by a missing variable.
  setenv("TAV_CONF_TEST_SECRET", "expanded", 1);
  // A value holding a dollar sign, such as a password, must arrive as written, in both the braced
  // and the bare form.
  auto y = ParseYaml("password: ${TAV_CONF_TEST_SECRET}\nother: $TAV_CONF_TEST_SECRET\n");
  ASSERT_TRUE(y);
  EXPECT_EQ(y->Find("password")->Text(), "${TAV_CONF_TEST_SECRET}");
  EXPECT_EQ(y->Find("other")->Text(), "$TAV_CONF_TEST_SECRET");
}

TEST(ConfParse, SyntaxErrorsSayWhere) {
  auto y = ParseYaml("a: [1, 2\nb: 3\n");
  ASSERT_FALSE(y);
  // With position 0, rfind can match only at the start of the text, so the result 0 means "begins
  // with".
  EXPECT_EQ(y.error().Text().rfind("yaml: line ", 0), 0u) << y.error().Text();

  // The value is missing on the third line, and the message must count lines from 1.
  auto j = ParseJson("{\n  \"a\": 1,\n  \"b\": }\n");
  ASSERT_FALSE(j);
  EXPECT_EQ(j.error().Text().rfind("json: line 3,", 0), 0u) << j.error().Text();

  auto t = ParseToml("a = \n");
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Text().rfind("toml: line 1,", 0), 0u) << t.error().Text();
}

// An alias inside the node it names makes a loop; it is refused, not followed until the stack ends
// (the fuzzer's find). Deep but finite nesting within the bound still reads.
TEST(ConfParse, YamlLoopsAndExcessiveNestingAreRefused) {
  // One loop passes through a list and a map, the other through a map alone.
  for (const char* text : {"a: &x [1, 2, {b: *x}]\n", "a: &x {b: *x}\n"}) {
    auto y = ParseYaml(text);
    ASSERT_FALSE(y) << text;
    EXPECT_NE(y.error().Text().find("nested more than 64 levels deep"), std::string::npos) << y.error().Text();
  }
  // Sixty lists inside the top block stay within the limit of 64, and eighty do not.
  const std::string deep = std::string(60, '[') + "1" + std::string(60, ']');
  EXPECT_TRUE(ParseYaml("a: " + deep + "\n"));
  const std::string deeper = std::string(80, '[') + "1" + std::string(80, ']');
  EXPECT_FALSE(ParseYaml("a: " + deeper + "\n"));
}

TEST(ConfNode, KeyLookupIgnoresCase) {
  Node m = Node::Map();
  m.Add("HeartbeatRegulate", Node::Scalar("x", ScalarKind::kPlain));
  EXPECT_NE(m.Find("heartbeatregulate"), nullptr);
  EXPECT_NE(m.Find("HEARTBEATREGULATE"), nullptr);
  // A key one letter short is not found: case is ignored, but the whole name must match.
  EXPECT_EQ(m.Find("HeartbeatRegulat"), nullptr);
  // Adding the same key in another case does not replace the first entry. FindAll returns both, so
  // a caller can notice a key given twice.
  m.Add("heartBeatRegulate", Node::Scalar("y", ScalarKind::kPlain));
  EXPECT_EQ(m.FindAll("HEARTBEATregulate").size(), 2u);
}

TEST(ConfDuration, ValidTexts) {
  // Parts add up: "2h45m3.5s" is 7200 + 2700 + 3.5 = 9903.5 seconds. A sign is allowed in front,
  // digits may be missing on one side of the dot, and a bare 0 is the one number here without a
  // unit. The last row is the largest count that fits.
  struct Case {
    const char* text;
    std::chrono::nanoseconds want;
  } cases[] = {
      {"0", 0ns},
      {"10s", 10s},
      {"5m", 5min},
      {"1h", 1h},
      {"5ms", 5ms},
      {"1h30m", 90min},
      {"1.5s", 1500ms},
      {"5.5s", 5500ms},
      {"300ms", 300ms},
      {"-2m", -2min},
      {"+3s", 3s},
      {"1us", 1us},
      {"1\u00b5s", 1us},
      {"7ns", 7ns},
      {".5s", 500ms},
      {"1.s", 1s},
      {"2h45m3.5s", 2h + 45min + 3500ms},
      {"9223372036854775807ns", std::chrono::nanoseconds::max()},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.text);
    ASSERT_TRUE(d) << c.text << ": " << d.error().Text();
    EXPECT_EQ(d->count(), c.want.count()) << c.text;
  }
}

TEST(ConfDuration, InvalidTexts) {
  // A unit runs up to the next digit or dot, so "1h-5m" has the unknown unit "h-" and "10 s" has "
  // s". Units respect letter case. The last two rows overflow: one is a single nanosecond too
  // large, and 3000000h is about 1.08e19 nanoseconds against a limit of about 9.22e18.
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"", "invalid duration \"\""},
      {"5", "missing unit in duration \"5\""},
      {"10x", "unknown unit \"x\" in duration \"10x\""},
      {"10S", "unknown unit \"S\" in duration \"10S\""},
      {"s", "invalid duration \"s\""},
      {".s", "invalid duration \".s\""},
      {"1h-5m", "unknown unit \"h-\" in duration \"1h-5m\""},
      {"10 s", "unknown unit \" s\" in duration \"10 s\""},
      {"9223372036854775808ns", "invalid duration \"9223372036854775808ns\""},
      {"3000000h", "invalid duration \"3000000h\""},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.text);
    ASSERT_FALSE(d) << c.text;
    EXPECT_EQ(d.error().Text(), c.want);
  }
}

}  // namespace
}  // namespace tav::conf
