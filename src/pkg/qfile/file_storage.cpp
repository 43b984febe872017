/*
 * Stores files under a base directory so that a name shows either the old content or the complete
 * new one. Create resolves the name, walks its folders by descriptor and opens a temporary file
 * beside the target; Write fills it, and Commit syncs it and renames it into place. Until that
 * rename, failure or destruction removes the temporary file. Save runs this sequence over a
 * reader, while Get and Del use the same folder walk without creating anything. Errors carry their
 * errno, so a missing file can be told from other failures.
 */
#include "pkg/qfile/file_storage.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <random>
#include <vector>

#include "core/logger/logger.h"
#include "core/proc/fatal.h"
#include "pkg/qfile/file_name.h"

namespace tav::qfile {

namespace {

// The system's text for an errno, as the platform's tools print it ("file exists").
std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  // The cast to unsigned char is needed because tolower is undefined for negative char values.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// The errno a system error carries.
struct Errno {
  int code = 0;
};

// "op path: text".
errors::Error SysError(std::string_view op, std::string_view path, int err) {
  // Opens with O_NOFOLLOW report a link as ELOOP, whose usual text about too many levels would
  // mislead.
  if (err == ELOOP)
    return errors::Error::Of(Errno{err}, fmt::format("{} {}: symbolic link refused", op, path));
  return errors::Error::Of(Errno{err}, fmt::format("{} {}: {}", op, path, ErrnoText(err)));
}

// Compares the carried number rather than the text, so the wording of the message does not matter.
bool IsNotExist(const errors::Error& err) {
  auto e = errors::Find<Errno>(err);
  return e && e->code == ENOENT;
}

// Sole owner of one file descriptor, with -1 meaning none. Wrapping the result of a failed open
// leaves errno alone, so callers may test the object first and read errno afterwards.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  // The source is left at -1, so the descriptor is not closed twice.
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { Reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Closes it and reports the result.
  int Close() {
    // The number is forgotten even when close fails, since Linux has freed it by then and another
    // thread may already have been given it. The descriptor must be open on entry.
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

std::string TempName() {
  // A generator for each thread needs no lock. The name takes 8 + 16 + 4 = 28 characters plus the
  // terminator, well within the buffer.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  char buf[40];
  std::snprintf(buf, sizeof(buf), ".upload-%016llx.tmp", static_cast<unsigned long long>(rng()));
  return buf;
}

class pendingFile;

// Held by shared_ptr, so that each pending file can keep the storage alive until it is finished.
class localFileStorage : public FileStorage, public std::enable_shared_from_this<localFileStorage> {
 public:
  localFileStorage(std::string base, bool overwrite, Options options)
      : base(std::move(base)), overwrite(overwrite), options_(options) {}

  errors::Result<std::unique_ptr<PendingFile>> Create(std::string_view name) override;
  errors::Result<Stored> Save(std::string_view name, const ContentReader& content) override;
  errors::Result<std::unique_ptr<ReadFile>> Get(std::string_view name) override;
  errors::Result<bool> Del(std::string_view name) override;

  // Hands fd to the owner; a failure is logged and tried once more, and never fails the caller.
  void Chown(int fd) const {
    if (options_.Uid < 0 && options_.Gid < 0) return;
    // When just one of the two is -1, the cast gives the value fchown reads as "leave this id
    // unchanged".
    const auto uid = static_cast<uid_t>(options_.Uid), gid = static_cast<gid_t>(options_.Gid);
    if (::fchown(fd, uid, gid) == 0) return;
    logger::Errorf("Chown failed:{}", ErrnoText(errno));
    if (::fchown(fd, uid, gid) == 0) return;
    logger::Errorf("Syscall chown failed:{}", ErrnoText(errno));
  }

  const std::string base;
  const bool overwrite;

 private:
  // The folder of name, opened without following a symbolic link below the base; with create,
  // missing folders are made (DirMode) and handed to the owner (the innermost one is left to the
  // caller). An error names the failing path.
  errors::Result<Fd> OpenDir(const FileName& name, bool create) const {
    // Links in the base path itself are followed; the ban on links starts with the folders beneath
    // it.
    Fd dir(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return errors::Fail(SysError("open", base, errno));
    std::string path = base;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    for (size_t i = 0; i < name.dirs.size(); ++i) {
      const std::string& d = name.dirs[i];
      path += "/" + d;
      constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
      // Each folder is opened relative to the descriptor of its parent, not by full path, so
      // replacing an earlier folder during the walk cannot divert it.
      Fd next(::openat(dir.get(), d.c_str(), kFlags));
      if (!next && errno == ENOENT && create) {
        const bool made = ::mkdirat(dir.get(), d.c_str(), options_.DirMode) == 0;
        // EEXIST means another writer made the folder in between. It is then opened like an
        // existing one, and made stays false so its owner is not changed here.
        if (!made && errno != EEXIST) return errors::Fail(SysError("mkdir", path, errno));
        // next holds -1 at this point, so the assignment closes nothing and a failed openat keeps
        // its errno for the check below.
        next = Fd(::openat(dir.get(), d.c_str(), kFlags));
        if (next && made && i + 1 < name.dirs.size()) Chown(next.get());
      }
      if (!next) {
        // Saved first, because the fstatat that follows may overwrite errno.
        int err = errno;
        struct stat st;
        // A link opened as a folder without following it reads as "not a directory".
        if (err == ENOTDIR && ::fstatat(dir.get(), d.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(st.st_mode)) {
          err = ELOOP;
        }
        return errors::Fail(SysError("open", path, err));
      }
      // Closes the parent and keeps the child, so the walk holds a single folder open between
      // steps.
      dir = std::move(next);
    }
    return dir;
  }

  const Options options_;
  friend class pendingFile;
};

// One upload in progress. An open file_ means it still accepts data; Commit, Fail or a failed
// Write closes it, after which Write and Commit answer "file already closed". Destroying it
// uncommitted removes the temporary file.
class pendingFile : public PendingFile {
 public:
  pendingFile(std::shared_ptr<const localFileStorage> storage, Fd dir, Fd file, std::string temp,
              std::string leaf, std::string path)
      : storage_(std::move(storage)),
        dir_(std::move(dir)),
        file_(std::move(file)),
        temp_(std::move(temp)),
        leaf_(std::move(leaf)),
        path_(std::move(path)) {}
  ~pendingFile() override { Discard(); }

  errors::Error Write(std::span<const char> data) override {
    if (!file_) return errors::Error::New("write to file fail: file already closed");
    while (!data.empty()) {
      const ssize_t n = ::write(file_.get(), data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(SysError("write", path_, errno));
      }
      // write may take fewer bytes than offered: of 65536 it may accept 4096, and the loop then
      // offers the remaining 61440.
      data = data.subspan(static_cast<size_t>(n));
      bytes_ += n;
    }
    return {};
  }

  errors::Error Fail(const errors::Error& cause) override {
    // Removes the temporary file before the failure is reported, so an error in hand means no
    // partial upload is kept.
    Discard();
    logger::Errorf("copy reader data to file {} fail: {}", path_, cause);
    return errors::Errorf("write to file fail: {}", cause);
  }

  errors::Result<Stored> Commit() override {
    if (!file_) return errors::Fail("write to file fail: file already closed");
    // Ownership is set through the descriptor while the file still has its temporary name, so
    // readers never find the final name with the wrong owner.
    storage_->Chown(file_.get());
    // Flushed before it is renamed, so that a crash never leaves a short file under the name.
    if (::fsync(file_.get()) != 0) return errors::Fail(Fail(SysError("sync", path_, errno)));
    if (file_.Close() != 0) {
      // close can report a delayed write error. Its errno is kept before Discard makes further
      // system calls; the second Discard inside Fail then does nothing, thanks to removed_.
      const int err = errno;
      Discard();
      return errors::Fail(Fail(SysError("close", path_, err)));
    }
    bool created = true;
    // The exclusive rename is tried even when overwriting is allowed, because its outcome tells
    // whether the name was new. If the name exists and overwrite is set, EEXIST leads to the plain
    // rename below, which replaces the file in one step and reports created as false.
    if (::renameat2(dir_.get(), temp_.c_str(), dir_.get(), leaf_.c_str(), RENAME_NOREPLACE) != 0) {
      int err = errno;
      if (err == EINVAL || err == ENOSYS) {
        // A file system without exclusive renames: a hard link is exclusive as well.
        err = ::linkat(dir_.get(), temp_.c_str(), dir_.get(), leaf_.c_str(), 0) == 0 ? 0 : errno;
        // After linking, the file has both names; dropping the temporary one leaves the same state
        // as a rename.
        if (err == 0) ::unlinkat(dir_.get(), temp_.c_str(), 0);
      }
      // Reached from the rename or from the link, as both report a taken name with EEXIST.
      if (err == EEXIST && storage_->overwrite) {
        created = false;
        err = ::renameat(dir_.get(), temp_.c_str(), dir_.get(), leaf_.c_str()) == 0 ? 0 : errno;
      }
      if (err != 0) {
        Discard();
        const errors::Error sys = SysError("open", path_, err);
        logger::Errorf("create file {} fail: {}", path_, sys);
        return errors::Fail(errors::Errorf("create file fail: {}", sys));
      }
    }
    // From here the temporary name no longer exists, so Discard must not try to remove it. The
    // folder is synced next because the file's own sync does not cover its new name.
    placed_ = true;
    ::fsync(dir_.get());
    logger::Infof("write to file {} {} bytes", path_, bytes_);
    return Stored{path_, created, bytes_};
  }

 private:
  // Closes and removes the temporary file unless it has been put in place.
  void Discard() {
    // May run repeatedly: Commit, Fail and the destructor can all call it, and the flags limit the
    // unlink to one attempt.
    file_.Reset();
    if (!placed_ && !removed_ && dir_) {
      ::unlinkat(dir_.get(), temp_.c_str(), 0);
      removed_ = true;
    }
  }

  std::shared_ptr<const localFileStorage> storage_;
  Fd dir_, file_;
  const std::string temp_, leaf_, path_;
  int64_t bytes_ = 0;
  bool placed_ = false, removed_ = false;
};

class readFile : public ReadFile {
 public:
  readFile(Fd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  errors::Result<size_t> Read(std::span<char> out) override {
    for (;;) {
      const ssize_t n = ::read(fd_.get(), out.data(), out.size());
      // Zero means the end of the file, or an empty out; a count below out.size() is normal and
      // does not mean the end.
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return errors::Fail(SysError("read", path_, errno));
    }
  }
  errors::Error Close() override {
    // A repeated Close finds no descriptor and reports success.
    if (!fd_) return {};
    if (fd_.Close() != 0) return SysError("close", path_, errno);
    return {};
  }

 private:
  Fd fd_;
  std::string path_;
};

errors::Result<std::unique_ptr<PendingFile>> localFileStorage::Create(std::string_view name) {
  auto resolved = ResolveName(name);
  if (!resolved) {
    logger::Errorf("create file {} fail: {}", name, resolved.error());
    return errors::Fail(errors::Errorf("create file fail: {}", resolved.error()));
  }
  const std::string path = JoinPath(base, *resolved);
  auto dir = OpenDir(*resolved, true);
  if (!dir) return errors::Fail(errors::Errorf("create sub directory fail: {}", dir.error()));
  // OpenDir leaves the innermost folder to this call, which hands it over whether it is new or
  // not. A name without folders skips it, so the base keeps its owner.
  if (!resolved->dirs.empty()) Chown(dir->get());

  auto create_failed = [&path](int err) {
    const errors::Error sys = SysError("open", path, err);
    logger::Errorf("create file {} fail: {}", path, sys);
    return errors::Errorf("create file fail: {}", sys);
  };
  struct stat st;
  // A link is examined itself, not its target. With overwrite set, a link under the name passes
  // here, and the later rename replaces the link without touching what it points to.
  if (::fstatat(dir->get(), resolved->leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    // Checked now so that an upload is refused before its bytes arrive; the rename into place
    // checks again.
    if (!overwrite) return errors::Fail(create_failed(EEXIST));
    if (S_ISDIR(st.st_mode)) return errors::Fail(create_failed(EISDIR));
  }
  // Placed in the target's own folder because a rename cannot cross file systems. O_EXCL makes a
  // clash of random names an error instead of a shared file.
  std::string temp = TempName();
  Fd file(::openat(dir->get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                   options_.FileMode));
  if (!file) return errors::Fail(create_failed(errno));
  return std::make_unique<pendingFile>(shared_from_this(), std::move(*dir), std::move(file), std::move(temp),
                                       resolved->leaf, path);
}

errors::Result<Stored> localFileStorage::Save(std::string_view name, const ContentReader& content) {
  auto pending = Create(name);
  if (!pending) return errors::Fail(pending.error());
  // Reads in pieces of 64 KiB (65536 bytes). content fills the buffer and returns the count, which
  // must not exceed its size; 0 ends the file, so an empty source commits an empty file.
  std::vector<char> buf(64 << 10);
  for (;;) {
    auto n = content(buf);
    if (!n) return errors::Fail((*pending)->Fail(n.error()));
    if (*n == 0) break;
    if (auto err = (*pending)->Write(std::span<const char>(buf.data(), *n))) return errors::Fail(err);
  }
  return (*pending)->Commit();
}

errors::Result<std::unique_ptr<ReadFile>> localFileStorage::Get(std::string_view name) {
  auto resolved = ResolveName(name);
  if (!resolved) return errors::Fail(resolved.error());
  auto dir = OpenDir(*resolved, false);
  if (!dir) return errors::Fail(dir.error());
  const std::string path = JoinPath(base, *resolved);
  // O_NOFOLLOW covers the last element, so a link under the name is refused just as one among the
  // folders is.
  Fd file(::openat(dir->get(), resolved->leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!file) return errors::Fail(SysError("open", path, errno));
  return std::make_unique<readFile>(std::move(file), path);
}

errors::Result<bool> localFileStorage::Del(std::string_view name) {
  auto resolved = ResolveName(name);
  if (!resolved) return errors::Fail(resolved.error());
  auto dir = OpenDir(*resolved, false);
  if (!dir) {
    // A missing folder implies a missing file, so both give false rather than an error.
    if (IsNotExist(dir.error())) return false;
    return errors::Fail(dir.error());
  }
  // Removes the name itself; if it is a link, its target stays.
  if (::unlinkat(dir->get(), resolved->leaf.c_str(), 0) != 0) {
    if (errno == ENOENT) return false;
    return errors::Fail(SysError("remove", JoinPath(base, *resolved), errno));
  }
  return true;
}

// Makes path and its missing parents with mode.
int MakeDirs(const std::string& path, mode_t mode) {
  // Starting at 1 skips the leading slash. "/a/b" makes "/a" at the slash in position 2, then
  // finds no further slash, makes the whole path and returns 0.
  for (size_t at = 1;; ++at) {
    at = path.find('/', at);
    const std::string prefix = path.substr(0, at);
    if (::mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST) return errno;
    if (at == std::string::npos) return 0;
  }
}

}  // namespace

errors::Result<std::shared_ptr<FileStorage>> NewLocalFileStorage(std::string base, bool overwrite,
                                                                 Options options) {
  struct stat st;
  if (::stat(base.c_str(), &st) != 0) {
    // Only a missing base is created; other failures, such as a parent that may not be searched,
    // are reported as they are.
    if (errno != ENOENT) {
      return errors::Fail(
          errors::Errorf("check path {} status fail: {}", base, SysError("stat", base, errno)));
    }
    if (const int err = MakeDirs(base, options.BaseMode)) {
      return errors::Fail(errors::Errorf("base path {} not exists, and create it fail: {}", base,
                                         SysError("mkdir", base, err)));
    }
  } else if (!S_ISDIR(st.st_mode)) {
    return errors::Fail(errors::Errorf("base path {} is not dir", base));
  } else if (::access(base.c_str(), W_OK) != 0) {
    return errors::Fail(errors::Error::New(ErrnoText(errno)));
  }
  return std::make_shared<localFileStorage>(std::move(base), overwrite, options);
}

std::shared_ptr<FileStorage> MustLocalFileStorage(std::string base, bool overwrite, Options options) {
  auto storage = NewLocalFileStorage(std::move(base), overwrite, options);
  // The dereference below relies on proc::Fatal not returning.
  if (!storage) proc::Fatal(storage.error().Text());
  return *storage;
}

}  // namespace tav::qfile
