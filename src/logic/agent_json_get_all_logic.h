#pragma once
// The platform's default agent configuration document, passed through as raw text.
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "core/errors/error.h"
#include "core/opctx/context.h"

namespace tav::svc {
struct ServiceContext;
}
namespace tav::rpc {
class Management;
}

namespace tav::logic {

class AgentJsonGetAllLogic {
 public:
  AgentJsonGetAllLogic(const opctx::Context& ctx, const svc::ServiceContext& svc);
  // One QueryDefaultAgentJson call; its failure comes back as it is (the route answers it with the common
  // error reply).
  boost::asio::awaitable<errors::Result<std::string>> AgentJsonGetAll();

 private:
  const opctx::Context& ctx_;
  std::shared_ptr<rpc::Management> management_;
};

}  // namespace tav::logic
