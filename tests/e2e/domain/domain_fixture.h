#pragma once
// What the domain tests share: terminals of their own in the register, the platform's requests, and
// the readings of the token table, Redis and the gateway's log.
#include <boost/json.hpp>
#include <chrono>
#include <ctime>
#include <string>
#include <thread>

#include "support/gateway.h"
#include "support/wait_until.h"

namespace tav::e2e {

inline constexpr const char* kTokenPath = "/zel/v2/terminal/exit_domain/token";
inline constexpr const char* kAuthFailed = R"({"code":300005,"message":"auth failed","describe":"认证失败"})";

inline std::string CommonReply(int code, const char* message, const char* describe) {
  return "{\"code\":" + std::to_string(code) + ",\"message\":\"" + message + "\",\"describe\":\"" + describe +
         "\"}";
}
inline const std::string kSuccess = CommonReply(0, "Success", "成功");

inline HttpReply PlatformRequest(Gateway& gw, const std::string& method, const std::string& path,
                                 const std::string& body, std::map<std::string, std::string> headers = {}) {
  headers.emplace("Content-Type", "application/json");
  return gw.Request(method, "/v2/api" + path, body, headers);
}

// A join or exit notice for devsn, as the platform sends it.
inline std::string Notice(const std::string& devsn) {
  namespace json = boost::json;
  return json::serialize(json::object{
      {"device",
       json::object{{"id", "d-" + devsn}, {"devsn", devsn}, {"hostname", "pc"}, {"ipaddress", "10.0.0.9"}}},
      {"user", json::object{{"id", "u1"}, {"account", "alice"}}},
      {"from", json::object{{"x-real-ip", "10.0.0.9"},
                            {"x-forwarded-for", json::array{"10.0.0.9"}},
                            {"user-agent", "platform"}}}});
}

// Local date and time in UTC+8 (the gateway's zone), shifted by seconds: "YYYY-MM-DD hh:mm:ss".
inline std::string ShanghaiText(int64_t shift_seconds) {
  std::time_t t = std::time(nullptr) + 8 * 3600 + shift_seconds;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}
// The same instant as RFC 3339 with the +08:00 offset.
inline std::string ShanghaiRfc3339(int64_t shift_seconds) {
  std::string s = ShanghaiText(shift_seconds);
  s[10] = 'T';
  return s + "+08:00";
}

inline std::string ExitOrder(const std::vector<std::string>& devsns, const std::string& expire) {
  namespace json = boost::json;
  json::array list;
  for (const auto& d : devsns) list.emplace_back(d);
  return json::serialize(json::object{{"devsns", list}, {"expire_time", expire}});
}

// "token<TAB>expire_time" of each row of devsn, one line per row.
inline std::string TokenRows(const std::string& devsn) {
  return Sql("SELECT token, expire_time FROM terminal_exitdomain_token WHERE devsn = '" + devsn +
             "' ORDER BY id");
}

// Waits up to two seconds for the gateway to have written text.
inline ::testing::AssertionResult OutputHas(Gateway& gw, const std::string& text) {
  return support::WaitUntil([&] { return gw.Output().find(text) != std::string::npos; },
                            std::chrono::seconds(2), "\"" + text + "\" in the gateway's output");
}

}  // namespace tav::e2e
