#pragma once
// The process's levelled logger. Lines are JSON objects ("@timestamp", "level", "content", "caller",
// then "trace"/"span" and the line's own fields) or plain text, written to the console, to files
// ("file" mode) or to files in a folder named after the host ("volume" mode), rotated daily or by
// size.
//
// Levels: debug < info < error < severe; a line is written when its level is at least the
// configured one. Slow and stat lines have no level of their own and are written whenever info is.
// Each family has its own output: in the console mode debug, info and stat go to standard output
// and error, severe and slow to standard error; in the file modes they go to access.log (debug and
// info), error.log, severe.log, slow.log and stat.log under the log folder.
//
// Until SetUp is called the logger writes JSON lines to the console at info level. Writing is safe
// from any thread, also while SetUp switches the outputs; nothing is formatted for a disabled level.
#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/errors/error.h"

namespace spdlog::sinks {
class sink;
}  // namespace spdlog::sinks

namespace tav::logger {

enum class Level { kDebug = 0, kInfo = 1, kError = 2, kSevere = 3 };

// The `Log` block of the configuration.
//
// File names: with the daily rotation one file a day, "access_2026-12-15.log" and so on, a new one
// from the first line after local midnight (with Compress the earlier days' files become
// "access_2026-12-14.log.gz"); with the size rotation "access.log" and its backups "access.1.log"
// (the newest) to "access.<MaxBackups>.log", or "access.log" alone with MaxSize 0 (for logrotate,
// with Reopen on SIGHUP).
struct LogConf {
  std::string ServiceName;
  std::string Mode = "console";   // console, file, volume (as file, under Path/<host name>/)
  std::string Encoding = "json";  // json, plain
  std::string TimeFormat;         // empty: RFC 3339 with milliseconds, else a strftime pattern
  std::string Path = "logs";
  std::string Level = "info";         // debug, info, error, severe
  bool Compress = false;              // daily rotation: earlier days' files gzip-compressed
  int64_t KeepDays = 0;               // daily rotation: days of earlier files kept, 0 = all
  int64_t StackCooldownMillis = 100;  // accepted; no stack lines are written
  int64_t MaxBackups = 0;             // size rotation: files kept besides the current one, 0 = all
  int64_t MaxSize = 0;                // size rotation: megabytes per file, 0 = no limit
  std::string Rotation = "daily";     // daily, size
  // The level of the lines the system writes at error level in its normal course (RoutineErrorf):
  // error as the system has them, or info or debug, so that a level of error writes only failures.
  std::string RoutineLevel = "error";  // debug, info, error
};

// Applies the block; an error when a value is not accepted or the log folder cannot be made.
errors::Error SetUp(const LogConf& conf);
// What SetUp would refuse, found without changing anything: the values, and for the file modes
// whether the log folder exists or could be made by this process and files written in it.
errors::Error Check(const LogConf& conf);
// Opens the files of the last SetUp again (the logrotate convention after it moved them away): lines
// go to files of the same names, made anew. Nothing to do in the console mode.
errors::Error Reopen();
// Like SetUp, but every family goes to the given outputs instead of those of the mode: debug, info
// and stat to out, error, severe and slow to err (to out when err is null). For embedding the
// logger in tools and for tests.
errors::Error SetUpWithSinks(const LogConf& conf, std::shared_ptr<spdlog::sinks::sink> out,
                             std::shared_ptr<spdlog::sinks::sink> err = nullptr);
// Flushes every output.
void Flush();
// Flushes and closes files (at exit); later lines go to the console.
void Close();
bool Enabled(Level level);
// The level routine error lines are written at (Log.RoutineLevel).
Level RoutineLevel();

// One extra member of a log line. The value is kept as already-encoded JSON so that numbers stay
// numbers; the helpers below build it.
struct Field {
  std::string key;
  std::string json;
};
Field F(std::string key, std::string_view text);
Field F(std::string key, const char* text);
Field F(std::string key, const std::string& text);
Field F(std::string key, int64_t n);
Field F(std::string key, int n);
Field F(std::string key, uint64_t n);
Field F(std::string key, unsigned int n);
Field F(std::string key, long long n);
Field F(std::string key, unsigned long long n);
Field F(std::string key, double d);  // NaN and infinities as text, JSON has no numbers for them
Field F(std::string key, bool b);
Field F(std::string key, std::chrono::nanoseconds d);  // duration notation, as text
Field F(std::string key, const errors::Error& err);    // its text, or null when absent

// A format text that remembers where it was written, for the "caller" member.
template <class... Args>
struct Fmt {
  fmt::format_string<Args...> str;
  std::source_location loc;
  template <class S>
  consteval Fmt(const S& s, std::source_location l = std::source_location::current()) : str(s), loc(l) {}
};

// Counts one line at error or severe level in `tav_log_errors_total`, by the component (the source
// file) that wrote it, also when the level is not written: a failure that the process logs and carries
// on from shows on the metrics whatever the log level, so that an alert can fire on it.
void CountError(const std::source_location& loc);
// Counts one line written at error level in the process's normal course (the system writes a few such
// lines for every heartbeat) in `tav_log_routine_errors_total` instead, so that tav_log_errors_total
// counts failures only and an alert on it stays quiet on a healthy fleet.
void CountRoutineError(const std::source_location& loc);

// Writes one line. Used by the Logger methods and the free functions below.
void Write(Level level, std::string_view content, const std::source_location& loc, std::string_view trace,
           std::string_view span, const std::vector<Field>& fields);
void WriteSlow(std::string_view content, const std::source_location& loc, std::string_view trace,
               std::string_view span, const std::vector<Field>& fields);
void WriteStat(std::string_view content, const std::source_location& loc, std::string_view trace,
               std::string_view span, const std::vector<Field>& fields);

// A logger bound to a request's trace and span (both empty for the process-wide logger) and to
// fields every line carries (a service's "method", ...). Cheap to copy.
class Logger {
 public:
  Logger() = default;
  Logger(std::string trace, std::string span) : trace_(std::move(trace)), span_(std::move(span)) {}

