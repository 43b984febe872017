#pragma once
// Everything a handler knows about one request. It is the request's operation context (deadline,
// logger bound to the request's trace, cancellation), which is all that logic passes further down;
// nothing about a request is kept in thread-local state.
#include <boost/asio/any_io_executor.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors/error.h"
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
  // multipart/form-data or its body is malformed.
  errors::Result<const MultipartForm*> Multipart();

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
};

}  // namespace tav::http
