/*
 * Parses a JSON record and copies its members into typed fields, reporting failures as error
 * values. ParseObject gives the object, KeyIs matches a member to a field name, and a reader for
 * the field's type stores the value. The readers share one contract: null succeeds and leaves out
 * alone, a wrong kind gives a WrongKind error, and out is written only once the value has passed
 * its checks.
 */
#include "entity/json_decode.h"

#include <boost/json/parse.hpp>
#include <boost/system/error_code.hpp>

namespace tav::entity::jsondec {
namespace {

std::string_view KindName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return "null";
    case boost::json::kind::bool_:
      return "bool";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
      return "number";
    case boost::json::kind::string:
      return "string";
    case boost::json::kind::array:
      return "array";
    case boost::json::kind::object:
      return "object";
  }
  return "value";
}

errors::Error WrongKind(std::string_view field, std::string_view want, const boost::json::value& v) {
  return errors::Error::New(
      fmt::format("cannot decode {} into field {} of type {}", KindName(v), field, want));
}

}  // namespace

errors::Result<boost::json::object> ParseObject(std::string_view text) {
  boost::system::error_code ec;
  // With ec passed in, bad syntax is reported there and not thrown.
  boost::json::value v = boost::json::parse(text, ec);
  if (ec) return errors::Fail("invalid json: " + ec.message());
  if (!v.is_object()) return errors::Fail(fmt::format("cannot decode {} into an object", KindName(v)));
  return std::move(v.as_object());
}

// Folds ASCII letters only, so "UUID" matches "uuid"; other bytes must be equal.
bool KeyIs(std::string_view key, std::string_view name) {
  if (key.size() != name.size()) return false;
  for (std::size_t i = 0; i < key.size(); ++i) {
    char a = key[i], b = name[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

errors::Error ReadString(const boost::json::value& v, std::string_view field, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return WrongKind(field, "string", v);
  out.assign(v.get_string().data(), v.get_string().size());
  return {};
}

errors::Error ReadNumber(const boost::json::value& v, std::string_view field, double& out) {
  if (v.is_null()) return {};
  if (!v.is_number()) return WrongKind(field, "number", v);
  // Integers are converted as well; beyond 2^53 a double cannot hold each one exactly.
  out = v.to_number<double>();
  return {};
}

errors::Error ReadStringList(const boost::json::value& v, std::string_view field,
                             std::optional<std::vector<std::string>>& out) {
  if (v.is_null()) return {};
  if (!v.is_array()) return WrongKind(field, "[]string", v);
  // Filled aside and moved into out at the end: for ["a", 1] the second element fails and out
  // keeps its old value.
  std::vector<std::string> list;
  list.reserve(v.get_array().size());
  for (const auto& e : v.get_array()) {
    // Unlike the list itself, an element may not be null.
    if (!e.is_string()) return WrongKind(field, "string", e);
    list.emplace_back(e.get_string().data(), e.get_string().size());
  }
  out = std::move(list);
  return {};
}

}  // namespace tav::entity::jsondec
