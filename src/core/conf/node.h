#pragma once
// The configuration tree that every file format is read into: blocks (maps), lists and scalars. A
// scalar keeps the text as it was written together with the kind of value the format gave it, so
// that the binder can refuse a quoted "8080" for a number while a YAML plain 8080 is accepted.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tav::conf {

enum class Kind { kNull, kScalar, kList, kMap };

// Where a scalar's text came from.
enum class ScalarKind {
  kString,  // a quoted YAML scalar, a JSON or TOML string, a TOML date or time
  kPlain,   // an untagged YAML plain scalar: its type depends on the field it is bound to
  kInt,     // a JSON or TOML integer, text in decimal
  kFloat,   // a JSON or TOML floating-point number
  kBool,    // a JSON or TOML boolean, text "true" or "false"
};

class Node {
 public:
  using Member = std::pair<std::string, Node>;

  Node() = default;  // null
  static Node Null() { return Node(); }
  static Node Scalar(std::string text, ScalarKind kind);
  static Node List();
  static Node Map();

  Kind GetKind() const { return kind_; }
  bool IsNull() const { return kind_ == Kind::kNull; }
  bool IsScalar() const { return kind_ == Kind::kScalar; }
  bool IsList() const { return kind_ == Kind::kList; }
  bool IsMap() const { return kind_ == Kind::kMap; }

  // Scalars.
  const std::string& Text() const { return text_; }
  ScalarKind GetScalarKind() const { return scalar_kind_; }

  // Lists.
  const std::vector<Node>& Items() const { return items_; }
  void Push(Node item) { items_.push_back(std::move(item)); }

  // Maps, members in file order.
  const std::vector<Member>& Members() const { return members_; }
  void Add(std::string key, Node value) { members_.emplace_back(std::move(key), std::move(value)); }
  // Every member whose key equals key without regard to ASCII letter case.
  std::vector<const Member*> FindAll(std::string_view key) const;
  // The first such member's value, or nullptr.
  const Node* Find(std::string_view key) const;

  // A short description for error texts: `"abc"`, `a list`, `a block`, `null`.
  std::string Describe() const;

  // The tree in a JSON-like notation, for test failures and diagnostics.
  std::string Dump() const;

  friend bool operator==(const Node&, const Node&) = default;

 private:
  Kind kind_ = Kind::kNull;
  ScalarKind scalar_kind_ = ScalarKind::kString;
  std::string text_;
  std::vector<Node> items_;
  std::vector<Member> members_;
};

}  // namespace tav::conf
