#pragma once
// A log file that starts anew each local day: "access.log" is written as "access_2026-12-15.log",
// then "access_2026-12-16.log" from the first line after midnight, and so on. Files of earlier days
// are kept for keep_days days (0: all), and compressed with gzip when asked ("access_2026-12-15.log.gz",
// on a thread of their own so that no writer waits for it). Lines are written as given.
#include <spdlog/details/file_helper.h>
#include <spdlog/sinks/base_sink.h>

#include <filesystem>
#include <mutex>
#include <string>

#include "core/errors/error.h"

namespace tav::logger {

class DailyFile final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Opens (appends to) today's file; throws spdlog::spdlog_ex when it cannot. With compress, the
  // uncompressed files of earlier days found in the folder (a rotation the process missed, a
  // compression cut short) are compressed too.
  DailyFile(std::filesystem::path base, int64_t keep_days, bool compress);

  // The file being written.
  std::filesystem::path Current();

  // "access_2026-12-15.log" for base "access.log" and that day.
  static std::filesystem::path DayFile(const std::filesystem::path& base, int year, int month, int day);

  // Compresses path into path + ".gz" (through a ".gz.tmp" file) and removes path; the error names
  // the file. Blocking.
  static errors::Error Gzip(const std::filesystem::path& path);

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
  // Days since the epoch of t's local date.
  static int64_t LocalDay(std::chrono::system_clock::time_point t);
  void OpenDay(int64_t day);
  // Compresses the earlier days' plain files (with compress) and removes the files older than
  // keep_days; on a thread of its own.
  void Tidy() const;

  std::filesystem::path base_;
  int64_t keep_days_;
  bool compress_;
  int64_t day_ = 0;
  spdlog::details::file_helper file_;
};

}  // namespace tav::logger
