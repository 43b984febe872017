/*
 * Checks that the router finds the right handler and parameters for a method and path, tells an
 * unknown path from a wrong method, and applies group prefixes and middlewares. Handlers made by
 * Named answer with their own name, so running the matched one through Call proves which route was
 * chosen. Find only looks a route up; nothing runs until the test calls the handler it returned.
 * Registration reports mistakes as an Error, which tests false on success.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "core/http/router.h"

namespace tav::http {
namespace {

// The name is copied into the lambda, and the coroutine reads it from there, so the Handler has to
// outlive the call. Call ensures this by running the coroutine to its end before it returns.
Handler Named(std::string name) {
  return [name](RequestContext&) -> boost::asio::awaitable<Response> { co_return Text(200, name); };
}

// Runs the handler a match found, on a private io_context, and returns its body.
std::string Call(const Handler& h) {
  boost::asio::io_context io;
  RequestContext ctx(RawRequest{}, "127.0.0.1:1", std::chrono::steady_clock::time_point::max(), io.get_executor());
  auto fut = boost::asio::co_spawn(io, h(ctx), boost::asio::use_future);
  io.run();
  return fut.get().body;
}

class RouterTest : public ::testing::Test {
 protected:
  // The routes overlap on purpose: a path with and without a parameter, two methods on one path,
  // and a fixed segment beside a parameter at the same place.
  void SetUp() override {
    ASSERT_FALSE(router_.AddRoutes({
        {"GET", "/health", Named("health")},
        {"GET", "/agentjson", Named("all")},
        {"GET", "/agentjson/:registercode", Named("one")},
        {"DELETE", "/exitdomain/:devsn", Named("exit")},
        {"POST", "/monit/server/:registercode", Named("heartbeat")},
        {"PUT", "/monit/server/:registercode", Named("put")},
        {"GET", "/a/static/x", Named("static")},
        {"GET", "/a/:id/y", Named("param")},
    }));
  }
  Router router_;
};

TEST_F(RouterTest, MatchesPathsAndParameters) {
  const struct {
    std::string method, path, body;
    PathParams params;
  } cases[] = {
      {"GET", "/health", "health", {}},
      {"GET", "/agentjson", "all", {}},
      {"GET", "/agentjson/SN-1", "one", {{"registercode", "SN-1"}}},
      {"DELETE", "/exitdomain/abc", "exit", {{"devsn", "abc"}}},
      {"POST", "/monit/server/R1", "heartbeat", {{"registercode", "R1"}}},
      {"PUT", "/monit/server/R1", "put", {{"registercode", "R1"}}},
      {"GET", "/a/static/x", "static", {}},
      // The static branch leads nowhere for /y; the parameter branch still serves it.
      {"GET", "/a/static/y", "param", {{"id", "static"}}},
  };
  for (const auto& c : cases) {
    auto m = router_.Find(c.method, c.path);
    // The status is asserted first because the handler is dereferenced next.
    ASSERT_EQ(m.status, 200) << c.method << " " << c.path;
    EXPECT_EQ(Call(*m.handler), c.body);
    EXPECT_EQ(m.params, c.params);
  }
}

TEST_F(RouterTest, UnknownPathIs404AndOtherMethodIs405) {
  // A trailing slash is not ignored, and a parameter can't be empty. "/exitdomain/" shows the
  // latter: if it matched the DELETE route with an empty devsn, the answer would be 405 instead of
  // 404.
  for (std::string path : {"/nothing", "/agentjson/", "/agentjson/a/b", "/health/", "/exitdomain/", "/"}) {
    EXPECT_EQ(router_.Find("GET", path).status, 404) << path;
  }
  // The path exists, but only for POST and PUT, so the match lists those methods for the Allow
  // header.
  auto m = router_.Find("GET", "/monit/server/R1");
  EXPECT_EQ(m.status, 405);
  EXPECT_EQ(m.allow, "POST, PUT");
  EXPECT_EQ(NotFoundReply().body, "404 page not found\n");
  EXPECT_EQ(MethodNotAllowedReply(m.allow).Header("Allow"), "POST, PUT");
}

TEST(Router, GroupsPrefixPathsAndWrapMiddlewaresFirstOutermost) {
  std::vector<std::string> order;
  // The middle function runs when a route is wrapped and receives the next handler; the innermost
  // runs on each request and notes its name before passing the request on. It holds order by
  // reference, so order is declared ahead of the router that keeps these handlers.
  auto mark = [&order](std::string name) -> Middleware {
    return [&order, name](Handler next) -> Handler {
      return [&order, name, next](RequestContext& ctx) -> boost::asio::awaitable<Response> {
        order.push_back(name);
        co_return co_await next(ctx);
      };
    };
  };
  // Ignores the handler it is given, so the route behind it can't be reached.
  Middleware refuse = [](Handler) -> Handler {
    return [](RequestContext&) -> boost::asio::awaitable<Response> { co_return Text(401, "no"); };
  };
  Router router;
  ASSERT_FALSE(router.AddRoutes({{"GET", "/health", Named("v2 health")}}, {.prefix = "/v2", .middlewares = {mark("outer"), mark("inner")}}));
  ASSERT_FALSE(router.AddRoutes({{"POST", "/terminal/hostname", Named("platform")}}, {.prefix = "/v2/api", .middlewares = {}}));
  ASSERT_FALSE(router.AddRoutes({{"GET", "/locked", Named("never")}}, {.prefix = "", .middlewares = {refuse}}));

  auto m = router.Find("GET", "/v2/health");
  ASSERT_EQ(m.status, 200);
  EXPECT_EQ(Call(*m.handler), "v2 health");
  // The middleware listed first sees the request first.
  EXPECT_EQ(order, (std::vector<std::string>{"outer", "inner"}));
  EXPECT_EQ(router.Find("GET", "/health").status, 404);

  m = router.Find("POST", "/v2/api/terminal/hostname");
  ASSERT_EQ(m.status, 200);
  EXPECT_EQ(Call(*m.handler), "platform");
  EXPECT_TRUE(order.size() == 2) << "the platform group has no middleware";

  m = router.Find("GET", "/locked");
  // This 200 is the result of the lookup. The refusal's own 401 appears only in the response once
  // the handler runs, so middlewares have no say in whether a route is found.
  ASSERT_EQ(m.status, 200);
  EXPECT_EQ(Call(*m.handler), "no");
}

TEST(Router, RegistrationErrorsNameTheRoute) {
  Router router;
  // The cases below are judged against this route. "/x/:other/y" is longer but still conflicts,
  // because a parameter at one place in the path must have the same name in every route.
  ASSERT_FALSE(router.Handle("GET", "/x/:id", Named("a")));
  const struct {
    std::string method, path, want;
  } cases[] = {
      {"GET", "/x/:id", "duplicate route GET /x/:id"},
      {"GET", "/x/:other/y", "invalid route GET /x/:other/y: parameter :other conflicts with :id"},
      {"GET", "no-slash", "invalid route GET no-slash: the path must start with /"},
      {"GET", "/x/:", "invalid route GET /x/:: unnamed parameter"},
  };
  for (const auto& c : cases) {
    auto err = router.Handle(c.method, c.path, Named("b"));
    ASSERT_TRUE(err) << c.path;
    EXPECT_EQ(err.Text(), c.want);
  }
}

}  // namespace
}  // namespace tav::http
