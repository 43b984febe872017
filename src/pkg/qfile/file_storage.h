#pragma once
// The files terminals upload, stored under one base directory of the local file system, in
// folders made on demand; every folder and file it makes is handed to one owner.
//
// A stored file is evidence: it is never half-written, never overwritten by mistake, never written
// outside the base. Its bytes go to a temporary file in the target folder, which is renamed into
// place only once it is complete and flushed (exclusively when overwriting is off); a failure
// removes the temporary file and nothing else. Names come from terminals: every operation refuses a
// name that leaves the base (ResolveName), and none follows a symbolic link below the base.
//
// Every operation works on the file system and blocks: run it on the blocking pool. The storage
// holds no mutable state; it is shared by every request.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/errors/error.h"

namespace tav::qfile {

// Owner and modes of what the storage makes. The process's file-creation mask applies to the modes.
struct Options {
  int64_t Uid = 1109;  // -1 with Gid -1: ownership is left as the process makes it
  int64_t Gid = 1109;
  mode_t BaseMode = 0777;  // the base directory, when the storage makes it
  mode_t DirMode = 0775;
  mode_t FileMode = 0664;
};

struct Stored {
  std::string Path;     // the file's full path
  bool Created = true;  // false when it replaced a file that was there
  int64_t Bytes = 0;
};

// A file being written. Nothing is visible at the target until Commit; one dropped without it
// leaves nothing behind.
class PendingFile {
 public:
  virtual ~PendingFile() = default;
  // Appends data. A failure removes the temporary file and is returned as "write to file fail: ...".
  virtual errors::Error Write(std::span<const char> data) = 0;
  // The content could not be read to its end (cause): the temporary file is removed; the failure
  // comes back as "write to file fail: <cause>".
  virtual errors::Error Fail(const errors::Error& cause) = 0;
  // Flushes, closes and puts the file in place. A failed flush or close is a failed write; with
  // overwriting off, a file that appeared at the target meanwhile fails the commit with
  // "create file fail: ..." and stays as it is.
  virtual errors::Result<Stored> Commit() = 0;
};

// Reads a stored file.
class ReadFile {
 public:
  virtual ~ReadFile() = default;
  // Up to out.size() bytes; 0 at the end.
  virtual errors::Result<size_t> Read(std::span<char> out) = 0;
  virtual errors::Error Close() = 0;
};

// Content handed to Save: up to out.size() bytes per call, 0 at its end.
using ContentReader = std::function<errors::Result<size_t>(std::span<char> out)>;

class FileStorage {
 public:
  virtual ~FileStorage() = default;
  // Opens the temporary file for name, making its folders. With overwriting off an existing file
  // fails here already ("create file fail: ...").
  virtual errors::Result<std::unique_ptr<PendingFile>> Create(std::string_view name) = 0;
  // Create, the content read to its end, Commit.
  virtual errors::Result<Stored> Save(std::string_view name, const ContentReader& content) = 0;
  virtual errors::Result<std::unique_ptr<ReadFile>> Get(std::string_view name) = 0;
  // Removes the file: true when it was there, false when it was not.
  virtual errors::Result<bool> Del(std::string_view name) = 0;
};

// Checks the base directory (making it and its parents with BaseMode when missing) and that the
// process may write into it. Errors: "check path %s status fail: %v", "base path %s not exists, and
// create it fail: %v", "base path %s is not dir", or the system's refusal of write access.
errors::Result<std::shared_ptr<FileStorage>> NewLocalFileStorage(std::string base, bool overwrite,
                                                                 Options options = {});
// Start-up form: an error is written to standard error with a date and time prefix and the process
// ends with status 1.
std::shared_ptr<FileStorage> MustLocalFileStorage(std::string base, bool overwrite, Options options = {});

}  // namespace tav::qfile
