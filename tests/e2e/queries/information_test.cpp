// The host- and user-information queries on both versions: the reply's keys in their order with
// the platform's values, the deletion marks and identities left out, and a failed lookup hidden
// from the terminal (200 with empty texts) but logged.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>

#include "log_lines.h"
#include "support/gateway.h"

namespace tav::e2e {
namespace {

namespace json = boost::json;

// Replies are compared with this as raw text, so a missing key, another order or an added space
// fails the test.
const std::string kEmptyClientInfo =
    R"({"host_area_name":"","host_area_id":"","host_group_name":"","host_group_id":"",)"
    R"("host_zel_registry_status":"","host_enabled_status":""})";
// The platform's UserName and UserIsDeleted have no key here.
const std::string kEmptyUserInfo =
    R"({"user_full_name":"","user_enabled_status":"","user_zel_unique_id":"","user_employed":"",)"
    R"("user_employed_time":"","user_area_name":"","user_area_id":"","user_origin":"","user_tel":"",)"
    R"("user_job_id":"","user_email":"","user_group_name":"","user_group_id":""})";

// The bodies are compared as strings because equality of parsed JSON objects ignores the order of
// keys.
TEST(ClientInfo, TheSixHostTextsInTheirOrder) {
  Gateway gw;
  // The fields stand in another order than the reply's, so a gateway that merely passed them
  // through in the order received would fail. ClientId and HostIsDeleted are set so that their
  // absence from the reply is really tested.
  json::object host{{"ClientId", "PC-1"},
                    {"HostGroupName", "Finance & Audit"},
                    {"HostGroupId", "g-7"},
                    {"HostZelRegistryStatus", "registered"},
                    {"HostAreaName", "华东 <east>"},
                    {"HostAreaId", "a-3"},
                    {"HostEnabledStatus", "1"},
                    {"HostIsDeleted", 1}};
  gw.Script(json::serialize(json::object{{"method", M("QueryClientInformation")}, {"response", host}}));
  for (const char* path : {"/getclientinfo/PC-1", "/v2/getclientinfo/PC-1"}) {
    SCOPED_TRACE(path);
    HttpReply r = gw.Request("POST", path);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers["content-type"], "application/json; charset=utf-8");
    EXPECT_EQ(r.body, R"({"host_area_name":"华东 \u003ceast\u003e","host_area_id":"a-3",)"
                      R"("host_group_name":"Finance \u0026 Audit","host_group_id":"g-7",)"
                      R"("host_zel_registry_status":"registered","host_enabled_status":"1"})");
  }
  // One call for each path, so the second version asks the platform again. The size is asserted
  // first because indexing an empty list would be undefined.
  auto calls = gw.Calls(M("QueryClientInformation"), 2);
  ASSERT_EQ(calls.size(), 2u);
  // The whole request object is compared, so an extra field fails too. Its key starts in lower
  // case, unlike ClientId in the response.
  EXPECT_EQ(calls[0].request, (json::object{{"clientId", "PC-1"}}));

  // Nothing known: six empty texts, all written.
  gw.Script(
      json::serialize(json::object{{"method", M("QueryClientInformation")}, {"response", json::object{}}}));
  // The same text is expected after a failed lookup below, so a terminal cannot tell an unknown
  // host from a platform error.
  EXPECT_EQ(gw.Request("POST", "/getclientinfo/PC-2").body, kEmptyClientInfo);
}

TEST(UserInfo, TheThirteenUserTextsInTheirOrder) {
  Gateway gw;
  json::object user{
      {"UserName", "zhang san"},  {"UserFullName", "Zhang San"}, {"UserEnabledStatus", "1"},
      {"UserZelUniqueId", "z-1"}, {"UserEmployed", "yes"},       {"UserEmployedTime", "2020-01-02"},
      {"UserAreaName", "North"},  {"UserAreaId", "a-1"},         {"UserOrigin", "ldap"},
      {"UserTel", "+86 10 1234"}, {"UserJobId", "j-9"},          {"UserEmail", "z@example.com"},
      {"UserGroupName", "Ops"},   {"UserGroupId", "g-2"},        {"UserIsDeleted", 1}};
  gw.Script(json::serialize(json::object{{"method", M("QueryUserInformation")}, {"response", user}}));
  // The name is percent-encoded in the path and must be decoded before the lookup: zhang%20san has
  // to reach the platform as "zhang san".
  for (const char* path : {"/getuserinfo/zhang%20san", "/v2/getuserinfo/zhang%20san"}) {
    SCOPED_TRACE(path);
    HttpReply r = gw.Request("POST", path);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers["content-type"], "application/json; charset=utf-8");
    EXPECT_EQ(r.body,
              R"({"user_full_name":"Zhang San","user_enabled_status":"1","user_zel_unique_id":"z-1",)"
              R"("user_employed":"yes","user_employed_time":"2020-01-02","user_area_name":"North",)"
              R"("user_area_id":"a-1","user_origin":"ldap","user_tel":"+86 10 1234","user_job_id":"j-9",)"
              R"("user_email":"z@example.com","user_group_name":"Ops","user_group_id":"g-2"})");
  }
  auto calls = gw.Calls(M("QueryUserInformation"), 2);
  ASSERT_EQ(calls.size(), 2u);
  // The request spells the key Username, while the response field is UserName; the comparison is
  // case-sensitive.
  EXPECT_EQ(calls[0].request, (json::object{{"Username", "zhang san"}}));
}

TEST(Information, AFailedLookupIsAnsweredWithEmptyTextsAndLogged) {
  Gateway gw;
  // Both failures go into one script, joined by a comma. The codes are gRPC statuses: 14 is
  // Unavailable and 5 is NotFound, the names the log lines below must show.
  gw.Script(json::serialize(
                json::object{{"method", M("QueryClientInformation")}, {"code", 14}, {"message", "down"}}) +
            "," +
            json::serialize(
                json::object{{"method", M("QueryUserInformation")}, {"code", 5}, {"message", "no user"}}));
  // The prefix is a std::string so that + joins it to the path; two plain literals could not be
  // added.
  for (const std::string prefix : {"", "/v2"}) {
    SCOPED_TRACE(prefix);
    HttpReply host = gw.Request("POST", prefix + "/getclientinfo/PC-1");
    EXPECT_EQ(host.status, 200);
    EXPECT_EQ(host.body, kEmptyClientInfo);
    // %22 is a double quote, so the name looked up is li"si, which tests the quoting in the log
    // line.
    HttpReply user = gw.Request("POST", prefix + "/getuserinfo/li%22si");
    EXPECT_EQ(user.status, 200);
    EXPECT_EQ(user.body, kEmptyUserInfo);
  }
  EXPECT_TRUE(Logged(
      gw, "error",
      R"(query ClientInformation by ClientId  "PC-1" fail: rpc error: code = Unavailable desc = down)"));
  // The quote inside the name is logged with a backslash, which the raw string holds literally.
  // The two spaces before the name are part of the expected text.
  EXPECT_TRUE(Logged(
      gw, "error",
      R"(query UserInformation by Username  "li\"si" fail: rpc error: code = NotFound desc = no user)"));
}

}  // namespace
}  // namespace tav::e2e
