#pragma once
// A terminal applies for permission to copy a file out: an application posted within the configured
// number of hours is stored and answered with its order number.
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "core/errors/error.h"
#include "core/opctx/context.h"
#include "types/file_copy.h"

namespace tav::svc {
struct ServiceContext;
}
namespace tav::repo {
class FileUploadRepo;
}

namespace tav::logic {

class FileCopyApplicationPostLogic {
 public:
  FileCopyApplicationPostLogic(const opctx::Context& ctx, const svc::ServiceContext& svc);
  // Always a reply once the module is configured: code 0 and the order number when stored, 1 when
  // storing failed, -1 when the application is older than `TimeOut` hours.
  boost::asio::awaitable<errors::Result<types::CommonFileResponse>> FileCopyApplicationPost(
      const types::FileCopyApplication& req);

 private:
  const opctx::Context& ctx_;
  std::shared_ptr<repo::FileUploadRepo> repo_;
  bool configured_ = false;
  std::string time_out_;
};

// The error of the file copy routes when the upload module is not configured.
errors::Error ErrFileUploadNotConfigured();

// The earliest apply time (Unix seconds) accepted at now: now minus time_out hours; a time_out that
// is not a number of hours gives now itself.
int64_t ApplyTimeThreshold(std::string_view time_out, std::chrono::system_clock::time_point now);

}  // namespace tav::logic
