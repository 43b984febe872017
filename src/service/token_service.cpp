/*
 * Keeps the terminals' tokens through a repository and removes expired ones in a background loop.
 * Requests come in through the interface methods, which log, pass the work to tokenRepo_ and, when
 * a single token is read, also check its expiry. NewTokenService builds the service and, if the
 * sweep is on, submits the loop to the worker pool; each pass lists the expired tokens and deletes
 * them through BatchDeleteExpiredToken. The loop and Close share closed_ and timer_, and Close is
 * what ends the loop.
 */
#include "service/token_service.h"

#include <fmt/ranges.h>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

#include "core/database/database.h"
#include "core/logger/logger.h"
#include "entity/err_code.h"

namespace tav::service {

namespace asio = boost::asio;

namespace {

logger::Logger CallLogger(const opctx::Context& ctx, const char* method, std::vector<logger::Field> args) {
  args.insert(args.begin(), logger::F("method", method));
  return ctx.Logger().WithFields(std::move(args));
}

// Hidden in the unnamed namespace, so other code gets one only from NewTokenService. StartSweep
// calls shared_from_this, which requires that a shared_ptr already owns the object.
class tokenService : public TokenManagementService, public std::enable_shared_from_this<tokenService> {
 public:
  // The interval is stored unchecked; NewTokenService refuses a zero or negative one only when the
  // sweep is on, the one case in which it is used.
  tokenService(std::shared_ptr<repo::TokenRepo> repository, std::shared_ptr<pool::WorkerPool> pool,
               std::chrono::nanoseconds interval)
      : clearTokenInterval_(interval), pool_(std::move(pool)), tokenRepo_(std::move(repository)) {}

  // Returns a token only while it is valid. An expired one is reported as ErrBadRequestParameter,
  // not as missing, and its row is left in place, for the sweep to delete where that is on.
  Task<Token> GetTokenByDevSn(const Ctx& ctx, std::string devsn) override {
    auto log = CallLogger(ctx, "GetTokenByDevSn", {logger::F("devsn", devsn)});
    log.Infof("GetTokenByDevSn");
    auto token = co_await tokenRepo_->GetTokenByDevSn(ctx, devsn);
    if (!token) {
      // A terminal without a token is the common case (every heartbeat asks): routine, not a failure.
      const errors::Error& err = token.error();
      // A missing token can show up as the database's no-rows error or as the
      // ErrExitDomainTokenNotExist code. Both are only logged more quietly; the caller gets the
      // error either way.
      if (database::IsNoRows(err) || entity::FindErrCode(err) == entity::ErrExitDomainTokenNotExist) {
        log.RoutineErrorf("invoke tokenRepo.GetTokenByDevSn failed,err:{}", err);
      } else {
        log.Errorf("invoke tokenRepo.GetTokenByDevSn failed,err:{}", err);
      }
      co_return token;
    }
    // A token without expiry has the zero time, which lies before now: it counts as expired.
    const auto now = std::chrono::system_clock::now();
    // The comparison is strict: a token that expires exactly at now still passes.
    if (token->ExpireTime < now) {
      log.Errorf("token expire time {} is before current time {}", entity::RFC3339Nano(token->ExpireTime),
                 entity::RFC3339Nano(now));
      co_return errors::Fail(entity::AsError(entity::ErrBadRequestParameter));
    }
    co_return token;
  }

  Task<Token> CreateToken(const Ctx& ctx, std::optional<Token> token) override {
    auto log =
        CallLogger(ctx, "CreateToken", {logger::F("token", token ? token->ToJson() : std::string("null"))});
    log.Infof("CreateToken");
    // The repository reports only success or failure and the token is moved into it, so this copy,
    // made beforehand, is what the caller gets back.
    auto keep = token;
    if (errors::Error err = co_await tokenRepo_->CreateToken(ctx, std::move(token))) {
      log.Errorf("invoke tokenRepo.CreateToken failed,err:{}", err);
      co_return errors::Fail(err);
    }
    co_return std::move(*keep);
  }

  // Returns the token the repository answers with, unlike CreateToken, which gives the caller's
  // own token back.
  Task<Token> UpdateToken(const Ctx& ctx, std::optional<Token> token) override {
    auto log =
        CallLogger(ctx, "UpdateToken", {logger::F("token", token ? token->ToJson() : std::string("null"))});
    log.Infof("UpdateToken");
    auto res = co_await tokenRepo_->UpdateToken(ctx, std::move(token));
    if (!res) log.Errorf("invoke tokenRepo.UpdateToken failed,err:{}", res.error());
    co_return res;
  }

