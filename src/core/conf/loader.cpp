/*
 * Converts YAML, JSON or TOML text into one common Node tree. LoadFile picks the format from the
 * path, reads the whole file and hands the text to Parse, which selects the parser. Each parser
 * has its library build a document first, and a recursive function then copies that into Nodes.
 * Syntax errors come back as failed results with a line and column, whether the library throws or
 * sets an error code.
 */
#include "core/conf/loader.h"

#include <fmt/format.h>
#include <toml++/toml.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "core/strings/strings.h"

namespace tav::conf {
namespace {

// The size test must come first: for a path shorter than the suffix the subtraction would wrap and
// substr would throw.
bool EndsWithFold(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && strings::EqualFold(s.substr(s.size() - suffix.size()), suffix);
}

bool IsYamlNull(std::string_view s) { return s == "~" || s == "null" || s == "Null" || s == "NULL"; }

// Levels of lists and maps at most. An alias may name a node that holds it ("a: &x [*x]"): the
// document is then a loop, not a tree, and its depth has no end.
constexpr int kMaxYamlDepth = 64;

// Copies the node and all below it, with depth counting the lists and maps around it. Aliases are
// followed like ordinary nodes, so an anchored block used twice is copied twice.
Node FromYaml(const YAML::Node& y, int depth = 0) {
  if (depth > kMaxYamlDepth && (y.IsSequence() || y.IsMap())) {
    // ParserException derives from YAML::Exception, so ParseYaml catches this and reports it with
    // its position like a syntax error.
    throw YAML::ParserException(
        y.Mark(), fmt::format("nested more than {} levels deep (an alias inside itself?)", kMaxYamlDepth));
  }
  switch (y.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      return Node::Null();
    case YAML::NodeType::Scalar: {
      // yaml-cpp tags a plain scalar "?" and a quoted one "!"; only a plain scalar may be a number,
      // a bool or null.
      if (y.Tag() == "?") {
        if (IsYamlNull(y.Scalar())) return Node::Null();
        return Node::Scalar(y.Scalar(), ScalarKind::kPlain);
      }
      // A scalar with an explicit tag such as !!int also ends up here and is kept as text.
      return Node::Scalar(y.Scalar(), ScalarKind::kString);
    }
    case YAML::NodeType::Sequence: {
      Node list = Node::List();
      for (const YAML::Node& item : y) list.Push(FromYaml(item, depth + 1));
      return list;
    }
    case YAML::NodeType::Map: {
      Node map = Node::Map();
      for (const auto& kv : y) {
        // This refuses lists and maps as keys, and also a null key such as "~".
        if (!kv.first.IsScalar()) {
          throw YAML::ParserException(kv.first.Mark(), "a key must be a scalar");
        }
        map.Add(kv.first.Scalar(), FromYaml(kv.second, depth + 1));
      }
      return map;
    }
  }
  return Node::Null();
}

// Numbers go back to text so that their range is checked later, against the type they are bound
// to. Boost.JSON uses uint64 for integers too large for int64, hence two cases that give kInt.
Node FromJson(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return Node::Null();
    case boost::json::kind::bool_:
      return Node::Scalar(v.get_bool() ? "true" : "false", ScalarKind::kBool);
    case boost::json::kind::int64:
      return Node::Scalar(std::to_string(v.get_int64()), ScalarKind::kInt);
    case boost::json::kind::uint64:
      return Node::Scalar(std::to_string(v.get_uint64()), ScalarKind::kInt);
    case boost::json::kind::double_:
      // The kind, not the text, marks this as floating point: 2.0 stays kFloat even if it prints
      // as "2", and IntegerText refuses it.
      return Node::Scalar(fmt::format("{}", v.get_double()), ScalarKind::kFloat);
    case boost::json::kind::string:
      return Node::Scalar(std::string(v.get_string()), ScalarKind::kString);
    case boost::json::kind::array: {
      Node list = Node::List();
      for (const auto& item : v.get_array()) list.Push(FromJson(item));
      return list;
    }
    case boost::json::kind::object: {
      Node map = Node::Map();
      for (const auto& kv : v.get_object()) map.Add(std::string(kv.key()), FromJson(kv.value()));
      return map;
    }
  }
  return Node::Null();
}

Node FromToml(const toml::node& t) {
  if (const auto* table = t.as_table()) {
    Node map = Node::Map();
    for (const auto& [key, value] : *table) map.Add(std::string(key.str()), FromToml(value));
    return map;
  }
  if (const auto* array = t.as_array()) {
    Node list = Node::List();
    for (const auto& item : *array) list.Push(FromToml(item));
    return list;
  }
  if (const auto* s = t.as_string()) return Node::Scalar(s->get(), ScalarKind::kString);
  // The text is always decimal, so a TOML 0xFF becomes "255", a form IntegerText accepts.
  if (const auto* i = t.as_integer()) return Node::Scalar(std::to_string(i->get()), ScalarKind::kInt);
  if (const auto* f = t.as_floating_point())
    return Node::Scalar(fmt::format("{}", f->get()), ScalarKind::kFloat);
  if (const auto* b = t.as_boolean()) return Node::Scalar(b->get() ? "true" : "false", ScalarKind::kBool);
  // Dates and times: kept as their TOML text.
  std::ostringstream out;
  // visit passes the node as its concrete type, which selects the matching stream operator.
  t.visit([&](const auto& v) { out << v; });
  return Node::Scalar(out.str(), ScalarKind::kString);
}

}  // namespace

