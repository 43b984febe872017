#pragma once
// A small JSON writer whose output is byte-for-byte what the terminal agents and the platform already
// receive: members in the order they are written, map keys sorted by the caller (or by Value for
// decoded objects), "<" ">" "&" and U+2028/U+2029 escaped, invalid UTF-8 replaced, and numbers in the
// shortest form that reads back to the same value.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

namespace tav::json {

// Appends s as one quoted JSON string. Escapes '"', '\\', control characters (\n \r \t short, the
// others as \u00XX), '<' '>' '&' as \u003c \u003e \u0026, U+2028/U+2029 as \u2028 \u2029; every byte
// that does not start a valid UTF-8 sequence becomes \ufffd.
void AppendString(std::string& out, std::string_view s);
// The text of s as one JSON string value.
std::string EncodeString(std::string_view s);

// Numbers as a double-precision value: shortest round-trip digits, plain decimal when
// 1e-6 <= |x| < 1e21, else exponent form ("1e+21", "1.5e-7", "1e-10": a leading zero of a
// negative exponent is dropped). NaN and infinities have no JSON form; they are written as null.
void AppendFloat64(std::string& out, double x);
// The same rules applied to a single-precision value: the digits are the shortest that read back to
// the same float (0.1f gives "0.1", not "0.10000000149011612").
void AppendFloat32(std::string& out, float x);

// Writes a decoded JSON document as a value decoded into a generic object would be written again:
// object keys sorted bytewise, every number as a double-precision value. boost::json keeps integer
// text as int64/uint64; those are converted to double first, so a number beyond 2^53 loses the
// same digits it would lose when decoded as a double, and integer text within 2^53 reads the same.
void AppendValue(std::string& out, const boost::json::value& v);

// Streams one document into a string. Commas and colons are placed by the writer; the caller only
// says what comes next.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view key);

  Writer& String(std::string_view s);
  Writer& Int(int64_t n);
  Writer& Uint(uint64_t n);
  Writer& Bool(bool b);
  Writer& Null();
  Writer& Float64(double x);
  Writer& Float32(float x);
  // A decoded document, written as AppendValue does.
  Writer& Value(const boost::json::value& v);
  // Already-encoded JSON, written as it stands.
  Writer& Raw(std::string_view json);

  // Key followed by a value, the common case of record members.
  Writer& Member(std::string_view key, std::string_view s) { return Key(key).String(s); }
  Writer& Member(std::string_view key, const char* s) { return Key(key).String(s); }
  Writer& Member(std::string_view key, const std::string& s) { return Key(key).String(s); }
  Writer& Member(std::string_view key, int64_t n) { return Key(key).Int(n); }
  Writer& Member(std::string_view key, int32_t n) { return Key(key).Int(n); }
  Writer& Member(std::string_view key, bool b) { return Key(key).Bool(b); }
  Writer& Member(std::string_view key, double x) { return Key(key).Float64(x); }
  Writer& Member(std::string_view key, float x) { return Key(key).Float32(x); }
  Writer& Member(std::string_view key, const boost::json::value& v) { return Key(key).Value(v); }
  // A list of texts; an empty vector is [] (callers write null themselves where a list is absent).
  Writer& Member(std::string_view key, const std::vector<std::string>& list);

  std::string& Out() { return out_; }

 private:
  void BeforeValue();

  std::string& out_;
  bool need_comma_ = false;
  bool after_key_ = false;
};

}  // namespace tav::json
