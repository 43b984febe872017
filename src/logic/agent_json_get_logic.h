#pragma once
// A terminal's agent configuration document, passed through as raw text (it is JSON, not re-encoded).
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

class AgentJsonGetLogic {
 public:
  AgentJsonGetLogic(const opctx::Context& ctx, const svc::ServiceContext& svc);
  // One QueryAgentJson call; its failure comes back as it is (the route answers it with the common
  // error reply).
  boost::asio::awaitable<errors::Result<std::string>> AgentJsonGet(const types::AgentJsonGetRequest& req);

 private:
  const opctx::Context& ctx_;
  std::shared_ptr<rpc::Management> management_;
};

}  // namespace tav::logic
