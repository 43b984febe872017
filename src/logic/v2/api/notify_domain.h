#pragma once
// What the join and exit notices share: any exit-domain token the terminal still has is withdrawn.
#include <boost/asio/awaitable.hpp>
#include <string_view>

#include "core/errors/error.h"
#include "core/opctx/context.h"
#include "types/domain.h"

namespace tav::service {
class TokenManagementService;
}

namespace tav::logic::api {

// No device → ErrCode 2; a failed delete is logged with the notice's name and returned (ErrCode 7);
// a terminal without a token is a success.
boost::asio::awaitable<errors::Error> WithdrawExitDomainToken(const opctx::Context& ctx,
                                                              service::TokenManagementService& tokens,
                                                              const types::NotifyDomainRequest& req,
                                                              std::string_view notice);

}  // namespace tav::logic::api
