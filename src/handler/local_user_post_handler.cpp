/*
 * Picks the reply to a local-user post from the logic's result and the route's version.
 */
#include "handler/local_user_post_handler.h"

#include "core/http/reply_kinds.h"

namespace tav::handler {

http::Response LocalUserPostReply::operator()(const errors::Result<std::string>& r, Version v) const {
  // r is tested first because *r is a text only on success; a failed result goes on to the common
  // text reply.
  if (r && v == Version::kV2 && *r == "403") {
    http::Response refused = http::Text(403, "Forbidden\n");
    refused.SetHeader("Content-Type", http::kTextContentType);
    refused.SetHeader("X-Content-Type-Options", "nosniff");
    return refused;
  }
  return http::reply::Text{}(r);
}

}  // namespace tav::handler