  ErrTask DeleteToken(const Ctx& ctx, std::string devsn) override {
    auto log = CallLogger(ctx, "DeleteToken", {logger::F("devsn", devsn)});
    log.Infof("DeleteToken");
    errors::Error err = co_await tokenRepo_->DeleteToken(ctx, devsn);
    if (err) log.Errorf("invoke tokenRepo.DeleteToken failed,err:{}", err);
    co_return err;
  }

  // Deletes one at a time and stops at the first error, without undoing earlier deletions: if b
  // fails in a, b, c, then a is gone and c was not tried. An empty list succeeds.
  ErrTask BatchDeleteToken(const Ctx& ctx, std::vector<std::string> devsns) override {
    auto log =
        CallLogger(ctx, "BatchDeleteToken", {logger::F("devsns", fmt::format("{}", fmt::join(devsns, " ")))});
    log.Infof("BatchDeleteToken");
    for (const std::string& devsn : devsns) {
      if (errors::Error err = co_await DeleteToken(ctx, devsn)) {
        log.Errorf("invoke tokenRepo.BatchDeleteToken failed,err:{}", err);
        co_return err;
      }
    }
    co_return errors::Error();
  }

  ErrTask BatchDeleteExpiredToken(const Ctx& ctx, std::vector<std::string> devsns,
                                  std::chrono::system_clock::time_point before) override {
    auto log = CallLogger(ctx, "BatchDeleteExpiredToken",
                          {logger::F("devsns", fmt::format("{}", fmt::join(devsns, " "))),
                           logger::F("expire_time", entity::RFC3339Nano(before))});
    log.Infof("BatchDeleteExpiredToken");
    for (const std::string& devsn : devsns) {
      // The cut-off goes along with each delete, so the repository can judge the row as it is now
      // and not as it was when listed. As in BatchDeleteToken, the first error ends the batch.
      if (errors::Error err = co_await tokenRepo_->DeleteExpiredToken(ctx, devsn, before)) {
        log.Errorf("invoke tokenRepo.BatchDeleteToken failed,err:{}", err);
        co_return err;
      }
    }
    co_return errors::Error();
  }

  Task<std::unordered_set<std::string>> BatchExistTokenByDevSns(const Ctx& ctx,
                                                                std::vector<std::string> devsns) override {
    // Logs only how many were asked for, and reads that count before the list is moved into the
    // repository call.
    auto log = CallLogger(ctx, "BatchExistTokenByDevSns", {logger::F("devsns", devsns.size())});
    log.Infof("BatchExistTokenByDevSns");
    auto exist = co_await tokenRepo_->BatchExistTokenByDevSns(ctx, std::move(devsns));
    if (!exist) log.Errorf("invoke tokenRepo.BatchExistTokenByDevSns failed,err:{}", exist.error());
    co_return exist;
  }

  // Here an empty result means success and a value describes the failure, the reverse of the
  // Result-returning methods. One token text and one expiry serve the whole batch.
  boost::asio::awaitable<std::optional<repo::TokenWriteFailure>> BatchWriteToken(
      const Ctx& ctx, std::vector<repo::TokenWrite> writes, std::string token,
      std::chrono::system_clock::time_point expire) override {
    auto log = CallLogger(
        ctx, "BatchWriteToken",
        {logger::F("devsns", writes.size()), logger::F("expire_time", entity::RFC3339Nano(expire))});
    log.Infof("BatchWriteToken");
    auto failure = co_await tokenRepo_->BatchWriteToken(ctx, std::move(writes), std::move(token), expire);
    if (failure) log.Errorf("invoke tokenRepo.BatchWriteToken failed,err:{}", failure->Err);
    co_return failure;
  }

  Task<std::vector<Token>> ListTokensByFilter(const Ctx& ctx,
                                              entity::TerminalExitDomainTokenFilter filter) override {
    auto log = CallLogger(ctx, "ListTokensByFilter",
                          {logger::F("expire_time", entity::RFC3339Nano(filter.ExpireTime))});
    log.Infof("ListTokensByFilter");
    auto res = co_await tokenRepo_->ListTokensByFilter(ctx, filter);
    if (!res) log.Errorf("invoke tokenRepo.ListTokensByFilter failed,err:{}", res.error());
    co_return res;
  }

