#pragma once
// Fills records from a configuration tree. A record declares each of its fields once, in a
// specialisation of Schema<T>:
//
//   template <> struct conf::Schema<RedisConf> {
//     static void Describe(conf::Fields<RedisConf>& f) {
//       f.Field("Host", &RedisConf::Host, "default=127.0.0.1:6379")
//        .Field("DB", &RedisConf::DB, "default=0,range=[0:15]");
//     }
//     static errors::Error Validate(const RedisConf&);  // optional: rules across fields
//   };
//
// Loading rules:
// - keys match without regard to letter case; a key given twice in different cases is refused;
//   keys that no field declares are ignored;
// - a single-valued key with neither `optional` nor `default` must be given (null counts as left out);
// - a block may be left out; its fields then take their defaults, and a key it requires is reported
//   as missing unless the block itself is `optional`;
// - a list, a map or a std::optional field may be left out (empty, or no value);
// - a value of the wrong type, outside its options or range, or an integer that does not fit its
//   field refuses the whole tree. The error names the full key path: "Redis.Timeout: ...".
//
// Field types: std::string, bool, signed and unsigned integers, double, std::chrono durations,
// records with a Schema, std::optional, std::vector and std::map<std::string, ...> of those.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <concepts>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/conf/annotations.h"
#include "core/conf/duration.h"
#include "core/conf/node.h"
#include "core/conf/scalar.h"
#include "core/conf/unknown_key.h"
#include "core/errors/error.h"
#include "core/strings/strings.h"

namespace tav::conf {

template <class T>
struct Schema {};

template <class T>
class Fields;

template <class T>
concept Record = requires(Fields<T>& f) {
  Schema<T>::Describe(f);
};

template <class T>
concept Validated = requires(const T& v) {
  { Schema<T>::Validate(v) } -> std::same_as<errors::Error>;
};

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class E>
struct IsOptional<std::optional<E>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class E, class A>
struct IsVector<std::vector<E, A>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class E, class C, class A>
struct IsStringMap<std::map<std::string, E, C, A>> : std::true_type {};
template <class T>
struct IsDuration : std::false_type {};
template <class R, class P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};

std::string Join(const std::string& path, std::string_view key);
std::string Index(const std::string& path, size_t i);
errors::Error At(const std::string& path, const errors::Error& err);
errors::Error AtText(const std::string& path, std::string text);
// The candidate nearest to key in spelling (letter case aside; a swap of two neighbouring letters
// counts as one edit); the first of equals, empty when there are none.
std::string_view Nearest(std::string_view key, const std::vector<std::string_view>& candidates);

template <class M>
void FindUnknown(const Node& n, const std::string& path, std::vector<UnknownKey>& out);

template <class M>
errors::Error Decode(const Node& n, const Annotations& ann, M& out, const std::string& path);

template <Record T>
errors::Error BindRecord(const Node& map, T& out, const std::string& path, bool lenient);

// A key that is left out (absent or null).
template <class M>
errors::Error BindAbsent(const Annotations& ann, M& out, const std::string& path, bool lenient) {
  if (ann.default_value) {
    return Decode(Node::Scalar(*ann.default_value, ScalarKind::kPlain), ann, out, path);
  }
  if constexpr (Record<M>) {
    return BindRecord(Node::Map(), out, path, lenient || ann.optional);
  } else if constexpr (IsOptional<M>::value) {
    out.reset();
    return {};
  } else if constexpr (IsVector<M>::value || IsStringMap<M>::value) {
    out.clear();
    return {};
  } else {
    if (ann.optional) {
      out = M{};
      return {};
    }
    // Inside an optional block that is itself left out nothing is required.
    if (lenient) return {};
    return AtText(path, "missing required key");
  }
}

// The tree a field's value binds back from: used to show the effective settings and to compare
// records read from different formats.
template <class M>
Node Encode(const M& v);

template <Record T>
Node EncodeRecord(const T& v);

template <class M>
Node Encode(const M& v) {
  if constexpr (Record<M>) {
    return EncodeRecord(v);
  } else if constexpr (IsOptional<M>::value) {
    return v ? Encode(*v) : Node::Null();
  } else if constexpr (IsVector<M>::value) {
    Node list = Node::List();
    for (const auto& item : v) list.Push(Encode(item));
    return list;
  } else if constexpr (IsStringMap<M>::value) {
    Node map = Node::Map();
    for (const auto& [key, item] : v) map.Add(key, Encode(item));
    return map;
  } else if constexpr (std::is_same_v<M, std::string>) {
    return Node::Scalar(v, ScalarKind::kString);
  } else if constexpr (std::is_same_v<M, bool>) {
    return Node::Scalar(v ? "true" : "false", ScalarKind::kBool);
  } else if constexpr (std::is_integral_v<M>) {
    return Node::Scalar(std::to_string(v), ScalarKind::kInt);
  } else if constexpr (std::is_floating_point_v<M>) {
    return Node::Scalar(fmt::format("{}", v), ScalarKind::kFloat);
  } else if constexpr (IsDuration<M>::value) {
    // Nanoseconds read back exactly, whatever the record's own resolution.
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(v).count();
    return Node::Scalar(ns == 0 ? std::string("0") : fmt::format("{}ns", ns), ScalarKind::kString);
  } else {
    static_assert(sizeof(M) == 0, "field type not supported by the configuration binder");
  }
}

