/*
 * Takes the files of a file copy application from a multipart body into storage and then marks the
 * application as uploaded. The cheap checks come first, then the shared part reader streams the
 * body and calls back for the folder name. The status update comes last, so an application is
 * marked only after its files were stored without an error, and a failed update undoes the
 * storing.
 */
#include "logic/file_copy_application_upload_post_logic.h"

#include "constants/multi_error.h"
#include "core/http/multipart.h"
#include "core/runtime/runtime.h"
#include "core/strings/strings.h"
#include "logic/file_copy_application_post_logic.h"
#include "logic/upload_parts.h"
#include "pkg/qfile/file_storage.h"
#include "pkg/qredis/redis.h"
#include "repo/file_upload_repo.h"
#include "svc/service_context.h"

namespace tav::logic {

// The blocking pool is borrowed from the runtime, not owned, so the runtime must outlive this
// object. Without a runtime the pointer is null and the upload call answers that the module is not
// configured.
FileCopyApplicationUploadPostLogic::FileCopyApplicationUploadPostLogic(const opctx::Context& ctx,
                                                                       const svc::ServiceContext& svc)
    : ctx_(ctx),
      repo_(svc.FileRepo),
      storage_(svc.FileStorage),
      redis_(svc.Redis),
      blocking_(svc.Runtime ? &svc.Runtime->BlockingPool() : nullptr),
      max_files_(MaxFilesPerRequest(svc)) {}

boost::asio::awaitable<errors::Result<types::OutsourceFileEntry>>
FileCopyApplicationUploadPostLogic::FileCopyApplicationUploadPost(
    const types::FileCopyApplicationUploadPostRequest& req, http::RequestContext& request) {
  if (!repo_ || !storage_ || !blocking_) co_return errors::Fail(ErrFileUploadNotConfigured());
  const std::string id(strings::TrimSpace(req.UUID));
  if (id.empty()) co_return errors::Fail(errors::Wrap(errors::NewBadRequest(), "UUID required"));
  auto boundary = http::MultipartBoundary(request.Header("Content-Type"));
  // A content type without a usable boundary and a request without a body stream get the same
  // answer, and the stream can be dereferenced below.
  if (!boundary || !request.Stream()) {
    co_return errors::Fail(errors::Wrap(errors::NewBadRequest(), "file required"));
  }

  // The host name is looked up when the first file arrives.
  FolderLookup host_name = [this, &req, &id]() -> boost::asio::awaitable<errors::Result<std::string>> {
    // The lookup holds the request and the identifier by reference, which works because it is used
    // only during the awaited call below, while both are still alive.
    auto host = co_await redis_->Get(repo::OutSourceFileKey(req.UUID), ctx_.DeadlineOpt());
    if (!host || host->empty()) {
      // An absent key or an empty name is an ordinary miss and is not logged; any other Redis
      // failure is. The terminal gets the same error in both cases.
      if (!host && !qredis::IsNil(host.error())) {
        ctx_.Logger().Errorf("get OutSourceFile:{} failed: {}", req.UUID, host.error());
      }
      co_return errors::Fail(errors::Errorf("can not get UUID {} hostname", id));
    }
    co_return std::move(*host);
  };
  auto parts = co_await StoreFileParts(ctx_, *request.Stream(), std::move(*boundary), *storage_, *blocking_,
                                       host_name, max_files_);
  if (!parts) co_return errors::Fail(parts.error());
  // This comes before the error checks, so a body without file parts is reported as such whatever
  // else was collected.
  if (!parts->any_file) co_return errors::Fail(errors::Wrap(errors::NewBadRequest(), "file should upload"));
  // A lone error goes back unchanged, keeping its own kind and text; two or more are combined into
  // one.
  if (parts->errors.size() == 1) co_return errors::Fail(parts->errors.front());
  if (!parts->errors.empty()) co_return errors::Fail(constants::MultiError(parts->errors).AsError());

  if (auto err = co_await repo_->OutsourceFileSave(ctx_, id)) {
    // The update's error is what the caller gets, so it is kept through the clean-up and returned
    // after it.
    ctx_.Logger().Errorf("File Copy Application Upload OutsourceFileSave():{}", err);
    // The application stays as it was: the files this request stored go again, and only those.
    co_await RemoveStored(ctx_, parts->stored, *storage_, *blocking_);
    co_return errors::Fail(err);
  }
  // Success is told by an empty entry; none of the stored names are sent back.
  co_return types::OutsourceFileEntry{};
}

}  // namespace tav::logic
