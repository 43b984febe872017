/*
 * Encodes strings, numbers and decoded Boost.JSON values as compact JSON text appended to a
 * caller's string. The Append functions hold no state; AppendValue and AppendObjectSorted call
 * each other to descend into nested values. Writer adds punctuation on top of them, using two
 * flags: one for a comma owed before the next item, one for a key still waiting for its value. It
 * does not check that begin and end calls match or that keys and values alternate, so the caller
 * must keep that order.
 */
#include "core/json/writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>

#include <boost/json.hpp>

namespace tav::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence starting at s[i], or 0 when s[i] does not start one
// (overlong forms, surrogates and code points above U+10FFFF are not valid).
size_t ValidSequenceLength(std::string_view s, size_t i) {
  // Going through unsigned char avoids sign extension, which would make bytes of 0x80 and above
  // fail the range tests.
  auto at = [&](size_t k) -> unsigned { return static_cast<unsigned char>(s[k]); };
  const unsigned b0 = at(i);
  const size_t left = s.size() - i;
  auto cont = [&](size_t k) { return (at(k) & 0xC0) == 0x80; };
  // Leads start at 0xC2 because 0xC0 and 0xC1 could only encode ASCII in two bytes; 0x80 to 0xBF
  // are continuation bytes and fall through to 0.
  if (b0 >= 0xC2 && b0 <= 0xDF) return left >= 2 && cont(i + 1) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (left < 3) return 0;
    const unsigned b1 = at(i + 1);
    // The second byte carries the remaining limits: after E0, anything below A0 would be an
    // overlong form (E0 9F BF is U+07FF), and after ED, anything above 9F would be a surrogate (ED
    // A0 80 is U+D800).
    const unsigned lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned hi = b0 == 0xED ? 0x9F : 0xBF;
    return b1 >= lo && b1 <= hi && cont(i + 2) ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (left < 4) return 0;
    const unsigned b1 = at(i + 1);
    // Likewise F0 8F BF BF would be an overlong U+FFFF, and F4 90 80 80 would be U+110000, past
    // the last code point.
    const unsigned lo = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned hi = b0 == 0xF4 ? 0x8F : 0xBF;
    return b1 >= lo && b1 <= hi && cont(i + 2) && cont(i + 3) ? 4 : 0;
  }
  return 0;
}

bool NeedsEscape(unsigned char b) {
  return b < 0x20 || b == '"' || b == '\\' || b == '<' || b == '>' || b == '&';
}

// Removes the leading zero of a one-digit negative exponent ("e-07" -> "e-7"); positive exponents
// only occur from 21 upwards and keep their digits.
void TrimExponent(char* first, char*& last) {
  // std::to_chars writes at least two exponent digits. "1e-07" becomes "1e-7", while "1e-10" has
  // no zero to drop and "1e-100" has no 'e' four places from the end, so both stay. The length
  // test keeps the look-back inside the buffer.
  const size_t n = static_cast<size_t>(last - first);
  if (n >= 4 && last[-4] == 'e' && last[-3] == '-' && last[-2] == '0') {
    last[-2] = last[-1];
    --last;
  }
}

// Lays out shortest scientific digits ("-1.2345e+19") in plain decimal form. The digits are padded
// with zeros rather than printed exactly: 1.2345678901234567e19 is written 12345678901234567000, as
// the agents' own decoders and the platform expect, not as its exact binary value.
void AppendPlain(std::string& out, const char* first, const char* last) {
  if (*first == '-') {
    out += '-';
    ++first;
  }
  const char* e = std::find(first, last, 'e');
  int exp = 0;
  // std::from_chars accepts a minus but not a plus, so a plus is stepped over first.
  std::from_chars(e + 1 + (e[1] == '+'), last, exp);
  std::string digits;
  for (const char* p = first; p != e; ++p) {
    if (*p != '.') digits += *p;
  }
  // The value is 0.d1d2d3... * 10^(exp+1).
  const int point = exp + 1;
  const int n = static_cast<int>(digits.size());
  // With point the number of digits before the decimal point: "1.2e-04" has point -3 and gives
  // 0.00012, "1.5e+03" has point 4 with two digits and gives 1500, and "1.2345e+02" has point 3
  // and gives 123.45. Zero arrives as "0e+00" with point 1 and gives 0.
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    out += digits;
    out.append(static_cast<size_t>(point - n), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(point));
    out += '.';
    out.append(digits, static_cast<size_t>(point), std::string::npos);
  }
}

template <class F>
void AppendFloat(std::string& out, F x, F low, F high) {
  if (!std::isfinite(x)) {
    out += "null";
    return;
  }
  // The longest shortest-form double, such as -1.7976931348623157e+308, takes 24 characters, so
  // the buffer can't run out.
  char buf[64];
  char* last;
  const F abs = std::fabs(x);
  // Zero lies below low but must take the plain form, hence the separate test. The lower bound is
  // inclusive and the upper one exclusive.
  if (abs != 0 && (abs < low || abs >= high)) {
    last = std::to_chars(buf, buf + sizeof(buf), x, std::chars_format::scientific).ptr;
    TrimExponent(buf, last);
    out.append(buf, last);
  } else {
    AppendPlain(out, buf, std::to_chars(buf, buf + sizeof(buf), x, std::chars_format::scientific).ptr);
  }
}

// Pointers are sorted, so obj keeps its order. A boost::json::object holds no duplicate keys, so a
// plain sort gives one definite result.
void AppendObjectSorted(std::string& out, const boost::json::object& obj) {
  std::vector<const boost::json::key_value_pair*> members;
  members.reserve(obj.size());
  for (const auto& kv : obj) members.push_back(&kv);
  std::sort(members.begin(), members.end(),
            [](const auto* a, const auto* b) { return a->key() < b->key(); });
  out += '{';
  bool first = true;
  for (const auto* kv : members) {
    if (!first) out += ',';
    first = false;
    AppendString(out, kv->key());
    out += ':';
    AppendValue(out, kv->value());
  }
  out += '}';
}

}  // namespace

