/*
 * Builds a log line by appending to a buffer the caller supplies, as a JSON object or as
 * tab-separated text. EncodeLine drives the work: timestamp, level and content come first, then
 * the caller, trace, span and fields that are present. Field values arrive already encoded as
 * JSON, so the JSON form copies them while the plain form takes their quotes and escapes off
 * again. The only state kept between lines is a per-thread cache of the formatted second, so
 * threads encode without locking.
 */
#include "core/logger/line_encoder.h"

#include <cstdint>
#include <ctime>
#include <limits>

#include "core/logger/logger.h"

namespace tav::logger {
namespace {

// Length of the well-formed UTF-8 sequence starting at s[i] (a lead byte >= 0x80), or 0 when the
// bytes there are not one: overlong forms, surrogates and values above U+10FFFF are refused.
size_t Utf8SequenceLength(std::string_view s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  size_t n = 0;
  // C0 and C1 could only start overlong forms, bytes from F5 up would exceed U+10FFFF, and 80 to
  // BF are continuation bytes; all of them end in the final branch.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is refused before its missing bytes are read.
  if (s.size() - i < n) return 0;
  const auto c1 = static_cast<unsigned char>(s[i + 1]);
  // These lead bytes allow only part of the continuation range. ED A0 80, for example, would
  // decode to the surrogate U+D800. A second byte that is no continuation byte at all is left to
  // the loop below.
  if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 > 0x9F) || (c == 0xF0 && c1 < 0x90) ||
      (c == 0xF4 && c1 > 0x8F)) {
    return 0;
  }
  for (size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
  }
  return n;
}

// Expects a code point up to U+10FFFF that is not a surrogate, and does not check;
// AppendPlainValue replaces lone surrogates before calling. U+00E9 becomes C3 A9: 0xC0 | 3, then
// 0x80 | 0x29.
void AppendUtf8(fmt::memory_buffer& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool ReadHex4(std::string_view s, size_t i, uint32_t& v) {
  // i must not lie beyond the end, since the subtraction is unsigned. v is meaningful only when
  // the result is true.
  if (s.size() - i < 4) return false;
  v = 0;
  for (size_t k = 0; k < 4; ++k) {
    const char c = s[i + k];
    v <<= 4;
    if (c >= '0' && c <= '9') {
      v |= static_cast<uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      v |= static_cast<uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      v |= static_cast<uint32_t>(c - 'A' + 10);
    } else {
      return false;
    }
  }
  return true;
}

// The formatted second of the last line this thread wrote: most lines of a busy process fall into
// the same second, so the calendar conversion runs about once a second per thread.
struct SecondCache {
  // No real time has this value, so a thread's first line fills the cache.
  int64_t second = std::numeric_limits<int64_t>::min();
  // Part of the key: a new format within the same second must rebuild the text too.
  std::string format;
  std::string head;  // date and time up to the seconds, or the whole custom text
  std::string zone;  // "+08:00" or "Z"; empty for a custom format
};

void FillCache(SecondCache& cache, int64_t second, const std::string& time_format) {
  cache.second = second;
  cache.format = time_format;
  const auto t = static_cast<std::time_t>(second);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[256];
  const char* pattern = time_format.empty() ? "%Y-%m-%dT%H:%M:%S" : time_format.c_str();
  // A custom text that does not fit in buf gives 0, which leaves head empty.
  const size_t n = std::strftime(buf, sizeof buf, pattern, &tm);
  cache.head.assign(buf, n);
  cache.zone.clear();
  if (time_format.empty()) {
    // Seconds to minutes: 28800 gives 480 and "+08:00", -12600 gives -210 and "-03:30". The sign
    // is taken before the division into hours, where an offset of minus thirty minutes would lose
    // it.
    long off = tm.tm_gmtoff / 60;
    if (off == 0) {
      cache.zone = "Z";
    } else {
      const char sign = off < 0 ? '-' : '+';
      if (off < 0) off = -off;
      cache.zone = fmt::format("{}{:02}:{:02}", sign, off / 60, off % 60);
    }
  }
}

}  // namespace