template <class M>
errors::Error DecodeScalar(const Node& n, const Annotations& ann, M& out, const std::string& path) {
  if (!n.IsScalar()) {
    std::string_view want = "text";
    if constexpr (std::is_same_v<M, bool>)
      want = "true or false";
    else if constexpr (std::is_integral_v<M>)
      want = "an integer";
    else if constexpr (std::is_floating_point_v<M>)
      want = "a number";
    else if constexpr (IsDuration<M>::value)
      want = "a duration";
    return AtText(path, fmt::format("expected {}, got {}", want, n.Describe()));
  }
  const std::string& text = n.Text();
  if constexpr (std::is_same_v<M, std::string>) {
    out = text;
  } else if constexpr (std::is_same_v<M, bool>) {
    auto v = ParseBool(text, n.GetScalarKind());
    if (!v) return At(path, v.error());
    out = *v;
  } else if constexpr (std::is_integral_v<M>) {
    auto v = ParseInteger<M>(text, n.GetScalarKind());
    if (!v) return At(path, v.error());
    if (auto err = CheckRange(ann, static_cast<long double>(*v), text)) return At(path, err);
    out = *v;
  } else if constexpr (std::is_floating_point_v<M>) {
    auto v = ParseFloat(text, n.GetScalarKind());
    if (!v) return At(path, v.error());
    if (auto err = CheckRange(ann, static_cast<long double>(*v), text)) return At(path, err);
    out = static_cast<M>(*v);
  } else if constexpr (IsDuration<M>::value) {
    if (n.GetScalarKind() == ScalarKind::kBool) {
      return AtText(path, fmt::format("expected a duration, got {}", n.Describe()));
    }
    auto v = ParseDuration(text);
    if (!v) return At(path, v.error());
    out = std::chrono::duration_cast<M>(*v);
  } else {
    static_assert(sizeof(M) == 0, "field type not supported by the configuration binder");
  }
  if (auto err = CheckOptions(ann, text)) return At(path, err);
  return {};
}

template <class M>
errors::Error Decode(const Node& n, const Annotations& ann, M& out, const std::string& path) {
  if constexpr (Record<M>) {
    if (!n.IsMap()) return AtText(path, fmt::format("expected a block, got {}", n.Describe()));
    return BindRecord(n, out, path, false);
  } else if constexpr (IsOptional<M>::value) {
    typename M::value_type value{};
    if (auto err = Decode(n, ann, value, path)) return err;
    out = std::move(value);
    return {};
  } else if constexpr (IsVector<M>::value) {
    if (!n.IsList()) return AtText(path, fmt::format("expected a list, got {}", n.Describe()));
    M values;
    for (size_t i = 0; i < n.Items().size(); ++i) {
      typename M::value_type value{};
      if (auto err = Decode(n.Items()[i], ann, value, Index(path, i))) return err;
      values.push_back(std::move(value));
    }
    out = std::move(values);
    return {};
  } else if constexpr (IsStringMap<M>::value) {
    if (!n.IsMap()) return AtText(path, fmt::format("expected a block, got {}", n.Describe()));
    M values;
    for (const auto& [key, item] : n.Members()) {
      typename M::mapped_type value{};
      if (auto err = Decode(item, ann, value, Join(path, key))) return err;
      values[key] = std::move(value);
    }
    out = std::move(values);
    return {};
  } else {
    return DecodeScalar(n, ann, out, path);
  }
}

}  // namespace detail

// The declared fields of a record type, in declaration order.
template <class T>
class Fields {
 public:
  struct Decl {
    std::string key;
    Annotations ann;
    std::function<errors::Error(const Node* value, T& out, const std::string& path, bool lenient)> bind;
    std::function<Node(const T&)> encode;
    // Lists the keys under the field's value that no field declares.
    std::function<void(const Node& value, const std::string& path, std::vector<UnknownKey>& out)> unknown;
  };

  // Declares one key. A fault in the annotation text is a fault of the declaration: it is kept and
  // reported by every Bind of this record.
  template <class M>
  Fields& Field(std::string key, M T::*member, std::string_view annotations = {}) {
    auto ann = ParseAnnotations(annotations);
    if (!ann) {
      if (!fault_) fault_ = errors::Wrap(ann.error(), fmt::format("declaration of {}", key));
      return *this;
    }
    decls_.push_back(
        Decl{key, *ann,
             [member, ann = *ann](const Node* value, T& out, const std::string& path, bool lenient) {
               if (value == nullptr || value->IsNull()) {
                 return detail::BindAbsent(ann, out.*member, path, lenient);
               }
               return detail::Decode(*value, ann, out.*member, path);
             },
             [member](const T& in) { return detail::Encode(in.*member); },
             [](const Node& value, const std::string& path, std::vector<UnknownKey>& out) {
               detail::FindUnknown<M>(value, path, out);
             }});
    return *this;
  }

