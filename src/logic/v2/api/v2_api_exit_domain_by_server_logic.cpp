/*
 * Checks a group of terminals and an expiry, obtains one token for the group and stores it for
 * each terminal. The steps run from cheap to lasting: the request itself, the terminal register,
 * the token, then the rows. A refused request therefore never asks for a token. Nothing is rolled
 * back when storing fails; a repeat of the request asks for a token again and updates the rows
 * that were already written.
 */
#include "logic/v2/api/v2_api_exit_domain_by_server_logic.h"

#include <algorithm>
#include <unordered_set>
#include <vector>

#include "entity/err_code.h"
#include "entity/rfc3339.h"
#include "entity/terminal_exit_domain_token.h"
#include "repo/token_repo.h"
#include "service/terminal_service.h"
#include "service/token_service.h"
#include "svc/service_context.h"
#include "zelsdk/client.h"

namespace tav::logic::api {

// Keeps ctx by reference, so the context must outlive this object and its running coroutine.
V2ApiExitDomainByServerLogic::V2ApiExitDomainByServerLogic(const opctx::Context& ctx,
                                                           const svc::ServiceContext& svc)
    : ctx_(ctx),
      terminals_(svc.TerminalManagementService),
      tokens_(svc.TokenManagementService),
      zelApi_(svc.ZelApi) {}

boost::asio::awaitable<errors::Result<void>> V2ApiExitDomainByServerLogic::V2ApiExitDomainByServer(
    const types::ExitDomainByServerRequest& req) {
  const auto& log = ctx_.Logger();
  const errors::Error bad_request = entity::AsError(entity::ErrBadRequestParameter);
  if (req.DevSns.empty()) {
    log.Errorf("req.Devsns is nil");
    co_return errors::Fail(errors::Errorf("req.Devsns is invalid: {}", bad_request));
  }
  if (req.ExpireTime.empty()) {
    log.Errorf("req.ExpireTime is invalid");
    co_return errors::Fail(errors::Errorf("req.ExpireTime is invalid: {}", bad_request));
  }
  auto expire = entity::ParseRFC3339(req.ExpireTime);
  if (!expire) {
    log.Errorf("parse req.ExpireTime failed, err:{}", expire.error());
    co_return errors::Fail(
        errors::Errorf("req.ExpireTime is invalid: {}, oriErr:{}", bad_request, expire.error()));
  }
  // An expiry equal to the current time still passes; only an earlier one is refused.
  if (const auto now = std::chrono::system_clock::now(); *expire < now) {
    log.Errorf("req.ExpireTime {} is before current time {}", req.ExpireTime, entity::RFC3339Nano(now));
    co_return errors::Fail(errors::Errorf("req.ExpireTime is before current time: {}", bad_request));
  }

  auto terminals = co_await terminals_->BatchGetTerminalByDevSns(ctx_, req.DevSns);
  if (!terminals) co_return errors::Fail(terminals.error());
  // The set makes the check independent of the order and number of terminals returned.
  std::unordered_set<std::string> known;
  for (const auto& t : *terminals) known.insert(t.DevSn);
  for (const std::string& devsn : req.DevSns) {
    // One unknown devsn refuses the whole group, and the first one in request order is the one
    // logged.
    if (!known.contains(devsn)) {
      log.Errorf("terminal not exist,devsn:{}", devsn);
      co_return errors::Fail(entity::AsError(entity::ErrTerminalNotExist));
    }
  }

  zelsdk::ApplyExitDomainTokenRequest apply;
  // The list goes out as it came, repeats included; they are dropped only for storing.
  apply.ActivateCodes = req.DevSns;
  apply.ExpiredTime = req.ExpireTime;
  auto issued = co_await zelApi_->ApplyExitDomainToken(ctx_, std::move(apply));
  if (!issued) co_return errors::Fail(issued.error());

  // Stored in slices of the group, in order: a slice's terminals with a row, valid or expired and not
  // swept yet, get that row updated, the others a new row. The table is asked, not the heartbeat's
  // "no token" marker, so that no terminal gets a second row beside its first. A failure stops the
  // walk at the terminal whose row failed: those before it keep the new token, the rest are not
  // stored.
  std::vector<std::string> group;
  std::unordered_set<std::string> seen;
  for (const std::string& devsn : req.DevSns) {
    // insert tells whether the devsn is new, so A, B, A becomes A, B in first-seen order. A repeat
    // left in one slice would be marked for a new row twice, as the lookup runs before either is
    // written.
    if (seen.insert(devsn).second) group.push_back(devsn);
  }
  // With five devsns and a limit of two, the slices start at 0, 2 and 4; min cuts the last one
  // down to a single entry.
  for (size_t at = 0; at < group.size(); at += repo::kMaxTokensPerStatement) {
    std::vector<std::string> slice(group.begin() + at,
                                   group.begin() + std::min(group.size(), at + repo::kMaxTokensPerStatement));
    auto exist = co_await tokens_->BatchExistTokenByDevSns(ctx_, slice);
    if (!exist) {
      log.Errorf("invoke TokenManagementService.BatchExistTokenByDevSns failed,err:{}", exist.error());
      co_return errors::Fail(exist.error());
    }
    std::vector<repo::TokenWrite> writes;
    writes.reserve(slice.size());
    for (std::string& devsn : slice) {
      // Looked up before the next line moves devsn away; afterwards its content could no longer be
      // relied on.
      const bool update = exist->contains(devsn);
      writes.push_back({std::move(devsn), update});
    }
    // Copied for each slice because the call takes the string by move, while issued->Token is
    // needed again for the next slice.
    std::string token = issued->Token;
    auto failure = co_await tokens_->BatchWriteToken(ctx_, std::move(writes), std::move(token), *expire);
    if (failure) {
      // Update only picks the log text; the caller gets the same kind of error for both.
      if (failure->Update) {
        log.Errorf("invoke TokenManagementService.UpdateToken failed,err:{}", failure->Err);
      } else {
        log.Errorf("invoke TokenManagementService.CreateToken failed,err:{}", failure->Err);
      }
      co_return errors::Fail(failure->Err);
    }
  }
  co_return errors::Result<void>();
}

}  // namespace tav::logic::api
