/*
 * Stores the files of a multipart request under a folder looked up in Redis and answers with a
 * fixed result. The checks that need no body come first; then StoreFileParts reads the body and
 * calls back into the lookup defined here once a file part arrives, so a form without files never
 * asks Redis. Failures of single parts come back as a list and are turned into one error at the
 * end.
 */
#include "logic/upload_file_post_logic.h"

#include "constants/multi_error.h"
#include "core/http/multipart.h"
#include "core/runtime/runtime.h"
#include "core/strings/strings.h"
#include "logic/file_copy_application_post_logic.h"
#include "logic/upload_parts.h"
#include "pkg/qfile/file_storage.h"
#include "pkg/qredis/redis.h"
#include "svc/service_context.h"

namespace tav::logic {

// Without a runtime blocking_ stays null, and UploadFilePost refuses the request before the pool
// is needed.
UploadFilePostLogic::UploadFilePostLogic(const opctx::Context& ctx, const svc::ServiceContext& svc)
    : ctx_(ctx),
      storage_(svc.FileStorage),
      redis_(svc.Redis),
      blocking_(svc.Runtime ? &svc.Runtime->BlockingPool() : nullptr),
      max_files_(MaxFilesPerRequest(svc)),
      configured_(svc.FileStorage && svc.FileRepo) {}

boost::asio::awaitable<errors::Result<types::CommonFileResponse>> UploadFilePostLogic::UploadFilePost(
    const types::UploadFilePostRequest& req, http::RequestContext& request) {
  if (!configured_ || !blocking_) co_return errors::Fail(ErrFileUploadNotConfigured());
  const std::string devsn(strings::TrimSpace(req.UUID));
  if (devsn.empty()) co_return errors::Fail(errors::Wrap(errors::NewBadRequest(), "devsn required"));
  auto boundary = http::MultipartBoundary(request.Header("Content-Type"));
  if (!boundary || !request.Stream()) {
    co_return errors::Fail(errors::Wrap(errors::NewBadRequest(), "file required"));
  }

  // The lambda is itself a coroutine and uses its captures after it has been suspended, so it must
  // live until StoreFileParts is done; as a local of the awaiting frame it does.
  FolderLookup registered = [this, &devsn]() -> boost::asio::awaitable<errors::Result<std::string>> {
    auto folder = co_await redis_->HGet(devsn + ":RegisterInfo", "Devsn", ctx_.DeadlineOpt());
    if (!folder || folder->empty()) {
      // A missing hash or field is an expected answer and is not logged; the caller gets the same
      // message in both cases.
      if (!folder && !qredis::IsNil(folder.error())) {
        ctx_.Logger().Errorf("get {}:RegisterInfo failed: {}", devsn, folder.error());
      }
      co_return errors::Fail(errors::Errorf("can not get client {} hostname", devsn));
    }
    co_return std::move(*folder);
  };
  auto parts = co_await StoreFileParts(ctx_, *request.Stream(), std::move(*boundary), *storage_, *blocking_,
                                       registered, max_files_);
  if (!parts) co_return errors::Fail(parts.error());
  if (!parts->any_file) co_return errors::Fail(errors::Wrap(errors::NewBadRequest(), "file should upload"));
  // Files that were stored stay, even when an error is returned: of three parts with one failure,
  // two files remain.
  if (parts->errors.size() == 1) co_return errors::Fail(parts->errors.front());
  if (!parts->errors.empty()) co_return errors::Fail(constants::MultiError(parts->errors).AsError());
  co_return types::CommonFileResponse{.Type = "FileUploadResult",
                                      .Code = 0,
                                      .Description = "",
                                      .OrderNumber = "orderNo",
                                      .Md5Code = "md5Code"};
}

}  // namespace tav::logic
