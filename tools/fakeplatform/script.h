#pragma once
// The fake platform's script: what each method answers, and the record of every call received.
//
// A script is a JSON document {"rules": [rule, ...]}. A rule:
//   "method"      the request path: a gRPC full method ("/orvel.service.tav.monitor.Monitor/
//                 ReportClientAlarm") or an HTTP route path ("/addUsbApproval"); required
//   "devsn"       optional: the rule applies only to requests for this terminal
//   "field"       optional: where the request carries the terminal (a dotted path into the request's
//                 JSON form, e.g. "register.devsn"); by default the first present of clientID,
//                 clientId, devsn, register.devsn, updateByClient, activateCodes
//   "response"    gRPC: the reply message as protobuf JSON; HTTP: the body (a string is sent as it
//                 stands, anything else as JSON)
//   "code", "message"   gRPC: answer this status instead of a reply (code != 0)
//   "http_status" HTTP: the status (default 200)
//   "delay_ms"    wait this long before answering
//   "metadata", "trailers"   gRPC: objects of strings sent as the reply's initial and trailing
//                 metadata (a key ending in "-bin" carries its value's bytes)
// For one request, a rule naming its devsn wins over a rule without one; among rules equally
// specific, the one loaded last wins.
#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors/error.h"

namespace tav::fakeplatform {

struct Rule {
  std::string method;
  std::optional<std::string> devsn;
  std::string field;  // empty: the default places
  std::optional<boost::json::value> response;
  int code = 0;
  std::string message;
  int http_status = 200;
  int64_t delay_ms = 0;
  std::vector<std::pair<std::string, std::string>> metadata;
  std::vector<std::pair<std::string, std::string>> trailers;

  boost::json::value ToJson() const;
};

// One received call.
struct Call {
  std::string method;       // the request path
  std::string http_method;  // empty for gRPC
  std::string devsn;        // as found at the default places, empty when none
  std::vector<std::pair<std::string, std::string>> metadata;  // gRPC metadata or HTTP headers
  boost::json::value request;  // gRPC: the message as protobuf JSON; HTTP: the body's JSON (null if not JSON)
  std::string raw;             // the request's bytes as received (the gRPC wire message, the HTTP body)
  std::string peer;
  int64_t unix_ms = 0;

  boost::json::value ToJson() const;
};

// The terminal a request is about: the value at field (a dotted path), or at the default places when
// field is empty. A list (activateCodes) matches through any of its elements; Devsn gives its first.
std::string DevsnOf(const boost::json::value& request, std::string_view field = {});
bool MatchesDevsn(const boost::json::value& request, std::string_view field, std::string_view devsn);

class Script {
 public:
  // Checks a rule beyond its shape (a gRPC method that exists, a response of the right message).
  using Validator = std::function<errors::Error(const Rule&)>;
  // Keeps at most max_calls calls, dropping the oldest, so that a long benchmark run against the fake
  // does not grow without bound.
  explicit Script(Validator validator = {}, size_t max_calls = 100000)
      : validator_(std::move(validator)), max_calls_(max_calls) {}

  // Parses a script document; an error names the rule at fault, and nothing is changed then.
  // merge: the rules are added to the current ones, replacing those with the same method, devsn and
  // field; otherwise they replace the whole script.
  errors::Error Load(std::string_view json_text, bool merge);
  errors::Error Load(const boost::json::value& doc, bool merge);
  boost::json::value RulesJson() const;

  // The rule that answers a request, if any.
  std::optional<Rule> Find(std::string_view method, const boost::json::value& request) const;

  void Record(Call call);
  // The calls of one method (all calls when method is empty), oldest first.
  std::vector<Call> Calls(std::string_view method = {}) const;
  boost::json::value CallsJson(std::string_view method = {}) const;
  // Forgets the calls of one method (all when empty).
  void ClearCalls(std::string_view method = {});

 private:
  Validator validator_;
  const size_t max_calls_;
  mutable std::mutex mu_;
  std::vector<Rule> rules_;
  std::deque<Call> calls_;
};

errors::Result<Rule> ParseRule(const boost::json::value& v);

}  // namespace tav::fakeplatform
