/*
 * Decides whether a file copy application is recent enough, stores it if so, and reports the
 * outcome as a code in the reply. The configured hours become a threshold in Unix seconds, the
 * apply time is parsed to the same unit, and the two are compared before the repository is called.
 */
#include "logic/file_copy_application_post_logic.h"

#include <charconv>

#include "core/conf/duration.h"
#include "repo/file_upload_repo.h"
#include "svc/service_context.h"

namespace tav::logic {

errors::Error ErrFileUploadNotConfigured() { return errors::Error::New("file upload module not configured"); }

int64_t ApplyTimeThreshold(std::string_view time_out, std::chrono::system_clock::time_point now) {
  // The setting is hours as text, so "24" becomes "-24h" and adding the result moves the instant
  // back. An empty setting becomes "-h", which is no duration and leaves the threshold at now.
  auto back = conf::ParseDuration("-" + std::string(time_out) + "h");
  const auto threshold = now + (back ? std::chrono::duration_cast<std::chrono::system_clock::duration>(*back)
                                     : std::chrono::system_clock::duration::zero());
  // Rounding down favours the applicant: with a threshold of 1000.9 seconds, an application made
  // at second 1000 is still accepted.
  return std::chrono::floor<std::chrono::seconds>(threshold.time_since_epoch()).count();
}

FileCopyApplicationPostLogic::FileCopyApplicationPostLogic(const opctx::Context& ctx,
                                                           const svc::ServiceContext& svc)
    : ctx_(ctx), repo_(svc.FileRepo), configured_(svc.Config.Modules.FileUpload.has_value()) {
  if (configured_) time_out_ = svc.Config.Modules.FileUpload->TimeOut;
}

boost::asio::awaitable<errors::Result<types::CommonFileResponse>>
FileCopyApplicationPostLogic::FileCopyApplicationPost(const types::FileCopyApplication& req) {
  if (!configured_ || !repo_) co_return errors::Fail(ErrFileUploadNotConfigured());
  ctx_.Logger().Infof("File Copy Application POST request req:{}", req.String());
  ctx_.Logger().Infof("File Copy Application tout:{}", time_out_);

  int64_t apply_time = 0;
  const std::string& t = req.ApplyTime;
  // A single leading plus is skipped because std::from_chars does not take one. For "+-5" or a
  // lone "+" the pointer stays on the plus, so parsing fails.
  const char* first = t.data() + (!t.empty() && t.front() == '+' && t.size() > 1 && t[1] != '-');
  if (auto [end, ec] = std::from_chars(first, t.data() + t.size(), apply_time);
      ec != std::errc() || end != t.data() + t.size()) {
    // The reset matters for text such as "12x", where std::from_chars has already stored 12. Zero
    // means 1970, so with an ordinary time limit an unreadable time is refused as too old.
    apply_time = 0;
  }

  types::CommonFileResponse reply{.Type = "Submit FileCopyApply Result",
                                  .Code = -1,
                                  .Description = "File Application Post Finish",
                                  .OrderNumber = "",
                                  .Md5Code = req.Md5Code};
  // With 24 hours and a current time of 1700000000, the threshold is 1699913600, and that very
  // second still passes. Below it the reply keeps its initial code -1 and nothing is stored.
  if (apply_time >= ApplyTimeThreshold(time_out_, std::chrono::system_clock::now())) {
    auto id = co_await repo_->OutsourceFileInsert(ctx_, req);
    if (id) {
      reply.Code = 0;
      reply.OrderNumber = std::move(*id);
    } else {
      ctx_.Logger().Errorf("File Copy Application POST OutsourceFileInsert() err:{}", id.error());
      // A storage failure travels as a code inside a normal reply; its cause goes to the log.
      reply.Code = 1;
    }
  }
  co_return reply;
}

}  // namespace tav::logic
