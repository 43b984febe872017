#pragma once
// The part both upload routes share: the file parts of a multipart body, read as it arrives, each
// written to the file storage as its bytes come in.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/error.h"
#include "core/http/body_stream.h"
#include "core/opctx/context.h"
#include "pkg/qfile/file_storage.h"

namespace tav::svc {
struct ServiceContext;
}  // namespace tav::svc

namespace tav::logic {

struct StoredFile {
  std::string name;  // relative to the storage's base
  qfile::Stored stored;
};

struct StoredParts {
  bool any_file = false;              // the form had a part named "file" with a file name
  std::vector<StoredFile> stored;     // the files this request stored, in order
  std::vector<errors::Error> errors;  // the failures of the parts that could not be stored, in order
};

// The folder the files go to, asked for once the first file part arrives.
using FolderLookup = std::function<boost::asio::awaitable<errors::Result<std::string>>()>;

// Reads the multipart body and stores each part named "file" as folder + "/" + its file name
// reduced to its last element. A part that cannot be stored is counted in errors and the next is
// read. A body that cannot be read to its end (cut off, malformed), a failed folder lookup, or a file
// part past max_files (a bad request: "at most N files per request") fails the whole: the files this
// request made are removed again and the error is returned.
boost::asio::awaitable<errors::Result<StoredParts>> StoreFileParts(
    const opctx::Context& ctx, http::BodyStream& body, std::string boundary, qfile::FileStorage& storage,
    boost::asio::thread_pool& blocking, const FolderLookup& folder, size_t max_files);

// The files one upload request may store at most, from the upload module's settings.
size_t MaxFilesPerRequest(const svc::ServiceContext& svc);

// Removes the files of stored that this request made (not those it replaced: their older content
// is gone already, and the newer one is kept). Failures are logged.
boost::asio::awaitable<void> RemoveStored(const opctx::Context& ctx, const std::vector<StoredFile>& stored,
                                          qfile::FileStorage& storage, boost::asio::thread_pool& blocking);

// The last element of a file name as the agents' platform reads it: trailing slashes dropped, "."
// for an empty name, "/" for slashes only.
std::string BaseName(std::string_view name);

}  // namespace tav::logic