void AppendString(std::string& out, std::string_view s) {
  out += '"';
  size_t start = 0;
  size_t i = 0;
  auto flush = [&](size_t upto) {
    if (start < upto) out.append(s.data() + start, upto - start);
  };
  while (i < s.size()) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (!NeedsEscape(b)) {
        ++i;
        continue;
      }
      flush(i);
      switch (b) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 0xF];
      }
      start = ++i;
      continue;
    }
    const size_t len = ValidSequenceLength(s, i);
    if (len == 0) {
      flush(i);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 are line ends for JavaScript and are escaped so the text can be embedded.
    if (len == 3 && b == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      // The two characters are E2 80 A8 and E2 80 A9; masking the low bit of the third byte
      // matched both, and that byte now tells them apart.
      flush(i);
      out += (static_cast<unsigned char>(s[i + 2]) == 0xA8) ? "\\u2028" : "\\u2029";
      i += len;
      start = i;
      continue;
    }
    // A valid multi-byte character joins the waiting run and is copied as it is.
    i += len;
  }
  flush(s.size());
  out += '"';
}

std::string EncodeString(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendString(out, s);
  return out;
}

void AppendFloat64(std::string& out, double x) { AppendFloat<double>(out, x, 1e-6, 1e21); }

// The bounds are floats as well: 1e-6f is slightly below the double 1e-6, so a double bound would
// push it into exponent form.
void AppendFloat32(std::string& out, float x) { AppendFloat<float>(out, x, 1e-6f, 1e21f); }

void AppendValue(std::string& out, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      out += "null";
      return;
    case boost::json::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      return;
    case boost::json::kind::int64:
      // 9007199254740993 (2^53 + 1) is written 9007199254740992. Use Writer::Int where the exact
      // integer matters.
      AppendFloat64(out, static_cast<double>(v.get_int64()));
      return;
    case boost::json::kind::uint64:
      AppendFloat64(out, static_cast<double>(v.get_uint64()));
      return;
    case boost::json::kind::double_:
      AppendFloat64(out, v.get_double());
      return;
    case boost::json::kind::string:
      AppendString(out, std::string_view(v.get_string()));
      return;
    case boost::json::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v.get_array()) {
        if (!first) out += ',';
        first = false;
        AppendValue(out, item);
      }
      out += ']';
      return;
    }
    case boost::json::kind::object:
      AppendObjectSorted(out, v.get_object());
      return;
  }
}

// Runs before each value. After a key, Key has already placed any comma, so only the flag is
// reset; otherwise the value is an array element or the document itself.
void Writer::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (need_comma_) out_ += ',';
}

Writer& Writer::BeginObject() {
  BeforeValue();
  out_ += '{';
  // The first item inside a new container takes no comma.
  need_comma_ = false;
  return *this;
}

Writer& Writer::EndObject() {
  out_ += '}';
  // A closed container counts as a finished value of its parent, so the next sibling needs a
  // comma. That is why one flag is enough at any depth, without a stack.
  need_comma_ = true;
  return *this;
}

Writer& Writer::BeginArray() {
  BeforeValue();
  out_ += '[';
  need_comma_ = false;
  return *this;
}

Writer& Writer::EndArray() {
  out_ += ']';
  need_comma_ = true;
  return *this;
}

// Places the comma itself and clears need_comma_, so the value that follows gets none.
Writer& Writer::Key(std::string_view key) {
  if (need_comma_) out_ += ',';
  AppendString(out_, key);
  out_ += ':';
  after_key_ = true;
  need_comma_ = false;
  return *this;
}

Writer& Writer::String(std::string_view s) {
  BeforeValue();
  AppendString(out_, s);
  need_comma_ = true;
  return *this;
}

Writer& Writer::Int(int64_t n) {
  BeforeValue();
  // The longest int64_t, -9223372036854775808, takes 20 characters. The digits are exact, as no
  // double is involved.
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof(buf), n).ptr);
  need_comma_ = true;
  return *this;
}

Writer& Writer::Uint(uint64_t n) {
  BeforeValue();
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof(buf), n).ptr);
  need_comma_ = true;
  return *this;
}

Writer& Writer::Bool(bool b) {
  BeforeValue();
  out_ += b ? "true" : "false";
  need_comma_ = true;
  return *this;
}

Writer& Writer::Null() {
  BeforeValue();
  out_ += "null";
  need_comma_ = true;
  return *this;
}

Writer& Writer::Float64(double x) {
  BeforeValue();
  AppendFloat64(out_, x);
  need_comma_ = true;
  return *this;
}

Writer& Writer::Float32(float x) {
  BeforeValue();
  AppendFloat32(out_, x);
  need_comma_ = true;
  return *this;
}

// Keys inside v come out sorted, unlike members written through Key, which keep the order of the
// calls.
Writer& Writer::Value(const boost::json::value& v) {
  BeforeValue();
  AppendValue(out_, v);
  need_comma_ = true;
  return *this;
}

// The text is not checked: it must be one complete JSON value, and an empty one would leave a key
// without a value.
Writer& Writer::Raw(std::string_view json) {
  BeforeValue();
  out_ += json;
  need_comma_ = true;
  return *this;
}

Writer& Writer::Member(std::string_view key, const std::vector<std::string>& list) {
  Key(key).BeginArray();
  for (const auto& s : list) String(s);
  return EndArray();
}

}  // namespace tav::json
