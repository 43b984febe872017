#pragma once
// The check in front of the platform routes under "/v2/api": a caller must come from an allowed
// network and/or present the shared bearer token, as the `PlatformApi` block sets. The connection's
// own peer address is what counts; forwarding headers are the caller's word and are not read. A
// refused caller gets 403 with the platform's {"code","message","describe"} reply for the failed
// authentication, and the route's logic does not run.
#include <string>
#include <vector>

#include "config/config.h"
#include "core/errors/error.h"
#include "core/http/router.h"
#include "core/net/ip_network.h"

namespace tav::middleware {

class PlatformApiGuard {
 public:
  // An allowed network that does not parse is an error (the configuration loader refuses it first).
  static errors::Result<PlatformApiGuard> New(const config::PlatformApiConfig& c);

  // Neither networks nor a token: every caller passes.
  bool Open() const { return networks_.empty() && token_.empty(); }

  // Empty when the caller may pass, else why not (for the log; it never holds the token).
  std::string Refusal(const http::RequestContext& ctx) const;

  http::Handler Handle(http::Handler next) const;

 private:
  std::vector<net::IpNetwork> networks_;
  std::string token_;
};

// Equality of two texts in a time that depends only on the length of expected.
bool ConstantTimeEqual(std::string_view given, std::string_view expected);

}  // namespace tav::middleware
