/*
 * Builds, searches and prints the configuration tree. The factories fix a node's kind, after which
 * lists grow through Push and maps through Add. Keys are compared without regard to case but not
 * checked when added, so "port" and "Port" can sit side by side in a map.
 */
#include "core/conf/node.h"

#include <fmt/format.h>

#include "core/strings/strings.h"

namespace tav::conf {

using strings::EqualFold;

Node Node::Scalar(std::string text, ScalarKind kind) {
  Node n;
  n.kind_ = Kind::kScalar;
  n.scalar_kind_ = kind;
  n.text_ = std::move(text);
  return n;
}

Node Node::List() {
  Node n;
  n.kind_ = Kind::kList;
  return n;
}

Node Node::Map() {
  Node n;
  n.kind_ = Kind::kMap;
  return n;
}

// The pointers lead into members_, so a later Add to this node may invalidate them.
std::vector<const Node::Member*> Node::FindAll(std::string_view key) const {
  std::vector<const Member*> found;
  for (const Member& m : members_) {
    if (EqualFold(m.first, key)) found.push_back(&m);
  }
  return found;
}

const Node* Node::Find(std::string_view key) const {
  for (const Member& m : members_) {
    if (EqualFold(m.first, key)) return &m.second;
  }
  // Also the result for a node that is not a map, whose members_ is empty. A key present with a
  // null value gives a non-null pointer instead.
  return nullptr;
}

std::string Node::Describe() const {
  switch (kind_) {
    case Kind::kNull:
      return "null";
    case Kind::kList:
      return "a list";
    case Kind::kMap:
      return "a block";
    case Kind::kScalar:
      break;
  }
  switch (scalar_kind_) {
    case ScalarKind::kString:
      return fmt::format("text \"{}\"", text_);
    case ScalarKind::kBool:
      return fmt::format("bool {}", text_);
    // Plain text and numbers are shown bare, as in 8080.
    default:
      return text_;
  }
}

std::string Node::Dump() const {
  switch (kind_) {
    case Kind::kNull:
      return "null";
    case Kind::kScalar:
      return scalar_kind_ == ScalarKind::kString ? fmt::format("\"{}\"", text_) : text_;
    case Kind::kList: {
      std::string out = "[";
      for (size_t i = 0; i < items_.size(); ++i) out += (i ? ", " : "") + items_[i].Dump();
      return out + "]";
    }
    case Kind::kMap: {
      std::string out = "{";
      for (size_t i = 0; i < members_.size(); ++i) {
        out += fmt::format("{}{}: {}", i ? ", " : "", members_[i].first, members_[i].second.Dump());
      }
      return out + "}";
    }
  }
  return {};
}

}  // namespace tav::conf
