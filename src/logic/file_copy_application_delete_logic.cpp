/*
 * Acknowledges a withdrawn application with a null reply after logging it, provided the upload
 * module is there.
 */
#include "logic/file_copy_application_delete_logic.h"

#include "logic/file_copy_application_post_logic.h"
#include "svc/service_context.h"

namespace tav::logic {

// Both the storage and the repository must exist for the module to count as configured. Just the
// outcome is kept, since neither is used afterwards.
FileCopyApplicationDeleteLogic::FileCopyApplicationDeleteLogic(const opctx::Context& ctx,
                                                               const svc::ServiceContext& svc)
    : ctx_(ctx), configured_(svc.FileStorage && svc.FileRepo) {}

boost::asio::awaitable<errors::Result<types::NullReply>>
FileCopyApplicationDeleteLogic::FileCopyApplicationDelete(const types::FileCopyApplication& req) {
  if (!configured_) co_return errors::Fail(ErrFileUploadNotConfigured());
  ctx_.Logger().Infof("File Copy Application Delete request req:{}", req.String());
  co_return types::NullReply{};
}

}  // namespace tav::logic