  void Close() override {
    // The flag is set before the timer is looked up, while the loop stores its timer before it
    // reads the flag. So either Close finds the timer to cancel, or the loop sees the flag before
    // it waits.
    closed_ = true;
    std::shared_ptr<asio::steady_timer> t = std::atomic_load(&timer_);
    // Posted to the timer's own executor because a steady_timer must not be used from two threads
    // at once; the captured pointer keeps the timer alive until then. Close does not wait: a pass
    // already under way runs to its end.
    if (t) asio::post(t->get_executor(), [t] { t->cancel(); });
  }

  // clearTokenData: runs on one worker for the life of the process.
  errors::Error StartSweep() {
    // The task holds this pointer, so the service stays alive while the loop runs, even after its
    // other owners let go.
    auto self = shared_from_this();
    return pool_->SubmitDetached([self]() -> asio::awaitable<void> { co_await self->clearTokenData(); });
  }

 private:
  asio::awaitable<void> clearTokenData() {
    auto ex = co_await asio::this_coro::executor;
    const opctx::Context ctx = opctx::Context::Background();
    auto timer = std::make_shared<asio::steady_timer>(ex);
    std::atomic_store(&timer_, timer);
    // The due time advances by whole intervals from the start. With 60 s the first pass is at 60
    // and, if it takes 10 s, the next is at 120, not 130. If it lasts until 210, the passes due at
    // 120 and 180 follow at once, and the loop waits again for 240.
    auto next = std::chrono::steady_clock::now();
    while (!closed_) {
      // A ticker: the passes keep their rhythm however long one takes.
      next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(clearTokenInterval_);
      timer->expires_at(next);
      boost::system::error_code ec;
      // redirect_error puts a cancelled wait into ec instead of throwing, which would end the
      // coroutine. ec is not read: closed_ tells whether to stop.
      co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (closed_) break;
      // The time is taken once per pass and serves both the listing and the deletes.
      entity::TerminalExitDomainTokenFilter filter{std::chrono::system_clock::now()};
      auto tokens = co_await tokenRepo_->ListTokensByFilter(ctx, filter);
      // A failed listing is handled like an empty one: this pass does nothing and the next asks
      // again.
      if (!tokens || tokens->empty()) continue;
      std::vector<std::string> devsns;
      devsns.reserve(tokens->size());
      for (const Token& t : *tokens) devsns.push_back(t.DevSn);
      // A failure stops this pass; what is left is tried again in the next one. A row counts as
      // expired by the pass's own time, so a token issued since the listing is not deleted.
      (void)co_await BatchDeleteExpiredToken(ctx, std::move(devsns), filter.ExpireTime);
    }
  }

  std::chrono::nanoseconds clearTokenInterval_;
  std::shared_ptr<pool::WorkerPool> pool_;
  std::shared_ptr<repo::TokenRepo> tokenRepo_;
  std::atomic<bool> closed_{false};
  // Null until the loop has started, and for good when the sweep is off. The loop sets it and
  // Close may read it from another thread, hence atomic_store and atomic_load.
  std::shared_ptr<asio::steady_timer> timer_;
};

}  // namespace

errors::Result<std::shared_ptr<TokenManagementService>> NewTokenService(
    std::shared_ptr<repo::TokenRepo> repository, std::shared_ptr<pool::WorkerPool> pool, bool sweep_enabled,
    std::chrono::nanoseconds sweep_interval) {
  // With a zero interval the due time would never advance, so every wait would end at once and the
  // loop would query the repository without pause.
  if (sweep_enabled && sweep_interval.count() <= 0) {
    return errors::Fail(fmt::format(
        "ClearTokenDataInterval must be a positive duration when EnableExitDomainByServer is on, got {}",
        logger::FormatDuration(sweep_interval)));
  }
  auto svc = std::make_shared<tokenService>(std::move(repository), std::move(pool), sweep_interval);
  if (sweep_enabled) {
    // If the pool refuses the task, the caller gets the error and no service, rather than one that
    // never sweeps.
    if (errors::Error err = svc->StartSweep()) {
      return errors::Fail(errors::Errorf("start clear token data task failed: {}", err));
    }
  }
  return svc;
}

}  // namespace tav::service
