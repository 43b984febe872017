/*
 * Builds the HTTP routes of the fake around one shared Script. AddHttpRoutes gives each platform
 * path a FakeHandler, which records the request and replies from the matching rule or, without
 * one, from DefaultAnswer. The control routes act on the same Script, so a rule loaded through
 * them applies to the next platform call; calls to the control routes themselves are not recorded.
 * The handlers hold the Script by reference, so it must outlive the router.
 */
#include "http_fake.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/url/parse.hpp>
#include <chrono>
#include <optional>

namespace tav::fakeplatform {

namespace json = boost::json;
namespace asio = boost::asio;

namespace {

http::Response JsonReply(int status, const json::value& v) {
  http::Response r = http::JsonBody(json::serialize(v));
  r.status = status;
  return r;
}

http::Response TextReply(int status, std::string text) {
  http::Response r;
  r.status = status;
  r.body = std::move(text);
  r.SetHeader("Content-Type", http::kTextContentType);
  return r;
}

// Returns the first value of the key, percent-decoded: "?method=%2FaddUsbApproval" gives
// "/addUsbApproval". A target that does not parse or lacks the key gives an empty string, which
// Script takes as every method.
std::string QueryValue(std::string_view target, std::string_view key) {
  auto url = boost::urls::parse_origin_form(target);
  if (!url) return {};
  auto params = url->params();
  auto it = params.find(key);
  if (it == params.end()) return {};
  return std::string((*it).value);
}

int64_t NowUnixMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

http::Handler FakeHandler(Script& script, std::string path) {
  return [&script, path](http::RequestContext& ctx) -> asio::awaitable<http::Response> {
    Call call;
    call.method = path;
    call.http_method = std::string(ctx.Method());
    call.peer = ctx.PeerAddress();
    call.unix_ms = NowUnixMs();
    for (const auto& field : ctx.Raw()) {
      call.metadata.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    call.raw = ctx.Body();
    if (!call.raw.empty()) {
      boost::system::error_code ec;
      json::value body = json::parse(call.raw, ec);
      // A body that is not JSON is no error: it is kept in raw, and request is left as it was.
      if (!ec) call.request = std::move(body);
    }
    call.devsn = DevsnOf(call.request);
    const std::optional<Rule> rule = script.Find(path, call.request);
    script.Record(std::move(call));

    if (rule && rule->delay_ms > 0) {
      asio::steady_timer timer(ctx.Executor(), std::chrono::milliseconds(rule->delay_ms));
      // The wait's error comes back as a value and is ignored, so an aborted wait goes on to the
      // answer instead of throwing.
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    if (!rule) co_return DefaultAnswer(path);
    // Of a rule, http_status, response and delay_ms shape the HTTP answer. A missing or null
    // response means the status with an empty body.
    if (!rule->response || rule->response->is_null()) co_return TextReply(rule->http_status, "");
    // A string is sent as it stands, without JSON quotes, so a rule can script a body that is not
    // valid JSON.
    if (rule->response->is_string()) {
      co_return TextReply(rule->http_status, std::string(rule->response->get_string()));
    }
    co_return JsonReply(rule->http_status, *rule->response);
  };
}

}  // namespace

std::vector<std::string> HttpFakePaths() {
  return {std::string(kAuthorizedPath), std::string(kExitDomainTokenPath), std::string(kUsbApprovalPath),
          std::string(kPolicyPath)};
}

http::Response DefaultAnswer(std::string_view path) {
  if (path == kExitDomainTokenPath) {
    return JsonReply(200, json::object{{"ret", 300000},
                                       {"msg", "success"},
                                       {"describe", ""},
                                       {"chinese", ""},
                                       {"data", json::object{{"token", kDefaultExitDomainToken}}}});
  }
  if (path == kUsbApprovalPath) {
    return JsonReply(200, json::object{{"data", nullptr}, {"msg", "success"}, {"success", true}});
  }
  if (path == kPolicyPath) {
    return JsonReply(
        200, json::object{
                 {"data", json::object{}}, {"msg", "success"}, {"success", true}, {"policy_version", ""}});
  }
  return TextReply(200, "");  // authorized: only the status is read
}

errors::Error AddHttpRoutes(http::Router& router, Script& script) {
  std::vector<http::Route> routes;
  for (const auto& path : HttpFakePaths()) {
    for (const char* method : {"GET", "POST", "PUT"})
      routes.push_back({method, path, FakeHandler(script, path)});
  }
  // Makes the handler for both loading routes. merge is copied into it, since load itself is gone
  // once this function returns.
  auto load = [&script](bool merge) -> http::Handler {
    return [&script, merge](http::RequestContext& ctx) -> asio::awaitable<http::Response> {
      // A refused document leaves the rules in force as they were; on success the reply lists all
      // rules, not just the new ones.
      if (auto err = script.Load(ctx.Body(), merge)) co_return TextReply(400, err.Text() + "\n");
      co_return JsonReply(200, script.RulesJson());
    };
  };
  routes.push_back(
      {"GET", "/_fake/script", [&script](http::RequestContext&) -> asio::awaitable<http::Response> {
         co_return JsonReply(200, script.RulesJson());
       }});
  routes.push_back({"PUT", "/_fake/script", load(false)});
  routes.push_back({"POST", "/_fake/script", load(true)});
  routes.push_back(
      {"GET", "/_fake/calls", [&script](http::RequestContext& ctx) -> asio::awaitable<http::Response> {
         co_return JsonReply(200, script.CallsJson(QueryValue(ctx.Target(), "method")));
       }});
  routes.push_back(
      {"DELETE", "/_fake/calls", [&script](http::RequestContext& ctx) -> asio::awaitable<http::Response> {
         // Without a method in the query the whole record is cleared.
         script.ClearCalls(QueryValue(ctx.Target(), "method"));
         co_return JsonReply(200, json::object{});
       }});
  return router.AddRoutes(std::move(routes));
}

}  // namespace tav::fakeplatform
