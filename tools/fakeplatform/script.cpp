/*
 * Keeps the rules and the recorded calls behind one mutex and decides which rule answers a
 * request. A script document passes through Load, ParseRule and the optional validator, and the
 * rules in force change only once all its rules have passed. Find then compares a request's devsn,
 * located by DevsnValue, with the rules of the method, while Record keeps a bounded list of calls.
 * Find and Calls return copies, so callers hold no reference into data that another thread may
 * change.
 */
#include "script.h"

#include <algorithm>
#include <array>
#include <boost/beast/core/detail/base64.hpp>
#include <boost/json/parse.hpp>

namespace tav::fakeplatform {

namespace json = boost::json;

namespace {

// Tried in this order, and the first place present decides, even if its value is not a usable
// string. A dot steps into a nested object.
constexpr std::array<std::string_view, 6> kDevsnPlaces = {
    "clientID", "clientId", "devsn", "register.devsn", "updateByClient", "activateCodes"};

// Walks one key per turn: "register.devsn" looks up register, then devsn within it. Gives null
// when a step is missing or its parent is not an object; an empty path gives v itself. The result
// points into v, so v must outlive it.
const json::value* At(const json::value& v, std::string_view path) {
  const json::value* cur = &v;
  while (!path.empty()) {
    const auto dot = path.find('.');
    const std::string_view part = path.substr(0, dot);
    path = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
    const auto* obj = cur->if_object();
    if (!obj) return nullptr;
    const auto it = obj->find(part);
    if (it == obj->end()) return nullptr;
    cur = &it->value();
  }
  return cur;
}

const json::value* DevsnValue(const json::value& request, std::string_view field) {
  if (!field.empty()) return At(request, field);
  for (auto place : kDevsnPlaces) {
    if (const auto* v = At(request, place)) return v;
  }
  return nullptr;
}

std::string Base64(std::string_view data) {
  namespace b64 = boost::beast::detail::base64;
  std::string out(b64::encoded_size(data.size()), '\0');
  out.resize(b64::encode(out.data(), data.data(), data.size()));
  return out;
}

// The absent devsn of a general rule differs from an empty one, so the two rules can stand side by
// side.
bool SameKey(const Rule& a, const Rule& b) {
  return a.method == b.method && a.devsn == b.devsn && a.field == b.field;
}

}  // namespace

std::string DevsnOf(const json::value& request, std::string_view field) {
  const json::value* v = DevsnValue(request, field);
  if (!v) return {};
  if (v->is_string()) return std::string(v->get_string());
  // A list is represented by its first string alone, whereas MatchesDevsn looks at all elements:
  // activateCodes ["A", "B"] is recorded as A, yet a rule for B matches.
  if (const auto* arr = v->if_array(); arr && !arr->empty() && arr->front().is_string()) {
    return std::string(arr->front().get_string());
  }
  return {};
}

bool MatchesDevsn(const json::value& request, std::string_view field, std::string_view devsn) {
  const json::value* v = DevsnValue(request, field);
  // Protobuf JSON leaves out empty strings: an absent field is the empty devsn.
  if (!v) return devsn.empty();
  if (v->is_string()) return v->get_string() == devsn;
  // An empty list, unlike an absent field, does not match the empty devsn.
  if (const auto* arr = v->if_array()) {
    return std::any_of(arr->begin(), arr->end(),
                       [&](const json::value& e) { return e.is_string() && e.get_string() == devsn; });
  }
  return false;
}

// Leaves out values that are at their defaults and uses the keys ParseRule accepts, so the output
// can be loaded again as a script. A message without a code is left out too.
json::value Rule::ToJson() const {
  json::object o;
  o["method"] = method;
  if (devsn) o["devsn"] = *devsn;
  if (!field.empty()) o["field"] = field;
  if (response) o["response"] = *response;
  if (code != 0) {
    o["code"] = code;
    o["message"] = message;
  }
  if (http_status != 200) o["http_status"] = http_status;
  if (delay_ms != 0) o["delay_ms"] = delay_ms;
  for (const auto& [key, pairs] : {std::pair{"metadata", &metadata}, std::pair{"trailers", &trailers}}) {
    if (pairs->empty()) continue;
    json::object md;
    for (const auto& [k, v] : *pairs) md[k] = v;
    o[key] = std::move(md);
  }
  return o;
}

json::value Call::ToJson() const {
  json::object o;
  o["method"] = method;
  if (!http_method.empty()) o["http_method"] = http_method;
  o["devsn"] = devsn;
  json::object md;
  for (const auto& [k, v] : metadata) md[k] = v;
  o["metadata"] = std::move(md);
  o["request"] = request;
  // raw may be binary protobuf, which a JSON string cannot carry as it is.
  o["raw_base64"] = Base64(raw);
  o["peer"] = peer;
  o["unix_ms"] = unix_ms;
  return o;
}

errors::Result<Rule> ParseRule(const json::value& v) {
  const auto* obj = v.if_object();
  if (!obj) return errors::Fail("a rule must be a JSON object");
  Rule r;
  static constexpr std::array<std::string_view, 10> kKeys = {"method",   "devsn",       "field",   "response",
                                                             "code",     "http_status", "message", "delay_ms",
                                                             "metadata", "trailers"};
  // Unknown keys are refused so that a typo such as "delay" is reported instead of silently having
  // no effect.
  for (const auto& kv : *obj) {
    if (std::find(kKeys.begin(), kKeys.end(), kv.key()) == kKeys.end()) {
      return errors::Fail(fmt::format("unknown key \"{}\"", std::string_view(kv.key())));
    }
  }
  auto text = [&](std::string_view key, std::string& out) -> errors::Error {
    const auto it = obj->find(key);
    // Absent and null both leave the field's default in place.
    if (it == obj->end() || it->value().is_null()) return {};
    if (!it->value().is_string()) return errors::Error::New(fmt::format("\"{}\" must be a string", key));
    out = std::string(it->value().get_string());
    return {};
  };
  auto integer = [&](std::string_view key, auto& out) -> errors::Error {
    const auto it = obj->find(key);
    if (it == obj->end() || it->value().is_null()) return {};
    if (!it->value().is_int64() && !it->value().is_uint64()) {
      return errors::Error::New(fmt::format("\"{}\" must be an integer", key));
    }
    out = static_cast<std::remove_reference_t<decltype(out)>>(it->value().to_number<int64_t>());
    return {};
  };
  if (auto err = text("method", r.method)) return errors::Fail(err);
  if (r.method.empty() || r.method.front() != '/')
    return errors::Fail("\"method\" must be a path starting with /");
  // devsn is optional rather than empty by default: left out, the rule is general; given as "", it
  // matches requests that carry no devsn.
  if (const auto it = obj->find("devsn"); it != obj->end() && !it->value().is_null()) {
    if (!it->value().is_string()) return errors::Fail("\"devsn\" must be a string");
    r.devsn = std::string(it->value().get_string());
  }
  if (auto err = text("field", r.field)) return errors::Fail(err);
  // Unlike with the other keys, null is kept as a value here; the HTTP handler answers it with an
  // empty body.
  if (const auto it = obj->find("response"); it != obj->end()) r.response = it->value();
  if (auto err = integer("code", r.code)) return errors::Fail(err);
  if (auto err = text("message", r.message)) return errors::Fail(err);
  if (auto err = integer("http_status", r.http_status)) return errors::Fail(err);
  if (auto err = integer("delay_ms", r.delay_ms)) return errors::Fail(err);
  auto pairs = [&](std::string_view key,
                   std::vector<std::pair<std::string, std::string>>& out) -> errors::Error {
    const auto it = obj->find(key);
    if (it == obj->end() || it->value().is_null()) return {};
    const auto* md = it->value().if_object();
    if (!md) return errors::Error::New(fmt::format("\"{}\" must be an object of strings", key));
    for (const auto& kv : *md) {
      if (!kv.value().is_string())
        return errors::Error::New(fmt::format("\"{}\" must be an object of strings", key));
      out.emplace_back(std::string(kv.key()), std::string(kv.value().get_string()));
    }
    return {};
  };
  if (auto err = pairs("metadata", r.metadata)) return errors::Fail(err);
  if (auto err = pairs("trailers", r.trailers)) return errors::Fail(err);
  if (r.code < 0 || r.code > 16) return errors::Fail("\"code\" must be a gRPC status code, 0 to 16");
  if (r.http_status < 100 || r.http_status > 599) return errors::Fail("\"http_status\" must be 100 to 599");
  if (r.delay_ms < 0) return errors::Fail("\"delay_ms\" must not be negative");
  return r;
}

errors::Error Script::Load(std::string_view json_text, bool merge) {
  boost::system::error_code ec;
  json::value doc = json::parse(json_text, ec);
  if (ec) return errors::Errorf("script is not JSON: {}", ec.message());
  return Load(doc, merge);
}

errors::Error Script::Load(const json::value& doc, bool merge) {
  const auto* obj = doc.if_object();
  const json::value* rules = obj ? obj->if_contains("rules") : nullptr;
  if (!rules || !rules->is_array())
    return errors::Error::New("script must be an object with a \"rules\" list");
  // Rules are gathered aside first, so a bad one, named by its zero-based position, leaves the
  // script untouched.
  std::vector<Rule> parsed;
  for (size_t i = 0; i < rules->get_array().size(); ++i) {
    auto rule = ParseRule(rules->get_array()[i]);
    if (!rule) return errors::Errorf("rule {}: {}", i, rule.error());
    if (validator_) {
      if (auto err = validator_(*rule)) return errors::Errorf("rule {} ({}): {}", i, rule->method, err);
    }
    parsed.push_back(std::move(*rule));
  }
  std::lock_guard lock(mu_);
  if (!merge) rules_.clear();
  for (auto& r : parsed) {
    // A rule with the same key is replaced, and the new one goes to the end, where Find looks
    // first. This also holds within one document: of two rules with the same key, the later stays.
    std::erase_if(rules_, [&](const Rule& old) { return SameKey(old, r); });
    rules_.push_back(std::move(r));
  }
  return {};
}

json::value Script::RulesJson() const {
  std::lock_guard lock(mu_);
  json::array arr;
  for (const auto& r : rules_) arr.push_back(r.ToJson());
  return json::object{{"rules", std::move(arr)}};
}

// A rule for a matching devsn beats a general one whatever their order; among equals the newest
// wins. With a general rule and one for "A", a request from A gets its own rule and one from B the
// general rule.
std::optional<Rule> Script::Find(std::string_view method, const json::value& request) const {
  std::lock_guard lock(mu_);
  const Rule* general = nullptr;
  for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
    if (it->method != method) continue;
    if (!it->devsn) {
      if (!general) general = &*it;
      continue;
    }
    if (MatchesDevsn(request, it->field, *it->devsn)) return *it;
  }
  if (general) return *general;
  return std::nullopt;
}

void Script::Record(Call call) {
  std::lock_guard lock(mu_);
  // The oldest calls make room for new ones: with a limit of 2, the third call pushes out the
  // first.
  calls_.push_back(std::move(call));
  while (calls_.size() > max_calls_) calls_.pop_front();
}

std::vector<Call> Script::Calls(std::string_view method) const {
  std::lock_guard lock(mu_);
  std::vector<Call> out;
  for (const auto& c : calls_) {
    if (method.empty() || c.method == method) out.push_back(c);
  }
  return out;
}

json::value Script::CallsJson(std::string_view method) const {
  json::array arr;
  // Calls takes and releases the lock, so the JSON is built from a copy without holding up Record.
  for (const auto& c : Calls(method)) arr.push_back(c.ToJson());
  return json::object{{"calls", std::move(arr)}};
}

void Script::ClearCalls(std::string_view method) {
  std::lock_guard lock(mu_);
  if (method.empty()) {
    calls_.clear();
  } else {
    std::erase_if(calls_, [&](const Call& c) { return c.method == method; });
  }
}

}  // namespace tav::fakeplatform
