#pragma once
// A terminal withdraws a file copy application: the request is logged and nothing stored changes.
#include <boost/asio/awaitable.hpp>

#include "core/errors/error.h"
#include "core/opctx/context.h"
#include "types/file_copy.h"

namespace tav::svc {
struct ServiceContext;
}

namespace tav::logic {

class FileCopyApplicationDeleteLogic {
 public:
  FileCopyApplicationDeleteLogic(const opctx::Context& ctx, const svc::ServiceContext& svc);
  // The JSON null, once the module is configured.
  boost::asio::awaitable<errors::Result<types::NullReply>> FileCopyApplicationDelete(
      const types::FileCopyApplication& req);

 private:
  const opctx::Context& ctx_;
  bool configured_ = false;
};

}  // namespace tav::logic
