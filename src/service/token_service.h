#pragma once
// The exit-domain token service: the token store with the expiry check, the batch delete and, when
// the server-driven exit is on, a periodic sweep of expired tokens on the worker pool.
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/errors/error.h"
#include "core/logger/logger.h"
#include "core/opctx/context.h"
#include "core/pool/worker_pool.h"
#include "entity/terminal_exit_domain_token.h"
#include "repo/token_repo.h"

namespace tav::service {

class TokenManagementService {
 public:
  using Ctx = opctx::Context;
  using Token = entity::TerminalExitDomainToken;
  template <class T>
  using Task = boost::asio::awaitable<errors::Result<T>>;
  using ErrTask = boost::asio::awaitable<errors::Error>;

  virtual ~TokenManagementService() = default;
  // A token that has not expired; an expired one (or one without expiry) → ErrCode 2. The
  // repository's errors (ErrCode 9 for none) come back as they are.
  virtual Task<Token> GetTokenByDevSn(const Ctx& ctx, std::string devsn) = 0;
  virtual Task<Token> CreateToken(const Ctx& ctx, std::optional<Token> token) = 0;
  virtual Task<Token> UpdateToken(const Ctx& ctx, std::optional<Token> token) = 0;
  virtual ErrTask DeleteToken(const Ctx& ctx, std::string devsn) = 0;
  // Deletes in order and stops at the first failure, which it returns.
  virtual ErrTask BatchDeleteToken(const Ctx& ctx, std::vector<std::string> devsns) = 0;
  // The same for the sweep: of each terminal only the rows that expired before `before` go.
  virtual ErrTask BatchDeleteExpiredToken(const Ctx& ctx, std::vector<std::string> devsns,
                                          std::chrono::system_clock::time_point before) = 0;
  // Those of the devsns that have a row, valid or expired, asked of the table itself. Failure →
  // ErrCode 7.
  virtual Task<std::unordered_set<std::string>> BatchExistTokenByDevSns(const Ctx& ctx,
                                                                        std::vector<std::string> devsns) = 0;
  // One token for many terminals, in order: new rows, or every row of a terminal updated; their
  // not-exist markers are cleared. A failure stops at the terminal whose row failed: those before it
  // keep the new token, those after it are not stored (see TokenRepo::BatchWriteToken).
  virtual boost::asio::awaitable<std::optional<repo::TokenWriteFailure>> BatchWriteToken(
      const Ctx& ctx, std::vector<repo::TokenWrite> writes, std::string token,
      std::chrono::system_clock::time_point expire) = 0;
  virtual Task<std::vector<Token>> ListTokensByFilter(const Ctx& ctx,
                                                      entity::TerminalExitDomainTokenFilter filter) = 0;
  // Ends the sweep at its next wake-up (the process itself never needs to; tests do).
  virtual void Close() = 0;
};

// Builds the service; when sweep_enabled, submits the sweep to pool: every sweep_interval (first one
// interval after start) it deletes the tokens that expired, and only those: a terminal whose token was
// issued again between the listing and the delete keeps it. A sweep interval that is not positive is
// refused when the sweep is enabled, since the sweep would never wait.
errors::Result<std::shared_ptr<TokenManagementService>> NewTokenService(
    std::shared_ptr<repo::TokenRepo> repository, std::shared_ptr<pool::WorkerPool> pool, bool sweep_enabled,
    std::chrono::nanoseconds sweep_interval);

}  // namespace tav::service
