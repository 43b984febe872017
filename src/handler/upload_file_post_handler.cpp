/*
 * Runs a plain upload request through binding, logic and upload reply, and separately turns the
 * upload settings into the limits for streamed bodies. The request context goes to the logic
 * twice, once when it is made and once with the bound request.
 */
#include "handler/upload_file_post_handler.h"

#include "core/logger/logger.h"
#include "logic/upload_file_post_logic.h"
#include "svc/service_context.h"
#include "types/file_copy.h"

namespace tav::handler {

HandlerMaker UploadFilePostHandler(std::shared_ptr<const svc::ServiceContext> svc) {
  return [svc = std::move(svc)](Version v) -> http::Handler {
    return [svc, v](http::RequestContext& ctx) -> boost::asio::awaitable<http::Response> {
      const bool v1 = v == Version::kV1;
      if (v1) logger::Debugf("[UploadFilePost] do UploadFilePost...");
      types::UploadFilePostRequest req;
      if (auto err = http::Bind(ctx, req)) {
        // A request that does not bind ends here with the common error reply, before any logic
        // object exists.
        if (v1) logger::Errorf("[UploadFilePost] parse failed, err:{}", err);
        co_return http::ErrorReply(err);
      }
      logic::UploadFilePostLogic logic(ctx, *svc);
      auto result = co_await logic.UploadFilePost(req, ctx);
      // Logging does not change the answer: the reply is built from the result in both cases,
      // value or error.
      if (!result && v1) logger::Errorf("[UploadFilePost] UploadFilePost failed, err:{}", result.error());
      co_return http::reply::Upload{}(result);
    };
  };
}

http::StreamLimits UploadStreamLimits(const svc::ServiceContext& svc) {
  // The optional module is replaced by a default-constructed configuration when absent, so both
  // limits below can be read without a further check.
  const config::FileUploadConfig upload = svc.Config.Modules.FileUpload.value_or(config::FileUploadConfig{});
  return http::StreamLimits{
      .MaxBytes = static_cast<uint64_t>(upload.MaxUploadBytes),
      .IdleTimeout = std::chrono::duration_cast<std::chrono::milliseconds>(upload.UploadIdleTimeout),
  };
}

}  // namespace tav::handler
