// The web platform relays driven as a terminal drives them, against the fake web application and
// management service and the test database: the reply bytes, and the exact request the web
// application received.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <ctime>
#include <regex>
#include <string>

#include "support/gateway.h"

namespace tav::e2e {
namespace {

namespace json = boost::json;
using ::testing::HasSubstr;

// Both relays are pointed at the same fake. The text ends inside the MonitWebApi block, so a test
// can append further settings of that block with two spaces of indent, or top-level ones with
// none.
constexpr const char* kWebApi =
    "MonitWebApi:\n  PolicyAddress: {fake_http}\n  UsbApprovalAddress: {fake_http}\n";

// A rule of the fake web application: the body is sent byte for byte as written.
std::string WebRule(const std::string& path, const std::string& body, int status = 200, int delay_ms = 0) {
  // The body is put in as a JSON string, not as a JSON value: [] becomes "[]". That keeps key
  // order and number spelling as written, and lets a rule send text that is not JSON at all. The
  // result is one rule without a comma, so callers join several themselves.
  return R"({"method":")" + path + R"(","response":)" + json::serialize(json::value(body)) +
         R"(,"http_status":)" + std::to_string(status) + R"(,"delay_ms":)" + std::to_string(delay_ms) + "}";
}

std::string UsbApplication(const std::string& devsn, const std::string& apply_time = "2001-01-01 00:00:00") {
  // The keys are not in alphabetical order, so a request that arrives sorted was sorted by the
  // gateway. The characters < > & show how the gateway escapes text, and the old default time is
  // easily told from the present.
  return json::serialize(json::object{{"deviceName", "Kingston <DT>"},
                                      {"deviceType", "storage"},
                                      {"deviceMake", "Kingston"},
                                      {"pid", "0x1666"},
                                      {"vid", "0x0951"},
                                      {"devsn", devsn},
                                      {"serial", "SER-1"},
                                      {"hostname", "pc-1"},
                                      {"applicant", "alice"},
                                      {"applyReason", "backup & copy"},
                                      {"applyTime", apply_time}});
}

HttpReply PostJson(Gateway& gw, const std::string& path, const std::string& body) {
  return gw.Request("POST", path, body, {{"Content-Type", "application/json"}});
}

// Now in UTC+8 as "YYYY-MM-DD hh:mm:ss".
std::string ShanghaiNow(int shift_seconds = 0) {
  // Adds the 8 hours by hand and then formats as UTC, so the result does not depend on the time
  // zone of the test machine: 20:00:00 UTC gives 04:00:00 of the next day. The fields have fixed
  // widths, so comparing two results as strings compares the times.
  std::time_t t = std::time(nullptr) + 8 * 3600 + shift_seconds;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// ---- USB approval ----

TEST(UsbApproval, TheAnswerIsReshapedWithItsDataAsSent) {
  Gateway gw(kWebApi);
  // The numbers are ones that a parser using double would change: 9007199254740993 is 2^53 + 1 and
  // would become ...992, 1.10 would lose its zero, and the 23 digits of id fit no 64-bit integer.
  const std::string data =
      R"({"id":12345678901234567890123,"ratio":1.10,"big":9007199254740993,"b":[{"z":1,"a":2}],"a":"x"})";
  // The same data with the keys sorted, in the nested object too, and the numbers spelled as they
  // were sent.
  const std::string data_out =
      R"({"a":"x","b":[{"a":2,"z":1}],"big":9007199254740993,"id":12345678901234567890123,"ratio":1.10})";
  // A success of true gives code 0; false or absent gives code 1. Absent data becomes null, and
  // the web application's extra field is dropped.
  struct Case {
    const char* name;
    std::string answer;
    std::string reply;
  } cases[] = {
      {"success", R"({"success":true,"msg":"ok <fine>","data":)" + data + R"(,"extra":1})",
       R"({"code":0,"message":"ok \u003cfine\u003e","friendly_message":"","data":)" + data_out + "}"},
      {"refused", R"({"success":false,"msg":"no","data":[1,2.50]})",
       R"({"code":1,"message":"no","friendly_message":"","data":[1,2.50]})"},
      {"success missing", R"({"msg":"pending"})",
       R"({"code":1,"message":"pending","friendly_message":"","data":null})"},
      {"keys in other letter case", R"({"Success":true,"MSG":"ok","Data":7})",
       R"({"code":0,"message":"ok","friendly_message":"","data":7})"},
      {"error status with a well-formed body", R"({"success":true,"msg":"ok"})",
       R"({"code":0,"message":"ok","friendly_message":"","data":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake's HTTP status is chosen by the case's name: one that begins with "error" is
    // answered with 500. Renaming a case can therefore change what it tests.
    gw.Script(WebRule("/addUsbApproval", c.answer, std::string(c.name).starts_with("error") ? 500 : 200));
    HttpReply r = PostJson(gw, "/reportusbapproval", UsbApplication("usb-1"));
    // A refusal is also a 200 to the terminal; only the code in the body tells it from a success.
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.reply);
    EXPECT_EQ(r.headers["content-type"], "application/json; charset=utf-8");
  }
}

TEST(UsbApproval, TheWebApplicationGetsTheSortedApplicationWithTheGatewaysTime) {
  Gateway gw(kWebApi);
  // The gateway's stamp is checked against a window from before to after the request, widened by 2
  // seconds at both ends for rounding to whole seconds.
  const std::string before = ShanghaiNow(-2);
  // The blanks around the devsn and the 1999 time are deliberate: the first must be passed on
  // untouched, the second replaced.
  ASSERT_EQ(PostJson(gw, "/reportusbapproval", UsbApplication(" usb-2 ", "1999-09-09 09:09:09")).status, 200);
  const std::string after = ShanghaiNow(2);
  auto calls = gw.Calls("/addUsbApproval");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].http_method, "POST");
  std::smatch m;
  // The raw string needs the re delimiter because the pattern itself contains )", which would end
  // a plain one.
  ASSERT_TRUE(std::regex_search(calls[0].raw, m, std::regex(R"re("applyTime":"([^"]*)")re")));
  const std::string stamped = m[1];
  EXPECT_GE(stamped, before);
  EXPECT_LE(stamped, after);
  // The captured time is put into the expected text, so all the other bytes can be compared
  // exactly, including the key order and the escapes for & < >.
  EXPECT_EQ(calls[0].raw,
            R"({"applicant":"alice","applyReason":"backup \u0026 copy","applyTime":")" + stamped +
                R"(","deviceMake":"Kingston","deviceName":"Kingston \u003cDT\u003e","deviceType":"storage",)"
                R"("devsn":" usb-2 ","hostname":"pc-1","pid":"0x1666","serial":"SER-1","vid":"0x0951"})");
  bool json_type = false;
  for (const auto& [k, v] : calls[0].metadata) json_type |= k == "Content-Type" && v == "application/json";
  EXPECT_TRUE(json_type);
}

TEST(UsbApproval, FailuresAreTheCommonErrorReply) {
  // Bounds small enough to pass in a test: a silent web application and an answer past the cap.
  Gateway gw(std::string(kWebApi) + "  Timeout: 500ms\n  MaxResponseBytes: 1024\n");
  // The bounds are crossed clearly: a delay of 3000 ms against the 500 ms timeout, and 2000
  // letters against the cap of 1024 bytes. The 502 case fails for its HTML body; the test above
  // shows that an error status with well-formed JSON is accepted.
  struct Case {
    const char* name;
    std::string rule;  // empty: none
    std::string body;
    std::string reply;
    // Whether the web application should have received the application. A blank devsn is refused
    // before anything is sent.
    bool sent;
  } cases[] = {
      {"blank devsn", "", UsbApplication(" \t "), "bad request parameter\n", false},
      {"answer not JSON", WebRule("/addUsbApproval", "<html>busy</html>", 502), UsbApplication("u"),
       "server internal error\n", true},
      {"success of the wrong type", WebRule("/addUsbApproval", R"({"success":"yes"})"), UsbApplication("u"),
       "server internal error\n", true},
      {"answer not an object", WebRule("/addUsbApproval", "[]"), UsbApplication("u"),
       "server internal error\n", true},
      {"no answer in time", WebRule("/addUsbApproval", R"({"success":true})", 200, 3000), UsbApplication("u"),
       "server internal error\n", true},
      {"answer past the cap",
       WebRule("/addUsbApproval", R"({"success":true,"msg":")" + std::string(2000, 'm') + "\"}"),
       UsbApplication("u"), "server internal error\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The calls are counted for one case at a time, so those of the case before must be gone.
    gw.fake().ClearCalls();
    gw.Script(c.rule);
    HttpReply r = PostJson(gw, "/reportusbapproval", c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, c.reply);
    EXPECT_EQ(r.headers["content-type"], "text/plain; charset=utf-8");
    // Exactly one call in the failing cases also shows that the gateway does not send the
    // application a second time.
    EXPECT_EQ(gw.fake().Calls("/addUsbApproval").size(), c.sent ? 1u : 0u);
  }
}

TEST(UsbApproval, UnreachableWebApplicationIsAServerInternalError) {
  // Relies on nothing listening on port 1. A failed connection must give the same reply as an
  // unusable answer.
  Gateway gw("MonitWebApi:\n  UsbApprovalAddress: http://127.0.0.1:1\n");
  HttpReply r = PostJson(gw, "/reportusbapproval", UsbApplication("u"));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "server internal error\n");
}

// ---- client policies ----

class ClientPolicies : public ::testing::Test {
 protected:
  // Runs once for the suite. Deleting first removes rows left by a run that was cut short, which
  // could otherwise clash with the inserted ones. The cp- prefix marks the rows as this suite's
  // own.
  static void SetUpTestSuite() {
    Sql("DELETE FROM terminal_host WHERE devsn LIKE 'cp-%'");
    Sql("INSERT INTO terminal_host (id, devsn, zel_fqdn) VALUES ('cp-id-1', 'cp-1', 'pc-1.corp.example'), "
        "('cp-id-2', 'cp-nofqdn', NULL)");
  }
  static void TearDownTestSuite() { Sql("DELETE FROM terminal_host WHERE devsn LIKE 'cp-%'"); }
};

TEST_F(ClientPolicies, ThePoliciesComeBackSortedWithTheManagementServicesVersion) {
  Gateway gw(kWebApi);
  // Holds unsorted keys at two depths, a number beyond 64 bits, a trailing zero, a null policy
  // list and a null inside a list; all of these must survive the sorting.
  const std::string answer =
      R"({"success":true,"msg":"done","policy_version":"web-7","data":{"usb":[{"rule":"deny","n":123456789012345678901,"p":0.10}],)"
      R"("net":[{"b":{"y":1,"x":[true,null]},"a":null}],"empty":null,"nulls":[null]}})";
  const std::string data_out =
      R"({"empty":null,"net":[{"a":null,"b":{"x":[true,null],"y":1}}],"nulls":[null],)"
      R"("usb":[{"n":123456789012345678901,"p":0.10,"rule":"deny"}]})";
  struct Case {
    const char* name;
    // The JSON the management service answers with; when empty, the service answers with an error
    // instead. So {} is a successful answer without a version, which still overrides web-7, while
    // an error leaves web-7 in place.
    std::string version_rule;
    std::string version;
  } cases[] = {
      {"version from the management service", R"({"policyVersion":"mgmt-9"})", "mgmt-9"},
      {"an empty version replaces the web application's", R"({})", ""},
      {"management service down keeps the web application's", "", "web-7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gw.fake().ClearCalls();
    std::string version_rule =
        c.version_rule.empty()
            ? R"({"method":")" + M("QueryPolicyVersion") + R"(","code":14,"message":"down"})"
            : R"({"method":")" + M("QueryPolicyVersion") + R"(","response":)" + c.version_rule + "}";
    gw.Script(WebRule("/publishStrategyToHost", answer) + "," + version_rule);
    // The path decodes to " cp-1 " with blanks. Here they are trimmed, as the request checked
    // below shows, whereas the USB relay passes them on.
    HttpReply r = gw.Request("GET", "/getclientpolicies/%20cp-1%20");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"data":)" + data_out + R"(,"msg":"done","success":true,"policy_version":")" +
                          c.version + R"("})");
    auto web = gw.Calls("/publishStrategyToHost");
    ASSERT_EQ(web.size(), 1u);
    EXPECT_EQ(web[0].http_method, "POST");
    // Only the devsn comes from the terminal; hostId and hostname are the id and zel_fqdn of its
    // terminal_host row.
    EXPECT_EQ(web[0].raw,
              R"({"devsn":"cp-1","hostId":"cp-id-1","hostname":"pc-1.corp.example","isWriteRedis":true})");
    auto version = gw.Calls(M("QueryPolicyVersion"));
    // Exactly one query is expected in the failing case too, so the version is not asked for again
    // after an error.
    ASSERT_EQ(version.size(), 1u);
    EXPECT_EQ(json::serialize(version[0].request), R"({"clientID":"cp-1"})");
  }
}

TEST_F(ClientPolicies, FailuresAreTheCommonErrorReply) {
  Gateway gw(kWebApi);
  // The cases follow the order of the work: the devsn is checked, the terminal is looked up, and
  // only then is the web application called. A failure in the first two steps must leave it
  // uncalled, and a terminal whose host name is NULL counts as a failed lookup.
  struct Case {
    const char* name;
    std::string path;
    std::string answer;  // empty: the fake's own
    std::string reply;
    bool web_called;
  } cases[] = {
      {"blank devsn", "/getclientpolicies/%20%20", "", "bad request parameter\n", false},
      {"terminal unknown", "/getclientpolicies/cp-404", "", "database operator failed\n", false},
      {"terminal without a host name", "/getclientpolicies/cp-nofqdn", "", "database operator failed\n",
       false},
      {"data a list", "/getclientpolicies/cp-1", R"({"data":[{"a":1}],"success":true})",
       "server internal error\n", true},
      {"a policy list not of objects", "/getclientpolicies/cp-1", R"({"data":{"usb":[1]}})",
       "server internal error\n", true},
      {"answer not JSON", "/getclientpolicies/cp-1", "Service Unavailable", "server internal error\n", true},
      {"policy version not text", "/getclientpolicies/cp-1", R"({"policy_version":7})",
       "server internal error\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gw.fake().ClearCalls();
    // An empty script sets no rule of its own, which suits the cases that should never get as far
    // as the web application.
    gw.Script(c.answer.empty() ? "" : WebRule("/publishStrategyToHost", c.answer));
    HttpReply r = gw.Request("GET", c.path);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, c.reply);
    EXPECT_EQ(gw.fake().Calls("/publishStrategyToHost").size(), c.web_called ? 1u : 0u);
  }
  // Version 1 only.
  EXPECT_EQ(gw.Request("GET", "/v2/getclientpolicies/cp-1").status, 404);
  EXPECT_EQ(PostJson(gw, "/v2/reportusbapproval", UsbApplication("u")).status, 404);
}

// ---- hostile requests ----

TEST(WebRelays, MalformedAndHostileRequestsGetTheCommonErrorReply) {
  // MaxBytes has no indent, so it closes the MonitWebApi block and is a setting of the whole
  // service.
  Gateway gw(std::string(kWebApi) + "MaxBytes: 65536\n");
  // The nested lists take 20000 bytes, well below the limit of 65536, so it is their depth that is
  // refused; the 70000 blanks are above it and give 413. The text with a NUL is built with its
  // length of 9, as it would otherwise end at the NUL. A form body is not read as fields, so it
  // gives the same reply as no body.
  struct Case {
    const char* name;
    std::string body;
    std::string content_type;
    std::string reply;  // empty: any 400 text
    int status;
  } cases[] = {
      {"no body", "", "application/json", "field \"deviceName\" is not set\n", 400},
      {"not JSON", "{\"deviceName\":", "application/json", "", 400},
      {"a list", "[1,2]", "application/json", "json: cannot unmarshal array into the request record\n", 400},
      {"form instead of JSON", "devsn=x", "application/x-www-form-urlencoded",
       "field \"deviceName\" is not set\n", 400},
      {"number for a text", R"({"deviceName":1})", "application/json",
       "type mismatch for field \"deviceName\"\n", 400},
      {"nested deeper than the parser allows", std::string(10000, '[') + std::string(10000, ']'),
       "application/json", "", 400},
      {"invalid UTF-8", "{\"deviceName\":\"\xff\xfe\"}", "application/json", "", 400},
      {"NUL bytes", std::string("{\"a\":\"\0\"}", 9), "application/json", "", 400},
      {"past the body limit", std::string(70000, ' '), "application/json", "", 413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpReply r = gw.Request("POST", "/reportusbapproval", c.body, {{"Content-Type", c.content_type}});
    EXPECT_EQ(r.status, c.status);
    if (!c.reply.empty()) {
      EXPECT_EQ(r.body, c.reply);
    }
  }
  // The calls are not cleared between the cases, so this one check covers the whole loop.
  EXPECT_TRUE(gw.fake().Calls("/addUsbApproval").empty());
  // A path that is not one devsn.
  EXPECT_EQ(gw.Request("GET", "/getclientpolicies/a/b").status, 404);
  // Decodes to a NUL and a newline, which must be refused as a bad request.
  EXPECT_EQ(gw.Request("GET", "/getclientpolicies/%00%0a").status, 400);
  // The process must still be serving after all of the above.
  EXPECT_EQ(gw.Request("GET", "/health").status, 200);
}

}  // namespace
}  // namespace tav::e2e
