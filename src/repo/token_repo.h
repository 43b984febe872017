#pragma once
// The exit-domain tokens of terminals: the table `terminal_exitdomain_token` and, in Redis, a marker
// per terminal that records that it has no token, so that the heartbeats of the many terminals
// without one do not query the table each time. Tokens themselves are never cached.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/database/database.h"
#include "core/errors/error.h"
#include "core/opctx/context.h"
#include "entity/terminal_exit_domain_token.h"
#include "pkg/qredis/redis.h"

namespace tav::repo {

inline constexpr const char* kTerminalExitDomainTokenKeyPrefix = "terminalExitDomainToken:";
inline constexpr const char* kTerminalExitDomainTokenNotExist = "default:TerminalExitDomainTokenNotExist";
inline constexpr std::chrono::minutes kTerminalExitDomainTokenNotExistLife{10};
// Terminals per statement of the batch operations: a statement may carry only so many placeholders.
inline constexpr size_t kMaxTokensPerStatement = 1000;

// "terminalExitDomainToken:" + devsn.
std::string getCacheKey(const std::string& devsn);

// One terminal of a group's token write: its rows updated (it has a row) or a new row.
struct TokenWrite {
  std::string DevSn;
  bool Update = false;
};

// Where a group's token write stopped: the write at that index failed, those before it are stored,
// those after it are not.
struct TokenWriteFailure {
  size_t At = 0;
  bool Update = false;
  errors::Error Err;  // an update's → ErrCode 7; an insert's → the database error itself
};

class TokenRepo {
 public:
  using Ctx = opctx::Context;
  using Token = entity::TerminalExitDomainToken;
  template <class T>
  using Task = boost::asio::awaitable<errors::Result<T>>;
  using ErrTask = boost::asio::awaitable<errors::Error>;

  virtual ~TokenRepo() = default;
  // Inserts the row and clears the terminal's not-exist marker. An absent token → "create token
  // dto nil"; a failed insert → the database error itself.
  virtual ErrTask CreateToken(const Ctx& ctx, std::optional<Token> token) = 0;
  // Failure → ErrCode 7. The marker is left alone.
  virtual ErrTask DeleteToken(const Ctx& ctx, std::string devsn) = 0;
  // Deletes the terminal's rows that expired before `before` and only those, so that a token issued
  // again since the sweep listed the terminal stays. Failure → ErrCode 7.
  virtual ErrTask DeleteExpiredToken(const Ctx& ctx, std::string devsn,
                                     std::chrono::system_clock::time_point before) = 0;
  // The terminal's token, or ErrCode 9 when the marker says it has none or the table has no row (the
  // marker is then set for 10 minutes). Of several rows the newest is read. Other database errors
  // come back unchanged.
  virtual Task<Token> GetTokenByDevSn(const Ctx& ctx, std::string devsn) = 0;
  // Those of the devsns that have a row, expired or not, asked of the table itself (not the markers).
  // Failure → ErrCode 7.
  virtual Task<std::unordered_set<std::string>> BatchExistTokenByDevSns(const Ctx& ctx,
                                                                        std::vector<std::string> devsns) = 0;
  // One token for many terminals, in the order given: kMaxTokensPerStatement terminals at a time,
  // their updates and inserts in one transaction; when that fails, the same terminals once more one
  // at a time, so that a failure stops exactly at the terminal whose row failed. The not-exist
  // markers of the terminals stored are cleared. Nothing: every write is stored.
  virtual boost::asio::awaitable<std::optional<TokenWriteFailure>> BatchWriteToken(
      const Ctx& ctx, std::vector<TokenWrite> writes, std::string token,
      std::chrono::system_clock::time_point expire) = 0;
  // devsn and token of the rows expiring before the filter's time; ExpireTime is the filter's time.
  virtual Task<std::vector<Token>> ListTokensByFilter(const Ctx& ctx,
                                                      entity::TerminalExitDomainTokenFilter filter) = 0;
  // Sets expiry and token of the terminal's rows; no row is not an error. Absent token → ErrCode 2,
  // failure → ErrCode 7. The result holds DevSn, Token and ExpireTime of the argument. The marker is
  // left alone.
  virtual Task<Token> UpdateToken(const Ctx& ctx, std::optional<Token> token) = 0;
};

std::shared_ptr<TokenRepo> NewTokenRepo(std::shared_ptr<database::DB> db,
                                        std::shared_ptr<qredis::Redis> redis);

}  // namespace tav::repo
