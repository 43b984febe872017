#pragma once
// The identity-service client: decides whether a version-2 terminal request may be served, and
// obtains exit-domain tokens for the server-driven exit. Both calls go out through the process-wide
// HTTP client within the configured time bound and response-size cap (a call that passes either
// fails as the identity service's failure does); the request context only lends its logger.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/errors/error.h"
#include "core/json/writer.h"
#include "core/opctx/context.h"
#include "pkg/httputils/httputils.h"
#include "pkg/qredis/redis.h"
#include "zelsdk/config.h"

namespace tav::zelsdk {

struct AurhRequest {
  std::string Token;  // the credential to check, as the terminal sent it
};

// Written as JSON in a refusal.
struct AuthResp {
  bool Success = false;
  int64_t Code = 0;
  std::string Message;

  void WriteJson(json::Writer& w) const;
};

struct ApplyExitDomainTokenRequest {
  std::vector<std::string> ActivateCodes;  // devsns of the terminals
  std::string ExpiredTime;                 // RFC 3339, as the platform gave it

  std::string Encode() const;
};

struct ApplyExitDomainTokenResp {
  std::string Token;
};

// Authorizate answers a record and an error together: a refusal carries both.
struct AuthResult {
  std::optional<AuthResp> Resp;
  errors::Error Err;
};

class ZelApi {
 public:
  // blocking: the pool the HTTP exchanges run on; it outlives the client.
  ZelApi(Config cfg, std::shared_ptr<qredis::Redis> cache, boost::asio::thread_pool& blocking);
  virtual ~ZelApi() = default;

  // Authorized: {true, 200, "OK"} and no error. Empty token: no record and ErrCode 5, without asking
  // the identity service. Any other refusal: {false, 401, "UnAuthorized"} and ErrCode 5.
  virtual boost::asio::awaitable<AuthResult> Authorizate(const opctx::Context& ctx,
                                                         AurhRequest request) const;
  // One token for the listed terminals; every failure is, or wraps, ErrCode 6.
  virtual boost::asio::awaitable<errors::Result<ApplyExitDomainTokenResp>> ApplyExitDomainToken(
      const opctx::Context& ctx, ApplyExitDomainTokenRequest request) const;

  const Config& cfg() const { return cfg_; }

 private:
  Config cfg_;
  std::shared_ptr<qredis::Redis> cache_;  // kept for the client's owner; no call uses it
  boost::asio::thread_pool* blocking_;
  httputils::Limits limits_;
};

std::shared_ptr<ZelApi> NewZelApi(Config cfg, std::shared_ptr<qredis::Redis> cache,
                                  boost::asio::thread_pool& blocking);

}  // namespace tav::zelsdk
