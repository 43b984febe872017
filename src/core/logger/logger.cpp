// Minimal first version: JSON lines on standard error. Rotation and modes come next.
#include "core/logger/logger.h"

#include <cstdio>
#include <ctime>
#include <mutex>

namespace tav::logger {
namespace {
std::mutex g_mu;
Level g_level = Level::kInfo;
const char* Name(Level l) {
  switch (l) {
    case Level::kDebug: return "debug";
    case Level::kInfo: return "info";
    case Level::kError: return "error";
    case Level::kSevere: return "severe";
  }
  return "info";
}
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') { out += '\\'; out += c; }
    else if (static_cast<unsigned char>(c) < 0x20) out += fmt::format("\\u{:04x}", c);
    else out += c;
  }
  out += '"';
  return out;
}
void Line(std::string_view level, std::string_view content, const std::source_location& loc,
          std::string_view trace, std::string_view span, const std::vector<Field>& fields) {
  std::string s = fmt::format("{{\"@timestamp\":\"{}\",\"level\":\"{}\",\"content\":{},\"caller\":\"{}:{}\"",
                              std::time(nullptr), level, Quote(content), loc.file_name(), loc.line());
  if (!trace.empty()) s += fmt::format(",\"trace\":{}", Quote(trace));
  if (!span.empty()) s += fmt::format(",\"span\":{}", Quote(span));
  for (const auto& f : fields) s += fmt::format(",{}:{}", Quote(f.key), f.json);
  s += "}\n";
  std::lock_guard lk(g_mu);
  std::fwrite(s.data(), 1, s.size(), stderr);
}
}  // namespace

errors::Error SetUp(const LogConf&) { return {}; }
void Close() {}
bool Enabled(Level level) { return level >= g_level; }
Field F(std::string key, std::string_view text) { return {std::move(key), Quote(text)}; }
Field F(std::string key, const char* text) { return {std::move(key), Quote(text)}; }
Field F(std::string key, const std::string& text) { return {std::move(key), Quote(text)}; }
Field F(std::string key, int64_t n) { return {std::move(key), std::to_string(n)}; }
Field F(std::string key, int n) { return {std::move(key), std::to_string(n)}; }
Field F(std::string key, uint64_t n) { return {std::move(key), std::to_string(n)}; }
Field F(std::string key, double d) { return {std::move(key), fmt::format("{}", d)}; }
Field F(std::string key, bool b) { return {std::move(key), b ? "true" : "false"}; }
Field F(std::string key, std::chrono::nanoseconds d) { return {std::move(key), Quote(FormatDuration(d))}; }

void Write(Level level, std::string_view content, const std::source_location& loc, std::string_view trace,
           std::string_view span, const std::vector<Field>& fields) {
  Line(Name(level), content, loc, trace, span, fields);
}
void WriteSlow(std::string_view content, const std::source_location& loc, std::string_view trace,
               std::string_view span, const std::vector<Field>& fields) {
  Line("slow", content, loc, trace, span, fields);
}

Logger Logger::WithFields(std::vector<Field> fields) const {
  Logger l = *this;
  for (auto& f : fields) l.fields_.push_back(std::move(f));
  return l;
}
void Logger::Infow(std::string_view content, std::vector<Field> fields, std::source_location loc) const {
  auto all = fields_;
  for (auto& f : fields) all.push_back(std::move(f));
  Write(Level::kInfo, content, loc, trace_, span_, all);
}
void Logger::Errorw(std::string_view content, std::vector<Field> fields, std::source_location loc) const {
  auto all = fields_;
  for (auto& f : fields) all.push_back(std::move(f));
  Write(Level::kError, content, loc, trace_, span_, all);
}
const Logger& Global() {
  static const Logger g;
  return g;
}
std::string FormatDuration(std::chrono::nanoseconds d) { return fmt::format("{}ns", d.count()); }
void StderrWithTime(std::string_view text) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  std::fprintf(stderr, "%s %.*s\n", buf, static_cast<int>(text.size()), text.data());
}
}  // namespace tav::logger
