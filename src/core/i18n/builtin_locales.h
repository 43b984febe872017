#pragma once
// The three message catalogs built into the binary (locales/*.toml, embedded at build time), in the
// order of their names.
#include <span>
#include <string_view>

namespace tav::i18n {

struct CatalogFile {
  std::string_view name;  // "locale.en.toml"
  std::string_view text;
};

std::span<const CatalogFile> BuiltinFiles();

}  // namespace tav::i18n
