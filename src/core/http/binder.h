#pragma once
// Request binding: a request record declares its fields once, each with its name, where it comes
// from and its annotations, and Bind fills the record from a request.
//
//   struct HeartbeatPostRequest {
//     std::string Data;
//     static const http::Binding<HeartbeatPostRequest>& Fields() {
//       static const auto b = http::Binding<HeartbeatPostRequest>().Form("data",
//       &HeartbeatPostRequest::Data); return b;
//     }
//   };
//   if (auto err = http::Bind(ctx, req)) co_return http::ErrorReply(err);
//
// Sources are read in this order: path parameters, form values (query string, url-encoded body,
// multipart/form-data body fields), headers, and the JSON body (only when the body is non-empty
// and Content-Type contains "application/json"; larger than kMaxJsonBody it is refused). Form and
// JSON keys match without regard to letter case (an exact JSON key wins). An empty form value
// counts as not set. Annotations use the configuration's vocabulary, comma separated: optional,
// default=v, options=a|b, range=[lo:hi] ('(' ')' exclude an end, an empty end is unbounded). A
// record with `errors::Error Validate() const` is validated last.
//
// A JSON list of records (JsonList) binds each element by the element type's own Fields(), which
// then declares JSON fields only; the annotations hold inside the elements as well.
#include <algorithm>
#include <boost/json/value.hpp>
#include <charconv>
#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/conf/annotations.h"
#include "core/errors/error.h"
#include "core/http/request_context.h"

namespace tav::http {

inline constexpr size_t kMaxJsonBody = 8 << 20;

enum class Source { kPath, kForm, kHeader, kJson };

// The configuration's annotation vocabulary, read by the one parser of the configuration binder.
using FieldRange = conf::Range;
using FieldAnnotations = conf::Annotations;
inline errors::Result<FieldAnnotations> ParseFieldAnnotations(std::string_view text) {
  return conf::ParseAnnotations(text);
}

// The values one request offers, gathered once: the form only when a field reads the form, the
// JSON body only when a field reads it.
class RequestValues {
 public:
  static errors::Result<RequestValues> From(RequestContext& ctx, bool need_form, bool need_json);

  std::optional<std::string_view> Path(std::string_view name) const;
  std::optional<std::string_view> Form(std::string_view name) const;
  std::optional<std::string_view> Header(std::string_view name) const;
  // nullptr when the key is absent or null.
  const boost::json::value* Json(std::string_view name) const;

 private:
  const RequestContext* ctx_ = nullptr;
  std::vector<std::pair<std::string, std::string>> form_;  // lower-cased keys, body values first
  boost::json::value json_;
};

namespace detail {

// The member name of obj: the exact key, else the first key equal to it without regard to letter
// case; nullptr when absent or null.
const boost::json::value* JsonMember(const boost::json::object& obj, std::string_view name);

errors::Error TypeMismatch(std::string_view field);
errors::Error NotInOptions(std::string_view field, std::string_view value,
                           const std::vector<std::string>& options);
errors::Error OutOfRange(std::string_view field, std::string_view written, const FieldRange& range);
std::string NumberText(const boost::json::value& v);

template <class V>
inline constexpr bool kIsNumber = (std::is_integral_v<V> ||
                                   std::is_floating_point_v<V>)&&!std::is_same_v<V, bool>;

template <class V>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

template <class V>
bool FromText(std::string_view text, V& out) {
  if constexpr (std::is_same_v<V, std::string>) {
    out.assign(text);
    return true;
  } else if constexpr (std::is_same_v<V, bool>) {
    if (text == "1" || text == "t" || text == "T" || text == "true" || text == "TRUE" || text == "True") {
      out = true;
    } else if (text == "0" || text == "f" || text == "F" || text == "false" || text == "FALSE" ||
               text == "False") {
      out = false;
    } else {
      return false;
    }
    return true;
  } else if constexpr (kIsNumber<V>) {
    V v{};
    const char* last = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data() + (!text.empty() && text.front() == '+'), last, v);
    if (ec != std::errc() || ptr != last || text.empty()) return false;
    out = v;
    return true;
  } else {
    static_assert(!sizeof(V*), "this field type cannot be bound from text");
  }
}

template <class V>
bool FromJson(const boost::json::value& jv, V& out) {
  if constexpr (std::is_same_v<V, boost::json::value>) {
    out = jv;
    return true;
  } else if constexpr (std::is_same_v<V, std::string>) {
    if (!jv.is_string()) return false;
    out.assign(jv.get_string().data(), jv.get_string().size());
    return true;
  } else if constexpr (std::is_same_v<V, bool>) {
    if (!jv.is_bool()) return false;
    out = jv.get_bool();
    return true;
  } else if constexpr (std::is_integral_v<V>) {
    if (jv.is_int64()) {
      const int64_t n = jv.get_int64();
      if (!std::in_range<V>(n)) return false;
      out = static_cast<V>(n);
      return true;
    }
    if (jv.is_uint64()) {
      const uint64_t n = jv.get_uint64();
      if (!std::in_range<V>(n)) return false;
      out = static_cast<V>(n);
      return true;
    }
    if (jv.is_double()) {  // 3.0 or 1e3 are integers written otherwise
      const double d = jv.get_double();
      if (d != static_cast<double>(static_cast<int64_t>(d)) || !std::in_range<V>(static_cast<int64_t>(d))) {
        return false;
      }
      out = static_cast<V>(d);
      return true;
    }
    return false;
  } else if constexpr (std::is_floating_point_v<V>) {
    if (!jv.is_number()) return false;
    out = static_cast<V>(jv.to_number<double>());
    return true;
  } else if constexpr (IsVector<V>::value) {
    if (jv.is_null()) {
      out.clear();
      return true;
    }
    if (!jv.is_array()) return false;
    V items;
    items.reserve(jv.get_array().size());
    for (const auto& item : jv.get_array()) {
      typename V::value_type v{};
      if (!FromJson(item, v)) return false;
      items.push_back(std::move(v));
    }
    out = std::move(items);
    return true;
  } else {
    static_assert(!sizeof(V*), "this field type cannot be bound from JSON");
  }
}

}  // namespace detail

