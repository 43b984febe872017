// The message catalog: the built-in catalogs and their texts, outside files that add a language or
// override a text, files that are skipped with a report, and the report lines themselves.
#include "core/i18n/catalog.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

namespace tav::i18n {
namespace {

namespace fs = std::filesystem;

// The report without its date and time prefix, one entry per line.
std::vector<std::string> Lines(const std::string& report) {
  // A line without the stamp fails the test but is still kept unchanged, as the replacement then
  // finds nothing to remove, so the caller's comparison shows it too. An empty report gives an
  // empty vector.
  std::vector<std::string> out;
  std::istringstream in(report);
  // The blank after the seconds belongs to the match, so what is left of an entry starts with its
  // level word, INFO or ERROR.
  const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  for (std::string line; std::getline(in, line);) {
    EXPECT_TRUE(std::regex_search(line, stamp)) << line;
    out.push_back(std::regex_replace(line, stamp, ""));
  }
  return out;
}

// Gives each test a directory of its own. A test first puts outside catalogs there with Write,
// then calls Load, which reads them together with the built-in ones and leaves the stripped report
// in report_.
class CatalogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep tests that run at the same time in separate
    // processes out of each other's files.
    dir_ = fs::path(testing::TempDir()) / ("i18n-" + std::to_string(::getpid()) + "-" +
                                           testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that was killed never reached TearDown, and its files would add entries to the report
    // if the process id came round again.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  void Write(const fs::path& rel, const std::string& text) {
    // An output stream creates no directories, so a nested path such as
    // languages/more/locale.de.toml needs its parents made first.
    fs::create_directories((dir_ / rel).parent_path());
    // The stream is a temporary: it is flushed and closed at the end of this statement, so a Load
    // that follows reads the whole text.
    std::ofstream(dir_ / rel) << text;
  }
  // Returns null when loading fails, after marking the test as failed; callers therefore assert
  // the pointer before they use it. The report is kept in both cases.
  std::unique_ptr<Bundle> Load() {
    std::ostringstream out;
    // The loader is given the directory itself and finds the outside catalogs in its "languages"
    // subdirectory.
    auto b = LoadBundle(dir_, BuiltinFiles(), out);
    EXPECT_TRUE(b) << b.error().Text();
    report_ = Lines(out.str());
    return b ? std::move(*b) : nullptr;
  }
  fs::path dir_;
  std::vector<std::string> report_;
};

// The directory stays empty here, so the report has no entry about a scan: three built-in files,
// then the summary.
TEST_F(CatalogTest, TheBuiltInCatalogsAlone) {
  auto b = Load();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->LanguageTags(), (std::vector<std::string>{"en", "zh-Hans", "zh-Hant"}));
  EXPECT_EQ(report_, (std::vector<std::string>{
                         "INFO load locale file succeed filename=locale.en.toml",
                         "INFO load locale file succeed filename=locale.zh-Hans.toml",
                         "INFO load locale file succeed filename=locale.zh-Hant.toml",
                         "INFO now application has this languages languages=\"[en zh-Hans zh-Hant]\"",
                     }));

  Localizer en(*b, {"en"});
  EXPECT_EQ(en.Localize("ServerInternalError").value(), "server internal error");
  EXPECT_EQ(en.Localize("InitializedDone", {{"target", "redis"}}).value(), "redis initialized done");
  // No data is given for the name in this text. Its place is left empty rather than failing, which
  // is why the result starts with a blank.
  EXPECT_EQ(en.Localize("NotFound").value(), " not found");
  // The number both chooses the plural form and appears in the text: 1 gives "1 character", 8
  // gives "8 characters".
  EXPECT_EQ(en.Localize("TooLong", {}, 1).value(), "too long, at most 1 character");
  EXPECT_EQ(en.Localize("TooLong", {}, 8).value(), "too long, at most 8 characters");
  EXPECT_EQ(Localizer(*b, {"zh-Hans"}).Localize("ServerInternalError").value(), "服务内部错误");
  EXPECT_EQ(Localizer(*b, {"zh-Hant"}).Localize("TaskScheduler").value(), "任務排程器");
  // A language the catalog lacks falls back to English.
  EXPECT_EQ(Localizer(*b, {"fr"}).Localize("hello").value(), "hello");
  // An unknown key gives no value; neither the key nor an empty text stands in for it.
  EXPECT_FALSE(en.Localize("NoSuchKey"));

  // The three catalogs hold the same keys.
  std::set<std::string> keys[3];
  const char* langs[] = {"en", "zh-Hans", "zh-Hant"};
  // A key added to the catalogs has to be added here as well to be covered: the loop below looks
  // up only these names.
  const char* all[] = {"hello",
                       "ServerInternalError",
                       "IdIsEmpty",
                       "CanNotBeEmpty",
                       "Name",
                       "NotFound",
                       "AlreadyExists",
                       "Organization",
                       "User",
                       "Terminal",
                       "Hostname",
                       "Succeed",
                       "DatabaseOperationError",
                       "NoAccessPermissionError",
                       "UnimplementedMethodError",
                       "Because",
                       "Parent",
                       "IsRequired",
                       "Panic",
                       "database",
                       "cache",
                       "redis",
                       "tracer",
                       "Coroutine",
                       "DistributeLocker",
                       "SingleFlight",
                       "Metrics",
                       "IdGenerator",
                       "TaskScheduler",
                       "EventSubscriber",
                       "TimeWheel",
                       "HealthyChecker",
                       "Discovery",
                       "ServerStartWithListenAddr",
                       "ServerStopWithListenAddr",
                       "TooLong",
                       "TooShort",
                       "NotComplyWithTheRules",
                       "NotComplyWithTheRulesWithDetail",
                       "ServerInternalErrorBecause",
                       "BadRequestBecause",
                       "ServerInternalErrorWithSubCode",
                       "ApplicationStarted",
                       "InitializedFailureBecause",
                       "InitializedDone"};
  for (const char* lang : langs) {
    // The language and the key are printed on failure, since the same check runs for every pair of
    // them.
    for (const char* key : all) EXPECT_NE(b->Find(lang, key), nullptr) << lang << " " << key;
  }
}

