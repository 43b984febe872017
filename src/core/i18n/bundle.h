#pragma once
// A catalog of localized message texts by language, read from TOML message files, and the
// localizer that looks texts up for a list of preferred languages.
//
// A message file is named "<anything>.<language tag>.toml" (for example locale.zh-Hans.toml). Its
// entries are either a key and its text ("NotFound = \" not found\"") or a table named by the key
// with `description`, `other` (the text, placeholders written {{.Name}}) and, for plural forms,
// `one`. A later file of a language adds to its messages and replaces those with the same key.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/error.h"

namespace tav::i18n {

struct Message {
  std::string id;
  std::string description;
  std::string one;    // the singular form, when the message has plural forms
  std::string other;  // the text
};

class Bundle {
 public:
  explicit Bundle(std::string default_language) : default_(std::move(default_language)) {}

  const std::string& DefaultLanguage() const { return default_; }
  // Reads a message file: its language from its name, its messages from text. Nothing is added
  // when the name carries no language tag or the text is not a message file.
  errors::Error ParseMessageFileBytes(std::string_view file_name, std::string_view text);
  // The languages of the catalog, in the order they were first added.
  std::vector<std::string> LanguageTags() const;
  // The message of a language, or null.
  const Message* Find(std::string_view language, std::string_view id) const;

 private:
  std::string default_;
  std::vector<std::string> order_;
  std::map<std::string, std::map<std::string, Message, std::less<>>, std::less<>> messages_;
};

// The language tag a message file's name carries ("locale.zh-hans.toml" → "zh-Hans"), or an error.
errors::Result<std::string> LanguageOfFile(std::string_view file_name);

class Localizer {
 public:
  // Languages in order of preference; the bundle's default language is tried last.
  Localizer(const Bundle& bundle, std::vector<std::string> languages);

  // The message's text in the first language that has it, with its placeholders filled from data;
  // with a plural count the count fills {{.PluralCount}} and picks the singular form for one (in
  // languages that have one). An unknown id is an error.
  errors::Result<std::string> Localize(std::string_view id,
                                       const std::map<std::string, std::string>& data = {},
                                       std::optional<int64_t> plural_count = std::nullopt) const;

 private:
  const Bundle* bundle_;
  std::vector<std::string> languages_;
};

}  // namespace tav::i18n
