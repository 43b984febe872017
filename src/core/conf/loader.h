#pragma once
// Reads a configuration file into the tree. The format follows the file's extension, compared
// without regard to case: .yaml and .yml are YAML, .json JSON, .toml TOML. Environment variables in
// the file are left as written.
#include <string>
#include <string_view>

#include "core/conf/node.h"
#include "core/errors/error.h"

namespace tav::conf {

enum class Format { kYaml, kJson, kToml };

// The format for a path's extension; "unrecognized file type: <path>" for any other.
errors::Result<Format> FormatOf(std::string_view path);

errors::Result<Node> LoadFile(const std::string& path);
errors::Result<Node> Parse(std::string_view text, Format format);

errors::Result<Node> ParseYaml(std::string_view text);
errors::Result<Node> ParseJson(std::string_view text);
errors::Result<Node> ParseToml(std::string_view text);

}  // namespace tav::conf
