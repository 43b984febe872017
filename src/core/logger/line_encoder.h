#pragma once
// Building one log line: the JSON object or the tab-separated plain text, with the timestamp, level,
// content, caller, trace, span and fields. Kept apart from the sinks so the encoding can be checked
// on its own and so a line is built once, in one buffer, before any lock is taken.
#include <fmt/format.h>

#include <chrono>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

namespace tav::logger {

struct Field;

enum class Encoding { kJson, kPlain };

// Appends s as a JSON string literal: quotes, backslashes and control characters escaped, valid
// UTF-8 passed through, each byte of an invalid sequence replaced by U+FFFD so the line stays JSON.
void AppendJsonString(fmt::memory_buffer& out, std::string_view s);
// The same without the surrounding quotes.
void AppendJsonChars(fmt::memory_buffer& out, std::string_view s);
std::string QuoteJson(std::string_view s);

// s for the plain encoding, where a line is one line and its parts are apart by tabs: line ends and
// tabs as \n, \r and \t, other control characters as \u00XX, everything else as it is.
void AppendPlainText(fmt::memory_buffer& out, std::string_view s);
// The text of an encoded field value for the plain encoding: JSON strings lose their quotes and
// escapes but for those of control characters, which stay escaped as AppendPlainText writes them;
// numbers and literals stay as they are.
void AppendPlainValue(fmt::memory_buffer& out, std::string_view json);

// "core/logger/logger.cpp" for ".../src/core/logger/logger.cpp"; paths outside src/ keep their
// last two elements.
std::string_view ShortCaller(std::string_view file);

// Local time of t: RFC 3339 with milliseconds ("2026-12-15T10:11:12.345+08:00") when time_format is
// empty, else time_format as a strftime pattern.
void AppendTimestamp(fmt::memory_buffer& out, std::chrono::system_clock::time_point t,
                     const std::string& time_format);

struct LineParts {
  std::string_view level;
  std::string_view content;
  const std::source_location* loc = nullptr;
  std::string_view trace;
  std::string_view span;
  const std::vector<Field>* fields = nullptr;
};

// The whole line, ending with '\n'.
void EncodeLine(fmt::memory_buffer& out, Encoding encoding, const std::string& time_format,
                std::chrono::system_clock::time_point t, const LineParts& parts);

}  // namespace tav::logger
