/*
 * Filters lines by level, encodes them and hands each to the output of its family. The outputs and
 * the encoding sit in a State that is not altered once published: writers load the shared pointer
 * and keep their own reference, while SetUp, SetUpWithSinks and Close build a new State and swap
 * it in through Switch. Before the first SetUp, lines go to the console as JSON. SetUp also
 * remembers its settings, which Reopen replays to open the files again. Failures of an output are
 * counted and reported on standard error and do not reach the code that logs.
 */
#include "core/logger/logger.h"

#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <system_error>
#include <unordered_map>

#include "core/logger/daily_file.h"
#include "core/logger/line_encoder.h"
#include "core/metrics/registry.h"

namespace tav::logger {
namespace {

using SinkPtr = std::shared_ptr<spdlog::sinks::sink>;

// The families of lines, each with an output of its own.
enum Family { kAccess = 0, kErrorFamily, kSevereFamily, kSlow, kStat, kFamilyCount };
// Indexed by Family, so the order here must follow the enum.
constexpr std::array<const char*, kFamilyCount> kFileNames = {"access.log", "error.log", "severe.log",
                                                              "slow.log", "stat.log"};
// spdlog's own ceiling for the number of kept backups; "keep every file" maps to it.
constexpr int64_t kMaxRotatingBackups = 200000;
// Keeps the conversion to bytes in FileSink from overflowing: 2^24 megabytes are 2^44 bytes.
constexpr int64_t kMaxSizeMegabytes = int64_t{1} << 24;

// Lines arrive fully built; the sinks must write them byte for byte.
class RawFormatter final : public spdlog::formatter {
 public:
  // No line end is added, because EncodeLine has already written it.
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    dest.append(msg.payload.begin(), msg.payload.end());
  }
  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<RawFormatter>(); }
};

// What SetUp decided; replaced as a whole so a writer sees either the old or the new outputs.
struct State {
  Encoding encoding = Encoding::kJson;
  std::string time_format;
  // Indexed by Family. Several slots may hold the same sink, as SplitState sets them up.
  std::array<SinkPtr, kFamilyCount> sinks;
  // The console sinks flush each line themselves; file sinks are flushed by us after each line so
  // that nothing is lost when the process dies.
  bool flush_each_line = false;
};

// Changes the given sink itself and returns it. With spdlog's default formatter the sink would put
// its own time and level in front of the finished line.
SinkPtr Raw(SinkPtr sink) {
  sink->set_formatter(std::make_unique<RawFormatter>());
  return sink;
}

// Made on first use and shared by every console State, so switching back to the console reuses the
// same sink.
const SinkPtr& StdoutSink() {
  static const SinkPtr sink = Raw(std::make_shared<spdlog::sinks::stdout_sink_mt>());
  return sink;
}
const SinkPtr& StderrSink() {
  static const SinkPtr sink = Raw(std::make_shared<spdlog::sinks::stderr_sink_mt>());
  return sink;
}

std::shared_ptr<const State> SplitState(Encoding encoding, std::string time_format, const SinkPtr& out,
                                        const SinkPtr& err, bool flush_each_line) {
  auto s = std::make_shared<State>();
  s->encoding = encoding;
  s->time_format = std::move(time_format);
  // Access and stat lines go to out; error, severe and slow lines go to err.
  s->sinks[kAccess] = out;
  s->sinks[kStat] = out;
  s->sinks[kErrorFamily] = err;
  s->sinks[kSevereFamily] = err;
  s->sinks[kSlow] = err;
  s->flush_each_line = flush_each_line;
  return s;
}

std::shared_ptr<const State> ConsoleState(Encoding encoding, std::string time_format) {
  return SplitState(encoding, std::move(time_format), StdoutSink(), StderrSink(), false);
}

std::atomic<std::shared_ptr<const State>>& StateSlot() {
  // Built on first use, so a line logged while static objects are still being constructed already
  // finds the console outputs.
  static std::atomic<std::shared_ptr<const State>> slot{ConsoleState(Encoding::kJson, "")};
  return slot;
}

