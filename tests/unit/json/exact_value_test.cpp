// Documents passed through without loss: numbers keep their text, objects come out sorted with the
// last of equal keys, and what is not one whole JSON document is refused.
#include "core/json/exact_value.h"

#include <gtest/gtest.h>

#include <string>

namespace tav::json {
namespace {

// Each text is parsed and written again. A number that went through a double would show:
// 9007199254740993 would come back as 9007199254740992.
TEST(ExactValue, WrittenAgainSortedWithNumbersAsWritten) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  } cases[] = {
      {"integer beyond 2^53", "9007199254740993", "9007199254740993"},
      {"integer beyond 2^64", "123456789012345678901234567890", "123456789012345678901234567890"},
      {"fraction with trailing zero and exponent", "[1.10,-0,1E5,2.5e-7,0.30000000000000004]",
       "[1.10,-0,1E5,2.5e-7,0.30000000000000004]"},
      {"keys sorted at every depth", R"({"b":{"z":1,"a":[{"y":2,"x":1}]},"a":null})",
       R"({"a":null,"b":{"a":[{"x":1,"y":2}],"z":1}})"},
      {"last of equal keys stands", R"({"k":1,"j":true,"k":2})", R"({"j":true,"k":2})"},
      {"white space dropped", " { \"a\" : [ 1 , \"x\" ] } \n", R"({"a":[1,"x"]})"},
      {"strings escaped as replies are", R"({"h":"<b>&\u00e9\u2028"})",
       R"({"h":"\u003cb\u003e\u0026é\u2028"})"},
      {"scalars", "\"s\"", "\"s\""},
      {"empty containers", R"({"a":{},"b":[]})", R"({"a":{},"b":[]})"},
  };
  for (const auto& c : cases) {
    auto v = ParseExact(c.in);
    ASSERT_TRUE(v) << c.name << ": " << v.error().Text();
    EXPECT_EQ(EncodeExact(*v), c.out) << c.name;
  }
}

// Sorting and dropping equal keys belong to EncodeExact. The parsed value still holds both "b"
// members, at 0 and 2, so a reader that wants the last one has to look for it.
TEST(ExactValue, MembersKeepDocumentOrderForReaders) {
  auto v = ParseExact(R"({"b":1,"a":2,"b":3})");
  ASSERT_TRUE(v);
  ASSERT_TRUE(v->IsObject());
  ASSERT_EQ(v->members.size(), 3u);
  EXPECT_EQ(v->members[0].key, "b");
  EXPECT_EQ(v->members[2].value.text, "3");
}

TEST(ExactValue, InvalidUtf8IsKeptAndReplacedWhenWritten) {
  // The literal is split because a hex escape takes every hex digit that follows, and "b" is one.
  auto v = ParseExact(
      "\"a\xff"
      "b\"");
  ASSERT_TRUE(v) << v.error().Text();
  EXPECT_EQ(v->text,
            "a\xff"
            "b");
  // The one bad byte becomes one escaped U+FFFD, while the parsed value above still holds the byte
  // itself.
  EXPECT_EQ(EncodeExact(*v), "\"a\\ufffdb\"");
}

TEST(ExactValue, RefusesWhatIsNotOneDocument) {
  const std::string deep(kMaxExactDepth + 1, '[');
  // Empty text, cut-off values, text or a second document after the first, a trailing comma and a
  // leading zero are all refused.
  for (const std::string& text :
       {std::string(), std::string("{"), std::string("{\"a\":1}x"), std::string("[1,]"), std::string("nul"),
        std::string("{\"a\":1} {\"b\":2}"), std::string("01"), deep}) {
    // Shortened so that the long run of brackets does not fill the failure message.
    EXPECT_FALSE(ParseExact(text)) << text.substr(0, 40);
  }
}

}  // namespace
}  // namespace tav::json
