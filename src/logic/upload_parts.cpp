#include "logic/upload_parts.h"

#include <memory>
#include <optional>

#include "core/http/multipart_reader.h"
#include "core/runtime/runtime.h"

namespace tav::logic {

using boost::asio::awaitable;
using runtime::Blocking;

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
                                                      const FolderLookup& folder) {
  http::MultipartReader form(body, std::move(boundary));
  StoredParts out;
  std::optional<std::string> dir;
  errors::Error failed;
  for (;;) {
    auto part = co_await form.NextPart();
    if (!part) {
      failed = part.error();
      break;
    }
    if (!*part) break;
    // Plain fields and parts of other names are read past.
    if ((*part)->name != "file" || (*part)->filename.empty()) continue;
    out.any_file = true;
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
    bool write_failed = false;
    for (;;) {
      auto piece = co_await form.ReadChunk();
      if (!piece) {
        auto fail = [&file, &piece] { return file->Fail(piece.error()); };
        co_await Blocking(blocking, fail);
        failed = piece.error();
        break;
      }
      if (piece->empty()) break;
      auto write = [&file, data = *piece] { return file->Write(data); };
      if (auto err = co_await Blocking(blocking, write)) {
        out.errors.push_back(err);
        write_failed = true;
        break;
      }
    }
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
