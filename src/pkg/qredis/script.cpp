/*
 * Hashes the script body once, at construction, and keeps the digest as hex text.
 */
#include "pkg/qredis/script.h"

#include <fmt/format.h>

#include <boost/uuid/detail/sha1.hpp>

namespace tav::qredis {

Script::Script(std::string body) : body_(std::move(body)) {
  boost::uuids::detail::sha1 hash;
  hash.process_bytes(body_.data(), body_.size());
  boost::uuids::detail::sha1::digest_type digest;
  hash.get_digest(digest);
  // Zero padding keeps every word eight digits wide: 0x1a becomes 0000001a.
  for (unsigned int word : digest) sha1_ += fmt::format("{:08x}", word);
}

}  // namespace tav::qredis