  Logger WithFields(std::vector<Field> fields) const;
  const std::string& Trace() const { return trace_; }
  const std::string& Span() const { return span_; }

  template <class... Args>
  void Debugf(Fmt<std::type_identity_t<Args>...> f, Args&&... args) const {
    if (Enabled(Level::kDebug)) Emit(Level::kDebug, fmt::format(f.str, std::forward<Args>(args)...), f.loc);
  }
  template <class... Args>
  void Infof(Fmt<std::type_identity_t<Args>...> f, Args&&... args) const {
    if (Enabled(Level::kInfo)) Emit(Level::kInfo, fmt::format(f.str, std::forward<Args>(args)...), f.loc);
  }
  template <class... Args>
  void Errorf(Fmt<std::type_identity_t<Args>...> f, Args&&... args) const {
    CountError(f.loc);
    if (Enabled(Level::kError)) Emit(Level::kError, fmt::format(f.str, std::forward<Args>(args)...), f.loc);
  }
  // A line at error level that the system writes in its normal course: written as Errorf writes it
  // (at Log.RoutineLevel, error unless set otherwise), counted apart (CountRoutineError).
  template <class... Args>
  void RoutineErrorf(Fmt<std::type_identity_t<Args>...> f, Args&&... args) const {
    CountRoutineError(f.loc);
    const Level level = RoutineLevel();
    if (Enabled(level)) Emit(level, fmt::format(f.str, std::forward<Args>(args)...), f.loc);
  }
  template <class... Args>
  void Severef(Fmt<std::type_identity_t<Args>...> f, Args&&... args) const {
    CountError(f.loc);
    if (Enabled(Level::kSevere)) Emit(Level::kSevere, fmt::format(f.str, std::forward<Args>(args)...), f.loc);
  }
  template <class... Args>
  void Slowf(Fmt<std::type_identity_t<Args>...> f, Args&&... args) const {
    if (Enabled(Level::kInfo))
      WriteSlow(fmt::format(f.str, std::forward<Args>(args)...), f.loc, trace_, span_, fields_);
  }
  // Lines with fields of their own besides the bound ones.
  void Debugw(std::string_view content, std::vector<Field> fields,
              std::source_location loc = std::source_location::current()) const;
  void Infow(std::string_view content, std::vector<Field> fields,
             std::source_location loc = std::source_location::current()) const;
  void Errorw(std::string_view content, std::vector<Field> fields,
              std::source_location loc = std::source_location::current()) const;
  void Sloww(std::string_view content, std::vector<Field> fields,
             std::source_location loc = std::source_location::current()) const;

 private:
  void Emit(Level level, std::string_view content, const std::source_location& loc) const {
    Write(level, content, loc, trace_, span_, fields_);
  }
  std::string trace_;
  std::string span_;
  std::vector<Field> fields_;
};

// The process-wide logger (no request context).
const Logger& Global();

template <class... Args>
void Debugf(Fmt<std::type_identity_t<Args>...> f, Args&&... args) {
  if (Enabled(Level::kDebug))
    Write(Level::kDebug, fmt::format(f.str, std::forward<Args>(args)...), f.loc, {}, {}, {});
}
template <class... Args>
void Infof(Fmt<std::type_identity_t<Args>...> f, Args&&... args) {
  if (Enabled(Level::kInfo))
    Write(Level::kInfo, fmt::format(f.str, std::forward<Args>(args)...), f.loc, {}, {}, {});
}
template <class... Args>
void Errorf(Fmt<std::type_identity_t<Args>...> f, Args&&... args) {
  CountError(f.loc);
  if (Enabled(Level::kError))
    Write(Level::kError, fmt::format(f.str, std::forward<Args>(args)...), f.loc, {}, {}, {});
}
template <class... Args>
void Severef(Fmt<std::type_identity_t<Args>...> f, Args&&... args) {
  CountError(f.loc);
  if (Enabled(Level::kSevere))
    Write(Level::kSevere, fmt::format(f.str, std::forward<Args>(args)...), f.loc, {}, {}, {});
}

template <class... Args>
void Slowf(Fmt<std::type_identity_t<Args>...> f, Args&&... args) {
  if (Enabled(Level::kInfo)) WriteSlow(fmt::format(f.str, std::forward<Args>(args)...), f.loc, {}, {}, {});
}
template <class... Args>
void Statf(Fmt<std::type_identity_t<Args>...> f, Args&&... args) {
  if (Enabled(Level::kInfo)) WriteStat(fmt::format(f.str, std::forward<Args>(args)...), f.loc, {}, {}, {});
}

// Duration notation: hours, minutes and seconds with unit letters, leading zero units left out,
// seconds with up to nine decimals and no trailing zeros ("50h3m1.25s", "4m0.5s", "12s", "1h0m0s");
// below one second "ms", "µs" or "ns" with decimals ("1.5ms", "999ns"); zero is "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

// Writes "YYYY/MM/DD hh:mm:ss <text>\n" to standard error: the start-up failure lines.
void StderrWithTime(std::string_view text);

// A line about the process itself (its start, a reload): written to standard error whatever the mode
// and level, so that the service manager's journal shows every start, in the configured encoding at
// level info.
void Announce(std::string_view text);

}  // namespace tav::logger
