#pragma once
// Everything a handler knows about one request. It is the request's operation context (deadline,
// logger bound to the request's trace, cancellation), which is all that logic passes further down;
// nothing about a request is kept in thread-local state.
#include <boost/asio/any_io_executor.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors/error.h"
#include "core/http/body_stream.h"
#include "core/http/multipart.h"
#include "core/logger/logger.h"
#include "core/opctx/context.h"

namespace tav::http {

using RawRequest = boost::beast::http::request<boost::beast::http::string_body>;
using PathParams = std::vector<std::pair<std::string, std::string>>;

class RequestContext : public opctx::Context {
 public:
  using Clock = opctx::Clock;

  // The body of raw has already been decompressed when it was sent gzip-encoded.
  RequestContext(RawRequest raw, std::string peer, Clock::time_point deadline,
                 boost::asio::any_io_executor executor);

  // Fresh random identifiers: 32 and 16 lower-case hex digits.
  static std::string NewTraceId() { return opctx::NewTraceId(); }
  static std::string NewSpanId() { return opctx::NewSpanId(); }

  const std::string& TraceId() const { return Logger().Trace(); }
  const std::string& SpanId() const { return Logger().Span(); }
  // "ip:port" of the connection's peer.
  const std::string& PeerAddress() const { return peer_; }
  boost::asio::any_io_executor Executor() const { return executor_; }

  const RawRequest& Raw() const { return raw_; }
  std::string_view Method() const;
  std::string_view Target() const;
  // The decoded path, without the query.
  const std::string& Path() const { return path_; }
  // The header's value (names compared without regard to case), empty when absent.
  std::string_view Header(std::string_view name) const;
  const std::string& Body() const { return raw_.body(); }

  const PathParams& Params() const { return params_; }
  // The value of the path parameter ":name", empty when the route has none of that name.
  std::string_view Param(std::string_view name) const;

  // The multipart body, parsed on first use (fields and files). An error when the request is not
  // multipart/form-data or its body is malformed, and for a body read as a stream.
  errors::Result<const MultipartForm*> Multipart();

  // For the routes that take their body as a stream: the body, read as it arrives (Body() is then
  // empty); null for every other route. The request's time-out does not run while the body is being
  // read: from the first read until the body has ended or failed the request has no deadline (each
  // read is bounded by the stream's idle time-out instead), and from then on it has its whole
  // time-out again.
  BodyStream* Stream();

  // Set by the server: the streamed body and the request's time-out.
  void SetStream(std::shared_ptr<BodyStream> body, Clock::duration timeout);
  // Set by the server: called whenever the request's deadline moves.
  void OnDeadlineMoved(std::function<void()> f) { deadline_moved_ = std::move(f); }

  // Set by the server while routing.
  void SetRoute(std::string path, PathParams params) {
    path_ = std::move(path);
    params_ = std::move(params);
  }

  // The pattern of the route that took the request ("/monit/server/:registercode"), empty until a
  // route has taken it: metrics and request logs name routes, not paths.
  std::string_view RoutePattern() const { return route_pattern_ ? std::string_view(*route_pattern_) : ""; }
  // Set by the router's wrapper of each route; pattern lives as long as the route.
  void SetRoutePattern(const std::string* pattern) { route_pattern_ = pattern; }

 private:
  RawRequest raw_;
  std::string peer_;
  boost::asio::any_io_executor executor_;
  std::string path_;
  const std::string* route_pattern_ = nullptr;
  PathParams params_;
  std::optional<errors::Result<MultipartForm>> multipart_;
  class TimedBody;
  std::shared_ptr<TimedBody> stream_;
  std::function<void()> deadline_moved_;
};

}  // namespace tav::http
