/*
 * Gathers the values one request offers for binding and looks them up by name. From has to run
 * first: it collects the form pairs and the parsed JSON body, each on demand, while Path and
 * Header go back to the request context at lookup. A value that is not there comes back as nullopt
 * or nullptr rather than as an error, which leaves defaults and optional fields to the caller. The
 * detail functions find JSON members, write numbers as text and build the error texts.
 */
#include "core/http/binder.h"

#include <boost/json.hpp>
#include <cctype>
#include <cmath>

#include "core/http/urlencoded.h"
#include "core/json/writer.h"
#include "core/strings/strings.h"

namespace tav::http {
namespace {

using strings::EqualFold;
using strings::ToLower;

std::string_view KindName(boost::json::kind k) {
  switch (k) {
    case boost::json::kind::array:
      return "array";
    case boost::json::kind::string:
      return "string";
    case boost::json::kind::bool_:
      return "bool";
    case boost::json::kind::null:
      return "null";
    case boost::json::kind::object:
      return "object";
    default:
      return "number";
  }
}

}  // namespace

// The result keeps a pointer to ctx, so ctx must outlive it. A requested source that cannot be
// read fails the whole call.
errors::Result<RequestValues> RequestValues::From(RequestContext& ctx, bool need_form, bool need_json) {
  RequestValues v;
  v.ctx_ = &ctx;
  const std::string content_type = ToLower(ctx.Header("Content-Type"));
  if (need_form) {
    // Body values come before the query's, so a key given in both is read from the body.
    if (content_type.starts_with("application/x-www-form-urlencoded")) {
      if (auto err = AppendUrlEncoded(ctx.Body(), v.form_)) return errors::Fail(err);
    } else if (content_type.starts_with("multipart/form-data")) {
      auto form = ctx.Multipart();
      if (!form) return errors::Fail(form.error());
      for (const auto& f : (*form)->fields) v.form_.emplace_back(ToLower(f.name), std::string(f.data));
    }
    // The query is added whatever the content type, so a request without a form body can still
    // fill form fields.
    const std::string_view target = ctx.Target();
    if (const size_t q = target.find('?'); q != std::string_view::npos) {
      if (auto err = AppendUrlEncoded(target.substr(q + 1), v.form_)) return errors::Fail(err);
    }
  }
  // When this block is skipped, json_ stays null and Json finds no key, so JSON fields count as
  // not given.
  if (need_json && !ctx.Body().empty() && content_type.find("application/json") != std::string::npos) {
    if (ctx.Body().size() > kMaxJsonBody) return errors::Fail("http: request body too large");
    boost::system::error_code ec;
    v.json_ = boost::json::parse(ctx.Body(), ec);
    if (ec) return errors::Fail(errors::Errorf("invalid JSON body: {}", ec.message()));
    // Fields are looked up by key, so a body of [1] is refused with "cannot unmarshal array", and
    // a bare null is refused too.
    if (!v.json_.is_object()) {
      return errors::Fail(
          errors::Errorf("json: cannot unmarshal {} into the request record", KindName(v.json_.kind())));
    }
  }
  return v;
}

std::optional<std::string_view> RequestValues::Path(std::string_view name) const {
  for (const auto& [k, val] : ctx_->Params()) {
    if (k == name) return std::string_view(val);
  }
  return std::nullopt;
}

// The first match ends the search even when it is empty: with a body of id= and a query of ?id=7,
// id counts as not given and the 7 is not used.
std::optional<std::string_view> RequestValues::Form(std::string_view name) const {
  const std::string key = ToLower(name);
  for (const auto& [k, val] : form_) {
    if (k != key) continue;
    // Only the first value of a key counts, and an empty one means the key was not given.
    if (val.empty()) return std::nullopt;
    return std::string_view(val);
  }
  return std::nullopt;
}

// Beast matches header names without regard to case. Unlike in Form, a header that is present but
// empty is returned as empty text.
std::optional<std::string_view> RequestValues::Header(std::string_view name) const {
  const auto& raw = ctx_->Raw();
  auto it = raw.find(boost::beast::string_view(name.data(), name.size()));
  if (it == raw.end()) return std::nullopt;
  return std::string_view(it->value().data(), it->value().size());
}

const boost::json::value* RequestValues::Json(std::string_view name) const {
  if (!json_.is_object()) return nullptr;
  return detail::JsonMember(json_.get_object(), name);
}

namespace detail {

// An exact key that holds null still ends the search: in {"Name":1,"name":null} a lookup of name
// gives nullptr, not 1.
const boost::json::value* JsonMember(const boost::json::object& obj, std::string_view name) {
  const boost::json::value* found = obj.if_contains(boost::json::string_view(name.data(), name.size()));
  if (!found) {
    for (const auto& kv : obj) {
      if (EqualFold(std::string_view(kv.key()), name)) {
        found = &kv.value();
        break;
      }
    }
  }
  if (!found || found->is_null()) return nullptr;
  return found;
}

errors::Error TypeMismatch(std::string_view field) {
  return errors::Errorf("type mismatch for field \"{}\"", field);
}

errors::Error NotInOptions(std::string_view field, std::string_view value,
                           const std::vector<std::string>& options) {
  std::string list;
  for (const auto& o : options) {
    if (!list.empty()) list += '|';
    list += o;
  }
  return errors::Errorf("value \"{}\" for field \"{}\" is not defined in options \"{}\"", value, field, list);
}

errors::Error OutOfRange(std::string_view field, std::string_view written, const FieldRange& range) {
  return errors::Errorf("value {} for field \"{}\" is out of range {}", written, field, range.text);
}

// Integers are printed from their own type, because a double cannot hold all 64-bit values
// exactly. Options and ranges are checked against this text, so a JSON 3 matches an option written
// as 3.
std::string NumberText(const boost::json::value& v) {
  if (v.is_int64()) return std::to_string(v.get_int64());
  if (v.is_uint64()) return std::to_string(v.get_uint64());
  std::string out;
  json::AppendFloat64(out, v.get_double());
  return out;
}

}  // namespace detail
}  // namespace tav::http
