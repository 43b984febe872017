#pragma once
// A registered terminal uploads files without an application: they are stored under the folder its
// registration names.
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
namespace tav::qfile {
class FileStorage;
}
namespace tav::qredis {
class Redis;
}

namespace tav::logic {

class UploadFilePostLogic {
 public:
  UploadFilePostLogic(const opctx::Context& ctx, const svc::ServiceContext& svc);
  // Checked before the body is read: the module is configured, the devsn is not blank ("devsn
  // required"), the body is multipart ("file required"). Each part named "file" is stored under the
  // "Devsn" field of the terminal's registration hash; without any such part "file should upload".
  boost::asio::awaitable<errors::Result<types::CommonFileResponse>> UploadFilePost(
      const types::UploadFilePostRequest& req, http::RequestContext& request);

 private:
  const opctx::Context& ctx_;
  std::shared_ptr<qfile::FileStorage> storage_;
  std::shared_ptr<qredis::Redis> redis_;
  boost::asio::thread_pool* blocking_ = nullptr;
  size_t max_files_ = 0;
  bool configured_ = false;
};

}  // namespace tav::logic