  const std::vector<Decl>& Declared() const { return decls_; }
  const errors::Error& Fault() const { return fault_; }

  // The record's fields, declared once per process.
  static const Fields& Of() {
    static const Fields fields = [] {
      Fields f;
      Schema<T>::Describe(f);
      return f;
    }();
    return fields;
  }

 private:
  std::vector<Decl> decls_;
  errors::Error fault_;
};

namespace detail {

template <Record T>
errors::Error BindRecord(const Node& map, T& out, const std::string& path, bool lenient) {
  const Fields<T>& fields = Fields<T>::Of();
  if (fields.Fault()) return At(path.empty() ? "configuration" : path, fields.Fault());
  for (const auto& decl : fields.Declared()) {
    std::string key_path = Join(path, decl.key);
    auto found = map.FindAll(decl.key);
    if (found.size() > 1) {
      std::vector<std::string_view> spelled;
      for (const auto* m : found) spelled.push_back(m->first);
      return AtText(key_path, fmt::format("key given more than once ({})", fmt::join(spelled, ", ")));
    }
    const Node* value = found.empty() ? nullptr : &found.front()->second;
    if (auto err = decl.bind(value, out, key_path, lenient)) return err;
  }
  if constexpr (Validated<T>) {
    // A block left out under an optional parent is not in use: its cross-field rules do not apply.
    if (!lenient) {
      if (auto err = Schema<T>::Validate(out)) return path.empty() ? err : At(path, err);
    }
  }
  return {};
}

template <Record T>
Node EncodeRecord(const T& v) {
  Node map = Node::Map();
  for (const auto& decl : Fields<T>::Of().Declared()) map.Add(decl.key, decl.encode(v));
  return map;
}

template <Record T>
void FindUnknownInRecord(const Node& map, const std::string& path, std::vector<UnknownKey>& out) {
  if (!map.IsMap()) return;  // a value of the wrong shape is Bind's to refuse
  const auto& declared = Fields<T>::Of().Declared();
  for (const auto& [key, value] : map.Members()) {
    auto decl = std::find_if(declared.begin(), declared.end(),
                             [&key = key](const auto& d) { return strings::EqualFold(d.key, key); });
    if (decl != declared.end()) {
      decl->unknown(value, Join(path, decl->key), out);
      continue;
    }
    std::vector<std::string_view> keys;
    keys.reserve(declared.size());
    for (const auto& d : declared) keys.push_back(d.key);
    const std::string_view nearest = Nearest(key, keys);
    out.push_back({Join(path, key), nearest.empty() ? std::string() : Join(path, nearest)});
  }
}

template <class M>
void FindUnknown(const Node& n, const std::string& path, std::vector<UnknownKey>& out) {
  if constexpr (Record<M>) {
    FindUnknownInRecord<M>(n, path, out);
  } else if constexpr (IsOptional<M>::value) {
    FindUnknown<typename M::value_type>(n, path, out);
  } else if constexpr (IsVector<M>::value) {
    if (!n.IsList()) return;
    for (size_t i = 0; i < n.Items().size(); ++i) {
      FindUnknown<typename M::value_type>(n.Items()[i], Index(path, i), out);
    }
  } else if constexpr (IsStringMap<M>::value) {
    // The keys of a map are the user's own; only what lies under them is declared.
    if (!n.IsMap()) return;
    for (const auto& [key, item] : n.Members())
      FindUnknown<typename M::mapped_type>(item, Join(path, key), out);
  }
}

}  // namespace detail

// The record as a tree under its declared keys; binding that tree gives the record back. Holds
// every value, passwords included: not for logs as it stands.
template <Record T>
Node Encode(const T& v) {
  return detail::EncodeRecord(v);
}

// Fills out from the tree's top-level block (a null tree is an empty file: every key left out).
template <Record T>
errors::Error Bind(const Node& tree, T& out) {
  if (tree.IsNull()) return detail::BindRecord(Node::Map(), out, "", false);
  if (!tree.IsMap())
    return errors::Error::New(fmt::format("expected a block at the top, got {}", tree.Describe()));
  return detail::BindRecord(tree, out, "", false);
}

// The keys of the tree that no field of T (or of the records under it) declares, in file order.
// Bind ignores them; start-up warns of them, since a misspelt key silently keeps its default.
template <Record T>
std::vector<UnknownKey> UnknownKeys(const Node& tree) {
  std::vector<UnknownKey> out;
  detail::FindUnknownInRecord<T>(tree, "", out);
  return out;
}

template <Record T>
errors::Result<T> Bind(const Node& tree) {
  T out{};
  if (auto err = Bind(tree, out)) return errors::Fail(err);
  return out;
}

}  // namespace tav::conf
