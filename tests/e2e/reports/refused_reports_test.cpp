// Every report route on both versions refuses a body it cannot take with the common error reply
// (status 400 and a text naming what is wrong), or the server's 413 when the body is over the size
// limit, and sends nothing to the backends.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "report_log.h"
#include "support/gateway.h"

namespace tav::e2e {
namespace {

// The cases fill this type by position, so the order of the members matters: a new one belongs at
// the end, with a default. The defaults fit the usual refusal, a JSON body answered with 400.
struct Refusal {
  std::string method;
  std::string path;  // version 1; the version-2 twin is tried as well unless v1_only
  std::string body;
  // An empty text is not a wildcard. It is compared exactly, so the 413 cases require an empty
  // reply body.
  std::string reply;  // the whole body; a text ending in "*" is a prefix
  int status = 400;
  std::string content_type = "application/json";
  bool v1_only = false;
};

// Members without braces and without the type, so that a case can put any type in front or leave
// it out. kPlug works the same way.
const std::string kLogin = R"("devsn":"d","username":"u","hostname":"h","ip":"1")";
const std::string kPlug = R"("devsn":"d","vid":"1","pid":"2","make":"m","model":"x","devpath":"/dev/sdb")";
// A complete entry that passes the checks. Cases put it first so that the fault lies in the second
// element and the reply has to say data[1].
const std::string kApp =
    R"({"app_name":"a","app_version":"1","install_status":true,"app_installation_time":""})";
// An object left open after "usage": each case appends its array and the closing brace.
const std::string kUsageHead = R"({"serial_number":"s","hostname":"h","date":"2024-05-01","usage":)";

// Builds the faults common to the JSON routes first, seven for each of six routes, then adds those
// that depend on the fields of one route.
std::vector<Refusal> Refusals() {
  std::vector<Refusal> r;
  // /monit/putupgrade is not listed because its body is not read, and /reportnetworkinfo because
  // it takes a form. Both have their cases in the table below.
  const std::pair<std::string, std::string> json_routes[] = {
      {"PUT", "/monit/loginout/d"}, {"PUT", "/monit/pluginout/d"}, {"PUT", "/monit/notificationput/d"},
      {"POST", "/software/all"},    {"POST", "/software/update"},  {"POST", "/reportonlinelogs/d"},
  };
  for (const auto& [method, path] : json_routes) {
    // The first body is cut off and the next has a brace too many, so text after a complete value
    // must be refused, not ignored. Only the prefix is compared, as the rest is the detail of the
    // parse error.
    r.push_back({method, path, R"({"devsn":)", "invalid JSON body: *"});
    r.push_back({method, path, R"({"devsn":"d"}})", "invalid JSON body: *"});
    // Valid JSON that is not an object gets its own text, which names the kind of value found.
    r.push_back({method, path, "[1,2]", "json: cannot unmarshal array into the request record\n"});
    r.push_back({method, path, R"("OK")", "json: cannot unmarshal string into the request record\n"});
    // An empty body is answered as a missing field, not as bad JSON. The field named first differs
    // from route to route, hence the prefix.
    r.push_back({method, path, "", "field \"*"});
    // A JSON body that is not declared as one is not read.
    r.push_back({method, path, R"({"devsn":"d"})", "field \"*", 400, "text/plain"});
    // Blanks alone would otherwise end in a 400, so the 413 shows that the size is judged before
    // the content.
    r.push_back({method, path, std::string(1100000, ' '), "", 413});
  }
  // A null counts as not set. Numbers are not converted: 2.5, "2" and a twenty-digit integer
  // beyond 64 bits are all mismatches for status. Faults inside a list carry their position, as in
  // "usage[0]: records[0]: ", but an element that is no object is itself the field, "data[1]". For
  // the form route, "data=" equals no data at all. The upgrade route ignores its body, yet the
  // size limit still applies to it.
  const Refusal specific[] = {
      {"PUT", "/monit/loginout/d", "{" + kLogin + "}", "field \"type\" is not set\n"},
      {"PUT", "/monit/loginout/d", R"({"type":"reboot",)" + kLogin + "}",
       "value \"reboot\" for field \"type\" is not defined in options \"login|logout\"\n"},
      {"PUT", "/monit/loginout/d", R"({"type":"login","devsn":"d","username":"u","hostname":"h"})",
       "field \"ip\" is not set\n"},
      {"PUT", "/monit/loginout/d", R"({"type":"login",)" + kLogin + R"(,"event_time":1700000000})",
       "type mismatch for field \"event_time\"\n"},
      {"PUT", "/monit/loginout/d", R"({"type":"login","devsn":7,"username":"u","hostname":"h","ip":"1"})",
       "type mismatch for field \"devsn\"\n"},
      {"PUT", "/monit/pluginout/d",
       R"({"type":"usb_storage_plug_in","devsn":"d","vid":"1","pid":"2","make":"m","model":"x"})",
       "field \"devpath\" is not set\n"},
      {"PUT", "/monit/pluginout/d", R"({"type":"usb_storage_eject",)" + kPlug + "}",
       "value \"usb_storage_eject\" for field \"type\" is not defined in options "
       "\"usb_storage_plug_in|usb_storage_pull_out\"\n"},
      {"PUT", "/monit/pluginout/d", R"({"type":"usb_storage_plug_in",)" + kPlug + R"(,"serial":["a"]})",
       "type mismatch for field \"serial\"\n"},
      {"PUT", "/monit/notificationput/d", R"({"devsn":"d","uuid":"u"})", "field \"status\" is not set\n"},
      {"PUT", "/monit/notificationput/d", R"({"devsn":"d","status":"2","uuid":"u"})",
       "type mismatch for field \"status\"\n"},
      {"PUT", "/monit/notificationput/d", R"({"devsn":"d","status":2.5,"uuid":"u"})",
       "type mismatch for field \"status\"\n"},
      {"PUT", "/monit/notificationput/d", R"({"devsn":"d","status":99999999999999999999,"uuid":"u"})",
       "type mismatch for field \"status\"\n"},
      {"PUT", "/monit/notificationput/d", R"({"devsn":"d","status":1})", "field \"uuid\" is not set\n"},
      {"POST", "/software/all", R"({"devsn":"d","data":[]})", "field \"UpdateTime\" is not set\n"},
      {"POST", "/software/all", R"({"devsn":"d","UpdateTime":"t"})", "field \"data\" is not set\n"},
      {"POST", "/software/all", R"({"devsn":"d","UpdateTime":"t","data":null})",
       "field \"data\" is not set\n"},
      {"POST", "/software/all", R"({"devsn":"d","UpdateTime":"t","data":{"app_name":"a"}})",
       "type mismatch for field \"data\"\n"},
      {"POST", "/software/all", R"({"devsn":"d","UpdateTime":"t","data":[)" + kApp + R"(,7]})",
       "type mismatch for field \"data[1]\"\n"},
      // The install status is required although it is not sent on.
      {"POST", "/software/all",
       R"({"devsn":"d","UpdateTime":"t","data":[)" + kApp +
           R"(,{"app_name":"b","app_version":"1","app_installation_time":""}]})",
       "data[1]: field \"install_status\" is not set\n"},
      {"POST", "/software/update",
       R"({"devsn":"d","data":[{"app_name":"b","app_version":"1","install_status":"yes","app_installation_time":""}]})",
       "data[0]: type mismatch for field \"install_status\"\n"},
      {"POST", "/software/update", R"({"data":[]})", "field \"devsn\" is not set\n"},
      {"POST", "/reportonlinelogs/d", R"({"serial_number":"s","hostname":"h","usage":[]})",
       "field \"date\" is not set\n"},
      {"POST", "/reportonlinelogs/d", kUsageHead + R"([{"user_id":"u","records":[]}]})",
       "usage[0]: field \"time_spent\" is not set\n"},
      {"POST", "/reportonlinelogs/d", kUsageHead + R"([{"user_id":"u","time_spent":"60","records":[]}]})",
       "usage[0]: type mismatch for field \"time_spent\"\n"},
      {"POST", "/reportonlinelogs/d", kUsageHead + R"([{"user_id":"u","time_spent":60}]})",
       "usage[0]: field \"records\" is not set\n"},
      {"POST", "/reportonlinelogs/d",
       kUsageHead +
           R"([{"user_id":"u","time_spent":60,"records":[{"logout_time":"2024-05-01T08:00:00Z"}]}]})",
       "usage[0]: records[0]: field \"login_time\" is not set\n"},
      {"POST", "/reportnetworkinfo/d", "", "field \"data\" is not set\n", 400,
       "application/x-www-form-urlencoded", true},
      {"POST", "/reportnetworkinfo/d", "data=", "field \"data\" is not set\n", 400,
       "application/x-www-form-urlencoded", true},
      {"POST", "/reportnetworkinfo/d", "data=%zz", "invalid form encoding: *", 400,
       "application/x-www-form-urlencoded", true},
      {"POST", "/reportnetworkinfo/d", R"({"data":"x"})", "field \"data\" is not set\n", 400,
       "application/json", true},
      {"POST", "/reportnetworkinfo/d", "data=" + std::string(1100000, 'x'), "", 413,
       "application/x-www-form-urlencoded", true},
      {"PUT", "/monit/putupgrade/d", std::string(1100000, ' '), "", 413},
  };
  r.insert(r.end(), std::begin(specific), std::end(specific));
  return r;
}

// Runs all cases against one gateway, so a refusal must not disturb the requests after it; the
// final request checks that it still serves.
TEST(RefusedReports, EveryRouteRefusesWhatItCannotTakeAndSendsNothing) {
  Gateway gw;
  for (const Refusal& c : Refusals()) {
    // The prefixes are std::string rather than const char*, as empty() is needed in the next line.
    for (const std::string prefix : {"", "/v2"}) {
      // /reportnetworkinfo has no version-2 twin; there the answer would be 404, not the refusal
      // expected here.
      if (c.v1_only && !prefix.empty()) continue;
      // The body is cut to 120 characters because some are over a megabyte and would flood the
      // failure output.
      SCOPED_TRACE(c.method + " " + prefix + c.path + " " + c.body.substr(0, 120));
      HttpReply r = gw.Request(c.method, prefix + c.path, c.body, {{"Content-Type", c.content_type}});
      EXPECT_EQ(r.status, c.status) << r.body;
      // The empty() test must come first, since back() on an empty string is undefined. The star
      // itself is cut off before the starts-with comparison.
      if (!c.reply.empty() && c.reply.back() == '*') {
        EXPECT_EQ(r.body.rfind(c.reply.substr(0, c.reply.size() - 1), 0), 0u) << r.body;
      } else {
        EXPECT_EQ(r.body, c.reply);
      }
      // The 413 comes from the server and not from the common error reply, so these headers are
      // checked for 400 alone.
      if (c.status == 400) {
        EXPECT_EQ(r.headers["content-type"], "text/plain; charset=utf-8");
        EXPECT_EQ(r.headers["x-content-type-options"], "nosniff");
      }
    }
  }
  // Nothing clears the fake's calls in the loop, so one call from any case fails this check. The
  // message is evaluated only on failure, when the list has a first element to read.
  EXPECT_TRUE(gw.fake().Calls().empty())
      << gw.fake().Calls().size() << " calls, the first " << gw.fake().Calls().front().method;
  // Still serving.
  EXPECT_EQ(gw.Request("PUT", "/monit/putupgrade/d").status, 200);
}

}  // namespace
}  // namespace tav::e2e
