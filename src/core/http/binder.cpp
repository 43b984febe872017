#include "core/http/binder.h"

#include <cctype>
#include <cmath>

#include <boost/json.hpp>
#include <boost/url/params_encoded_view.hpp>
#include <boost/url/parse_query.hpp>

#include "core/json/writer.h"

namespace tav::http {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

errors::Result<FieldRange> ParseRange(std::string_view text) {
  FieldRange r;
  r.text = text;
  if (text.size() < 3 || (text.front() != '[' && text.front() != '(') || (text.back() != ']' && text.back() != ')')) {
    return errors::Fail(errors::Errorf("invalid range {}", text));
  }
  r.lo_inclusive = text.front() == '[';
  r.hi_inclusive = text.back() == ']';
  const std::string_view inner = text.substr(1, text.size() - 2);
  const size_t colon = inner.find(':');
  if (colon == std::string_view::npos) return errors::Fail(errors::Errorf("invalid range {}", text));
  auto bound = [&](std::string_view s, std::optional<double>& out) -> bool {
    if (s.empty()) return true;
    double v = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || ptr != s.data() + s.size()) return false;
    out = v;
    return true;
  };
  if (!bound(inner.substr(0, colon), r.lo) || !bound(inner.substr(colon + 1), r.hi)) {
    return errors::Fail(errors::Errorf("invalid range {}", text));
  }
  if (r.lo && r.hi && *r.lo > *r.hi) return errors::Fail(errors::Errorf("invalid range {}", text));
  return r;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form encoding: '+' is a blank and %XY a byte. parse_query has already checked every escape.
std::string FormDecode(std::string_view encoded) {
  std::string out;
  out.reserve(encoded.size());
  for (size_t i = 0; i < encoded.size(); ++i) {
    const char c = encoded[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < encoded.size() && HexDigit(encoded[i + 1]) >= 0 && HexDigit(encoded[i + 2]) >= 0) {
      out += static_cast<char>(HexDigit(encoded[i + 1]) * 16 + HexDigit(encoded[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Query-style text ("a=1&b=two+words") into lower-cased keys, appended to out.
errors::Error AppendQuery(std::string_view text, std::vector<std::pair<std::string, std::string>>& out) {
  if (text.empty()) return {};
  // Boost.URL 1.81 reads the last value of a query past the end of a view that is not
  // terminated (it stops at a NUL), so the text is parsed from a terminated copy.
  const std::string terminated(text);
  auto parsed = boost::urls::parse_query(boost::urls::string_view(terminated.data(), terminated.size()));
  if (!parsed) return errors::Errorf("invalid form encoding: {}", parsed.error().message());
  for (auto p : *parsed) {
    if (p.key.empty()) continue;
    // Boost.URL's views are not terminated: convert by pointer and size, never through a C string.
    const std::string_view key(p.key.data(), p.key.size());
    const std::string_view value(p.value.data(), p.value.size());
    out.emplace_back(Lower(FormDecode(key)), p.has_value ? FormDecode(value) : std::string());
  }
  return {};
}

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

bool FieldRange::Contains(double v) const {
  if (std::isnan(v)) return false;
  if (lo && (lo_inclusive ? v < *lo : v <= *lo)) return false;
  if (hi && (hi_inclusive ? v > *hi : v >= *hi)) return false;
  return true;
}

errors::Result<FieldAnnotations> ParseFieldAnnotations(std::string_view text) {
  FieldAnnotations ann;
  bool in_default = false;  // a default value may itself hold commas
  while (!text.empty()) {
    const size_t comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    if (item == "optional") {
      ann.optional = true;
      in_default = false;
    } else if (item.starts_with("default=")) {
      ann.default_value = std::string(item.substr(8));
      in_default = true;
    } else if (item.starts_with("options=")) {
      ann.options.clear();
      std::string_view list = item.substr(8);
      while (!list.empty()) {
        const size_t bar = list.find('|');
        ann.options.emplace_back(list.substr(0, bar));
        list = bar == std::string_view::npos ? std::string_view() : list.substr(bar + 1);
      }
      in_default = false;
    } else if (item.starts_with("range=")) {
      auto r = ParseRange(item.substr(6));
      if (!r) return errors::Fail(r.error());
      ann.range = std::move(*r);
      in_default = false;
    } else if (in_default) {
      *ann.default_value += ',';
      *ann.default_value += item;
    } else if (!item.empty()) {
      return errors::Fail(errors::Errorf("unknown annotation {}", item));
    }
  }
  return ann;
}

errors::Result<RequestValues> RequestValues::From(RequestContext& ctx, bool need_form, bool need_json) {
  RequestValues v;
  v.ctx_ = &ctx;
  const std::string content_type = Lower(ctx.Header("Content-Type"));
  if (need_form) {
    // Body values come before the query's, so a key given in both is read from the body.
    if (content_type.starts_with("application/x-www-form-urlencoded")) {
      if (auto err = AppendQuery(ctx.Body(), v.form_)) return errors::Fail(err);
    } else if (content_type.starts_with("multipart/form-data")) {
      auto form = ctx.Multipart();
      if (!form) return errors::Fail(form.error());
      for (const auto& f : (*form)->fields) v.form_.emplace_back(Lower(f.name), std::string(f.data));
    }
    const std::string_view target = ctx.Target();
    if (const size_t q = target.find('?'); q != std::string_view::npos) {
      if (auto err = AppendQuery(target.substr(q + 1), v.form_)) return errors::Fail(err);
    }
  }
  if (need_json && !ctx.Body().empty() && content_type.find("application/json") != std::string::npos) {
    if (ctx.Body().size() > kMaxJsonBody) return errors::Fail("http: request body too large");
    boost::system::error_code ec;
    v.json_ = boost::json::parse(ctx.Body(), ec);
    if (ec) return errors::Fail(errors::Errorf("invalid JSON body: {}", ec.message()));
    if (!v.json_.is_object()) {
      return errors::Fail(errors::Errorf("json: cannot unmarshal {} into the request record", KindName(v.json_.kind())));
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

std::optional<std::string_view> RequestValues::Form(std::string_view name) const {
  const std::string key = Lower(name);
  for (const auto& [k, val] : form_) {
    if (k != key) continue;
    // Only the first value of a key counts, and an empty one means the key was not given.
    if (val.empty()) return std::nullopt;
    return std::string_view(val);
  }
  return std::nullopt;
}

std::optional<std::string_view> RequestValues::Header(std::string_view name) const {
  const auto& raw = ctx_->Raw();
  auto it = raw.find(boost::beast::string_view(name.data(), name.size()));
  if (it == raw.end()) return std::nullopt;
  return std::string_view(it->value().data(), it->value().size());
}

const boost::json::value* RequestValues::Json(std::string_view name) const {
  if (!json_.is_object()) return nullptr;
  const auto& obj = json_.get_object();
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

namespace detail {

errors::Error TypeMismatch(std::string_view field) { return errors::Errorf("type mismatch for field \"{}\"", field); }

errors::Error NotInOptions(std::string_view field, std::string_view value, const std::vector<std::string>& options) {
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

std::string NumberText(const boost::json::value& v) {
  if (v.is_int64()) return std::to_string(v.get_int64());
  if (v.is_uint64()) return std::to_string(v.get_uint64());
  std::string out;
  json::AppendFloat64(out, v.get_double());
  return out;
}

}  // namespace detail
}  // namespace tav::http
