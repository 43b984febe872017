/*
 * Loads message catalogs from TOML and produces texts in the first of several languages that has
 * the message. ParseMessageFileBytes takes the language from the file name, in canonical letter
 * case, and files the messages under that tag. A Localizer goes through its languages in order,
 * asks Bundle::Find for each, picks the singular or the general text and lets Fill put in the
 * values. Files are merged one after another, a later one replacing messages with the same id.
 */
#include "core/i18n/bundle.h"

#include <toml++/toml.h>

#include <cctype>

#include "core/strings/strings.h"

namespace tav::i18n {

namespace {

bool AllOf(std::string_view s, int (*pred)(int)) {
  // The unsigned char matters: the <cctype> functions are undefined for negative values. An empty
  // text passes, so callers check for that themselves.
  for (unsigned char c : s) {
    if (!pred(c)) return false;
  }
  return true;
}

// A BCP 47 tag in its usual letter case: language lower-case, script title-case, region upper-case.
errors::Result<std::string> CanonicalTag(std::string_view text) {
  std::string out;
  size_t index = 0;
  // Takes one subtag per round: "ZH-hant-tw" becomes "zh", then "Hant" by its four letters, then
  // "TW" by its two. Other subtags, such as "419", are only lower-cased.
  for (std::string_view rest = text;; ++index) {
    const size_t dash = rest.find('-');
    std::string sub(rest.substr(0, dash));
    // The empty case also catches a leading, doubled or trailing dash, as in "en-".
    if (sub.empty() || sub.size() > 8 || !AllOf(sub, std::isalnum)) {
      return errors::Fail(errors::Errorf("language: tag is not well-formed: {:?}", text));
    }
    if (index == 0) {
      if (sub.size() < 2 || !AllOf(sub, std::isalpha)) {
        return errors::Fail(errors::Errorf("language: tag is not well-formed: {:?}", text));
      }
      sub = strings::ToLower(sub);
    } else if (sub.size() == 4 && AllOf(sub, std::isalpha)) {
      sub = strings::ToLower(sub);
      sub[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(sub[0])));
    } else if (sub.size() == 2 && AllOf(sub, std::isalpha)) {
      for (char& c : sub) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    } else {
      sub = strings::ToLower(sub);
    }
    if (!out.empty()) out += '-';
    out += sub;
    if (dash == std::string_view::npos) break;
    rest.remove_prefix(dash + 1);
  }
  return out;
}

// One-form languages have no singular text of their own.
bool HasSingular(std::string_view language) {
  // Only the primary language counts, so "zh-Hant" is treated as "zh".
  const std::string_view base = language.substr(0, language.find('-'));
  return base != "zh" && base != "ja" && base != "ko" && base != "vi" && base != "th";
}

// Replaces each {{.Name}} with its value from data. In "Hi {{.Name}}!" the braces open at 3 and
// close at 10, the name between them is "Name", and copying resumes at 12. Inserted values go
// straight to out and are not searched for placeholders.
std::string Fill(std::string_view text, const std::map<std::string, std::string>& data) {
  std::string out;
  for (size_t at = 0;;) {
    const size_t open = text.find("{{", at);
    const size_t close = open == std::string_view::npos ? open : text.find("}}", open);
    // Without a further complete placeholder the rest is copied as it stands, including an opening
    // "{{" that is never closed.
    if (close == std::string_view::npos) {
      out += text.substr(at);
      return out;
    }
    out += text.substr(at, open - at);
    std::string_view name = strings::TrimBlanks(text.substr(open + 2, close - open - 2));
    if (name.starts_with('.')) name.remove_prefix(1);
    auto it = data.find(std::string(name));
    // A placeholder without a value prints as a template does for a missing key.
    out += it == data.end() ? "<no value>" : it->second;
    at = close + 2;
  }
}

}  // namespace

// Reads the tag between the last two dots of the base name: "locales/locale.zh-hans.toml" gives
// "zh-Hans". A name such as "en.toml" has only one dot and is an error.
errors::Result<std::string> LanguageOfFile(std::string_view file_name) {
  // Without a slash the search gives npos, and adding 1 wraps to 0, which keeps the whole name.
  std::string_view name = file_name.substr(file_name.find_last_of('/') + 1);
  const size_t last = name.rfind('.');
  if (last == std::string_view::npos)
    return errors::Fail(errors::Errorf("no language tag in {:?}", file_name));
  name = name.substr(0, last);
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == name.size()) {
    return errors::Fail(errors::Errorf("no language tag in {:?}", file_name));
  }
  return CanonicalTag(name.substr(dot + 1));
}

