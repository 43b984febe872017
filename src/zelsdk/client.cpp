/*
 * Calls the identity service over HTTP, once to check a caller's token and once to apply for an
 * exit domain token. Both coroutines build their request from the shared configuration, hand it to
 * DoRequest with the blocking pool and the common limits, and treat a transport failure or any
 * status but 200 as a failure. The authorization check goes by the status alone, whereas the token
 * application also decodes the body and looks at the return code and token inside it.
 */
#include "zelsdk/client.h"

#include <cmath>
#include <utility>

#include "core/logger/logger.h"
#include "entity/err_code.h"
#include "entity/json_decode.h"
#include "pkg/httputils/httputils.h"

namespace tav::zelsdk {

namespace asio = boost::asio;

namespace {

constexpr double kTokenIssued = 300000;

// The identity service's answer to a token application, as far as the gateway decodes it.
struct applyExitDomainTokenApiResp {
  double ReturnCode = 0;
  std::string Message;
  std::string Describe;
  std::string Chinese;
  std::string Token;  // "data"."token"

  std::string Text() const {
    return fmt::format("&{{{{{} {} {} {}}} {{{}}}}}", ReturnCode, Message, Describe, Chinese, Token);
  }
};

// Reads the known keys and ignores the rest. Missing keys keep their defaults, so an answer
// without a token decodes without error and is turned down later by ApplyExitDomainToken.
errors::Result<applyExitDomainTokenApiResp> DecodeApiResp(std::string_view body) {
  namespace jd = entity::jsondec;
  auto doc = jd::ParseObject(body);
  if (!doc) return errors::Fail(doc.error());
  applyExitDomainTokenApiResp out;
  for (const auto& member : *doc) {
    const std::string_view key = member.key();
    errors::Error err;
    if (jd::KeyIs(key, "ret")) {
      err = jd::ReadNumber(member.value(), "ret", out.ReturnCode);
    } else if (jd::KeyIs(key, "msg")) {
      err = jd::ReadString(member.value(), "msg", out.Message);
    } else if (jd::KeyIs(key, "describe")) {
      err = jd::ReadString(member.value(), "describe", out.Describe);
    } else if (jd::KeyIs(key, "chinese")) {
      err = jd::ReadString(member.value(), "chinese", out.Chinese);
    } else if (jd::KeyIs(key, "data")) {
      const auto& data = member.value();
      // A null "data" counts as absent and leaves the token empty; any other kind but an object is
      // an error.
      if (data.is_null()) continue;
      if (!data.is_object()) {
        return errors::Fail("cannot decode data: want an object");
      }
      for (const auto& d : data.get_object()) {
        if (jd::KeyIs(d.key(), "token")) {
          if (auto e = jd::ReadString(d.value(), "data.token", out.Token)) return errors::Fail(e);
        }
      }
    }
    // Collects the outcome of whichever branch above ran, so the first member of the wrong type
    // stops the decoding.
    if (err) return errors::Fail(err);
  }
  return out;
}

}  // namespace

void AuthResp::WriteJson(json::Writer& w) const {
  w.BeginObject().Member("success", Success).Member("code", Code).Member("msg", Message).EndObject();
}

std::string ApplyExitDomainTokenRequest::Encode() const {
  std::string out;
  json::Writer w(out);
  w.BeginObject().Member("activateCodes", ActivateCodes).Member("expiredTime", ExpiredTime).EndObject();
  return out;
}

// The limits are read from cfg_, since cfg has been moved from by then; this relies on cfg_ being
// declared before limits_. The pool is kept as a plain pointer and must outlive this object.
ZelApi::ZelApi(Config cfg, std::shared_ptr<qredis::Redis> cache, asio::thread_pool& blocking)
    : cfg_(std::move(cfg)),
      cache_(std::move(cache)),
      blocking_(&blocking),
      limits_(cfg_.Timeout, cfg_.MaxResponseBytes) {}

// The request is taken by value and so lives in the coroutine's frame, but ctx and this object
// must stay alive until the coroutine finishes.
asio::awaitable<AuthResult> ZelApi::Authorizate(const opctx::Context& ctx, AurhRequest request) const {
  const auto& log = ctx.Logger();
  // Prepared once for the two failures after the call, with both a 401 reply and an error.
  AuthResult refused{AuthResp{.Success = false, .Code = 401, .Message = "UnAuthorized"},
                     entity::AsError(entity::ErrAuthFailed)};
  // Tested before the token, so with authorization disabled even an empty token gets the OK result
  // and no request is sent.
  if (!cfg_.EnableV2ApiAuthorization) {
    log.Infof("disable api authorization in config, just return auth ok");
    co_return AuthResult{AuthResp{.Success = true, .Code = 200, .Message = "OK"}, {}};
  }
  // Gives the same error as a refusal but no reply body, so callers must check for the missing
  // response.
  if (request.Token.empty()) co_return AuthResult{std::nullopt, entity::AsError(entity::ErrAuthFailed)};

  // Every argument is named before the co_await (GCC 12 destroys temporaries written inside it twice).
  httputils::Header headers{{"Authorization", request.Token}, {"Content-Type", "application/json"}};
  std::string method = cfg_.AuthMethod;
  // Address and path are joined as they are, so the slash between them must come from the
  // configuration.
  std::string url = cfg_.Address + cfg_.AuthApiPath;
  std::string body = "{}";
  auto resp = co_await httputils::DoRequest(*blocking_, std::move(method), std::move(url), std::move(headers),
                                            std::move(body), limits_);
  if (!resp) {
    log.Errorw("httputil.DoRequest failed", {logger::F("err", resp.error())});
    co_return refused;
  }
  // Other success codes, such as 204, are refused as well.
  if (resp->StatusCode != 200) {
    log.Errorf("authorizate failed, statusCode:{} status:{}", resp->StatusCode, resp->Status);
    co_return refused;
  }
  co_return AuthResult{AuthResp{.Success = true, .Code = 200, .Message = "OK"}, {}};
}

asio::awaitable<errors::Result<ApplyExitDomainTokenResp>> ZelApi::ApplyExitDomainToken(
    const opctx::Context& ctx, ApplyExitDomainTokenRequest request) const {
  const auto& log = ctx.Logger();
  // A lambda, so that each exit builds a fresh failure with the same error code.
  const auto failed = [] { return errors::Fail(entity::AsError(entity::ErrApplyExitDomainTokenFailed)); };

  httputils::Header headers{{"Content-Type", "application/json"}};
  std::string method = cfg_.ApplyExitDomainTokenMethod;
  std::string url = cfg_.Address + cfg_.ApplyExitDomainTokenApiPath;
  std::string payload = request.Encode();
  auto resp = co_await httputils::DoRequest(*blocking_, std::move(method), std::move(url), std::move(headers),
                                            std::move(payload), limits_);
  if (!resp) {
    log.Errorf("httputil.DoRequest failed,err:{}", resp.error());
    co_return failed();
  }
  if (resp->StatusCode != 200) {
    log.Errorf("ApplyExitDomainToken failed, statusCode:{} status:{}", resp->StatusCode, resp->Status);
    co_return failed();
  }
  auto body = resp->ReadBody();
  if (!body) {
    // Wraps both the cause and the general error code, so the result carries the two together.
    co_return errors::Fail(errors::Error::Wrapping(
        fmt::format("read apply exit domain token response body failed: {}", body.error().Text()),
        {body.error(), entity::AsError(entity::ErrApplyExitDomainTokenFailed)}));
  }
  auto decoded = DecodeApiResp(*body);
  if (!decoded) {
    co_return errors::Fail(errors::Error::Wrapping(
        fmt::format("decode apply exit domain token response failed: {}", decoded.error().Text()),
        {decoded.error(), entity::AsError(entity::ErrApplyExitDomainTokenFailed)}));
  }
  // Status 200 is not enough: the code must match and a token must be present. The fraction is cut
  // first, so 300000.7 passes and 300001 does not.
  if (std::trunc(decoded->ReturnCode) == kTokenIssued && !decoded->Token.empty()) {
    co_return ApplyExitDomainTokenResp{.Token = decoded->Token};
  }
  log.Errorf("invoke apply exit domain token failed, resp:{}", decoded->Text());
  co_return failed();
}

std::shared_ptr<ZelApi> NewZelApi(Config cfg, std::shared_ptr<qredis::Redis> cache,
                                  asio::thread_pool& blocking) {
  return std::make_shared<ZelApi>(std::move(cfg), std::move(cache), blocking);
}

}  // namespace tav::zelsdk