// Copies in runs: start is the first byte not yet written, and a run is written only when a byte
// needs replacing or the text ends. For a"b that means a, then the escaped quote, then b. The byte
// 0x7f passes unchanged, as JSON allows.
void AppendJsonChars(fmt::memory_buffer& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  const char* p = s.data();
  size_t start = 0;
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      // A valid sequence stays in the current run. With a length of 0 the code falls through and
      // replaces this one byte.
      if (const size_t n = Utf8SequenceLength(s, i)) {
        i += n;
        continue;
      }
    }
    out.append(p + start, p + i);
    switch (c) {
      case '"':
        out.append(std::string_view("\\\""));
        break;
      case '\\':
        out.append(std::string_view("\\\\"));
        break;
      case '\n':
        out.append(std::string_view("\\n"));
        break;
      case '\r':
        out.append(std::string_view("\\r"));
        break;
      case '\t':
        out.append(std::string_view("\\t"));
        break;
      case '\b':
        out.append(std::string_view("\\b"));
        break;
      case '\f':
        out.append(std::string_view("\\f"));
        break;
      default:
        if (c < 0x20) {
          const char esc[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
          out.append(esc, esc + sizeof esc);
        } else {
          // Only one byte is consumed, so E4 B8 at the end of the text gives two replacement
          // characters.
          out.append(std::string_view("\\ufffd"));
        }
    }
    ++i;
    start = i;
  }
  out.append(p + start, p + s.size());
}

void AppendJsonString(fmt::memory_buffer& out, std::string_view s) {
  out.push_back('"');
  AppendJsonChars(out, s);
  out.push_back('"');
}

std::string QuoteJson(std::string_view s) {
  fmt::memory_buffer buf;
  AppendJsonString(buf, s);
  return fmt::to_string(buf);
}

void AppendPlainText(fmt::memory_buffer& out, std::string_view s) {
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // Bytes from 0x80 up pass without a UTF-8 check, unlike in AppendJsonChars.
    if (c >= 0x20 && c != 0x7f) continue;
    out.append(s.substr(start, i - start));
    start = i + 1;
    switch (c) {
      case '\n':
        out.append(std::string_view("\\n"));
        break;
      case '\r':
        out.append(std::string_view("\\r"));
        break;
      case '\t':
        out.append(std::string_view("\\t"));
        break;
      default:
        fmt::format_to(std::back_inserter(out), "\\u{:04x}", c);
    }
  }
  out.append(s.substr(start));
}

void AppendPlainValue(fmt::memory_buffer& out, std::string_view json) {
  // Numbers, true, false and null have no quotes and are copied whole; an empty value adds
  // nothing.
  if (json.size() < 2 || json.front() != '"' || json.back() != '"') {
    out.append(json);
    return;
  }
  const std::string_view s = json.substr(1, json.size() - 2);
  for (size_t i = 0; i < s.size(); ++i) {
    // A backslash in the last place is copied as it is, which keeps the read of the next character
    // within s.
    if (s[i] != '\\' || i + 1 == s.size()) {
      out.push_back(s[i]);
      continue;
    }
    const char e = s[++i];
    switch (e) {
      // Control characters stay escaped: a plain line is one line, its fields apart by tabs.
      case 'n':
      case 'r':
      case 't':
      case 'b':
      case 'f':
        out.push_back('\\');
        out.push_back(e);
        break;
      case 'u': {
        uint32_t cp = 0;
        // Without four hex digits the backslash is dropped, u is written, and the characters after
        // it are handled as ordinary text.
        if (!ReadHex4(s, i + 1, cp)) {
          out.push_back('u');
          break;
        }
        // i now stands on the last hex digit, so a second escape would begin at i + 1.
        i += 4;
        uint32_t low = 0;
        // A high surrogate needs six more characters forming a low one. D83D followed by DE00
        // gives 0x10000 + 0xF400 + 0x200 = 0x1F600. If the second escape is not a low surrogate it
        // is not consumed, and the loop decodes it by itself.
        if (cp >= 0xD800 && cp < 0xDC00 && s.size() - i > 6 && s[i + 1] == '\\' && s[i + 2] == 'u' &&
            ReadHex4(s, i + 3, low) && low >= 0xDC00 && low < 0xE000) {
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          i += 6;
        } else if (cp >= 0xD800 && cp < 0xE000) {
          // Half a pair has no UTF-8 form.
          cp = 0xFFFD;
        }
        if (cp < 0x20 || cp == 0x7f) {
          fmt::format_to(std::back_inserter(out), "\\u{:04x}", cp);
        } else {
          AppendUtf8(out, cp);
        }
        break;
      }
      default:
        out.push_back(e);  // \" \\ \/
    }
  }
}