template <class R>
class Binding {
 public:
  template <class V>
  Binding& Path(std::string name, V R::*member, std::string_view annotations = {}) {
    return AddText(Source::kPath, std::move(name), member, annotations);
  }
  template <class V>
  Binding& Form(std::string name, V R::*member, std::string_view annotations = {}) {
    return AddText(Source::kForm, std::move(name), member, annotations);
  }
  template <class V>
  Binding& Header(std::string name, V R::*member, std::string_view annotations = {}) {
    return AddText(Source::kHeader, std::move(name), member, annotations);
  }
  template <class V>
  Binding& Json(std::string name, V R::*member, std::string_view annotations = {}) {
    Field f = NewField(Source::kJson, std::move(name), annotations);
    f.from_json = [member, fname = f.name](const boost::json::value& jv, R& rec) -> errors::Error {
      if (!detail::FromJson(jv, rec.*member)) return detail::TypeMismatch(fname);
      return {};
    };
    if constexpr (std::is_same_v<V, std::string> || detail::kIsNumber<V> || std::is_same_v<V, bool>) {
      // Defaults are written as text.
      f.from_text = [member, fname = f.name](std::string_view text, R& rec) -> errors::Error {
        if (!detail::FromText(text, rec.*member)) return detail::TypeMismatch(fname);
        return {};
      };
      f.number = detail::kIsNumber<V>;
    }
    fields_.push_back(std::move(f));
    return *this;
  }
  // A JSON field of a shape of its own (a nested record, a map): parse turns the value into the record.
  Binding& JsonWith(std::string name, std::function<errors::Error(const boost::json::value&, R&)> parse,
                    std::string_view annotations = {}) {
    Field f = NewField(Source::kJson, std::move(name), annotations);
    f.from_json = std::move(parse);
    fields_.push_back(std::move(f));
    return *this;
  }

  // A JSON list whose elements are records of type E, each bound by E::Fields(). A failing element is
  // named by its index: "data[2]: field \"app_name\" is not set".
  template <class E>
  Binding& JsonList(std::string name, std::vector<E> R::*member, std::string_view annotations = {}) {
    Field f = NewField(Source::kJson, std::move(name), annotations);
    f.from_json = [member, fname = f.name](const boost::json::value& jv, R& rec) -> errors::Error {
      if (!jv.is_array()) return detail::TypeMismatch(fname);
      std::vector<E> items;
      items.reserve(jv.get_array().size());
      auto at = [&] { return fname + "[" + std::to_string(items.size()) + "]"; };
      for (const auto& item : jv.get_array()) {
        if (!item.is_object()) return detail::TypeMismatch(at());
        E e{};
        if (auto err = E::Fields().BindObject(item.get_object(), e))
          return errors::Errorf("{}: {}", at(), err);
        items.push_back(std::move(e));
      }
      rec.*member = std::move(items);
      return {};
    };
    fields_.push_back(std::move(f));
    return *this;
  }

