// The contact-connection and password-reset routes with their request steps, on both versions: a
// body that binds is answered "unimplemented api", one that does not with the binder's message,
// both with status 400 through the common error reply; nothing reaches the platform.
#include <gtest/gtest.h>

#include <string>

#include "support/gateway.h"

namespace tav::e2e {
namespace {

const std::map<std::string, std::string> kJson = {{"Content-Type", "application/json"}};

struct Route {
  const char* path;
  std::string complete;  // a body holding every key
  std::string missing;   // the same without its last key, and that key's name
  const char* last_key;
};

const Route kRoutes[] = {
    {"/contactconnect", R"({"user":"u","verification_code":"123456"})", R"({"user":"u"})",
     "verification_code"},
    {"/contactconnectrequest",
     R"({"user":"u","password":"p","type":"email","contact":"u@x","captcha_id":"c1","captcha":"ab12"})",
     R"({"user":"u","password":"p","type":"email","contact":"u@x","captcha_id":"c1"})", "captcha"},
    {"/passwordreset", R"({"user":"u","verification_code":"1","new_password":"n"})",
     R"({"user":"u","verification_code":"1"})", "new_password"},
    {"/passwordrestrequest", R"({"user":"u","type":"tel","contact":"1","captcha_id":"c","captcha":"x"})",
     R"({"user":"u","type":"tel","contact":"1","captcha_id":"c"})", "captcha"},
};

TEST(Unimplemented, EveryRouteAnswersUnimplementedApiOrTheBindersMessage) {
  Gateway gw;
  for (const Route& route : kRoutes) {
    for (const std::string prefix : {"", "/v2"}) {
      SCOPED_TRACE(prefix + route.path);
      HttpReply r = gw.Request("POST", prefix + route.path, route.complete, kJson);
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(r.body, "unimplemented api\n");
      EXPECT_EQ(r.headers["content-type"], "text/plain; charset=utf-8");
      EXPECT_EQ(r.headers["x-content-type-options"], "nosniff");

      HttpReply missing = gw.Request("POST", prefix + route.path, route.missing, kJson);
      EXPECT_EQ(missing.status, 400);
      EXPECT_EQ(missing.body, std::string("field \"") + route.last_key + "\" is not set\n");
    }
  }
  // "/passwordresetrequest" is not a route: the agents' spelling is "rest".
  EXPECT_EQ(gw.Request("POST", "/passwordresetrequest", kRoutes[3].complete, kJson).status, 404);
  EXPECT_TRUE(gw.fake().Calls().empty());
}

}  // namespace
}  // namespace tav::e2e
