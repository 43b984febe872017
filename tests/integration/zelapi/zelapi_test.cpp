// The identity-service client and the request authorization middleware against the fake platform's
// identity service: what each call sends, how each answer is read, and what a refused request gets.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <memory>
#include <set>
#include <string>

#include "core/http/request_context.h"
#include "entity/err_code.h"
#include "fake_platform.h"
#include "http_fake.h"
#include "middleware/request_auth_middleware.h"
#include "pkg/httputils/httputils.h"
#include "raw_http_server.h"
#include "support/io_runner.h"
#include "zelsdk/client.h"

namespace tav::zelsdk {
namespace {

namespace asio = boost::asio;
using ::testing::HasSubstr;

// Compares names exactly, so a header recorded in another case would read as "<absent>".
std::string HeaderOf(const fakeplatform::Call& call, std::string_view name) {
  for (const auto& [k, v] : call.metadata) {
    if (k == name) return v;
  }
  return "<absent>";
}

// Gives each test a fake identity service plus helpers for the two ways in: Guarded goes through
// the middleware as a request would, while Apply and direct Authorizate calls reach the client
// alone and expose its error codes.
class ZelApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto fake = fakeplatform::FakePlatform::Start({});
    ASSERT_TRUE(fake) << fake.error().Text();
    fake_ = std::move(*fake);
  }
  void TearDown() override { pool_.join(); }

  // A complete working configuration; tests copy it and change the one field they are about.
  Config Enabled() const {
    return Config{.EnableV2ApiAuthorization = true,
                  .Address = fake_->HttpUrl(),
                  .AuthApiPath = std::string(fakeplatform::kAuthorizedPath),
                  .AuthMethod = "GET",
                  .ApplyExitDomainTokenApiPath = std::string(fakeplatform::kExitDomainTokenPath),
                  .ApplyExitDomainTokenMethod = "POST"};
  }
  // Passes no Redis client, so these tests run without a Redis server.
  std::shared_ptr<ZelApi> Api(Config cfg) { return NewZelApi(std::move(cfg), nullptr, pool_); }

  // A null pointer leaves the Authorization header out, while "" sets it to an empty value; the
  // tests treat these as separate inputs.
  std::unique_ptr<http::RequestContext> Request(const char* authorization) {
    http::RawRequest raw(boost::beast::http::verb::get, "/v2/health", 11);
    if (authorization != nullptr) raw.set("Authorization", authorization);
    return std::make_unique<http::RequestContext>(
        std::move(raw), "127.0.0.1:50000", http::RequestContext::Clock::now() + std::chrono::seconds(30),
        io_.Executor());
  }

  // Runs one request through the middleware in front of a handler that answers "served".
  struct Outcome {
    http::Response resp;
    bool served = false;
  };
  // The flag is shared because the handler is copied on its way into the middleware, and every
  // copy must set the same one. It is reported apart from the response, so a test can tell that
  // the handler ran without relying on the body. The middleware and the context are locals that
  // outlive the coroutine, since Run returns only when it is done.
  Outcome Guarded(std::shared_ptr<ZelApi> api, const char* authorization) {
    auto served = std::make_shared<bool>(false);
    http::Handler next = [served](http::RequestContext&) -> asio::awaitable<http::Response> {
      *served = true;
      co_return http::Text(200, "served");
    };
    middleware::RequestAuthMiddleware mw(std::move(api));
    http::Handler h = mw.Handle(next);
    auto ctx = Request(authorization);
    http::Response resp = io_.Run(h(*ctx));
    return {std::move(resp), *served};
  }

  errors::Result<ApplyExitDomainTokenResp> Apply(std::shared_ptr<ZelApi> api,
                                                 ApplyExitDomainTokenRequest req) {
    auto ctx = Request(nullptr);
    return io_.Run(api->ApplyExitDomainToken(*ctx, std::move(req)));
  }

  std::unique_ptr<fakeplatform::FakePlatform> fake_;
  asio::thread_pool pool_{2};
  support::IoRunner io_;
};

constexpr std::string_view kRefusal = R"({"success":false,"code":401,"msg":"UnAuthorized"})";

TEST_F(ZelApiTest, DisabledServesEveryRequestWithoutAskingTheIdentityService) {
  Config cfg = Enabled();
  cfg.EnableV2ApiAuthorization = false;
  auto api = Api(cfg);
  // The cast gives the braced list a single element type; a bare nullptr beside string literals
  // would not deduce.
  for (const char* header : {static_cast<const char*>(nullptr), "", "anything"}) {
    Outcome out = Guarded(api, header);
    EXPECT_TRUE(out.served) << (header ? header : "<none>");
    EXPECT_EQ(out.resp.status, 200);
    EXPECT_EQ(out.resp.body, "served");
  }
  auto ctx = Request(nullptr);
  // With authorization off, even an empty token gets a success record made up by the client: 200
  // and "OK" with no call behind it.
  AuthResult r = io_.Run(api->Authorizate(*ctx, {}));
  EXPECT_FALSE(r.Err);
  ASSERT_TRUE(r.Resp);
  EXPECT_TRUE(r.Resp->Success);
  EXPECT_EQ(r.Resp->Code, 200);
  EXPECT_EQ(r.Resp->Message, "OK");
  EXPECT_TRUE(fake_->Calls().empty());
}

