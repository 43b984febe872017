#pragma once
// A terminal uploads the files of its file copy application: they are stored under the application's
// host name as they arrive, and the application is marked as uploaded.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <memory>

#include "core/errors/error.h"
#include "core/http/request_context.h"
#include "core/opctx/context.h"
#include "types/file_copy.h"

namespace tav::svc {
struct ServiceContext;
}
namespace tav::repo {
class FileUploadRepo;
}
namespace tav::qfile {
class FileStorage;
}
namespace tav::qredis {
class Redis;
}

namespace tav::logic {

class FileCopyApplicationUploadPostLogic {
 public:
  FileCopyApplicationUploadPostLogic(const opctx::Context& ctx, const svc::ServiceContext& svc);
  // Checked before the body is read, in this order: the module is configured, the id is not blank
  // ("UUID required"), the body is multipart ("file required"); the last two wrap "bad request".
  // Then each part named "file" is stored under the application's host name; without any such part:
  // "file should upload" (bad request). A failed status update removes the files this request
  // stored and is returned.
  boost::asio::awaitable<errors::Result<types::OutsourceFileEntry>> FileCopyApplicationUploadPost(
      const types::FileCopyApplicationUploadPostRequest& req, http::RequestContext& request);

 private:
  const opctx::Context& ctx_;
  std::shared_ptr<repo::FileUploadRepo> repo_;
  std::shared_ptr<qfile::FileStorage> storage_;
  std::shared_ptr<qredis::Redis> redis_;
  boost::asio::thread_pool* blocking_ = nullptr;
  size_t max_files_ = 0;
};

}  // namespace tav::logic