// Kept outside State so that Enabled needs one atomic load and no reference count. The price is
// that a line written during a Switch may be judged by the new level and still go to the old
// outputs.
std::atomic<int> g_level{static_cast<int>(Level::kInfo)};
std::atomic<int> g_routine_level{static_cast<int>(Level::kError)};

// The block of the last SetUp, for Reopen.
std::mutex& LastConfMutex() {
  static std::mutex mu;
  return mu;
}
// Touch it only with LastConfMutex held. It is empty before the first successful SetUp and after
// SetUpWithSinks.
std::optional<LogConf>& LastConf() {
  static std::optional<LogConf> conf;
  return conf;
}
std::atomic<uint64_t> g_write_failures{0};

std::string_view LevelName(Level l) {
  switch (l) {
    case Level::kDebug:
      return "debug";
    case Level::kInfo:
      return "info";
    case Level::kError:
      return "error";
    case Level::kSevere:
      return "severe";
  }
  // Reached only by a number cast to Level that matches none of the cases.
  return "info";
}

// A failing output must not take the caller down; it is reported on standard error, sparsely so a
// full disk does not flood it.
void ReportWriteFailure(const char* what) {
  const uint64_t n = g_write_failures.fetch_add(1, std::memory_order_relaxed) + 1;
  // True for powers of two: failures 1, 2, 4 and 8 are reported, while 3 is not, since 3 & 2 is 2.
  if ((n & (n - 1)) == 0) {
    std::fprintf(stderr, "log: writing a line failed (%llu so far): %s\n", static_cast<unsigned long long>(n),
                 what);
  }
}

void Emit(Family family, std::string_view level, std::string_view content, const std::source_location& loc,
          std::string_view trace, std::string_view span, const std::vector<Field>& fields) {
  // This reference keeps the sinks alive until the line is written, even if Switch replaces the
  // State meanwhile.
  const std::shared_ptr<const State> state = StateSlot().load(std::memory_order_acquire);
  fmt::memory_buffer line;
  EncodeLine(line, state->encoding, state->time_format, std::chrono::system_clock::now(),
             LineParts{level, content, &loc, trace, span, &fields});
  const SinkPtr& sink = state->sinks[family];
  // The line already contains its own level name; this coarser level is only what the sink finds
  // in msg.
  const auto sink_level = family == kAccess || family == kStat ? spdlog::level::info : spdlog::level::err;
  // msg refers to the bytes of line without copying them, so line must live until the sink is
  // done. msg also takes its own clock reading, and DailyFile picks the day from that one rather
  // than from the timestamp in the text.
  spdlog::details::log_msg msg(spdlog::source_loc{}, spdlog::string_view_t{}, sink_level,
                               spdlog::string_view_t(line.data(), line.size()));
  // Opening the next day's file happens inside log, so its failure is caught here as well.
  try {
    sink->log(msg);
    if (state->flush_each_line) sink->flush();
  } catch (const std::exception& e) {
    ReportWriteFailure(e.what());
  }
}

// Bound fields come first, then those of the call. Equal keys are not merged.
std::vector<Field> Join(const std::vector<Field>& bound, std::vector<Field> own) {
  if (bound.empty()) return own;
  std::vector<Field> all;
  all.reserve(bound.size() + own.size());
  all.insert(all.end(), bound.begin(), bound.end());
  for (auto& f : own) all.push_back(std::move(f));
  return all;
}

errors::Error Refuse(std::string_view key, std::string_view value, std::string_view allowed) {
  return errors::Error::New(fmt::format("log: Log.{} \"{}\" is not one of {}", key, value, allowed));
}

