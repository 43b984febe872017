// The local-user route's reply: the text "403" is a refusal on version 2 only; every other outcome
// is the raw-text reply on both versions.
#include <gtest/gtest.h>

#include "handler/local_user_post_handler.h"

namespace tav::handler {
namespace {

TEST(LocalUserPostReply, VersionTwoRefusesTheText403) {
  struct Case {
    errors::Result<std::string> result;
    Version version;
    int status;
    std::string body;
    std::string content_type;  // as set by the reply; empty: none (inferred from the body)
  };
  const Case cases[] = {
      {"403", Version::kV1, 200, "403", ""},
      {"403", Version::kV2, 403, "Forbidden\n", "text/plain; charset=utf-8"},
      {"OK", Version::kV2, 200, "OK", ""},
      {"", Version::kV2, 200, "", ""},
      {" 403", Version::kV2, 200, " 403", ""},
      {errors::Fail("403"), Version::kV2, 400, "403\n", "text/plain; charset=utf-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body + (c.version == Version::kV2 ? " v2" : " v1"));
    http::Response r = LocalUserPostReply{}(c.result, c.version);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.Header("Content-Type"), c.content_type);
  }
}

}  // namespace
}  // namespace tav::handler
