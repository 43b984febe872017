#pragma once
// A terminal's policy version, passed through as raw text.
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "core/errors/error.h"
#include "core/opctx/context.h"
#include "types/client_queries.h"

namespace tav::svc {
struct ServiceContext;
}
namespace tav::rpc {
class Management;
}

namespace tav::logic {

class PolicyVersionGetLogic {
 public:
  PolicyVersionGetLogic(const opctx::Context& ctx, const svc::ServiceContext& svc);
  // One QueryPolicyVersion call; its failure comes back as it is (the route answers it with the common
  // error reply).
  boost::asio::awaitable<errors::Result<std::string>> PolicyVersionGet(
      const types::PolicyVersionGetRequest& req);

 private:
  const opctx::Context& ctx_;
  std::shared_ptr<rpc::Management> management_;
};

}  // namespace tav::logic