// The checks shared by SetUp and SetUpWithSinks: values that the mode does not matter for.
errors::Error Validate(const LogConf& c, Level& level, Encoding& encoding, Level& routine) {
  // The first failed check decides the message. The output parameters may be partly filled by
  // then, so callers use them only on success.
  if (c.Mode != "console" && c.Mode != "file" && c.Mode != "volume") {
    return Refuse("Mode", c.Mode, "console, file, volume");
  }
  if (c.Encoding == "json") {
    encoding = Encoding::kJson;
  } else if (c.Encoding == "plain") {
    encoding = Encoding::kPlain;
  } else {
    return Refuse("Encoding", c.Encoding, "json, plain");
  }
  if (c.Level == "debug") {
    level = Level::kDebug;
  } else if (c.Level == "info") {
    level = Level::kInfo;
  } else if (c.Level == "error") {
    level = Level::kError;
  } else if (c.Level == "severe") {
    level = Level::kSevere;
  } else {
    return Refuse("Level", c.Level, "debug, info, error, severe");
  }
  // Checked in console mode too, where no file is rotated.
  if (c.Rotation != "daily" && c.Rotation != "size") return Refuse("Rotation", c.Rotation, "daily, size");
  // Unlike Level, this setting does not accept severe.
  if (c.RoutineLevel == "debug") {
    routine = Level::kDebug;
  } else if (c.RoutineLevel == "info") {
    routine = Level::kInfo;
  } else if (c.RoutineLevel == "error") {
    routine = Level::kError;
  } else {
    return Refuse("RoutineLevel", c.RoutineLevel, "debug, info, error");
  }
  // Zero is allowed and has a meaning of its own for each: keep all days, keep as many backups as
  // spdlog permits, and no rotation by size.
  const std::pair<const char*, int64_t> counts[] = {
      {"KeepDays", c.KeepDays}, {"MaxBackups", c.MaxBackups}, {"MaxSize", c.MaxSize}};
  for (const auto& [key, value] : counts) {
    if (value < 0)
      return errors::Error::New(fmt::format("log: Log.{} must not be negative, got {}", key, value));
  }
  if (c.Mode != "console" && c.Path.empty()) {
    return errors::Error::New(fmt::format("log: Log.Path must be set for the {} mode", c.Mode));
  }
  if (c.Compress && c.Rotation != "daily") {
    return errors::Error::New(
        "log: Log.Compress is for the daily rotation: the size rotation keeps its backups as they are");
  }
  return {};
}

errors::Result<std::filesystem::path> FolderPath(const LogConf& c) {
  std::filesystem::path dir = c.Path;
  // Hosts with different names get separate folders under one path: "/logs" on host "gw1" becomes
  // "/logs/gw1".
  if (c.Mode == "volume") {
    char host[256] = {};
    // The last byte is held back and the array starts zeroed, so host is terminated even if the
    // name was cut.
    if (gethostname(host, sizeof host - 1) != 0) {
      return errors::Fail(fmt::format("log: host name for the volume mode: {}", std::strerror(errno)));
    }
    dir /= host;
  }
  return dir;
}

// Whether this process could make the log folder and write files in it, without making anything: the
// folder or its nearest existing parent must be a folder it may write in.
errors::Error CheckFolder(const LogConf& c) {
  auto dir = FolderPath(c);
  if (!dir) return dir.error();
  auto refuse = [&](const std::string& why) {
    return errors::Error::New(
        fmt::format("log: create log folder \"{}\" (Log.Path): {}", dir->string(), why));
  };
  std::error_code ec;
  std::filesystem::path at = *dir;
  // Climbs to the nearest path that exists: for "/var/log/tav/a" with only "/var/log" present, it
  // stops at "/var/log".
  while (!at.empty() && !std::filesystem::exists(at, ec)) {
    // Not found clears ec; anything else (a file where a folder should be) is an answer already.
    if (ec) return refuse(fmt::format("{}: {}", at.string(), ec.message()));
    at = at.parent_path();
  }
  // A relative path with no existing part runs out of parents; it would be created in the working
  // directory.
  if (at.empty()) at = ".";
  if (!std::filesystem::is_directory(at, ec)) return refuse(fmt::format("{} is not a folder", at.string()));
  // Creating an entry in a folder takes both the write and the search permission.
  if (::access(at.c_str(), W_OK | X_OK) != 0)
    return refuse(fmt::format("{}: {}", at.string(), std::strerror(errno)));
  return {};
}

errors::Result<std::filesystem::path> LogFolder(const LogConf& c) {
  auto folder = FolderPath(c);
  if (!folder) return folder;
  const std::filesystem::path& dir = *folder;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // An existing path that is not a folder is reported here even if creating it gave no error.
  if (!ec && !std::filesystem::is_directory(dir, ec)) ec = std::make_error_code(std::errc::not_a_directory);
  if (ec)
    return errors::Fail(
        fmt::format("log: create log folder \"{}\" (Log.Path): {}", dir.string(), ec.message()));
  return dir;
}

