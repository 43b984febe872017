/*
 * Streams the file parts of a multipart body to storage without holding a whole file in memory.
 * StoreFileParts reads the body in its own coroutine and sends the storage calls to the blocking
 * pool, while WriteBehind lets one write overlap with the reading of the next piece. Failures take
 * two paths: one that concerns a single part is added to errors and the loop moves on, one that
 * ends the request is put in failed and has RemoveStored undo what was stored so far.
 */
#include "logic/upload_parts.h"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <memory>
#include <optional>

#include "core/http/multipart_reader.h"
#include "core/runtime/runtime.h"
#include "svc/service_context.h"

namespace tav::logic {

namespace asio = boost::asio;
using asio::awaitable;
using runtime::Blocking;

namespace {

// Writes a file's pieces on the blocking pool one at a time while the next piece is read from the
// body: a piece is copied into the buffer not being written, so the body's buffer is free again at
// once. Two buffers of one piece each, whatever the size of the file.
class WriteBehind {
 public:
  WriteBehind(asio::any_io_executor ex, asio::thread_pool& pool, std::shared_ptr<qfile::PendingFile> file)
      : state_(std::make_shared<State>(ex)), pool_(pool), file_(std::move(file)) {}

  // Waits for the write under way; its failure, if any, is returned and nothing more is written.
  awaitable<errors::Error> Write(std::span<const char> data) {
    // Waiting first keeps the pieces in file order, and no write is still reading the buffer that
    // is filled next.
    if (auto err = co_await Flush()) co_return err;
    std::vector<char>& buf = state_->bufs[state_->next];
    state_->next ^= 1;
    buf.assign(data.begin(), data.end());
    state_->busy = true;
    // The timer serves as a signal, not a clock: it never expires, so a waiting Flush is woken by
    // the cancel below.
    state_->timer.expires_at(asio::steady_timer::time_point::max());
    // The task shares ownership of state and file, so the buffer behind piece and the file stay
    // alive even if the writer is destroyed before the write ends.
    asio::post(pool_, [state = state_, file = file_, piece = std::span<const char>(buf)] {
      errors::Error err = file->Write(piece);
      // The result is carried back to the timer's executor, so the pool thread itself never
      // touches busy, err or the timer.
      asio::post(state->timer.get_executor(), [state, err = std::move(err)] {
        state->err = err;
        state->busy = false;
        state->timer.cancel();
      });
    });
    co_return errors::Error{};
  }

  // Waits until no write is under way; the failure of the last one.
  awaitable<errors::Error> Flush() {
    // busy decides, not the wake-up: the wait ends with an error code when it is cancelled, which
    // is the normal case here, so the code is dropped and the flag read again.
    while (state_->busy) {
      auto [ec] = co_await state_->timer.async_wait(asio::as_tuple(asio::use_awaitable));
      (void)ec;
    }
    co_return state_->err;
  }