// All or nothing: messages gather in read and enter the bundle only once the whole file has proved
// valid, so an error leaves the bundle as it was.
errors::Error Bundle::ParseMessageFileBytes(std::string_view file_name, std::string_view text) {
  auto language = LanguageOfFile(file_name);
  if (!language) return language.error();
  toml::table table;
  try {
    table = toml::parse(text);
  } catch (const toml::parse_error& e) {
    // The parser's exception ends here; callers see only the returned error.
    return errors::Errorf("toml: line {}, column {}: {}", e.source().begin.line, e.source().begin.column,
                          e.description());
  }
  std::vector<Message> read;
  for (const auto& [key, node] : table) {
    Message m;
    m.id = std::string(key.str());
    if (const auto* s = node.as_string()) {
      // A bare text is short for a table with just "other".
      m.other = s->get();
    } else if (const auto* t = node.as_table()) {
      for (const auto& [field, value] : *t) {
        const auto* s = value.as_string();
        // Checked before the field's name, so even entries that are otherwise ignored must be
        // texts.
        if (!s) return errors::Errorf("message {:?}: {:?} is not a text", m.id, field.str());
        if (field == "description") {
          m.description = s->get();
        } else if (field == "one") {
          m.one = s->get();
        } else if (field == "other") {
          // The remaining plural forms and the delimiter fields are accepted but not stored; any
          // other name is an error, which catches misspelt entries.
          m.other = s->get();
        } else if (field != "zero" && field != "two" && field != "few" && field != "many" &&
                   field != "hash" && field != "leftdelim" && field != "rightdelim") {
          return errors::Errorf("message {:?}: unknown entry {:?}", m.id, field.str());
        }
      }
    } else {
      return errors::Errorf("message {:?} is neither a text nor a table", m.id);
    }
    read.push_back(std::move(m));
  }
  auto& lang = messages_[*language];
  // Each language is listed once, at the place where its first file was loaded.
  if (std::find(order_.begin(), order_.end(), *language) == order_.end()) order_.push_back(*language);
  for (auto& m : read) {
    std::string id = m.id;
    // Replaces the whole message, not single fields: if the earlier one had "one" and the new one
    // does not, the singular is gone.
    lang[std::move(id)] = std::move(m);
  }
  return {};
}

std::vector<std::string> Bundle::LanguageTags() const { return order_; }

// The result points into the bundle, or is null when the language or the id is unknown.
const Message* Bundle::Find(std::string_view language, std::string_view id) const {
  auto lang = messages_.find(language);
  if (lang == messages_.end()) return nullptr;
  auto it = lang->second.find(id);
  return it == lang->second.end() ? nullptr : &it->second;
}

Localizer::Localizer(const Bundle& bundle, std::vector<std::string> languages)
    : bundle_(&bundle), languages_(std::move(languages)) {
  // The default language comes last as the fallback. It also keeps the list from being empty,
  // which the use of front() in Localize depends on.
  languages_.push_back(bundle.DefaultLanguage());
}

errors::Result<std::string> Localizer::Localize(std::string_view id,
                                                const std::map<std::string, std::string>& data,
                                                std::optional<int64_t> plural_count) const {
  // The first language that has the id decides, even if it lacks a singular form that a later one
  // has.
  for (const std::string& language : languages_) {
    const Message* m = bundle_->Find(language, id);
    if (!m) continue;
    std::map<std::string, std::string> values = data;
    std::string_view text = m->other;
    if (plural_count) {
      // Set on a copy of data, where it replaces any PluralCount the caller passed.
      values["PluralCount"] = std::to_string(*plural_count);
      // Only a count of exactly 1 takes the singular; 0 and 2 use the general text, as does 1 when
      // the message has no "one" or the language has no singular.
      if (*plural_count == 1 && !m->one.empty() && HasSingular(language)) text = m->one;
    }
    return Fill(text, values);
  }
  return errors::Fail(errors::Errorf("message {:?} not found in language {:?}", id, languages_.front()));
}

}  // namespace tav::i18n
