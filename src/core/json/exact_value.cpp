/*
 * Parses JSON text into an ExactValue tree and writes such a tree back as compact JSON. ParseExact
 * runs Boost.JSON's event parser over the text; its events reach Builder, which assembles the tree
 * on a stack of open containers. Numbers are carried as their source characters from parser to
 * output and are not converted. AppendExact walks the tree recursively, and duplicate keys, kept
 * while parsing, are resolved only there.
 */
#include "core/json/exact_value.h"

#include <algorithm>
#include <boost/json/basic_parser_impl.hpp>
#include <memory>

#include "core/json/writer.h"

namespace tav::json {

namespace {

namespace bj = boost::json;
using boost::system::error_code;

// Builds the tree from the parser's events: containers under construction sit on a stack, and a
// finished value goes into the container on top (or becomes the document).
class Builder {
 public:
  // The parser requires these four limits from its handler; the largest size_t sets no practical
  // bound, leaving nesting depth as the limit ParseExact chooses.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  // Moves the tree out, so it is to be called once, after the parse has succeeded.
  ExactValue Take() { return std::move(root_); }

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_array_begin(error_code&) { return Open(ExactValue::Kind::kArray); }
  bool on_array_end(std::size_t, error_code&) { return Close(); }
  bool on_object_begin(error_code&) { return Open(ExactValue::Kind::kObject); }
  bool on_object_end(std::size_t, error_code&) { return Close(); }
  // The parser may deliver a string in pieces: part events carry the earlier ones and on_string
  // the last. "ab" then "cd" becomes "abcd". Keys and numbers work the same way.
  bool on_string_part(bj::string_view s, std::size_t, error_code&) {
    part_.append(s.data(), s.size());
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, error_code&) {
    ExactValue v;
    v.kind = ExactValue::Kind::kString;
    v.text = TakePart(s);
    return Put(std::move(v));
  }
  bool on_key_part(bj::string_view s, std::size_t, error_code&) {
    part_.append(s.data(), s.size());
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, error_code&) {
    key_ = TakePart(s);
    return true;
  }
  bool on_number_part(bj::string_view s, error_code&) {
    part_.append(s.data(), s.size());
    return true;
  }
  // The converted value is ignored in all three number events and the characters are kept, so 1.10
  // stays "1.10" and an integer beyond 2^53 keeps its digits.
  bool on_int64(std::int64_t, bj::string_view s, error_code&) { return Number(s); }
  bool on_uint64(std::uint64_t, bj::string_view s, error_code&) { return Number(s); }
  bool on_double(double, bj::string_view s, error_code&) { return Number(s); }
  bool on_bool(bool b, error_code&) {
    ExactValue v;
    v.kind = ExactValue::Kind::kBool;
    v.boolean = b;
    return Put(std::move(v));
  }
  bool on_null(error_code&) { return Put(ExactValue{}); }
  bool on_comment_part(bj::string_view, error_code&) { return true; }
  bool on_comment(bj::string_view, error_code&) { return true; }

 private:
  struct Open_ {
    ExactValue value;
    std::string key;  // the key this container is the value of, inside an object
  };

  // Completes the current token and empties the buffer for the next one. The explicit clear is
  // needed because a moved-from string has no specified content.
  std::string TakePart(bj::string_view last) {
    part_.append(last.data(), last.size());
    std::string out = std::move(part_);
    part_.clear();
    return out;
  }
  bool Number(bj::string_view s) {
    ExactValue v;
    v.kind = ExactValue::Kind::kNumber;
    v.text = TakePart(s);
    return Put(std::move(v));
  }
  // Sets the container's own key aside, because the keys read inside it overwrite key_.
  bool Open(ExactValue::Kind kind) {
    Open_ o;
    o.value.kind = kind;
    o.key = std::move(key_);
    stack_.push_back(std::move(o));
    return true;
  }
  // For {"a":{"b":1}}, opening the inner object stores "a" in its frame, "b" then takes over key_
  // and receives 1, and closing restores "a" so that Put files the inner object under it.
  bool Close() {
    Open_ o = std::move(stack_.back());
    stack_.pop_back();
    key_ = std::move(o.key);
    return Put(std::move(o.value));
  }
  // Where a finished value goes depends on the innermost open container: none makes it the
  // document, an array appends it, and an object pairs it with key_. Equal keys are appended like
  // others, so duplicates survive.
  bool Put(ExactValue v) {
    if (stack_.empty()) {
      root_ = std::move(v);
    } else if (ExactValue& top = stack_.back().value; top.kind == ExactValue::Kind::kArray) {
      top.items.push_back(std::move(v));
    } else {
      top.members.push_back(ExactMember{std::move(key_), std::move(v)});
    }
    key_.clear();
    return true;
  }

