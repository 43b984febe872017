/*
 * Appends log lines to one file per local day and looks after the files of earlier days. The time
 * carried by a line picks its day, and a change of day opens another file before the line is
 * written. Opening a day may also start a detached thread that walks the folder, removes expired
 * files and compresses the rest. The spdlog base class calls sink_it_ and flush_ with its mutex
 * held, which guards file_ and day_; the thread works on copies instead.
 */
#include "core/logger/daily_file.h"

#include <fmt/format.h>
#include <zlib.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <thread>
#include <vector>

namespace tav::logger {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kGz = ".gz";
constexpr std::string_view kTmp = ".gz.tmp";

// The date of a day file of base ("access_2026-12-15.log" or with ".gz"), as days since the epoch;
// nothing for any other name.
std::optional<int64_t> DayOf(const fs::path& base, const std::string& name, bool& compressed) {
  const std::string stem = base.stem().string() + "_";
  const std::string ext = base.extension().string();
  // compressed is set only for names that pass this test, so callers start it at false.
  if (!name.starts_with(stem)) return std::nullopt;
  std::string_view rest = std::string_view(name).substr(stem.size());
  compressed = rest.ends_with(kGz);
  if (compressed) rest.remove_suffix(kGz.size());
  if (!rest.ends_with(ext)) return std::nullopt;
  rest.remove_suffix(ext.size());
  int y = 0, m = 0, d = 0;
  char tail = 0;
  // The length check refuses "2026-1-5". The extra %c catches leftovers: "2026-1-15x" also has ten
  // characters, but fills four fields instead of three.
  if (rest.size() != 10 || std::sscanf(std::string(rest).c_str(), "%4d-%2d-%2d%c", &y, &m, &d, &tail) != 3) {
    return std::nullopt;
  }
  const std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(static_cast<unsigned>(m)),
                                        std::chrono::day(static_cast<unsigned>(d))};
  // The pattern accepts 2026-02-30; the calendar check refuses it.
  if (!ymd.ok()) return std::nullopt;
  return std::chrono::sys_days(ymd).time_since_epoch().count();
}

}  // namespace

DailyFile::DailyFile(fs::path base, int64_t keep_days, bool compress)
    : base_(std::move(base)), keep_days_(keep_days), compress_(compress) {
  OpenDay(LocalDay(std::chrono::system_clock::now()));
}

fs::path DailyFile::Current() {
  std::lock_guard lock(mutex_);
  return file_.filename();
}

fs::path DailyFile::DayFile(const fs::path& base, int year, int month, int day) {
  fs::path p = base;
  p.replace_filename(fmt::format("{}_{:04d}-{:02d}-{:02d}{}", base.stem().string(), year, month, day,
                                 base.extension().string()));
  return p;
}

int64_t DailyFile::LocalDay(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  // The local date is counted as if it were a UTC date, so the number steps by one at local
  // midnight and compares directly with what DayOf reads from a file name.
  const std::chrono::year_month_day ymd{std::chrono::year(tm.tm_year + 1900),
                                        std::chrono::month(static_cast<unsigned>(tm.tm_mon + 1)),
                                        std::chrono::day(static_cast<unsigned>(tm.tm_mday))};
  return std::chrono::sys_days(ymd).time_since_epoch().count();
}

void DailyFile::OpenDay(int64_t day) {
  const std::chrono::year_month_day ymd{std::chrono::sys_days(std::chrono::days(day))};
  const fs::path name = DayFile(base_, static_cast<int>(ymd.year()), static_cast<int>(unsigned(ymd.month())),
                                static_cast<int>(unsigned(ymd.day())));
  file_.open(name.string(), false);
  // Set only once the file is open: if open throws, the old day stays and the next line tries
  // again. Tidy copies day_, so this must also come before it.
  day_ = day;
  if (compress_ || keep_days_ > 0) Tidy();
}

void DailyFile::sink_it_(const spdlog::details::log_msg& msg) {
  const int64_t day = LocalDay(msg.time);
  if (day != day_) OpenDay(day);
  spdlog::memory_buf_t buf;
  // The payload is written directly, without the sink's formatter.
  buf.append(msg.payload.begin(), msg.payload.end());
  file_.write(buf);
}

void DailyFile::flush_() { file_.flush(); }

void DailyFile::Tidy() const {
  // Copies: the thread may outlive the sink.
  std::thread([base = base_, today = day_, keep = keep_days_, compress = compress_] {
    // One tidy at a time in the process: a new sink (a reopening) must not compress a file that an
    // earlier one is still compressing.
    static std::mutex one_at_a_time;
    std::lock_guard lock(one_at_a_time);
    std::error_code ec;
    // A base without a folder has an empty parent path, which cannot be iterated.
    const fs::path dir = base.parent_path().empty() ? fs::path(".") : base.parent_path();
    std::vector<fs::path> to_compress;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
      std::string name = entry.path().filename().string();
      bool compressed = false;
      if (name.ends_with(kTmp)) {
        // A compression cut short (the process ended): the plain file is still there and is
        // compressed again.
        name.resize(name.size() - kTmp.size());
        if (DayOf(base, name, compressed)) fs::remove(entry.path(), ec);
        continue;
      }
      const auto day = DayOf(base, name, compressed);
      // Today's file is still being written, so it is neither compressed nor removed.
      if (!day || *day >= today) continue;
      // With keep 7 and today 100, day 93 stays and day 92 goes, compressed or not.
      if (keep > 0 && *day < today - keep) {
        fs::remove(entry.path(), ec);
      } else if (compress && !compressed) {
        // Gathered first, so the files Gzip creates do not turn up in the walk.
        to_compress.push_back(entry.path());
      }
    }
    for (const auto& p : to_compress) {
      if (auto err = Gzip(p)) std::fprintf(stderr, "log: %s\n", err.Text().c_str());
    }
  }).detach();
}

// The final name appears only by renaming a finished file, and the source goes last, so an
// interruption at any step leaves the plain file or a complete compressed one.
errors::Error DailyFile::Gzip(const fs::path& path) {
  const std::string tmp = path.string() + std::string(kTmp);
  const std::string done = path.string() + std::string(kGz);
  std::FILE* in = std::fopen(path.c_str(), "rb");
  if (!in) return errors::Errorf("compress {}: {}", path.string(), std::strerror(errno));
  gzFile out = gzopen(tmp.c_str(), "wb6");
  if (!out) {
    std::fclose(in);
    return errors::Errorf("compress {}: cannot write {}", path.string(), tmp);
  }
  std::vector<char> buf(1 << 16);
  bool ok = true;
  for (;;) {
    const size_t n = std::fread(buf.data(), 1, buf.size(), in);
    if (n > 0 && gzwrite(out, buf.data(), static_cast<unsigned>(n)) != static_cast<int>(n)) ok = false;
    // A short read means the end or a read error; ferror tells them apart after the loop.
    if (n < buf.size() || !ok) break;
  }
  ok = ok && !std::ferror(in);
  std::fclose(in);
  // gzclose writes out what is still buffered and frees the handle, so it stands before the && and
  // runs even after a failure.
  ok = gzclose(out) == Z_OK && ok;
  std::error_code ec;
  if (!ok) {
    fs::remove(tmp, ec);
    return errors::Errorf("compress {}: writing {} failed", path.string(), tmp);
  }
  fs::rename(tmp, done, ec);
  if (!ec) fs::remove(path, ec);
  if (ec) return errors::Errorf("compress {}: {}", path.string(), ec.message());
  return {};
}

}  // namespace tav::logger
