#pragma once
// Whether a platform user may log in on one more terminal: a fleet-wide limit on the terminals one
// user may be logged in on, read from Redis ("terminalLoginNum", written by the platform), against
// the management service's list of the terminals the user is logged in on now.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/errors/error.h"
#include "core/opctx/context.h"
#include "types/login.h"

namespace tav::svc {
struct ServiceContext;
}
namespace tav::rpc {
class Management;
}
namespace tav::qredis {
class Redis;
}

namespace tav::logic {

inline constexpr std::string_view kTerminalLoginNumKey = "terminalLoginNum";

// The limit a stored "terminalLoginNum" gives: an optional sign and decimal digits within 64 bits;
// any other text (blanks, decimals, hex, too many digits) is -1, no limit, as a missing key is.
int64_t ParseUserLimit(std::string_view text);

// The refusal: its own value (http::reply::Forbidden), so that only a refusal is answered 403 and a
// backend failure that happens to speak of limits still gets the common error reply.
errors::Error ErrUserLoginClientLimited();

class LoginEnableLogic {
 public:
  LoginEnableLogic(const opctx::Context& ctx, const svc::ServiceContext& svc);
  // "OK", the refusal, or the management call's error.
  boost::asio::awaitable<errors::Result<std::string>> LoginEnable(const types::LoginEnableRequest& req);

 private:
  // The stored limit; -1 when the key is missing or malformed or Redis cannot be read.
  boost::asio::awaitable<int64_t> getUserLimit();

  const opctx::Context& ctx_;
  std::shared_ptr<rpc::Management> management_;
  std::shared_ptr<qredis::Redis> redis_;
};

}  // namespace tav::logic
