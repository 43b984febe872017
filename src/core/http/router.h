#pragma once
// Routes by method and path, with ":name" path parameters, and route groups that share a path
// prefix and middlewares. A path that matches no route answers 404; a path that matches a route
// of other methods answers 405 with the allowed methods.
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/error.h"
#include "core/http/body_stream.h"
#include "core/http/request_context.h"
#include "core/http/response.h"

namespace tav::http {

using Handler = std::function<boost::asio::awaitable<Response>(RequestContext&)>;
// Wraps the next handler; it may answer by itself (401, ...) without calling next.
using Middleware = std::function<Handler(Handler next)>;

struct Route {
  std::string method;  // "GET", "POST", ...
  std::string path;    // "/monit/server/:registercode"
  Handler handler;
  // Set for a route that takes its body as a stream (RequestContext::Stream), with its limits; the
  // server's buffered-body limits do not apply to it.
  std::optional<StreamLimits> stream = {};
};

// A group of routes: the prefix is put in front of each path, and the middlewares wrap each
// handler, the first listed outermost.
struct RouteOptions {
  std::string prefix;
  std::vector<Middleware> middlewares;
};

class Router {
 public:
  Router();
  ~Router();
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;

  // Registers a table of routes at once:
  //   router.AddRoutes({{"GET", "/health", HealthHandler(svc)}, ...}, {.prefix = "/v2/api"});
  // An error names the first route that is malformed or registered twice; nothing after it is added.
  errors::Error AddRoutes(std::vector<Route> routes, const RouteOptions& options = {});
  errors::Error Handle(std::string_view method, std::string_view path, Handler handler,
                       std::optional<StreamLimits> stream = {});

  struct Match {
    const Handler* handler = nullptr;      // set when status is 200
    const StreamLimits* stream = nullptr;  // set when the route takes its body as a stream
    PathParams params;
    int status = 404;   // 200, 404 or 405
    std::string allow;  // for 405: "GET, POST"
  };
  // path is the decoded request path.
  Match Find(std::string_view method, std::string_view path) const;

 private:
  struct Node;
  std::unique_ptr<Node> root_;
};

// The framework's own answers when no route serves a request.
Response NotFoundReply();
Response MethodNotAllowedReply(std::string_view allow);

}  // namespace tav::http
