#pragma once
// The full policies a terminal has not launched yet: each policy the platform gives that is a JSON
// object goes to the terminal as the platform's own text; anything else is logged and left out.
#include <boost/asio/awaitable.hpp>
#include <memory>

#include "core/errors/error.h"
#include "core/opctx/context.h"
#include "types/client_policies.h"
#include "types/client_queries.h"

namespace tav::svc {
struct ServiceContext;
}
namespace tav::rpc {
class Management;
}

namespace tav::logic {

class QueryClientPoliciesAndNotLaunchGetLogic {
 public:
  QueryClientPoliciesAndNotLaunchGetLogic(const opctx::Context& ctx, const svc::ServiceContext& svc);
  // One QueryClientPoliciesAndNotLaunch call; its failure comes back as it is.
  boost::asio::awaitable<errors::Result<types::QueryClientPoliciesAndNotLaunchGetResponse>>
  QueryClientPoliciesAndNotLaunchGet(const types::QueryClientPoliciesAndNotLaunchGetRequest& req);

 private:
  const opctx::Context& ctx_;
  std::shared_ptr<rpc::Management> management_;
};

}  // namespace tav::logic
