/*
 * Turns gRPC's header and framing values to and from text and bytes. The functions keep no state
 * between calls, so they can be used from any thread and in any order. The parsers that return an
 * optional leave it empty on bad input, while PercentDecode copies what it cannot decode.
 */
#include "rpc/grpc_wire.h"

#include <array>
#include <charconv>

namespace tav::rpc {

namespace {

constexpr int64_t kMaxDigits = 99'999'999;  // eight digits

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string GrpcTimeoutValue(std::chrono::nanoseconds left) {
  struct Unit {
    int64_t nanos;
    char name;
  };
  static constexpr std::array<Unit, 6> kUnits{{{1, 'n'},
                                               {1'000, 'u'},
                                               {1'000'000, 'm'},
                                               {1'000'000'000, 'S'},
                                               {60'000'000'000, 'M'},
                                               {3'600'000'000'000, 'H'}}};
  const int64_t ns = left.count() > 0 ? left.count() : 1;
  for (const Unit& u : kUnits) {
    // 2 seconds is 2000000000 ns, ten digits and too long for 'n', so the next unit gives
    // "2000000u". Rounding up turns 100000001 ns into "100001u" rather than "100000u".
    const int64_t n = (ns + u.nanos - 1) / u.nanos;  // rounded up
    if (n <= kMaxDigits) return std::to_string(n) + u.name;
  }
  return std::to_string(kMaxDigits) + 'H';
}

std::optional<std::chrono::nanoseconds> ParseGrpcTimeout(std::string_view value) {
  // One to eight digits and the unit letter.
  if (value.size() < 2 || value.size() > 9) return std::nullopt;
  int64_t n = 0;
  const char* end = value.data() + value.size() - 1;
  auto [ptr, ec] = std::from_chars(value.data(), end, n);
  // The number must end right before the unit, so "5xS" fails; from_chars accepts a minus sign,
  // hence the test for n < 0.
  if (ec != std::errc() || ptr != end || n < 0) return std::nullopt;
  switch (value.back()) {
    case 'n':
      return std::chrono::nanoseconds(n);
    case 'u':
      return std::chrono::microseconds(n);
    case 'm':
      return std::chrono::milliseconds(n);
    case 'S':
      return std::chrono::seconds(n);
    case 'M':
      return std::chrono::minutes(n);
    case 'H':
      return std::chrono::hours(n);
    default:
      return std::nullopt;
  }
}

std::string PercentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // unsigned char keeps bytes from 0x80 up positive, so the range test and the kHex index hold:
  // "50%" becomes "50%25" and byte 0xE9 becomes "%E9".
  for (unsigned char c : text) {
    if (c >= 0x20 && c <= 0x7e && c != '%') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    }
  }
  return out;
}

std::string PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text: "%41" gives 'A', while "%4" at the end is copied as it
    // is.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = HexValue(text[i + 1]);
      const int lo = HexValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi << 4 | lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

GrpcCode CodeOfHttpStatus(int http_status) {
  switch (http_status) {
    case 400:
      return kInternal;
    case 401:
      return kUnauthenticated;
    case 403:
      return kPermissionDenied;
    case 404:
      return kUnimplemented;
    case 429:
    case 502:
    case 503:
    case 504:
      return kUnavailable;
    default:
      return kUnknown;
  }
}

GrpcCode CodeOfResetStream(uint32_t http2_error) {
  switch (http2_error) {
    case 0x7:
      return kUnavailable;  // REFUSED_STREAM: the server never processed the stream
    case 0x8:
      return kCancelled;  // CANCEL
    case 0xb:
      return kResourceExhausted;  // ENHANCE_YOUR_CALM
    case 0xc:
      return kPermissionDenied;  // INADEQUATE_SECURITY
    default:
      return kInternal;
  }
}

std::optional<int> ParseGrpcStatus(std::string_view value) {
  int code = 0;
  auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), code);
  // The number must fill the whole value: "14" gives 14, "14x" and empty text give nothing.
  if (ec != std::errc() || ptr != value.data() + value.size() || value.empty()) return std::nullopt;
  return code;
}

void PutMessagePrefix(uint8_t* out, bool compressed, uint32_t length) {
  out[0] = compressed ? 1 : 0;
  // A length of 258 is written as 0 0 1 2.
  out[1] = static_cast<uint8_t>(length >> 24);
  out[2] = static_cast<uint8_t>(length >> 16);
  out[3] = static_cast<uint8_t>(length >> 8);
  out[4] = static_cast<uint8_t>(length);
}

std::string Base64Encode(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Room for the padded length, an upper bound for the unpadded text made here.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes make 24 bits, read as four groups of six: "abc" gives "YWJj".
    const uint32_t v = static_cast<uint8_t>(bytes[i]) << 16 | static_cast<uint8_t>(bytes[i + 1]) << 8 |
                       static_cast<uint8_t>(bytes[i + 2]);
    out += {kAlphabet[v >> 18], kAlphabet[v >> 12 & 63], kAlphabet[v >> 6 & 63], kAlphabet[v & 63]};
  }
  // Leftover bytes yield only the characters that carry their bits: "a" gives "YQ", "ab" gives
  // "YWI".
  if (bytes.size() - i == 1) {
    const uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
    out += {kAlphabet[v >> 18], kAlphabet[v >> 12 & 63]};
  } else if (bytes.size() - i == 2) {
    const uint32_t v = static_cast<uint8_t>(bytes[i]) << 16 | static_cast<uint8_t>(bytes[i + 1]) << 8;
    out += {kAlphabet[v >> 18], kAlphabet[v >> 12 & 63], kAlphabet[v >> 6 & 63]};
  }
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // One character over a multiple of four holds six bits, less than a byte, so no encoding ends
  // that way.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z')
      v = c - 'A';
    else if (c >= 'a' && c <= 'z')
      v = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      v = c - '0' + 52;
    else if (c == '+')
      v = 62;
    else if (c == '/')
      v = 63;
    else
      return std::nullopt;
    // Older bits fall off the top of acc without harm, since at most the lowest 12 are still
    // needed.
    acc = acc << 6 | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>(acc >> bits & 0xff));
    }
  }
  // Fewer than eight leftover bits are dropped: "YQ" holds 12, one byte and four spare bits.
  return out;
}

bool IsGrpcContentType(std::string_view content_type) {
  constexpr std::string_view kGrpc = "application/grpc";
  if (content_type.substr(0, kGrpc.size()) != kGrpc) return false;
  // The size test comes first so that the index stays inside the text; "application/grpc-web" is
  // refused because '-' starts neither a suffix nor a parameter.
  return content_type.size() == kGrpc.size() || content_type[kGrpc.size()] == '+' ||
         content_type[kGrpc.size()] == ';';
}

}  // namespace tav::rpc
