// The route table puts the request authorization in front of the version-2 terminal routes only:
// a refused "/v2/health" never reaches its handler, while "/health" is served without any check.
#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>
#include <memory>
#include <string>

#include "core/http/router.h"
#include "fake_platform.h"
#include "handler/routes.h"
#include "http_fake.h"
#include "middleware/request_auth_middleware.h"
#include "support/io_runner.h"
#include "support/redis_server.h"
#include "svc/service_context.h"

namespace tav::handler {
namespace {

// Wires a service context with the real identity client and middleware, pointed at a fake that
// answers each authorization with 403. A guarded route must therefore refuse, and a route that
// still answers 200 was not guarded.
class RoutesAuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto fake = fakeplatform::FakePlatform::Start({});
    ASSERT_TRUE(fake) << fake.error().Text();
    fake_ = std::move(*fake);
    ASSERT_FALSE(
        fake_->LoadScript(R"({"rules": [{"method": "/zel/v2/terminal/authorized", "http_status": 403}]})"));

    qredis::Config rc;
    rc.Host = redis_.Address();
    auto r = io_.Run(qredis::NewRedis(rc, io_.Executor()));
    ASSERT_TRUE(r) << r.error().Text();

    svc_ = std::make_shared<svc::ServiceContext>();
    svc_->Redis = *r;
    svc_->Started = std::chrono::system_clock::now();
    svc_->ZelApi =
        zelsdk::NewZelApi({.EnableV2ApiAuthorization = true,
                           .Address = fake_->HttpUrl(),
                           .AuthApiPath = std::string(fakeplatform::kAuthorizedPath),
                           .AuthMethod = "GET",
                           .ApplyExitDomainTokenApiPath = std::string(fakeplatform::kExitDomainTokenPath),
                           .ApplyExitDomainTokenMethod = "POST"},
                          svc_->Redis, pool_);
    auto auth = std::make_shared<middleware::RequestAuthMiddleware>(svc_->ZelApi);
    // The lambda holds the middleware by shared pointer, so it lives as long as the context or a
    // copy of this function does.
    svc_->RequestAuthMiddleware = [auth](http::Handler next) { return auth->Handle(std::move(next)); };
  }
  void TearDown() override { pool_.join(); }

  // Finds the route and runs its handler directly, without a listening server. The status check
  // does not stop the test, so the null check keeps a missing route from being dereferenced. The
  // 11 is Beast's notation for HTTP/1.1.
  http::Response Get(const http::Router& router, const std::string& path) {
    auto match = router.Find("GET", path);
    EXPECT_EQ(match.status, 200) << path;
    if (match.handler == nullptr) return {};
    http::RawRequest raw(boost::beast::http::verb::get, path, 11);
    // A credential is needed even for a refusal: without one the client refuses on its own, and
    // the fake would record no call to count.
    raw.set("Authorization", "token-x");
    http::RequestContext ctx(std::move(raw), "127.0.0.1:50000",
                             http::RequestContext::Clock::now() + std::chrono::seconds(30), io_.Executor());
    return io_.Run((*match.handler)(ctx));
  }

  support::RedisServer redis_;
  std::unique_ptr<fakeplatform::FakePlatform> fake_;
  boost::asio::thread_pool pool_{2};
  support::IoRunner io_;
  std::shared_ptr<svc::ServiceContext> svc_;
};

TEST_F(RoutesAuthTest, OnlyVersion2TerminalRoutesAreGuarded) {
  http::Router router;
  // RegisterHandlers yields an error value, so false means the routes were registered.
  ASSERT_FALSE(RegisterHandlers(router, svc_));

  http::Response v2 = Get(router, "/v2/health");
  EXPECT_EQ(v2.status, 401);
  EXPECT_EQ(v2.body, R"({"success":false,"code":401,"msg":"UnAuthorized"})");
  // The single recorded call shows that the 401 came from asking the identity service, whose own
  // 403 is not passed on.
  EXPECT_EQ(fake_->Calls(fakeplatform::kAuthorizedPath).size(), 1u);

  http::Response v1 = Get(router, "/health");
  EXPECT_EQ(v1.status, 200) << v1.body;
  EXPECT_NE(v1.body.find("\"startAt\""), std::string::npos) << v1.body;
  // Calls accumulate over the test, so a count still at 1 means "/health" asked nothing.
  EXPECT_EQ(fake_->Calls(fakeplatform::kAuthorizedPath).size(), 1u);
}

TEST_F(RoutesAuthTest, RegistrationFailsWithoutTheMiddleware) {
  // With no guard to put in front of the version-2 routes, registration has to report an error
  // instead of serving them unchecked.
  svc_->RequestAuthMiddleware = nullptr;
  http::Router router;
  EXPECT_TRUE(RegisterHandlers(router, svc_));
}

}  // namespace
}  // namespace tav::handler
