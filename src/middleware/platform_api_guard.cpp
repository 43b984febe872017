/*
 * Puts an address and token check in front of a route's handler. The guard is built once by New,
 * which parses the configured networks and copies the token; Handle then wraps a handler so that
 * each request passes through Refusal first. An empty text from Refusal lets the request go on,
 * any other text is logged and ends it there.
 */
#include "middleware/platform_api_guard.h"

#include <memory>
#include <utility>

#include "core/http/reply_kinds.h"
#include "core/strings/strings.h"
#include "entity/err_code.h"

namespace tav::middleware {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kBearer = "Bearer";

// The token of an "Authorization: Bearer <token>" header; absent for any other form.
std::optional<std::string_view> BearerToken(std::string_view header) {
  // A header no longer than the scheme word is turned away here, which is what makes rest
  // non-empty and its front() valid below.
  if (header.size() <= kBearer.size() || !strings::EqualFold(header.substr(0, kBearer.size()), kBearer)) {
    return std::nullopt;
  }
  std::string_view rest = header.substr(kBearer.size());
  // "Bearerabc" stops here, while "Bearer" followed by blanks alone gives an empty token, not an
  // absent one. The result is a view into header and lives no longer than those bytes.
  if (rest.front() != ' ' && rest.front() != '\t') return std::nullopt;
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t')) rest.remove_suffix(1);
  return rest;
}

}  // namespace

bool ConstantTimeEqual(std::string_view given, std::string_view expected) {
  // Every byte of expected is visited whatever given holds, so the time taken tells nothing of how
  // much of a guess was right.
  volatile unsigned char diff = given.size() == expected.size() ? 0 : 1;
  // Differences are only ever OR-ed in, so a mismatch once noted stays. With "abcd" given for
  // "abc" all three visited bytes agree, and only the 1 set for the unequal sizes makes the result
  // false.
  for (size_t i = 0; i < expected.size(); ++i) {
    const unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    diff = diff | (g ^ static_cast<unsigned char>(expected[i]));
  }
  return diff == 0;
}

errors::Result<PlatformApiGuard> PlatformApiGuard::New(const config::PlatformApiConfig& c) {
  PlatformApiGuard g;
  for (const std::string& text : c.AllowedNetworks) {
    auto n = net::IpNetwork::Parse(text);
    // One bad entry fails the whole guard, so no guard exists with a shorter list than the
    // configured one.
    if (!n) return errors::Fail(errors::Errorf("PlatformApi.AllowedNetworks: {}", n.error()));
    g.networks_.push_back(*n);
  }
  g.token_ = c.BearerToken;
  return g;
}

std::string PlatformApiGuard::Refusal(const http::RequestContext& ctx) const {
  if (!networks_.empty()) {
    auto ip = net::PeerIp(ctx.PeerAddress());
    // With networks configured, a peer address that cannot be read is refused like one outside
    // them.
    if (!ip) return "the peer address cannot be read";
    bool allowed = false;
    for (const auto& n : networks_) allowed = allowed || n.Contains(*ip);
    if (!allowed) return "not in an allowed network";
  }
  // Reached only once the network check has passed or none is configured: with both set, a caller
  // must satisfy both.
  if (!token_.empty()) {
    auto given = BearerToken(ctx.Header("Authorization"));
    if (!given) return "no bearer token";
    if (!ConstantTimeEqual(*given, token_)) return "wrong bearer token";
  }
  return {};
}

http::Handler PlatformApiGuard::Handle(http::Handler next) const {
  // Decided once, when the route is wrapped: an open guard adds no work per request.
  if (Open()) return next;
  // The handler holds its own copy of the guard, so it may outlive this object. The captures live
  // in the closure, not in the coroutine, so the closure must stay alive until the awaited call
  // ends.
  return [guard = std::make_shared<const PlatformApiGuard>(*this),
          next = std::move(next)](http::RequestContext& ctx) -> asio::awaitable<http::Response> {
    if (std::string why = guard->Refusal(ctx); !why.empty()) {
      ctx.Logger().Errorf("platform request {} {} from {} refused: {}", ctx.Method(), ctx.Path(),
                          ctx.PeerAddress(), why);
      http::Response r = http::reply::Platform::Of(entity::AsError(entity::ErrAuthFailed));
      r.status = 403;
      co_return r;
    }
    co_return co_await next(ctx);
  };
}

}  // namespace tav::middleware
