/*
 * Decides whether a user may log in on a terminal by comparing a limit stored in Redis with the
 * user's current list of terminals. LoginEnable reads the limit first and asks the management
 * service only when there is one. The two sources fail in opposite ways: an unreadable limit lets
 * the login through, while a failed list query is returned as an error.
 */
#include "logic/login_enable_logic.h"

#include <algorithm>
#include <charconv>

#include "core/http/reply_kinds.h"
#include "pkg/qredis/redis.h"
#include "rpc/management.h"
#include "svc/service_context.h"

namespace tav::logic {

namespace {
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

// "+12" gives 12 and "-5" gives -5, which the caller treats like -1, no limit. "-0" gives 0, which
// refuses everybody.
int64_t ParseUserLimit(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  // Requiring digits after the one optional sign rejects a lone "+" and also "+-5", which
  // from_chars would accept once the plus is removed. It also proves that `text` is not empty
  // before front() is called below.
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), IsDigit)) return -1;
  // from_chars takes a leading '-' but not a '+'.
  if (text.front() == '+') text.remove_prefix(1);
  int64_t limit = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, limit);
  if (ec != std::errc() || ptr != end) return -1;  // beyond 64 bits
  return limit;
}

errors::Error ErrUserLoginClientLimited() { return http::reply::NewForbidden("user login client limited"); }

LoginEnableLogic::LoginEnableLogic(const opctx::Context& ctx, const svc::ServiceContext& svc)
    : ctx_(ctx), management_(svc.ManagementRpc), redis_(svc.Redis) {}

boost::asio::awaitable<int64_t> LoginEnableLogic::getUserLimit() {
  auto stored = co_await redis_->Get(std::string(kTerminalLoginNumKey), ctx_.DeadlineOpt());
  // A missing key and a Redis failure both end here, so an outage lifts the limit rather than
  // locking users out.
  if (!stored) co_return -1;
  co_return ParseUserLimit(*stored);
}

boost::asio::awaitable<errors::Result<std::string>> LoginEnableLogic::LoginEnable(
    const types::LoginEnableRequest& req) {
  const int64_t limit = co_await getUserLimit();
  // Without a limit everybody may log in, and the platform is not asked.
  if (limit < 0) co_return "OK";

  rpc::managementpb::QueryUserLoginClientListRequest call_req;
  call_req.set_username(req.Username);
  const rpc::CallContext call(ctx_);
  auto resp = co_await management_->QueryUserLoginClientList(call, call_req);
  if (!resp) co_return errors::Fail(resp.error());

  // A limit of 0 refuses everybody, once the list could be fetched.
  if (limit == 0) co_return errors::Fail(ErrUserLoginClientLimited());
  const auto& ids = resp->clientids();
  const int64_t n = ids.size();
  const auto& log = ctx_.Logger();
  // The list does not yet count a new terminal, so the test is strict: with a limit of 3, a user
  // on 2 terminals may add a third, while one already on 3 passes only from a terminal in the
  // list.
  if (n < limit) {
    log.Infof("user {} now {} clients and less than limit {}", req.Username, n, limit);
    co_return "OK";
  }
  // A terminal the user is already logged in on stays allowed.
  if (std::find(ids.begin(), ids.end(), req.ClientId) != ids.end()) {
    log.Infof("user {} has limit {} clients but now client {} in list", req.Username, n, req.ClientId);
    co_return "OK";
  }
  log.Infof("user {} has limited {} clients and now client {} is not in list, forbidden", req.Username, n,
            req.ClientId);
  co_return errors::Fail(ErrUserLoginClientLimited());
}

}  // namespace tav::logic