// The result points into file and is valid only as long as file is. The last "/src/" counts;
// without one, "/opt/lib/a/b.h" gives "a/b.h".
std::string_view ShortCaller(std::string_view file) {
  if (const size_t pos = file.rfind("/src/"); pos != std::string_view::npos) return file.substr(pos + 5);
  if (file.starts_with("src/")) return file.substr(4);
  const size_t last = file.rfind('/');
  // For a slash at position 0, last - 1 below would wrap around.
  if (last == std::string_view::npos || last == 0) return file;
  const size_t before = file.rfind('/', last - 1);
  return before == std::string_view::npos ? file : file.substr(before + 1);
}

void AppendTimestamp(fmt::memory_buffer& out, std::chrono::system_clock::time_point t,
                     const std::string& time_format) {
  thread_local SecondCache cache;
  const int64_t ms = std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
  int64_t second = ms / 1000;
  int64_t milli = ms % 1000;
  // The remainder of a negative count is negative, so times before the epoch borrow a second: -1
  // ms becomes second -1 and milli 999.
  if (milli < 0) {
    milli += 1000;
    second -= 1;
  }
  if (second != cache.second || time_format != cache.format) FillCache(cache, second, time_format);
  out.append(cache.head);
  // A custom format gets neither milliseconds nor zone.
  if (!time_format.empty()) return;
  const char frac[] = {'.', static_cast<char>('0' + milli / 100), static_cast<char>('0' + milli / 10 % 10),
                       static_cast<char>('0' + milli % 10)};
  out.append(frac, frac + sizeof frac);
  out.append(cache.zone);
}

void EncodeLine(fmt::memory_buffer& out, Encoding encoding, const std::string& time_format,
                std::chrono::system_clock::time_point t, const LineParts& parts) {
  // A view into the file name held by loc; without loc the line has no caller part.
  const std::string_view caller = parts.loc ? ShortCaller(parts.loc->file_name()) : std::string_view();
  const uint_least32_t line = parts.loc ? parts.loc->line() : 0;
  if (encoding == Encoding::kJson) {
    out.append(std::string_view("{\"@timestamp\":\""));
    // The timestamp and the level are copied unescaped, so a custom format must not produce
    // quotes, backslashes or control characters here.
    AppendTimestamp(out, t, time_format);
    out.append(std::string_view("\",\"level\":\""));
    out.append(parts.level);
    out.append(std::string_view("\",\"content\":"));
    AppendJsonString(out, parts.content);
    if (parts.loc) {
      out.append(std::string_view(",\"caller\":\""));
      // The variant without quotes, because the line number goes inside the same string.
      AppendJsonChars(out, caller);
      fmt::format_to(std::back_inserter(out), ":{}\"", line);
    }
    if (!parts.trace.empty()) {
      out.append(std::string_view(",\"trace\":"));
      AppendJsonString(out, parts.trace);
    }
    if (!parts.span.empty()) {
      out.append(std::string_view(",\"span\":"));
      AppendJsonString(out, parts.span);
    }
    if (parts.fields) {
      for (const Field& f : *parts.fields) {
        out.push_back(',');
        AppendJsonString(out, f.key);
        out.push_back(':');
        // f.json must already be valid JSON, as it is copied unchecked. An empty one becomes null
        // to keep the object well formed. Repeated keys are all written, in the order given.
        out.append(f.json.empty() ? std::string_view("null") : std::string_view(f.json));
      }
    }
    out.append(std::string_view("}\n"));
    return;
  }
  AppendTimestamp(out, t, time_format);
  out.push_back('\t');
  out.append(parts.level);
  out.push_back('\t');
  // Tabs inside the text are escaped, so a real tab always separates two parts.
  AppendPlainText(out, parts.content);
  if (parts.loc) fmt::format_to(std::back_inserter(out), "\tcaller={}:{}", caller, line);
  if (!parts.trace.empty()) {
    out.append(std::string_view("\ttrace="));
    AppendPlainText(out, parts.trace);
  }
  if (!parts.span.empty()) {
    out.append(std::string_view("\tspan="));
    AppendPlainText(out, parts.span);
  }
  if (parts.fields) {
    for (const Field& f : *parts.fields) {
      out.push_back('\t');
      AppendPlainText(out, f.key);
      out.push_back('=');
      AppendPlainValue(out, f.json);
    }
  }
  out.push_back('\n');
}

}  // namespace tav::logger
