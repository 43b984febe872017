#pragma once
// Request bodies read as they arrive, for the routes that take their body as a stream (file uploads
// of any size): the handler reads the body through a buffer of its own, so nothing of it is held
// whole in memory, and its early checks run before any of the body is read. Every other route gets
// its body read in full, under the server's own limits, before its handler runs.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/errors/error.h"

namespace tav::http {

// The value that tells a body over its size limit apart from other failures (Find<BodyTooLarge>).
struct BodyTooLarge {};

// The limits of a streamed body, set per route.
struct StreamLimits {
  // Bytes of body at most, counted after gzip decompression when the body is sent gzip-encoded. A
  // body that declares a larger length is answered 413 before its handler runs; one that grows
  // larger fails its read, and the request is answered 413 whatever its handler answers.
  uint64_t MaxBytes = uint64_t{8} << 30;
  // A read that gets no body bytes for this long fails.
  std::chrono::milliseconds IdleTimeout{60000};
};

// A body being read. One read at a time, on the request's own executor.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  // Up to out.size() bytes of the body, at least one while the body goes on; 0 once it has ended.
  // Errors: the peer went away or sent nothing within the idle time-out, the framing (chunks, gzip
  // data) is broken, the body passed its limit (BodyTooLarge).
  virtual boost::asio::awaitable<errors::Result<size_t>> Read(std::span<char> out) = 0;
  // The whole body has been read.
  virtual bool Complete() const = 0;
};

}  // namespace tav::http