// Picks the sink by the rotation settings. The constructors open the file and throw when they
// cannot; FileState turns that into an error.
SinkPtr FileSink(const LogConf& c, const std::filesystem::path& file) {
  if (c.Rotation == "daily") return std::make_shared<DailyFile>(file, c.KeepDays, c.Compress);
  // Without a size limit there is a single growing file, and MaxBackups has no effect.
  if (c.MaxSize == 0) return std::make_shared<spdlog::sinks::basic_file_sink_mt>(file.string());
  // Capped before multiplying. A MaxSize of 100 gives 104857600 bytes.
  const auto max_bytes = static_cast<size_t>(std::min(c.MaxSize, kMaxSizeMegabytes)) * 1024 * 1024;
  const auto backups = c.MaxBackups == 0 ? kMaxRotatingBackups : std::min(c.MaxBackups, kMaxRotatingBackups);
  return std::make_shared<spdlog::sinks::rotating_file_sink_mt>(file.string(), max_bytes,
                                                                static_cast<size_t>(backups));
}

// Opens every family's file or fails as a whole. On failure the sinks opened so far are released
// with s, and the current outputs stay in use because nothing has been switched yet.
errors::Result<std::shared_ptr<const State>> FileState(const LogConf& c, Encoding encoding) {
  auto dir = LogFolder(c);
  if (!dir) return errors::Fail(dir.error());
  auto s = std::make_shared<State>();
  s->encoding = encoding;
  s->time_format = c.TimeFormat;
  s->flush_each_line = true;
  for (int f = 0; f < kFamilyCount; ++f) {
    const auto file = *dir / kFileNames[f];
    // The file name is added to the message here, where the family being opened is known.
    try {
      s->sinks[f] = Raw(FileSink(c, file));
    } catch (const std::exception& e) {
      return errors::Fail(fmt::format("log: open log file \"{}\": {}", file.string(), e.what()));
    }
  }
  return std::shared_ptr<const State>(std::move(s));
}

void Switch(std::shared_ptr<const State> next, Level level, Level routine) {
  g_level.store(static_cast<int>(level), std::memory_order_relaxed);
  g_routine_level.store(static_cast<int>(routine), std::memory_order_relaxed);
  // The returned pointer holds the old State at least until its sinks are flushed below.
  auto previous = StateSlot().exchange(std::move(next), std::memory_order_acq_rel);
  // Lines already handed to the old outputs reach their files; the files close when the last
  // writer still holding the old state lets go of it.
  for (const auto& sink : previous->sinks) {
    // Caught per sink: one failing flush must not keep the others from being flushed, and the new
    // outputs are already in place.
    try {
      sink->flush();
    } catch (const std::exception& e) {
      ReportWriteFailure(e.what());
    }
  }
}

// The fraction digits of v below 10^prec without trailing zeros, written backwards
// from buf[w]; returns v / 10^prec.
uint64_t FormatFraction(char* buf, int& w, uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>(v % 10);
    // Stays false over trailing zeros and turns true at the first other digit. For 1500 with prec
    // 3 the digits come as 0, 0, 5, so ".5" is written and 1 is returned.
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  // With no digit written there is no point either: 2000 with prec 3 just returns 2.
  if (print) buf[--w] = '.';
  return v;
}

