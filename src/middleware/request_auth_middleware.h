#pragma once
// Request authorization of the version-2 terminal routes: each request's "Authorization" header is
// checked with the identity service before the route's handler runs; a refusal is answered here.
#include <memory>

#include "core/http/router.h"
#include "zelsdk/client.h"

namespace tav::middleware {

class RequestAuthMiddleware {
 public:
  explicit RequestAuthMiddleware(std::shared_ptr<zelsdk::ZelApi> zel_api) : zelApi_(std::move(zel_api)) {}

  // A handler that authorizes the request and then runs next with it unchanged. A refusal is status
  // 401 with the JSON of the refusal record, or null when there is none (no credential sent).
  http::Handler Handle(http::Handler next) const;

 private:
  std::shared_ptr<zelsdk::ZelApi> zelApi_;
};

}  // namespace tav::middleware