TEST_F(ZelApiTest, NoCredentialIsRefusedWithNullAndNoCall) {
  Outcome out = Guarded(Api(Enabled()), nullptr);
  EXPECT_FALSE(out.served);
  EXPECT_EQ(out.resp.status, 401);
  // The body is the JSON value null and not the refusal record, in line with the client returning
  // no response record for a missing credential, as checked below.
  EXPECT_EQ(out.resp.body, "null");
  EXPECT_EQ(out.resp.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_TRUE(fake_->Calls().empty());

  auto ctx = Request(nullptr);
  // The temporary client lives until the end of the full expression, which includes Run, so it
  // outlasts the coroutine.
  AuthResult r = io_.Run(Api(Enabled())->Authorizate(*ctx, {}));
  EXPECT_FALSE(r.Resp);
  EXPECT_EQ(entity::FindErrCode(r.Err), entity::ErrAuthFailed);
}

TEST_F(ZelApiTest, AcceptedCredentialRunsTheHandler) {
  Outcome out = Guarded(Api(Enabled()), "Bearer token-1");
  EXPECT_TRUE(out.served);
  EXPECT_EQ(out.resp.body, "served");

  auto calls = fake_->Calls(fakeplatform::kAuthorizedPath);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].http_method, "GET");
  // The credential is forwarded whole, with its "Bearer " prefix.
  EXPECT_EQ(HeaderOf(calls[0], "Authorization"), "Bearer token-1");
  EXPECT_EQ(HeaderOf(calls[0], "Content-Type"), "application/json");
  EXPECT_EQ(calls[0].raw, "{}");
}

// Every way the identity service can fail to agree gives the refusal record with status 401.
TEST_F(ZelApiTest, RefusalsAnswer401WithTheRefusalRecord) {
  // Two cases let the service answer with a failing status. The other two use an address without a
  // scheme, so the request cannot be built; the last one names the running fake itself, which
  // shows that the missing scheme is the cause and not an absent server.
  struct Case {
    std::string name;
    std::string script;   // rules for the authorization path
    std::string address;  // empty: the fake
  } cases[] = {
      {"forbidden", R"({"method": "/zel/v2/terminal/authorized", "http_status": 403})", ""},
      {"server error", R"({"method": "/zel/v2/terminal/authorized", "http_status": 500})", ""},
      {"default address without scheme", "", "127.0.0.1:8080"},
      {"address without scheme", "", fake_->HttpAddress()},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(fake_->LoadScript(R"({"rules": [)" + c.script + "]}")) << c.name;
    // Drops the previous case's calls so that the empty check at the end of the loop speaks for
    // this case alone.
    fake_->ClearCalls();
    Config cfg = Enabled();
    if (!c.address.empty()) cfg.Address = c.address;
    auto api = Api(cfg);

    Outcome out = Guarded(api, "token-2");
    EXPECT_FALSE(out.served) << c.name;
    EXPECT_EQ(out.resp.status, 401) << c.name;
    EXPECT_EQ(out.resp.body, kRefusal) << c.name;
    EXPECT_EQ(out.resp.Header("Content-Type"), "application/json; charset=utf-8") << c.name;

    auto ctx = Request(nullptr);
    // Asks the client directly to see the error code behind the 401. The token comes from the
    // request argument, as this context carries no Authorization header.
    AuthResult r = io_.Run(api->Authorizate(*ctx, {.Token = "token-2"}));
    EXPECT_EQ(entity::FindErrCode(r.Err), entity::ErrAuthFailed) << c.name;
    if (!c.address.empty()) {
      EXPECT_TRUE(fake_->Calls().empty()) << c.name;
    }
  }
}

TEST_F(ZelApiTest, AuthorizationsShareOnePooledConnection) {
  auto api = Api(Enabled());
  // The client's counter covers the whole process, so only its growth during the four calls is
  // compared.
  const int64_t opened_before = httputils::Client::Default().ConnectionsOpened();
  for (int i = 0; i < 4; ++i) {
    auto ctx = Request(nullptr);
    AuthResult r = io_.Run(api->Authorizate(*ctx, {.Token = "t"}));
    ASSERT_FALSE(r.Err) << r.Err.Text();
  }
  std::set<std::string> peers;
  for (const auto& call : fake_->Calls(fakeplatform::kAuthorizedPath)) peers.insert(call.peer);
  EXPECT_EQ(fake_->Calls(fakeplatform::kAuthorizedPath).size(), 4u);
  // Four calls from one peer, together with one newly opened connection, show that each later call
  // picked up the connection the first one left.
  EXPECT_EQ(peers.size(), 1u);
  EXPECT_EQ(httputils::Client::Default().ConnectionsOpened() - opened_before, 1);
}