errors::Result<Format> FormatOf(std::string_view path) {
  if (EndsWithFold(path, ".yaml") || EndsWithFold(path, ".yml")) return Format::kYaml;
  if (EndsWithFold(path, ".json")) return Format::kJson;
  if (EndsWithFold(path, ".toml")) return Format::kToml;
  return errors::Fail(fmt::format("unrecognized file type: {}", path));
}

errors::Result<Node> LoadFile(const std::string& path) {
  // Settled before the file is opened, so an unknown extension fails without touching the disk.
  auto format = FormatOf(path);
  if (!format) return errors::Fail(format.error());
  // Binary mode stops the stream from translating line endings, so the parser sees the bytes as
  // stored.
  std::ifstream in(path, std::ios::binary);
  if (!in) return errors::Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return errors::Fail(fmt::format("read {}: {}", path, std::strerror(errno)));
  return Parse(text.str(), *format);
}

errors::Result<Node> Parse(std::string_view text, Format format) {
  switch (format) {
    case Format::kYaml:
      return ParseYaml(text);
    case Format::kJson:
      return ParseJson(text);
    case Format::kToml:
      return ParseToml(text);
  }
  return errors::Fail("unknown format");
}

errors::Result<Node> ParseYaml(std::string_view text) {
  try {
    // Load and FromYaml share the try block, so errors from either take the same path. Load reads
    // just the first document of a stream.
    return FromYaml(YAML::Load(std::string(text)));
  } catch (const YAML::Exception& e) {
    // yaml-cpp counts lines and columns from 0, hence the + 1.
    return errors::Fail(
        fmt::format("yaml: line {}, column {}: {}", e.mark.line + 1, e.mark.column + 1, e.msg));
  }
}

errors::Result<Node> ParseJson(std::string_view text) {
  boost::json::stream_parser parser;
  boost::system::error_code ec;
  size_t used = parser.write(text.data(), text.size(), ec);
  // write accepts text that merely stops early, such as "[1,"; finish is what reports it as
  // incomplete. In that case used covers the whole text, and the error points at its end.
  if (!ec) parser.finish(ec);
  if (ec) {
    // Point at the place where reading stopped, counted in lines and columns for a person.
    std::string_view read = text.substr(0, std::min(used, text.size()));
    size_t line = 1 + static_cast<size_t>(std::count(read.begin(), read.end(), '\n'));
    size_t last_break = read.rfind('\n');
    size_t column = last_break == std::string_view::npos ? read.size() + 1 : read.size() - last_break;
    return errors::Fail(fmt::format("json: line {}, column {}: {}", line, column, ec.message()));
  }
  return FromJson(parser.release());
}

errors::Result<Node> ParseToml(std::string_view text) {
  try {
    toml::table table = toml::parse(text);
    return FromToml(table);
  } catch (const toml::parse_error& e) {
    // toml++ already counts from 1, so nothing is added here.
    return errors::Fail(fmt::format("toml: line {}, column {}: {}", e.source().begin.line,
                                    e.source().begin.column, e.description()));
  }
}

}  // namespace tav::conf
