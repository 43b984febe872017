/*
 * Keeps routes in a tree with one level per path segment and looks requests up by walking it.
 * AddRoutes wraps each handler in its middlewares and passes it to Handle, which creates the
 * missing nodes and stores the handler at the last one. Find walks the same tree with backtracking
 * and returns pointers into it, so a Match is valid while the router lives and no further routes
 * are added.
 */
#include "core/http/router.h"

#include <utility>

namespace tav::http {

// A node has at most one parameter child, and therefore one parameter name. A node with no
// handlers is just a step on the way to longer paths.
struct Router::Node {
  // std::less<> lets find take a string_view without building a string.
  std::map<std::string, std::unique_ptr<Node>, std::less<>> statics;
  std::unique_ptr<Node> param;
  std::string param_name;
  struct Entry {
    std::string method;
    Handler handler;
    std::optional<StreamLimits> stream;
  };
  std::vector<Entry> handlers;  // by method, in registration order
};

namespace {

// The segments are views into path, which must outlive them. "/a/b" gives "a" and "b", "/" gives
// none and so means the root, and "/a/" gives "a" and an empty segment, which makes it a different
// route from "/a".
std::vector<std::string_view> Split(std::string_view path) {
  std::vector<std::string_view> segs;
  if (path.starts_with('/')) path.remove_prefix(1);
  if (path.empty()) return segs;
  for (;;) {
    const size_t slash = path.find('/');
    segs.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return segs;
}

}  // namespace

// These four are defined here because Node is complete in this file, as unique_ptr needs in order
// to delete it. A moved-from router has no root and must be assigned before use.
Router::Router() : root_(std::make_unique<Node>()) {}
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

errors::Error Router::Handle(std::string_view method, std::string_view path, Handler handler,
                             std::optional<StreamLimits> stream) {
  if (method.empty() || !path.starts_with('/')) {
    return errors::Errorf("invalid route {} {}: the path must start with /", method, path);
  }
  if (!handler) return errors::Errorf("invalid route {} {}: no handler", method, path);
  // The request learns which route took it, for the metrics and logs that name routes by pattern.
  handler = [pattern = std::make_shared<const std::string>(path), next = std::move(handler)](RequestContext& ctx) {
    // The context gets a bare pointer. The shared string keeps its address when the handler is
    // copied or moved, so the pointer holds while the stored handler lives.
    ctx.SetRoutePattern(pattern.get());
    // A plain call, not a coroutine: the pattern is set at once, before the returned awaitable
    // runs.
    return next(ctx);
  };
  Node* node = root_.get();
  for (std::string_view seg : Split(path)) {
    if (seg.starts_with(':')) {
      const std::string_view name = seg.substr(1);
      if (name.empty()) return errors::Errorf("invalid route {} {}: unnamed parameter", method, path);
      if (!node->param) {
        node->param = std::make_unique<Node>();
        node->param_name = name;
      } else if (node->param_name != name) {
        return errors::Errorf("invalid route {} {}: parameter :{} conflicts with :{}", method, path, name,
                              node->param_name);
      }
      node = node->param.get();
    } else {
      auto it = node->statics.find(seg);
      if (it == node->statics.end())
        it = node->statics.emplace(std::string(seg), std::make_unique<Node>()).first;
      node = it->second.get();
    }
  }
  for (const auto& e : node->handlers) {
    // Nodes created before an error stay in the tree; having no handlers, they do not match in
    // Find.
    if (e.method == method) return errors::Errorf("duplicate route {} {}", method, path);
  }
  node->handlers.push_back({std::string(method), std::move(handler), stream});
  return {};
}

errors::Error Router::AddRoutes(std::vector<Route> routes, const RouteOptions& options) {
  for (auto& route : routes) {
    Handler h = std::move(route.handler);
    // Wrapped from last to first: for {A, B} the handler becomes A(B(h)). Handle adds the pattern
    // wrapper outside these, so a middleware that answers by itself still has its route named.
    for (auto it = options.middlewares.rbegin(); it != options.middlewares.rend(); ++it)
      h = (*it)(std::move(h));
    // The prefix is joined as it stands, with no slash added. Routes registered before a failing
    // one remain.
    if (auto err = Handle(route.method, options.prefix + route.path, std::move(h), route.stream)) return err;
  }
  return {};
}

Router::Match Router::Find(std::string_view method, std::string_view path) const {
  const std::vector<std::string_view> segs = Split(path);
  Match result;
  const Node* allowed_node = nullptr;
  PathParams params;

  // Static segments win over a parameter; when a static branch leads nowhere the parameter branch
  // is tried as well.
  std::function<bool(const Node*, size_t)> walk = [&](const Node* node, size_t i) -> bool {
    if (i == segs.size()) {
      for (const auto& e : node->handlers) {
        if (e.method == method) {
          result.handler = &e.handler;
          result.stream = e.stream ? &*e.stream : nullptr;
          result.params = params;
          result.status = 200;
          return true;
        }
      }
      // Remember the first path match with other methods, but keep searching. With GET /a/list and
      // POST /a/:id, a POST to /a/list fails here and then succeeds in the parameter branch.
      if (!allowed_node && !node->handlers.empty()) allowed_node = node;
      return false;
    }
    if (auto it = node->statics.find(segs[i]); it != node->statics.end()) {
      if (walk(it->second.get(), i + 1)) return true;
    }
    // An empty segment never fills a parameter: "/a/" does not match "/a/:id".
    if (node->param && !segs[i].empty()) {
      params.emplace_back(node->param_name, std::string(segs[i]));
      if (walk(node->param.get(), i + 1)) return true;
      // Undo the value when the branch fails, or it would show up in the parameters of a later
      // match.
      params.pop_back();
    }
    return false;
  };
  if (walk(root_.get(), 0)) return result;
  // With no such node the status keeps its default, 404.
  if (allowed_node) {
    result.status = 405;
    for (const auto& e : allowed_node->handlers) {
      if (!result.allow.empty()) result.allow += ", ";
      // Methods are listed in registration order, as in "GET, POST".
      result.allow += e.method;
    }
  }
  return result;
}

Response NotFoundReply() {
  Response r;
  r.status = 404;
  r.SetHeader("Content-Type", kTextContentType);
  r.SetHeader("X-Content-Type-Options", "nosniff");
  r.body = "404 page not found\n";
  return r;
}

Response MethodNotAllowedReply(std::string_view allow) {
  Response r;
  r.status = 405;
  // HTTP requires a 405 to name the methods the path does accept; the text is passed on unchanged.
  r.SetHeader("Allow", allow);
  r.SetHeader("Content-Type", kTextContentType);
  r.SetHeader("X-Content-Type-Options", "nosniff");
  r.body = "405 method not allowed\n";
  return r;
}

}  // namespace tav::http