TEST_F(ZelApiTest, ApplyExitDomainTokenSendsTheRequestAndReturnsTheToken) {
  auto got =
      Apply(Api(Enabled()), {.ActivateCodes = {"SN-1", "SN-2"}, .ExpiredTime = "2026-12-16T08:00:00+08:00"});
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Token, fakeplatform::kDefaultExitDomainToken);

  auto calls = fake_->Calls(fakeplatform::kExitDomainTokenPath);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].http_method, "POST");
  EXPECT_EQ(HeaderOf(calls[0], "Content-Type"), "application/json");
  // The exact text fixes the key names, their order and the time, which goes out as given with its
  // +08:00 offset.
  EXPECT_EQ(calls[0].raw, R"({"activateCodes":["SN-1","SN-2"],"expiredTime":"2026-12-16T08:00:00+08:00"})");
}

// Success needs status 200, a numeric ret whose whole part is 300000, and a token that is not
// empty. For example, 300000.9 passes because the fraction is cut off, where rounding would give
// 300001. Keys match in other letter case, but the string "300000" fails to decode. An empty
// want_token marks a case that must fail.
TEST_F(ZelApiTest, ApplyExitDomainTokenReadsRetAndToken) {
  struct Case {
    std::string name;
    std::string response;  // JSON of the fake's answer
    int http_status;
    std::string want_token;  // empty: ErrCode 6
    std::string want_text;   // part of the error's text
  } cases[] = {
      {"fraction of the success code", R"({"ret": 300000.9, "data": {"token": "tk"}})", 200, "tk", ""},
      {"keys in other case", R"({"RET": 300000, "Data": {"Token": "tk2"}})", 200, "tk2", ""},
      {"empty token", R"({"ret": 300000, "data": {"token": ""}})", 200, "", ""},
      {"no data", R"({"ret": 300000, "data": null})", 200, "", ""},
      {"other ret", R"({"ret": 300005, "msg": "no", "data": {"token": "tk"}})", 200, "", ""},
      {"not json", R"("this is not json")", 200, "", "decode apply exit domain token response failed"},
      {"ret of the wrong kind", R"({"ret": "300000", "data": {"token": "tk"}})", 200, "",
       "decode apply exit domain token response failed"},
      {"status not 200", R"({"ret": 300000, "data": {"token": "tk"}})", 500, "", ""},
  };
  auto api = Api(Enabled());
  for (const auto& c : cases) {
    // The response is pasted in as raw JSON, so each one must be valid JSON itself; the "not json"
    // case is a JSON string, whose text the fake sends as the body.
    const std::string rule = R"({"rules": [{"method": "/zel/v2/terminal/exit_domain/token", "response": )" +
                             c.response + R"(, "http_status": )" + std::to_string(c.http_status) + "}]}";
    ASSERT_FALSE(fake_->LoadScript(rule)) << c.name;
    auto got = Apply(api, {.ActivateCodes = {"SN-1"}, .ExpiredTime = "2026-12-16T08:00:00+08:00"});
    if (!c.want_token.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
      EXPECT_EQ(got->Token, c.want_token) << c.name;
      continue;
    }
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(entity::FindErrCode(got.error()), entity::ErrApplyExitDomainTokenFailed) << c.name;
    // An empty want_text is contained in any text, so those cases check the error code only.
    EXPECT_THAT(got.error().Text(), HasSubstr(c.want_text)) << c.name;
  }
}

TEST_F(ZelApiTest, ApplyExitDomainTokenTransportAndReadFailuresCarryErrCode6) {
  // Without a scheme the request cannot be built, so this is a failure before anything is sent;
  // the second half covers one after the status has arrived.
  Config no_scheme = Enabled();
  no_scheme.Address = "127.0.0.1:8080";
  auto got = Apply(Api(no_scheme), {.ActivateCodes = {"SN-1"}, .ExpiredTime = "2026-12-16T08:00:00+08:00"});
  ASSERT_FALSE(got);
  EXPECT_EQ(entity::FindErrCode(got.error()), entity::ErrApplyExitDomainTokenFailed);

  // Announces 80 body bytes, sends 7 and closes, so the status is 200 but the body cannot be read
  // in full.
  support::RawHttpServer cut(
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 80\r\n\r\n{\"ret\":");
  Config cut_cfg = Enabled();
  cut_cfg.Address = cut.Url();
  got = Apply(Api(cut_cfg), {.ActivateCodes = {"SN-1"}, .ExpiredTime = "2026-12-16T08:00:00+08:00"});
  ASSERT_FALSE(got);
  EXPECT_EQ(entity::FindErrCode(got.error()), entity::ErrApplyExitDomainTokenFailed);
  // The text tells a failed read from a failed decode, although both carry the same error code.
  EXPECT_THAT(got.error().Text(), HasSubstr("read apply exit domain token response body failed"));
}

}  // namespace
}  // namespace tav::zelsdk
