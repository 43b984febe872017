#pragma once
// The exit-domain tokens of terminals: the table `terminal_exitdomain_token` and, in Redis, a marker
// per terminal that records that it has no token, so that the heartbeats of the many terminals
// without one do not query the table each time. Tokens themselves are never cached.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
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

// "terminalExitDomainToken:" + devsn.
std::string getCacheKey(const std::string& devsn);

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
  // The terminal's token, or ErrCode 9 when the marker says it has none or the table has no row (the
  // marker is then set for 10 minutes). Other database errors come back unchanged.
  virtual Task<Token> GetTokenByDevSn(const Ctx& ctx, std::string devsn) = 0;
  // devsn and token of the rows expiring before the filter's time; ExpireTime is the filter's time.
  virtual Task<std::vector<Token>> ListTokensByFilter(const Ctx& ctx,
                                                      entity::TerminalExitDomainTokenFilter filter) = 0;
  // Sets expiry and token of the terminal's row; no row is not an error. Absent token → ErrCode 2,
  // failure → ErrCode 7. The result holds DevSn, Token and ExpireTime of the argument.
  virtual Task<Token> UpdateToken(const Ctx& ctx, std::optional<Token> token) = 0;
};

std::shared_ptr<TokenRepo> NewTokenRepo(std::shared_ptr<database::DB> db,
                                        std::shared_ptr<qredis::Redis> redis);

}  // namespace tav::repo
