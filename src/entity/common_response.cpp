#include "entity/common_response.h"

#include <string_view>

#include "entity/err_code.h"

namespace tav::entity {
namespace {

// Well-formed UTF-8 sequence length at s[i] (lead byte >= 0x80), 0 when malformed.
size_t Utf8Length(std::string_view s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  size_t n = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
  } else {
    return 0;
  }
  if (s.size() - i < n) return 0;
  const auto c1 = static_cast<unsigned char>(s[i + 1]);
  if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 > 0x9F) || (c == 0xF0 && c1 < 0x90) ||
      (c == 0xF4 && c1 > 0x8F)) {
    return 0;
  }
  for (size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
  }
  return n;
}

// A JSON string as replies write them: besides the required escapes, '<', '>' and '&' and the line
// separators U+2028 and U+2029 are escaped so a reply is safe to embed in HTML or JavaScript, and a
// malformed UTF-8 byte becomes U+FFFD.
void AppendString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const size_t n = Utf8Length(s, i);
      if (n == 0) {
        out.append("\\ufffd");
        ++i;
      } else if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                 (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
        out.append(static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
        i += n;
      } else {
        out.append(s.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default:
        if (c < 0x20 || c == '<' || c == '>' || c == '&') {
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
}

}  // namespace

CommonResponse& CommonResponse::ParseError(const errors::Error& err) {
  ErrCode code = ErrSuccess;
  if (err) code = errors::Find<ErrCode>(err).value_or(ErrServerInternal);
  Code = code.Int64();
  Message = code.Error();
  Describe = code.String();
  return *this;
}

std::string CommonResponse::ToJson() const {
  std::string out = "{\"code\":";
  out += std::to_string(Code);
  out += ",\"message\":";
  AppendString(out, Message);
  out += ",\"describe\":";
  AppendString(out, Describe);
  out += '}';
  return out;
}

CommonResponse NewCommonResponse() { return CommonResponse{}; }

}  // namespace tav::entity