  // Fills rec from one JSON object, such as an element of a list; every field must be a JSON one.
  errors::Error BindObject(const boost::json::object& obj, R& rec) const {
    if (declaration_error_) return declaration_error_;
    for (const auto& f : fields_) {
      if (f.source != Source::kJson)
        return errors::Errorf("field \"{}\" cannot be read from a JSON object", f.name);
      if (auto err = BindValue(f, std::nullopt, detail::JsonMember(obj, f.name), rec)) return err;
    }
    return Validated(rec);
  }

  errors::Error Bind(RequestContext& ctx, R& rec) const {
    if (declaration_error_) return declaration_error_;
    bool need_form = false, need_json = false;
    for (const auto& f : fields_) {
      need_form |= f.source == Source::kForm;
      need_json |= f.source == Source::kJson;
    }
    auto values = RequestValues::From(ctx, need_form, need_json);
    if (!values) return values.error();
    // Sources in their fixed order, each field in declaration order within its source.
    for (Source source : {Source::kPath, Source::kForm, Source::kHeader, Source::kJson}) {
      for (const auto& f : fields_) {
        if (f.source != source) continue;
        if (auto err = BindField(f, *values, rec)) return err;
      }
    }
    return Validated(rec);
  }

 private:
  static errors::Error Validated(const R& rec) {
    if constexpr (requires(const R& r) {
                    { r.Validate() } -> std::convertible_to<errors::Error>;
                  }) {
      return rec.Validate();
    }
    return {};
  }

  struct Field {
    std::string name;
    Source source;
    FieldAnnotations ann;
    bool number = false;
    std::function<errors::Error(std::string_view, R&)> from_text;
    std::function<errors::Error(const boost::json::value&, R&)> from_json;
  };

  Field NewField(Source source, std::string name, std::string_view annotations) {
    Field f;
    f.source = source;
    auto ann = ParseFieldAnnotations(annotations);
    if (!ann) {
      if (!declaration_error_) declaration_error_ = errors::Errorf("field \"{}\": {}", name, ann.error());
    } else {
      f.ann = std::move(*ann);
    }
    f.name = std::move(name);
    return f;
  }

  template <class V>
  Binding& AddText(Source source, std::string name, V R::*member, std::string_view annotations) {
    Field f = NewField(source, std::move(name), annotations);
    f.from_text = [member, fname = f.name](std::string_view text, R& rec) -> errors::Error {
      if (!detail::FromText(text, rec.*member)) return detail::TypeMismatch(fname);
      return {};
    };
    f.number = detail::kIsNumber<V>;
    fields_.push_back(std::move(f));
    return *this;
  }

  errors::Error CheckText(const Field& f, std::string_view text) const {
    if (!f.ann.options.empty() &&
        std::find(f.ann.options.begin(), f.ann.options.end(), text) == f.ann.options.end()) {
      return detail::NotInOptions(f.name, text, f.ann.options);
    }
    if (f.ann.range && f.number) {
      double v = 0;
      auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
      if (ec != std::errc() || !f.ann.range->Contains(v))
        return detail::OutOfRange(f.name, text, *f.ann.range);
    }
    return {};
  }

  errors::Error BindField(const Field& f, const RequestValues& values, R& rec) const {
    std::optional<std::string_view> text;
    const boost::json::value* jv = nullptr;
    switch (f.source) {
      case Source::kPath:
        text = values.Path(f.name);
        break;
      case Source::kForm:
        text = values.Form(f.name);
        break;
      case Source::kHeader:
        text = values.Header(f.name);
        break;
      case Source::kJson:
        jv = values.Json(f.name);
        break;
    }
    return BindValue(f, text, jv, rec);
  }

  // One field from its text or JSON value (neither: not given).
  errors::Error BindValue(const Field& f, std::optional<std::string_view> text, const boost::json::value* jv,
                          R& rec) const {
    if (!text && !jv) {
      if (f.ann.default_value) {
        if (!f.from_text) return detail::TypeMismatch(f.name);
        if (auto err = f.from_text(*f.ann.default_value, rec)) return err;
        return {};
      }
      if (f.ann.optional) return {};
      return errors::Errorf("field \"{}\" is not set", f.name);
    }
    if (text) {
      if (auto err = f.from_text(*text, rec)) return err;
      return CheckText(f, *text);
    }
    if (auto err = f.from_json(*jv, rec)) return err;
    if (jv->is_string()) return CheckText(f, std::string_view(jv->get_string()));
    if (jv->is_number()) return CheckText(f, detail::NumberText(*jv));
    return {};
  }

  std::vector<Field> fields_;
  errors::Error declaration_error_;
};

// Fills rec by the binding its type declares (R::Fields()).
template <class R>
errors::Error Bind(RequestContext& ctx, R& rec) {
  return R::Fields().Bind(ctx, rec);
}

}  // namespace tav::http