  ExactValue root_;
  std::vector<Open_> stack_;
  std::string key_;
  // One buffer serves strings, keys and numbers, since each token is completed before the next
  // begins.
  std::string part_;
};

}  // namespace

std::string_view ExactValue::KindName() const {
  switch (kind) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return "bool";
    case Kind::kNumber:
      return "number";
    case Kind::kString:
      return "string";
    case Kind::kArray:
      return "array";
    case Kind::kObject:
      return "object";
  }
  // Reached only when kind holds a value outside the enumeration.
  return "value";
}

errors::Result<ExactValue> ParseExact(std::string_view text) {
  bj::parse_options opt;
  // Besides refusing deeper input, the limit bounds the recursion of AppendExact for parsed trees.
  opt.max_depth = kMaxExactDepth;
  opt.allow_invalid_utf8 = true;
  bj::basic_parser<Builder> p(opt);
  error_code ec;
  // The false says that no more text will follow, so a document cut short, such as "[1,", is an
  // error instead of a wait for more.
  const std::size_t n = p.write_some(false, text.data(), text.size(), ec);
  // The parser stops after one complete document without reporting what follows. For "{}x" it
  // consumes 2 of 3 characters, which is turned into an error here.
  if (!ec && n < text.size()) ec = bj::error::extra_data;
  if (ec) return errors::Fail("invalid json: " + ec.message());
  return p.handler().Take();
}

void AppendExact(std::string& out, const ExactValue& v) {
  switch (v.kind) {
    case ExactValue::Kind::kNull:
      out += "null";
      return;
    case ExactValue::Kind::kBool:
      out += v.boolean ? "true" : "false";
      return;
    case ExactValue::Kind::kNumber:
      // Written unchecked: a tree built by hand must hold valid JSON number text here.
      out += v.text;
      return;
    case ExactValue::Kind::kString:
      AppendString(out, v.text);
      return;
    case ExactValue::Kind::kArray: {
      out += '[';
      for (std::size_t i = 0; i < v.items.size(); ++i) {
        if (i > 0) out += ',';
        AppendExact(out, v.items[i]);
      }
      out += ']';
      return;
    }
    case ExactValue::Kind::kObject: {
      // Sorts pointers, which leaves the const value in document order and copies no subtrees.
      std::vector<const ExactMember*> sorted;
      sorted.reserve(v.members.size());
      for (const auto& m : v.members) sorted.push_back(&m);
      // Stability keeps equal keys in document order, which the loop below relies on.
      // {"b":1,"a":2,"b":3} sorts to a:2, b:1, b:3 and is written {"a":2,"b":3}.
      std::stable_sort(sorted.begin(), sorted.end(),
                       [](const ExactMember* a, const ExactMember* b) { return a->key < b->key; });
      out += '{';
      // A flag is used and not the index, because the entry at index 0 may be a skipped duplicate.
      bool first = true;
      for (std::size_t i = 0; i < sorted.size(); ++i) {
        // Of equal keys the last one in the document stands.
        if (i + 1 < sorted.size() && sorted[i + 1]->key == sorted[i]->key) continue;
        if (!first) out += ',';
        first = false;
        AppendString(out, sorted[i]->key);
        out += ':';
        AppendExact(out, sorted[i]->value);
      }
      out += '}';
      return;
    }
  }
}

std::string EncodeExact(const ExactValue& v) {
  std::string out;
  AppendExact(out, v);
  return out;
}

}  // namespace tav::json
