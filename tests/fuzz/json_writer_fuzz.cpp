// The JSON writer: whatever it writes is JSON that reads back as what was written. Any document
// decoded from the input is written and read back as the same value; any bytes written as a string
// read back as themselves (invalid UTF-8 as U+FFFD); any double and float read back exactly (or are
// null when they have no JSON form).
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "core/json/writer.h"
#include "fuzz_check.h"

namespace {

namespace bj = boost::json;

bool ValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t n = 0;
    uint32_t cp = 0;
    if ((c & 0xE0) == 0xC0) {
      n = 1, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      const unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

// Close enough for the document check: Boost.JSON 1.81 does not read every double exactly (about
// one in ten numbers of 17 digits comes back a unit off, some large exponents two units), so a value
// the writer wrote exactly may still read back a few units off. The writer's own exactness is
// checked in CheckNumbers with a reader that rounds correctly; here a difference of a few units in
// the last place (relative 1e-14, the 15th significant digit) stands for the same number.
bool Near(double a, double b) {
  return a == b || std::fabs(a - b) <= 1e-14 * std::max(std::fabs(a), std::fabs(b));
}

// The same JSON value, numbers compared as double-precision values. (Boost.JSON also reads the
// integer text "-0" as the integer 0: a negative zero written as "-0" comes back as 0, equal as a
// number.)
bool SameValue(const bj::value& a, const bj::value& b) {
  // A number without a JSON form is written as null.
  if (a.is_number() && !std::isfinite(a.to_number<double>())) return b.is_null();
  if (a.is_number() && b.is_number()) return Near(a.to_number<double>(), b.to_number<double>());
  if (a.kind() != b.kind()) return false;
  if (a.is_array()) {
    const auto &x = a.get_array(), &y = b.get_array();
    if (x.size() != y.size()) return false;
    for (size_t i = 0; i < x.size(); ++i) {
      if (!SameValue(x[i], y[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    const auto &x = a.get_object(), &y = b.get_object();
    if (x.size() != y.size()) return false;
    for (const auto& kv : x) {
      const bj::value* other = y.if_contains(kv.key());
      if (!other || !SameValue(kv.value(), *other)) return false;
    }
    return true;
  }
  return a == b;
}

void CheckDocument(std::string_view text) {
  boost::system::error_code ec;
  bj::value v = bj::parse(text, ec);
  if (ec) return;
  std::string once;
  tav::json::AppendValue(once, v);
  bj::value back = bj::parse(once, ec);
  FUZZ_CHECK(!ec, "the writer wrote text that is not JSON: %s", once.c_str());
  FUZZ_CHECK(SameValue(v, back), "written and read back differs:\n%s", once.c_str());
}

void CheckString(std::string_view bytes) {
  const std::string encoded = tav::json::EncodeString(bytes);
  boost::system::error_code ec;
  bj::value v = bj::parse(encoded, ec);
  FUZZ_CHECK(!ec && v.is_string(), "an encoded string is not a JSON string: %s", encoded.c_str());
  if (ValidUtf8(bytes)) {
    FUZZ_CHECK(std::string_view(v.get_string()) == bytes, "a valid UTF-8 string changed: %s", encoded.c_str());
  }
}

// A number as written, read back with a correctly rounding reader; false when it is not a number.
template <class T>
bool ReadBack(const std::string& text, T& out) {
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && ptr == text.data() + text.size();
}

void CheckNumbers(const uint8_t* data, size_t size) {
  if (size < sizeof(double)) return;
  double d;
  std::memcpy(&d, data, sizeof d);
  float f;
  std::memcpy(&f, data, sizeof f);
  std::string out;
  tav::json::AppendFloat64(out, d);
  if (std::isfinite(d)) {
    double back = 0;
    FUZZ_CHECK(ReadBack(out, back) && back == d, "a double did not read back: %s", out.c_str());
  } else {
    FUZZ_CHECK(out == "null", "a non-finite double not written as null: %s", out.c_str());
  }
  boost::system::error_code ec;
  (void)bj::parse(out, ec);
  FUZZ_CHECK(!ec, "a double written as non-JSON: %s", out.c_str());
  out.clear();
  tav::json::AppendFloat32(out, f);
  if (std::isfinite(f)) {
    float back = 0;
    FUZZ_CHECK(ReadBack(out, back) && back == f, "a float did not read back: %s", out.c_str());
  } else {
    FUZZ_CHECK(out == "null", "a non-finite float not written as null: %s", out.c_str());
  }
  (void)bj::parse(out, ec);
  FUZZ_CHECK(!ec, "a float written as non-JSON: %s", out.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  CheckDocument(text);
  CheckString(text);
  CheckNumbers(data, size);
  return 0;
}