// w is the index of the first used character and moves down as digits are added. Zero needs its
// own branch, since the loop would write nothing.
void FormatInteger(char* buf, int& w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

std::string NumberField(double d) {
  if (std::isfinite(d)) return fmt::format("{}", d);
  // JSON has no number for these values, so they are written as strings.
  return QuoteJson(std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf"));
}

}  // namespace

errors::Error SetUp(const LogConf& conf) {
  Level level{}, routine{};
  Encoding encoding{};
  // Validation and the opening of all files come before Switch, so a failed SetUp leaves the
  // outputs, the levels and the remembered settings as they were.
  if (auto err = Validate(conf, level, encoding, routine)) return err;
  if (conf.Mode == "console") {
    Switch(ConsoleState(encoding, conf.TimeFormat), level, routine);
  } else {
    auto state = FileState(conf, encoding);
    if (!state) return state.error();
    Switch(std::move(*state), level, routine);
  }
  std::lock_guard lock(LastConfMutex());
  // Remembered only after success, so Reopen repeats a configuration that has worked.
  LastConf() = conf;
  return {};
}

// Runs the validation of SetUp but switches nothing and opens no file. For the file modes it looks
// only at the folder, so a log file that cannot be opened shows up first in SetUp.
errors::Error Check(const LogConf& conf) {
  Level level{}, routine{};
  Encoding encoding{};
  if (auto err = Validate(conf, level, encoding, routine)) return err;
  if (conf.Mode == "console") return {};
  return CheckFolder(conf);
}

errors::Error Reopen() {
  // Copied out under the lock, which is released before SetUp takes the same mutex; holding it
  // across the call would deadlock.
  std::optional<LogConf> conf;
  {
    std::lock_guard lock(LastConfMutex());
    conf = LastConf();
  }
  if (!conf || conf->Mode == "console") return {};
  // The new sinks open the files by name, so a log file that was moved away is created again.
  return SetUp(*conf);
}

errors::Error SetUpWithSinks(const LogConf& conf, std::shared_ptr<spdlog::sinks::sink> out,
                             std::shared_ptr<spdlog::sinks::sink> err) {
  Level level{}, routine{};
  Encoding encoding{};
  // The whole block must be valid although no file is opened from it: mode "file" still needs a
  // Path.
  if (auto e = Validate(conf, level, encoding, routine)) return e;
  if (!out) return errors::Error::New("log: no output given");
  // Replaces the formatter on the caller's own sink objects.
  Raw(out);
  if (err) Raw(err);
  // Without err, all families go to out. Each line is flushed, as for files.
  Switch(SplitState(encoding, conf.TimeFormat, out, err ? err : out, true), level, routine);
  std::lock_guard lock(LastConfMutex());
  // Otherwise Reopen would replace the given sinks with the files of an earlier SetUp.
  LastConf().reset();
  return {};
}

void Flush() {
  const auto state = StateSlot().load(std::memory_order_acquire);
  // A sink that fills several slots is flushed once for each.
  for (const auto& sink : state->sinks) {
    try {
      sink->flush();
    } catch (const std::exception& e) {
      ReportWriteFailure(e.what());
    }
  }
}

// Goes back to the console with the encoding, time format and levels unchanged. The local state
// still refers to the old sinks, so their files close when this returns at the earliest. The
// remembered settings stay, so a later Reopen opens the files again.
void Close() {
  const auto state = StateSlot().load(std::memory_order_acquire);
  Switch(ConsoleState(state->encoding, state->time_format),
         static_cast<Level>(g_level.load(std::memory_order_relaxed)), RoutineLevel());
}

// Relies on the values of Level rising with severity.
bool Enabled(Level level) { return static_cast<int>(level) >= g_level.load(std::memory_order_relaxed); }

Level RoutineLevel() { return static_cast<Level>(g_routine_level.load(std::memory_order_relaxed)); }

// All overloads store the value as finished JSON text, which EncodeLine copies without escaping it
// again.
Field F(std::string key, std::string_view text) { return {std::move(key), QuoteJson(text)}; }
// Without this overload a string literal would pick the bool one, because pointer to bool is a
// built-in conversion and ranks above the one to string_view. A null pointer becomes null.
Field F(std::string key, const char* text) { return {std::move(key), text ? QuoteJson(text) : "null"}; }
Field F(std::string key, const std::string& text) { return {std::move(key), QuoteJson(text)}; }
Field F(std::string key, int64_t n) { return {std::move(key), std::to_string(n)}; }
Field F(std::string key, int n) { return {std::move(key), std::to_string(n)}; }
Field F(std::string key, uint64_t n) { return {std::move(key), std::to_string(n)}; }
Field F(std::string key, unsigned int n) { return {std::move(key), std::to_string(n)}; }
// Where int64_t is long, long long is a separate type, and a call with it would be ambiguous
// without this overload.
Field F(std::string key, long long n) { return {std::move(key), std::to_string(n)}; }
Field F(std::string key, unsigned long long n) { return {std::move(key), std::to_string(n)}; }
Field F(std::string key, double d) { return {std::move(key), NumberField(d)}; }
Field F(std::string key, bool b) { return {std::move(key), b ? "true" : "false"}; }
Field F(std::string key, std::chrono::nanoseconds d) {
  return {std::move(key), QuoteJson(FormatDuration(d))};
}
Field F(std::string key, const errors::Error& err) {
  // An empty error is written as null, not as an empty string.
  return {std::move(key), err ? QuoteJson(err.Text()) : "null"};
}

namespace {

// "logic/heartbeat_post_logic" for ".../src/logic/heartbeat_post_logic.cpp": the folder and file below
// src/, without the extension; the file name alone for a file outside src/.
std::string ComponentOf(std::string_view file) {
  if (auto at = file.rfind("/src/"); at != std::string_view::npos) {
    file.remove_prefix(at + 5);
  } else if (auto slash = file.rfind('/'); slash != std::string_view::npos) {
    file.remove_prefix(slash + 1);
  }
  if (auto dot = file.rfind('.'); dot != std::string_view::npos) file = file.substr(0, dot);
  return std::string(file);
}

// Counts one line in the family's series of the call site's file.
class ByComponent {
 public:
  explicit ByComponent(metrics::CounterFamily& family) : family_(family) {}

  void Inc(const std::source_location& loc) {
    // The series of each call site's file, found once per file name.
    const char* file = loc.file_name();
    {
      // The shared lock lets threads count lines of already known files side by side.
      std::shared_lock lock(mu_);
      if (auto it = by_file_.find(file); it != by_file_.end()) {
        it->second->Inc();
        return;
      }
    }
    // Looked up outside mu_. Two threads may both get here for the same new file; emplace then
    // keeps the first entry, and each thread still counts its own line once.
    metrics::Counter& c = family_.With({ComponentOf(file)});
    {
      std::unique_lock lock(mu_);
      by_file_.emplace(file, &c);
    }
    c.Inc();
  }

 private:
  metrics::CounterFamily& family_;
  std::shared_mutex mu_;
  // Keyed by the address of the name, not its text, so a lookup does not read the string. The same
  // name at two addresses takes two entries. The counters are held by pointer and must stay where
  // they are for as long as this map is used.
  std::unordered_map<const char*, metrics::Counter*> by_file_;
};

}  // namespace

void CountError(const std::source_location& loc) {
  // Tested before the static below, so the family is not registered while metrics are off.
  if (!metrics::Enabled()) return;
  static ByComponent errors(metrics::Registry::Default().Counter(
      "tav_log_errors_total",
      "Lines logged at error or severe level (written or not at the configured level), by the source "
      "file that logged them: failures, including those the gateway carries on after. Lines the system "
      "writes at error level in its normal course are counted in tav_log_routine_errors_total instead.",
      {"component"}));
  errors.Inc(loc);
}

void CountRoutineError(const std::source_location& loc) {
  if (!metrics::Enabled()) return;
  static ByComponent routine(metrics::Registry::Default().Counter(
      "tav_log_routine_errors_total",
      "Lines the system writes at error level in its normal course (written or not at the configured level), "
      "by the source file: the USB approval setting each heartbeat reads, a terminal or user the platform "
      "does not know. Not failures.",
      {"component"}));
  routine.Inc(loc);
}

void Write(Level level, std::string_view content, const std::source_location& loc, std::string_view trace,
           std::string_view span, const std::vector<Field>& fields) {
  // Lines are not counted here: Errorw calls CountError itself, so code that comes straight to
  // Write with an error must do the same to appear in the metric.
  if (!Enabled(level)) return;
  // Debug and info lines share the access output.
  Family family = kAccess;
  if (level == Level::kError) family = kErrorFamily;
  if (level == Level::kSevere) family = kSevereFamily;
  Emit(family, LevelName(level), content, loc, trace, span, fields);
}

void WriteSlow(std::string_view content, const std::source_location& loc, std::string_view trace,
               std::string_view span, const std::vector<Field>& fields) {
  // Slow lines rank as info: with the level at error they are dropped, although they share the
  // error side's output on the console.
  if (Enabled(Level::kInfo)) Emit(kSlow, "slow", content, loc, trace, span, fields);
}

void WriteStat(std::string_view content, const std::source_location& loc, std::string_view trace,
               std::string_view span, const std::vector<Field>& fields) {
  if (Enabled(Level::kInfo)) Emit(kStat, "stat", content, loc, trace, span, fields);
}

Logger Logger::WithFields(std::vector<Field> fields) const {
  // Works on a copy, so the logger it is called on keeps its own fields.
  Logger l = *this;
  for (auto& f : fields) l.fields_.push_back(std::move(f));
  return l;
}

void Logger::Debugw(std::string_view content, std::vector<Field> fields, std::source_location loc) const {
  // Write tests the level again; testing here avoids joining the fields for a line that is
  // dropped.
  if (Enabled(Level::kDebug))
    Write(Level::kDebug, content, loc, trace_, span_, Join(fields_, std::move(fields)));
}
void Logger::Infow(std::string_view content, std::vector<Field> fields, std::source_location loc) const {
  if (Enabled(Level::kInfo))
    Write(Level::kInfo, content, loc, trace_, span_, Join(fields_, std::move(fields)));
}
void Logger::Errorw(std::string_view content, std::vector<Field> fields, std::source_location loc) const {
  // Before the level test, so an error is counted even when the level is severe and the line is
  // not written.
  CountError(loc);
  if (Enabled(Level::kError))
    Write(Level::kError, content, loc, trace_, span_, Join(fields_, std::move(fields)));
}
void Logger::Sloww(std::string_view content, std::vector<Field> fields, std::source_location loc) const {
  if (Enabled(Level::kInfo)) WriteSlow(content, loc, trace_, span_, Join(fields_, std::move(fields)));
}

const Logger& Global() {
  static const Logger g;
  return g;
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  // Filled from the end towards the start. The longest result, for the smallest value, is
  // "-2562047h47m16.854775808s" with 25 characters.
  char buf[32];
  int w = sizeof buf;
  const int64_t v = d.count();
  const bool negative = v < 0;
  uint64_t u = static_cast<uint64_t>(v);
  if (negative) u = ~u + 1;  // also right for the smallest value, whose negation does not fit
  constexpr uint64_t kSecond = 1'000'000'000;
  // Below a second one unit is used: 1500000 ns has prec 6 and gives "1.5ms". From a second up the
  // parts are split: 90 s gives "1m30s".
  if (u < kSecond) {
    if (u == 0) return "0s";
    int prec = 0;
    buf[--w] = 's';
    if (u < 1'000) {
      buf[--w] = 'n';
    } else if (u < 1'000'000) {
      prec = 3;
      // The second byte of the character goes in first, because the buffer is filled backwards.
      buf[--w] = '\xb5';  // "µ" in UTF-8
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    u = FormatFraction(buf, w, u, prec);
    FormatInteger(buf, w, u);
  } else {
    buf[--w] = 's';
    u = FormatFraction(buf, w, u, 9);
    // The fraction has been taken off, so u counts whole seconds from here.
    FormatInteger(buf, w, u % 60);
    u /= 60;
    // Higher units appear only when needed, but the lower ones are then written even when zero:
    // 3600 s gives "1h0m0s".
    if (u > 0) {
      buf[--w] = 'm';
      FormatInteger(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        FormatInteger(buf, w, u);
      }
    }
  }
  if (negative) buf[--w] = '-';
  return std::string(buf + w, buf + sizeof buf);
}

void Announce(std::string_view text) {
  // Only the encoding and time format are taken from the State. The line goes straight to standard
  // error, whatever the level and the configured outputs, and has no caller part.
  const std::shared_ptr<const State> state = StateSlot().load(std::memory_order_acquire);
  fmt::memory_buffer line;
  EncodeLine(line, state->encoding, state->time_format, std::chrono::system_clock::now(),
             LineParts{LevelName(Level::kInfo), text, nullptr, {}, {}, nullptr});
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// Uses neither the State nor the level, and writes text as given, without escaping.
void StderrWithTime(std::string_view text) {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  const size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line(stamp, n);
  line.append(text);
  // The stamp comes first, so line is not empty even when text is, and back() has a character to
  // read.
  if (line.back() != '\n') line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace tav::logger
