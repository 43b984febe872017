/*
 * Checks the JSON text written for strings, doubles, floats, parsed Boost.JSON values and whole
 * documents built through Writer, byte for byte. The append functions are tested alone through
 * tables of input and expected text, each case with a fresh output string. Writer is then driven
 * through one nested document that mixes its calls, where the order of the calls fixes the order
 * of the members. Output is added to the end of the caller's string, which may already hold text.
 */
#include "core/json/writer.h"

#include <cmath>
#include <limits>

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace tav::json {
namespace {

struct StringCase {
  std::string in;
  std::string want;
};

TEST(AppendString, EscapesLikeTheAgentsExpect) {
  // The control characters are given with their length of 5, as a string made from the bare
  // literal would end at the leading NUL. The literal with the JavaScript line ends is split so
  // that "b" is not read as part of the hex escape.
  const StringCase cases[] = {
      {"plain", R"("plain")"},
      {"", R"("")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"line\nret\rtab\t", R"("line\nret\rtab\t")"},
      {std::string("\x00\x01\x08\x0c\x1f", 5), R"("\u0000\u0001\u0008\u000c\u001f")"},
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"\x7f", "\"\x7f\""},                                     // DEL passes unchanged
      {"终端不存在", "\"终端不存在\""},                          // valid multi-byte text unchanged
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},             // 4-byte sequence
      {"a\xe2\x80\xa8" "b\xe2\x80\xa9", R"("a\u2028b\u2029")"},  // JavaScript line ends
      {"\xff", R"("\ufffd")"},                                   // stray byte
      {"a\xc3", R"("a\ufffd")"},                                 // truncated sequence
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                         // overlong: each byte replaced
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},               // surrogate half
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},     // above U+10FFFF
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},                      // a real U+FFFD stays as it is
  };
  for (const auto& c : cases) {
    // Prints the size and not the bytes, some of which are no valid text.
    EXPECT_EQ(EncodeString(c.in), c.want) << "input bytes: " << c.in.size();
  }
}

struct FloatCase {
  double in;
  std::string want;
};

TEST(AppendFloat64, ShortestDigitsWithGoExponentCutoffs) {
  // Plain digits run from 0.000001 up to, but not including, 1e21: 1e20 is written out in full,
  // 1e21 and 1e-7 get an exponent. 9007199254740993 has no double of its own, so the literal is
  // already 9007199254740992 before it is written.
  const FloatCase cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {100, "100"},
      {1.5, "1.5"},
      {-2.25, "-2.25"},
      {0.1, "0.1"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},  // a one-digit negative exponent loses its leading zero
      {1.5e-7, "1.5e-7"},
      {1e-10, "1e-10"},
      {123456789, "123456789"},
      {1e20, "100000000000000000000"},
      {1.2345678901234567e19, "12345678901234567000"},  // shortest digits padded, not the exact value
      {0.000123, "0.000123"},
      {123.456, "123.456"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {1.2345678901234568e22, "1.2345678901234568e+22"},
      {9007199254740993.0, "9007199254740992"},
      {1700000000.5, "1700000000.5"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendFloat64(out, c.in);
    EXPECT_EQ(out, c.want) << c.want;
  }
}

// JSON has no form for NaN or the infinities, and writing null keeps the document valid.
TEST(AppendFloat64, NonFiniteWritesNull) {
  for (double x : {std::nan(""), std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity()}) {
    std::string out;
    AppendFloat64(out, x);
    EXPECT_EQ(out, "null");
  }
}

// Widened to a double, 0.1f would print as 0.10000000149011612. The lower cutoff has to be
// compared as a float too: 1e-6f widened is slightly below 0.000001 and would wrongly get an
// exponent. 16777217 is 2^24 + 1, which a float rounds to 16777216.
TEST(AppendFloat32, DigitsOfTheFloatNotOfItsDouble) {
  const struct {
    float in;
    std::string want;
  } cases[] = {
      {0.1f, "0.1"},
      {3.4028235e38f, "3.4028235e+38"},
      {1e21f, "1e+21"},
      {1e-6f, "0.000001"},
      {9.9e-7f, "9.9e-7"},
      {33.3f, "33.3"},
      {16777217.0f, "16777216"},
      {-0.5f, "-0.5"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendFloat32(out, c.in);
    EXPECT_EQ(out, c.want) << c.want;
  }
}

// Keys are ordered by their bytes, so "B" comes before "a" and "k" before any longer key that
// starts with it. Integers take the way of doubles as well: 12345678901234567890 comes out as its
// shortest digits padded with zeros, 12345678901234567000.
TEST(AppendValue, PassThroughObjectsSortKeysAndWriteNumbersAsDoubles) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {R"({"b":1,"a":2,"B":3,"aa":{"z":true,"y":null}})", R"({"B":3,"a":2,"aa":{"y":null,"z":true},"b":1})"},
      {R"([3,1.0,-0.0,1e21,1e-7,"<x>"])", R"([3,1,-0,1e+21,1e-7,"\u003cx\u003e"])"},
      {R"({"big":12345678901234567890,"neg":-9007199254740993})",
       R"({"big":12345678901234567000,"neg":-9007199254740992})"},
      {R"({"k\u00e9":"v","k":"w"})", "{\"k\":\"w\",\"k\xc3\xa9\":\"v\"}"},
      {R"({})", R"({})"},
      {R"([])", R"([])"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendValue(out, boost::json::parse(c.in));
    EXPECT_EQ(out, c.want) << c.in;
  }
}

TEST(Writer, PlacesCommasAndColonsInWrittenOrder) {
  std::string out;
  Writer w(out);
  boost::json::value pass = boost::json::parse(R"({"z":1,"a":[1,2]})");
  // Members made by calls stay in call order, "Doit" before "Data", while the parsed value passed
  // to Value is sorted inside. The chain covers the places where a comma could go wrong: after a
  // key, after a closed container, after an empty one and after raw text.
  w.BeginObject()
      .Member("Doit", "run")
      .Key("Data")
      .Value(pass)
      .Key("configs")
      .BeginObject()
      .Member("flushInterval", int64_t{30})
      .Key("validTokens")
      .Null()
      .Member("list", std::vector<std::string>{"a", "b"})
      .Member("empty", std::vector<std::string>{})
      .EndObject()
      .Key("arr")
      .BeginArray()
      .BeginObject()
      .EndObject()
      .Int(-1)
      .Uint(18446744073709551615ull)
      .Bool(false)
      .Float32(0.1f)
      .Float64(0.1)
      .Raw(R"({"pre":1})")
      .EndArray()
      .EndObject();
  EXPECT_EQ(out,
            R"({"Doit":"run","Data":{"a":[1,2],"z":1},"configs":{"flushInterval":30,"validTokens":null,)"
            R"("list":["a","b"],"empty":[]},"arr":[{},-1,18446744073709551615,false,0.1,0.1,{"pre":1}]})");
}

TEST(Writer, AppendsToExistingText) {
  std::string out = "prefix:";
  // The text already there does not count as an earlier element, so no comma is put before the
  // bracket.
  Writer(out).BeginArray().String("x").EndArray();
  EXPECT_EQ(out, R"(prefix:["x"])");
}

}  // namespace
}  // namespace tav::json