// The files are written in another order than they are reported. The scan goes by name and enters
// a subdirectory at its own place, so "more" comes after the "locale." files and before notes.txt.
TEST_F(CatalogTest, OutsideFilesAddLanguagesOverrideTextsAndAreSkippedWhenBroken) {
  Write("languages/locale.fr.toml", "ServerInternalError = \"erreur interne du serveur\"\n");
  // Holds one key of a language that is already built in, to show that an outside file replaces
  // single texts and not the whole catalog.
  Write("languages/locale.en.toml", "ServerInternalError = \"internal failure\"\n");
  Write("languages/notes.txt", "not a catalog");
  Write("languages/more/locale.de.toml", "[InitializedDone]\nother = \"{{.target}} bereit\"\n");
  // The key "this" is followed by a blank and then "is", so the parser stops at column 6, at the
  // "i" where it expected "=".
  Write("languages/locale.broken.toml", "this is = = not toml");
  // Valid TOML, but the language tag is taken from the file name, and "x y" is not a tag. The
  // blank also makes the report put the path in quotes.
  Write("languages/locale.x y.toml", "hello = \"?\"\n");
  auto b = Load();
  ASSERT_TRUE(b);
  // Catalog files are reported with their absolute paths, while the ignored notes.txt appears by
  // its bare name.
  const std::string d = fs::absolute(dir_ / "languages").string();
  // The summary lists languages in the order they were first loaded, not sorted: fr comes before
  // de. The outside English file adds no second "en", and the two failed files add nothing.
  EXPECT_EQ(report_,
            (std::vector<std::string>{
                "INFO load locale file succeed filename=locale.en.toml",
                "INFO load locale file succeed filename=locale.zh-Hans.toml",
                "INFO load locale file succeed filename=locale.zh-Hant.toml",
                "INFO found language file directory exists, scan files ... directory=" + d,
                "INFO found language file, try load ... filename=" + d + "/locale.broken.toml",
                "ERROR load language file failed filename=" + d +
                    "/locale.broken.toml error=\"toml: line 1, column 6: Error while parsing key-value pair: "
                    "expected '=', saw 'i'\"",
                "INFO found language file, try load ... filename=" + d + "/locale.en.toml",
                "INFO load language file succeed filename=" + d + "/locale.en.toml",
                "INFO found language file, try load ... filename=" + d + "/locale.fr.toml",
                "INFO load language file succeed filename=" + d + "/locale.fr.toml",
                "INFO found language file, try load ... filename=\"" + d + "/locale.x y.toml\"",
                "ERROR load language file failed filename=\"" + d +
                    "/locale.x y.toml\" error=\"language: tag is not well-formed: \\\"x y\\\"\"",
                "INFO found language file, try load ... filename=" + d + "/more/locale.de.toml",
                "INFO load language file succeed filename=" + d + "/more/locale.de.toml",
                "INFO [ignored]scan language file is not language] filename=notes.txt",
                "INFO now application has this languages languages=\"[en zh-Hans zh-Hant fr de]\"",
            }));
  EXPECT_EQ(Localizer(*b, {"en"}).Localize("ServerInternalError").value(), "internal failure");
  EXPECT_EQ(Localizer(*b, {"en"}).Localize("hello").value(), "hello") << "the other English texts stay";
  EXPECT_EQ(Localizer(*b, {"fr"}).Localize("ServerInternalError").value(), "erreur interne du serveur");
  // This catalog uses the table form with an "other" text, and {{.target}} is filled from the data
  // just as in a built-in text.
  EXPECT_EQ(Localizer(*b, {"de"}).Localize("InitializedDone", {{"target", "cache"}}).value(), "cache bereit");
}

TEST_F(CatalogTest, ABrokenOutsideCatalogOfAKnownLanguageIsSkipped) {
  // The quote is still open when the line ends, which TOML does not allow in a basic string.
  Write("languages/locale.zh-Hans.toml", "ServerInternalError = \"unterminated\n");
  auto b = Load();
  ASSERT_TRUE(b);
  // Guards the index below: three built-in entries, the directory found and the attempt to load
  // come first, so the error is entry 5 counted from 0.
  ASSERT_GE(report_.size(), 6u);
  EXPECT_TRUE(report_[5].starts_with("ERROR load language file failed filename=")) << report_[5];
  // The failed override leaves the built-in text of the language in place.
  EXPECT_EQ(Localizer(*b, {"zh-Hans"}).Localize("ServerInternalError").value(), "服务内部错误");
}

// Unlike an outside file, a built-in one that cannot be parsed makes the whole load fail, even
// though the file before it was good.
TEST_F(CatalogTest, ABrokenBuiltInCatalogStopsLoading) {
  const CatalogFile broken[] = {{"locale.en.toml", "hello = \"hello\"\n"}, {"locale.xx.toml", "[oops"}};
  std::ostringstream out;
  // Called directly, because the fixture's Load passes the real built-in files and expects
  // success.
  auto b = LoadBundle(dir_, broken, out);
  ASSERT_FALSE(b);
  // Only the start is compared: the file's name and the line matter here, not the column or the
  // parser's wording.
  EXPECT_TRUE(b.error().Text().starts_with("load locale file \"locale.xx.toml\" failed: toml: line 1"))
      << b.error().Text();
}

}  // namespace
}  // namespace tav::i18n
