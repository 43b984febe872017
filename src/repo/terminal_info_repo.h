#pragma once
// Terminal facts that the policy relay sends on to the web application: the terminal's id and fully
// qualified host name from the register of terminals (`terminal_host`).
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <utility>

#include "core/database/database.h"
#include "core/errors/error.h"
#include "core/opctx/context.h"
#include "pkg/qredis/redis.h"

namespace tav::repo {

class TerminalRepo {
 public:
  virtual ~TerminalRepo() = default;
  // (terminal id, zel_fqdn) of the devsn's first row. No row, a NULL column or a database failure →
  // ErrCode 7.
  virtual boost::asio::awaitable<errors::Result<std::pair<std::string, std::string>>> GetTerminalInfoByDevsn(
      const opctx::Context& ctx, std::string devsn) = 0;
};

std::shared_ptr<TerminalRepo> NewTerminalInfoRepo(std::shared_ptr<database::DB> db,
                                                  std::shared_ptr<qredis::Redis> redis);

}  // namespace tav::repo
