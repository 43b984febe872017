// The raw-text queries besides the product type (the default and a terminal's agent configuration
// document, a terminal's policy version) on both versions, against the fake platform: the
// management service's text comes back byte for byte, the terminal named in the path reaches the
// backend, and failures get the common error reply.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "support/gateway.h"

namespace tav::e2e {
namespace {

namespace json = boost::json;

struct Route {
  const char* name;
  std::string method;        // the management method it calls
  const char* field;         // the reply's text field
  std::string path;          // version-1 path, with the registercode when it takes one
  const char* registercode;  // what the backend must be asked for; nullptr: the empty request
};

const Route kRoutes[] = {
    {"default agent document", M("QueryDefaultAgentJson"), "agentJson", "/agentjson", nullptr},
    {"agent document", M("QueryAgentJson"), "agentJson", "/agentjson/PC%2001", "PC 01"},
    {"policy version", M("QueryPolicyVersion"), "policyVersion", "/policyversion/SN-7", "SN-7"},
};

std::string TextRule(const Route& r, const std::string& text) {
  json::object rule{{"method", r.method}, {"response", json::object{{r.field, text}}}};
  return json::serialize(rule);
}

TEST(RawTextQueries, TheTextComesBackUnchangedOnBothVersions) {
  Gateway gw;
  struct Case {
    std::string text;
    std::string content_type;  // inferred from the bytes: the routes set none
  };
  const Case cases[] = {
      {R"({"server":"10.0.0.1","policyId":9007199254740993,"b":1,"a":[1.50,2e3]})",
       "text/plain; charset=utf-8"},
      {"", "text/plain; charset=utf-8"},
      {"版本 2.3 — édition", "text/plain; charset=utf-8"},
      {"<!DOCTYPE html><html>x</html>", "text/html; charset=utf-8"},
      {"  v1\r\n\tv2\n", "text/plain; charset=utf-8"},
      {"a & b < c \"q\" \\u0041", "text/plain; charset=utf-8"},
  };
  for (const Route& route : kRoutes) {
    for (const Case& c : cases) {
      gw.Script(TextRule(route, c.text));
      for (const std::string prefix : {"", "/v2"}) {
        SCOPED_TRACE(prefix + route.path + " " + c.text);
        HttpReply r = gw.Request("GET", prefix + route.path);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, c.text);
        EXPECT_EQ(r.headers["content-type"], c.content_type);
        EXPECT_EQ(r.headers.count("x-content-type-options"), 0u);
      }
    }
    // One call per request, asking for the terminal of the path (percent-decoded) or for nothing.
    const size_t n = 2 * std::size(cases);
    auto calls = gw.Calls(route.method, n);
    ASSERT_EQ(calls.size(), n) << route.name;
    for (const auto& call : calls) {
      if (route.registercode) {
        EXPECT_EQ(call.request, (json::object{{"clientID", route.registercode}})) << route.name;
      } else {
        EXPECT_EQ(call.request, json::object{}) << route.name;
      }
    }
  }
}

TEST(RawTextQueries, BackendFailuresGetTheCommonErrorReply) {
  Gateway gw;
  struct Case {
    int code;
    int status;
    std::string name;
  };
  const Case cases[] = {{5, 404, "NotFound"},
                        {14, 503, "Unavailable"},
                        {4, 504, "DeadlineExceeded"},
                        {13, 500, "Internal"},
                        {8, 429, "ResourceExhausted"}};
  for (const Route& route : kRoutes) {
    for (const Case& c : cases) {
      json::object rule{{"method", route.method}, {"code", c.code}, {"message", "no <document>"}};
      gw.Script(json::serialize(rule));
      for (const std::string prefix : {"", "/v2"}) {
        SCOPED_TRACE(prefix + route.path + " " + c.name);
        HttpReply r = gw.Request("GET", prefix + route.path);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, "rpc error: code = " + c.name + " desc = no <document>\n");
        EXPECT_EQ(r.headers["content-type"], "text/plain; charset=utf-8");
        EXPECT_EQ(r.headers["x-content-type-options"], "nosniff");
      }
    }
  }
}

// A backend that hangs is cut off by a deadline: the call's own time-out (the management client's
// Timeout, 2000 ms by default) when the request may take longer, else the request's.
TEST(RawTextQueries, AHangingBackendIsCutOffByADeadline) {
  const std::string kCallTimedOut = "rpc error: code = DeadlineExceeded desc = Deadline Exceeded\n";
  struct Case {
    const char* name;
    const char* config;
    // The replies that are right. A call's deadline is its request's when that comes first, so the
    // call and the request end at the same instant: whichever the gateway notices first answers.
    std::vector<std::pair<int, std::string>> replies;
  };
  const Case cases[] = {
      {"the call's time-out", "Timeout: 4000\n", {{504, kCallTimedOut}}},
      {"the request's deadline", "Timeout: 400\n", {{503, "Request Timeout"}, {504, kCallTimedOut}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Gateway gw(c.config);
    json::object rule{{"method", M("QueryPolicyVersion")},
                      {"response", json::object{{"policyVersion", "late"}}},
                      {"delay_ms", 6000}};
    gw.Script(json::serialize(rule));
    HttpReply r = gw.Request("GET", "/policyversion/SN-7");
    EXPECT_NE(std::find(c.replies.begin(), c.replies.end(), std::make_pair(r.status, r.body)),
              c.replies.end())
        << r.status << " " << r.body;
    EXPECT_EQ(gw.Request("GET", "/health").status, 200);
  }
}

}  // namespace
}  // namespace tav::e2e
