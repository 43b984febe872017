#include "core/http/urlencoded.h"

#include <array>
#include <boost/url/params_encoded_view.hpp>
#include <boost/url/parse_query.hpp>

#include "core/strings/strings.h"

namespace tav::http {
namespace {

// The characters a query holds as they are: unreserved, sub-delims, ':', '@', '/' and '?'.
constexpr std::array<bool, 256> QueryChars() {
  std::array<bool, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (char c : std::string_view("-._~!$&'()*+,;=:@/?")) t[static_cast<unsigned char>(c)] = true;
  return t;
}
constexpr std::array<bool, 256> kQueryChars = QueryChars();

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes one key or value whose escapes are known to be complete.
void DecodeInto(std::string_view in, std::string& out) {
  out.resize(in.size());
  char* w = out.data();
  const char* p = in.data();
  const char* const end = p + in.size();
  while (p != end) {
    const char c = *p;
    if (c == '%') {
      *w++ = static_cast<char>(HexDigit(p[1]) * 16 + HexDigit(p[2]));
      p += 3;
    } else {
      *w++ = c == '+' ? ' ' : c;
      ++p;
    }
  }
  out.resize(static_cast<size_t>(w - out.data()));
}

// Boost.URL's reading, for text the one-pass reader did not accept: its verdict, and the same
// splitting and decoding when it accepts.
errors::Error AppendChecked(std::string_view text, FormValues& out) {
  // Boost.URL 1.81 reads the last value of a query past the end of a view that is not
  // terminated (it stops at a NUL), so the text is parsed from a terminated copy.
  const std::string terminated(text);
  auto parsed = boost::urls::parse_query(boost::urls::string_view(terminated.data(), terminated.size()));
  if (!parsed) return errors::Errorf("invalid form encoding: {}", parsed.error().message());
  for (auto p : *parsed) {
    if (p.key.empty()) continue;
    // Boost.URL's views are not terminated: convert by pointer and size, never through a C string.
    std::string key, value;
    DecodeInto(std::string_view(p.key.data(), p.key.size()), key);
    if (p.has_value) DecodeInto(std::string_view(p.value.data(), p.value.size()), value);
    out.emplace_back(strings::ToLower(key), std::move(value));
  }
  return {};
}

}  // namespace

errors::Error AppendUrlEncoded(std::string_view text, FormValues& out) {
  if (text.empty()) return {};
  const size_t first = out.size();
  const char* p = text.data();
  const char* const end = p + text.size();
  // One parameter at a time: its key up to the first '=', its value up to the next '&'.
  while (true) {
    const char* key_end = nullptr;
    const char* start = p;
    while (p != end && *p != '&') {
      const char c = *p;
      if (c == '%') {
        if (end - p < 3 || HexDigit(p[1]) < 0 || HexDigit(p[2]) < 0) {
          out.resize(first);
          return AppendChecked(text, out);
        }
        p += 3;
        continue;
      }
      if (!kQueryChars[static_cast<unsigned char>(c)]) {
        out.resize(first);
        return AppendChecked(text, out);
      }
      if (c == '=' && !key_end) key_end = p;
      ++p;
    }
    const std::string_view key(start, static_cast<size_t>((key_end ? key_end : p) - start));
    if (!key.empty()) {
      auto& [k, v] = out.emplace_back();
      DecodeInto(key, k);
      k = strings::ToLower(k);
      if (key_end) DecodeInto(std::string_view(key_end + 1, static_cast<size_t>(p - key_end - 1)), v);
    }
    if (p == end) break;
    ++p;  // the '&'
  }
  return {};
}

}  // namespace tav::http
