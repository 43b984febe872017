/*
 * Wraps a handler so that the identity service is asked about each request first; the handler runs
 * only when the answer carries no error.
 */
#include "middleware/request_auth_middleware.h"

#include <string>
#include <utility>

#include "core/json/writer.h"

namespace tav::middleware {

namespace asio = boost::asio;

namespace {

http::Response Unauthorized(const std::optional<zelsdk::AuthResp>& resp) {
  std::string body;
  json::Writer w(body);
  if (resp) {
    resp->WriteJson(w);
  } else {
    w.Null();
  }
  http::Response r = http::JsonBody(std::move(body));
  r.status = 401;
  return r;
}

}  // namespace

http::Handler RequestAuthMiddleware::Handle(http::Handler next) const {
  return
      [zel = zelApi_, next = std::move(next)](http::RequestContext& ctx) -> asio::awaitable<http::Response> {
        // The header's value goes over whole, with any scheme word still in front of the token.
        zelsdk::AurhRequest request{.Token = std::string(ctx.Header("Authorization"))};
        auto result = co_await zel->Authorizate(ctx, std::move(request));
        // Err alone decides; Resp only supplies the body, and may be absent.
        if (result.Err) co_return Unauthorized(result.Resp);
        co_return co_await next(ctx);
      };
}

}  // namespace tav::middleware