 private:
  // Held by the writer and by each posted task, so it can outlive the writer.
  struct State {
    explicit State(asio::any_io_executor ex) : timer(ex) {}
    asio::steady_timer timer;
    std::vector<char> bufs[2];
    int next = 0;
    bool busy = false;
    errors::Error err;
  };
  std::shared_ptr<State> state_;
  asio::thread_pool& pool_;
  std::shared_ptr<qfile::PendingFile> file_;
};

}  // namespace

// When the upload module has no settings, the default of a fresh FileUploadConfig applies.
size_t MaxFilesPerRequest(const svc::ServiceContext& svc) {
  const auto& upload = svc.Config.Modules.FileUpload;
  return static_cast<size_t>(upload ? upload->MaxFilesPerRequest
                                    : config::FileUploadConfig{}.MaxFilesPerRequest);
}

// "a/b//" is cut to "a/b" and gives "b"; "///" shrinks to "/". For a name without a slash
// find_last_of returns npos, and npos + 1 wraps to 0, so the whole name is kept.
std::string BaseName(std::string_view name) {
  if (name.empty()) return ".";
  while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  if (name == "/") return "/";
  return std::string(name.substr(name.find_last_of('/') + 1));
}

awaitable<void> RemoveStored(const opctx::Context& ctx, const std::vector<StoredFile>& stored,
                             qfile::FileStorage& storage, boost::asio::thread_pool& blocking) {
  for (const StoredFile& f : stored) {
    if (!f.stored.Created) {
      ctx.Logger().Errorf("keep {}: it replaced an earlier file", f.stored.Path);
      continue;
    }
    auto del = [&storage, &f] { return storage.Del(f.name); };
    auto removed = co_await Blocking(blocking, del);
    if (!removed) {
      ctx.Logger().Errorf("remove {} failed: {}", f.stored.Path, removed.error());
    } else {
      ctx.Logger().Infof("removed {}", f.stored.Path);
    }
  }
}

awaitable<errors::Result<StoredParts>> StoreFileParts(const opctx::Context& ctx, http::BodyStream& body,
                                                      std::string boundary, qfile::FileStorage& storage,
                                                      boost::asio::thread_pool& blocking,
                                                      const FolderLookup& folder, size_t max_files) {
  http::MultipartReader form(body, std::move(boundary));
  StoredParts out;
  // Counts failed parts as well as stored ones: with max_files 2 the third file part ends the
  // request, even if the first could not be created.
  size_t files = 0;
  // Set at the first file part and reused after that, so one request looks up its folder at most
  // once.
  std::optional<std::string> dir;
  errors::Error failed;
  for (;;) {
    auto part = co_await form.NextPart();
    if (!part) {
      failed = part.error();
      break;
    }
    // A result that holds no part is the regular end of the form.
    if (!*part) break;
    // Plain fields and parts of other names are read past.
    if ((*part)->name != "file" || (*part)->filename.empty()) continue;
    out.any_file = true;
    if (++files > max_files) {
      failed = errors::Wrap(errors::NewBadRequest(), fmt::format("at most {} files per request", max_files));
      break;
    }
    if (!dir) {
      auto found = co_await folder();
      if (!found) {
        failed = found.error();
        break;
      }
      dir = std::move(*found);
    }
    std::string name = *dir + "/" + BaseName((*part)->filename);
    auto create = [&storage, &name] { return storage.Create(name); };
    auto pending = co_await Blocking(blocking, create);
    if (!pending) {
      out.errors.push_back(pending.error());
      continue;
    }
    std::shared_ptr<qfile::PendingFile> file = std::move(*pending);
    WriteBehind writer(co_await asio::this_coro::executor, blocking, file);
    bool write_failed = false;
    for (;;) {
      auto piece = co_await form.ReadChunk();
      if (!piece) {
        // The write under way has to end before Fail is called on the same file. Its own error is
        // dropped, since the body's error decides the request.
        co_await writer.Flush();
        auto fail = [&file, &piece] { return file->Fail(piece.error()); };
        co_await Blocking(blocking, fail);
        failed = piece.error();
        break;
      }
      errors::Error err;
      // An empty piece marks the end of the part. The last write must be waited for here, or its
      // failure would go unnoticed and the file would be committed.
      if (piece->empty()) {
        err = co_await writer.Flush();
      } else {
        // A write error shows up one piece late: what is returned here is the failure of the piece
        // before.
        err = co_await writer.Write(*piece);
      }
      if (err) {
        out.errors.push_back(err);
        write_failed = true;
        break;
      }
      if (piece->empty()) break;
    }
    // The breaks above leave only the piece loop, so the outcome is sorted here: a broken body
    // ends the request, a failed write only skips the commit of this part.
    if (failed) break;
    if (write_failed) continue;
    auto commit = [&file] { return file->Commit(); };
    auto stored = co_await Blocking(blocking, commit);
    if (!stored) {
      out.errors.push_back(stored.error());
    } else {
      out.stored.push_back({std::move(name), std::move(*stored)});
    }
  }
  if (failed) {
    // A request whose body breaks off stores nothing: what it stored so far goes again.
    ctx.Logger().Errorf("upload failed: {}", failed);
    co_await RemoveStored(ctx, out.stored, storage, blocking);
    co_return errors::Fail(failed);
  }
  co_return out;
}

}  // namespace tav::logic
