/*
 * Fills a bundle with the built-in message files first and the outside files second, reporting
 * each step as one text line. LoadBundle does this for a given folder: Walk descends through
 * subfolders and hands plain files to LoadOutsideFile, which filters by name and parses. A
 * built-in failure ends the load with an error, while an outside failure is reported and the load
 * goes on. LoadProcessCatalog keeps the result in a static holder that DefaultLocalizer
 * dereferences, so it must succeed before the first DefaultLocalizer call.
 */
#include "core/i18n/catalog.h"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/strings/strings.h"

namespace tav::i18n {

namespace fs = std::filesystem;

namespace {

// A value as the structured report writes it: as it is, or quoted when it is empty or holds blanks,
// '=', quotes or control bytes (escaped as the logs escape them).
std::string Value(std::string_view v) {
  // The loop variable is unsigned so that bytes of 0x80 and above are not taken for negative
  // numbers below ' '. UTF-8 text without blanks therefore stays unquoted.
  bool quote = v.empty();
  for (unsigned char c : v) quote = quote || c <= ' ' || c == '=' || c == '"' || c == 0x7f;
  return quote ? strings::Quote(v) : std::string(v);
}

// One report line: local date and time, level, message, then key=value pairs.
void Report(std::ostream& out, std::string_view level, std::string_view msg,
            std::initializer_list<std::pair<std::string_view, std::string>> attrs = {}) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof(stamp), "%Y/%m/%d %H:%M:%S", &tm);
  std::string line = fmt::format("{} {} {}", stamp, level, msg);
  // Only the attribute values pass through Value; level, message and keys are written as given.
  for (const auto& [k, v] : attrs) line += fmt::format(" {}={}", k, Value(v));
  out << line << '\n';
  out.flush();
}

errors::Result<std::string> ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return errors::Fail(errors::Errorf("open {}: cannot read", path.string()));
  std::stringstream ss;
  // An empty file copies no characters. That marks ss as failed but leaves its text empty, so the
  // caller gets an empty text and no error.
  ss << in.rdbuf();
  if (in.bad()) return errors::Fail(errors::Errorf("read {}: cannot read", path.string()));
  return ss.str();
}

void LoadOutsideFile(Bundle& bundle, const fs::path& path, std::ostream& out) {
  const std::string name = path.filename().string();
  // The two tests may share a dot: "locale.toml" passes both, and it is then up to the parser to
  // refuse a name without a language tag.
  if (!name.starts_with("locale.") || !name.ends_with(".toml")) {
    Report(out, "INFO", "[ignored]scan language file is not language]", {{"filename", name}});
    return;
  }
  Report(out, "INFO", "found language file, try load ...", {{"filename", path.string()}});
  auto text = ReadText(path);
  // The bare file name is passed because the language is read from it. A read failure and a parse
  // failure end up in the same err, so both are reported alike.
  errors::Error err = text ? bundle.ParseMessageFileBytes(name, *text) : text.error();
  if (err) {
    Report(out, "ERROR", "load language file failed", {{"filename", path.string()}, {"error", err.Text()}});
  } else {
    Report(out, "INFO", "load language file succeed", {{"filename", path.string()}});
  }
}

// Every file under dir, folders included, each folder's entries in the order of their names.
void Walk(Bundle& bundle, const fs::path& dir, std::ostream& out) {
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  // The error_code forms keep a failing listing from throwing. If it fails midway, the entries
  // gathered so far are dropped and this folder adds nothing.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
  if (ec) {
    Report(out, "INFO", "[ignored]scan language file failed",
           {{"error", fmt::format("open {}: {}", dir.string(), ec.message())}});
    return;
  }
  // A directory iterator gives no fixed order, and a later file replaces messages with the same
  // key, so sorting decides which file wins in a repeatable way.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  for (const auto& e : entries) {
    // An entry whose type can't be determined yields false here and is tried as a file.
    if (e.is_directory(ec)) {
      Walk(bundle, e.path(), out);
    } else {
      LoadOutsideFile(bundle, e.path(), out);
    }
  }
}

// Joins with blanks: {"en", "zh-Hans"} gives "[en zh-Hans]", which Value then quotes because of
// the blank. No tags give "[]".
std::string TagList(const std::vector<std::string>& tags) {
  std::string list = "[";
  for (size_t i = 0; i < tags.size(); ++i) list += (i ? " " : "") + tags[i];
  return list + "]";
}

// The holder is null until LoadProcessCatalog moves a bundle into it; the reference lets that
// function fill it.
std::unique_ptr<Bundle>& ProcessBundle() {
  static std::unique_ptr<Bundle> bundle;
  return bundle;
}

}  // namespace

errors::Result<std::unique_ptr<Bundle>> LoadBundle(const fs::path& working_dir,
                                                   std::span<const CatalogFile> builtin, std::ostream& out) {
  std::error_code ec;
  const fs::path dir = fs::absolute(working_dir, ec) / "languages";
  auto bundle = std::make_unique<Bundle>(kDefaultLanguage);
  for (const CatalogFile& f : builtin) {
    // Returning here drops the partly filled bundle, so a caller gets either all built-in files or
    // an error.
    if (auto err = bundle->ParseMessageFileBytes(f.name, f.text)) {
      return errors::Fail(errors::Errorf("load locale file {:?} failed: {}", f.name, err));
    }
    Report(out, "INFO", "load locale file succeed", {{"filename", std::string(f.name)}});
  }
  if (fs::exists(dir, ec)) {
    Report(out, "INFO", "found language file directory exists, scan files ...",
           {{"directory", dir.string()}});
    // A plain file called "languages" also gets here; its name fails the prefix test, so it is
    // reported as ignored.
    if (!fs::is_directory(dir, ec)) {
      // The probe opens the folder only to report an unreadable top folder as an ERROR; Walk
      // reports the same failure in a subfolder as INFO.
      LoadOutsideFile(*bundle, dir, out);
    } else if (fs::directory_iterator probe(dir, ec); ec) {
      Report(out, "ERROR", "scan language file directory failed",
             {{"error", fmt::format("open {}: {}", dir.string(), ec.message())}});
    } else {
      Walk(*bundle, dir, out);
    }
  }
  Report(out, "INFO", "now application has this languages", {{"languages", TagList(bundle->LanguageTags())}});
  return bundle;
}

errors::Error LoadProcessCatalog() {
  auto& bundle = ProcessBundle();
  // A second call after success keeps the loaded bundle, so references to it stay valid. After a
  // failure the holder is still null and the next call tries again.
  if (bundle) return {};
  std::error_code ec;
  auto loaded = LoadBundle(fs::current_path(ec), BuiltinFiles(), std::cerr);
  if (!loaded) return loaded.error();
  bundle = std::move(*loaded);
  return {};
}

const Localizer& DefaultLocalizer() {
  static const Localizer localizer(*ProcessBundle(), {kDefaultLanguage});
  return localizer;
}

}  // namespace tav::i18n
