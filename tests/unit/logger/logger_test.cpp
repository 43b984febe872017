/*
 * Exercises the logger from its calls down to its sinks and files. One fixture swaps string
 * streams in for the console and parses back what was written; a second one, built on it, gives
 * each case its own temporary folder for file output, rotation, compression and reopening. The
 * logger under test is shared by the whole process, so each fixture case ends by closing it and
 * setting up the default again. Set-up functions return an error that tests as true when something
 * was refused, which is why success is written as ASSERT_FALSE.
 */
#include "core/logger/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "core/logger/daily_file.h"
#include "support/wait_until.h"

namespace {

// A value that counts how often it is formatted, to see that disabled lines cost no formatting.
struct Counted {};
std::atomic<int> g_formatted{0};

}  // namespace

// Inherits the string_view formatter for its parsing of the format spec and adds only the count.
// It has to be declared before the first log call that formats a Counted.
template <>
struct fmt::formatter<Counted> : fmt::formatter<std::string_view> {
  auto format(Counted, fmt::format_context& ctx) const {
    ++g_formatted;
    return fmt::formatter<std::string_view>::format("counted", ctx);
  }
};

namespace tav::logger {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// An empty text gives no lines, and a final line end does not add an empty one, so the size of the
// result is the number of log lines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A file that cannot be opened reads as an empty string.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Captures what the logger writes, split like the console: out for debug/info/stat, err for
// error/severe/slow. Restores the default console logger afterwards.
class LoggerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    Close();
    ASSERT_FALSE(logger::SetUp(LogConf{}));
  }
  void Capture(LogConf conf = {}) {
    // The streams of an earlier capture stay alive until the logger has let go of them.
    auto out_text = std::make_shared<std::ostringstream>();
    auto err_text = std::make_shared<std::ostringstream>();
    auto out = std::make_shared<spdlog::sinks::ostream_sink_mt>(*out_text);
    auto err = std::make_shared<spdlog::sinks::ostream_sink_mt>(*err_text);
    ASSERT_FALSE(SetUpWithSinks(conf, out, err));
    // The members change only after the new sinks are in place. The old sinks write to the old
    // streams by reference, so releasing those streams earlier could leave the logger writing to
    // freed memory.
    out_text_ = out_text;
    err_text_ = err_text;
    sinks_ = {out, err};
  }
  // Splits everything written since the last Capture, not just what is new since the previous
  // call.
  std::vector<std::string> Out() const { return Lines(out_text_->str()); }
  std::vector<std::string> Err() const { return Lines(err_text_->str()); }

  std::shared_ptr<std::ostringstream> out_text_;
  std::shared_ptr<std::ostringstream> err_text_;
  std::vector<std::shared_ptr<spdlog::sinks::sink>> sinks_;
};

TEST_F(LoggerTest, LevelFiltering) {
  // Slow lines go to the error side but rank below error: they pass at level info and are dropped
  // at level error. Severe passes at every level listed.
  const struct {
    const char* level;
    std::vector<std::string> out;  // contents expected on the info side
    std::vector<std::string> err;  // and on the error side
  } rows[] = {
      {"debug", {"d", "i"}, {"e", "s", "slow"}},
      {"info", {"i"}, {"e", "s", "slow"}},
      {"error", {}, {"e", "s"}},
      {"severe", {}, {"s"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.level);
    LogConf conf;
    conf.Level = row.level;
    // Each row captures afresh, so lines of the row before do not count.
    Capture(conf);
    Debugf("d");
    Infof("i");
    Errorf("e");
    Severef("s");
    Slowf("slow");
    std::vector<std::string> out, err;
    // Only the content is compared, in the order written, so timestamps and callers do not matter
    // here.
    for (const auto& l : Out()) out.push_back(std::string(boost::json::parse(l).at("content").as_string()));
    for (const auto& l : Err()) err.push_back(std::string(boost::json::parse(l).at("content").as_string()));
    EXPECT_EQ(out, row.out);
    EXPECT_EQ(err, row.err);
  }
}

TEST_F(LoggerTest, DisabledLevelsFormatNothing) {
  LogConf conf;
  conf.Level = "severe";
  Capture(conf);
  // The counter belongs to the whole process and has to start from zero here.
  g_formatted = 0;
  const Logger log("t", "s");
  Debugf("{}", Counted{});
  Infof("{}", Counted{});
  Errorf("{}", Counted{});
  log.Infof("{}", Counted{});
  log.Errorf("{}", Counted{});
  log.Slowf("{}", Counted{});
  // Six calls were made below the level, three through the free functions and three through a
  // bound logger, and none may reach the formatter. The severe line that follows shows that the
  // counter does work.
  EXPECT_EQ(g_formatted, 0);
  log.Severef("{}", Counted{});
  EXPECT_EQ(g_formatted, 1);
  ASSERT_EQ(Err().size(), 1u);
  EXPECT_THAT(Err()[0], HasSubstr(R"("level":"severe","content":"counted")"));
}

TEST_F(LoggerTest, BoundLoggerCarriesTraceSpanAndFieldsInOrder) {
  Capture();
  // Fields bound here come before those given with a single line, so method precedes devsn and
  // took in the expected keys.
  const Logger log = Logger("trace-1", "span-2").WithFields({F("method", "GetTokenByDevSn")});
  log.Infow("lookup", {F("devsn", "D-9"), F("took", std::chrono::milliseconds(1500))});
  log.Errorf("query {} fail: {}", "D-9", errors::Error::New("timeout"));

  ASSERT_EQ(Out().size(), 1u);
  const auto info = boost::json::parse(Out()[0]).as_object();
  std::vector<std::string> keys;
  for (const auto& kv : info) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"@timestamp", "level", "content", "caller", "trace", "span",
                                            "method", "devsn", "took"}));
  EXPECT_EQ(info.at("took").as_string(), "1.5s");
  // The caller must be the place of the log call in this file, not a place inside the logger. The
  // line number is left open so that edits above do not break the case.
  EXPECT_THAT(std::string(info.at("caller").as_string()),
              ::testing::MatchesRegex("logger/logger_test\\.cpp:[0-9]+"));

  ASSERT_EQ(Err().size(), 1u);
  const auto error = boost::json::parse(Err()[0]).as_object();
  EXPECT_EQ(error.at("level").as_string(), "error");
  EXPECT_EQ(error.at("content").as_string(), "query D-9 fail: timeout");
  EXPECT_EQ(error.at("trace").as_string(), "trace-1");
  EXPECT_EQ(error.at("method").as_string(), "GetTokenByDevSn");
}

TEST_F(LoggerTest, PlainEncoding) {
  LogConf conf;
  conf.Encoding = "plain";
  Capture(conf);
  // The empty span leaves no part behind, so n follows the trace directly. The pattern below has
  // to match the whole line, and would fail on an extra part.
  Logger("tr", "").Infow("hello world", {F("n", 3)});
  ASSERT_EQ(Out().size(), 1u);
  EXPECT_THAT(Out()[0], ::testing::MatchesRegex(
                            "[-0-9T:.+Z]+\tinfo\thello world\tcaller=[^\t]+:[0-9]+\ttrace=tr\tn=3"));
}

TEST_F(LoggerTest, FieldValuesStayValidJson) {
  Capture();
  // JSON has no number for NaN or infinity, so these two are expected as strings. The division by
  // 0.0 gives negative infinity in IEEE arithmetic.
  Global().Infow("fields", {F("nan", std::nan("")), F("inf", -1.0 / 0.0), F("d", 0.1), F("u", uint32_t{7}),
                            F("err", errors::Error::New("bad \"x\"")), F("none", errors::Error()),
                            F("ctl", std::string_view("\x01"))});
  ASSERT_EQ(Out().size(), 1u);
  const auto obj = boost::json::parse(Out()[0]).as_object();
  EXPECT_EQ(obj.at("nan").as_string(), "NaN");
  EXPECT_EQ(obj.at("inf").as_string(), "-Inf");
  EXPECT_EQ(obj.at("d").as_double(), 0.1);
  // The JSON parser stores a whole number that fits as int64, even though the field was unsigned.
  EXPECT_EQ(obj.at("u").as_int64(), 7);
  EXPECT_EQ(obj.at("err").as_string(), "bad \"x\"");
  EXPECT_TRUE(obj.at("none").is_null());
  EXPECT_EQ(obj.at("ctl").as_string(), "\x01");
}

TEST_F(LoggerTest, ConsoleModeSplitsStdoutAndStderr) {
  LogConf conf;
  conf.Encoding = "plain";
  // Set up before the capture starts: GoogleTest redirects the process's descriptors, so a console
  // logger that already exists still writes into the capture.
  ASSERT_FALSE(logger::SetUp(conf));
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  Infof("to stdout");
  Errorf("to stderr");
  Slowf("slow to stderr");
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(out, HasSubstr("\tinfo\tto stdout\t"));
  EXPECT_THAT(out, ::testing::Not(HasSubstr("stderr")));
  EXPECT_THAT(err, HasSubstr("\terror\tto stderr\t"));
  EXPECT_THAT(err, HasSubstr("\tslow\tslow to stderr\t"));
  EXPECT_THAT(err, ::testing::Not(HasSubstr("stdout")));
}

TEST_F(LoggerTest, ConcurrentWritersAndSwitchesKeepLinesWhole) {
  Capture();
  // Copies kept by the case, so that it can switch back to the first sink and read its text at the
  // end.
  auto first = sinks_;
  auto first_text = out_text_;
  std::atomic<bool> go{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&go, t] {
      while (!go) std::this_thread::yield();
      // A new Logger is made for each line, so making one is also exercised while the sinks
      // change.
      for (int i = 0; i < 500; ++i) Logger(fmt::format("t{}", t), "").Infof("line {} of writer {}", i, t);
    });
  }
  go = true;
  auto second_text = std::make_shared<std::ostringstream>();
  auto second = std::make_shared<spdlog::sinks::ostream_sink_mt>(*second_text);
  for (int i = 0; i < 50; ++i) {
    // Even rounds switch to the second sink, odd ones back to the first. The last round, 49, is
    // odd, so the logger ends on a sink whose stream the fixture holds as well.
    ASSERT_FALSE(SetUpWithSinks(LogConf{}, i % 2 ? first[0] : second));
  }
  for (auto& w : writers) w.join();
  // Four writers with 500 lines each make 2000. A lost or doubled line changes the total, and two
  // lines mixed together fail to parse. The streams are read only after the writers are joined.
  size_t total = 0;
  for (const auto& text : {first_text->str(), second_text->str()}) {
    for (const auto& line : Lines(text)) {
      ASSERT_NO_THROW(boost::json::parse(line)) << line;
      ++total;
    }
  }
  EXPECT_EQ(total, 2000u);
}

class LogFolderTest : public LoggerTest {
 protected:
  void SetUp() override {
    // The process id and the case name keep parallel runs apart. The folder is only cleared here,
    // not made: some cases check that the logger makes it, and the others create it themselves.
    dir_ = fs::temp_directory_path() /
           fmt::format("tav_logger_{}_{}", getpid(),
                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
  }
  void TearDown() override {
    // The base class closes the logger first, so its files are no longer in use when the folder is
    // deleted.
    LoggerTest::TearDown();
    fs::remove_all(dir_);
  }
  // The files of dir whose names start with prefix.
  static std::vector<fs::path> Files(const fs::path& dir, const std::string& prefix) {
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.path().filename().string().starts_with(prefix)) files.push_back(e.path());
    }
    // Directory order is unspecified. Sorted by name, "access.1.log" comes before "access.log"
    // because digits sort before letters.
    std::sort(files.begin(), files.end());
    return files;
  }
  fs::path dir_;
};

TEST_F(LogFolderTest, FileModeWritesEachFamilyToItsFile) {
  LogConf conf;
  conf.Mode = "file";
  // Neither of the two folder levels exists yet, so SetUp has to make both.
  conf.Path = (dir_ / "nested" / "logs").string();
  ASSERT_FALSE(logger::SetUp(conf));
  Infof("an info line");
  Errorf("an error line");
  Severef("a severe line");
  Slowf("a slow line");
  Statf("a stat line");
  Flush();  // before Close: each line is already in its file

  const fs::path logs = conf.Path;
  const struct {
    const char* prefix;
    const char* content;
  } rows[] = {{"access", "an info line"},
              {"error", "an error line"},
              {"severe", "a severe line"},
              {"slow", "a slow line"},
              {"stat", "a stat line"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.prefix);
    const auto files = Files(logs, row.prefix);
    // Files are matched by prefix because the rest of the name depends on the rotation. Exactly
    // one file with one line also shows that a severe line is not repeated in the error file.
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].extension(), ".log");
    const auto lines = Lines(ReadFile(files[0]));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(boost::json::parse(lines[0]).at("content").as_string(), row.content);
  }
}

TEST_F(LogFolderTest, VolumeModeWritesUnderTheHostName) {
  char host[256] = {};
  // One byte less than the buffer is offered, so the zero fill still ends the string if the name
  // is cut short.
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  LogConf conf;
  conf.Mode = "volume";
  conf.Path = dir_.string();
  // Size rotation gives the plain name access.log, which the path checked below relies on.
  conf.Rotation = "size";
  ASSERT_FALSE(logger::SetUp(conf));
  Infof("on the volume");
  Close();
  EXPECT_THAT(ReadFile(dir_ / host / "access.log"), HasSubstr("on the volume"));
}

// logrotate's convention: the file is moved away, then SIGHUP has the process open its file again;
// later lines go to a new file of the same name, none to the moved one.
TEST_F(LogFolderTest, ReopenWritesToANewFileAfterTheOldOneWasMoved) {
  LogConf conf;
  conf.Mode = "file";
  conf.Path = dir_.string();
  conf.Rotation = "size";  // MaxSize 0: "access.log" and nothing else
  ASSERT_FALSE(logger::SetUp(conf));
  Infof("before the move");
  fs::rename(dir_ / "access.log", dir_ / "access.log.1");
  // A rename does not affect a file that is already open, so this line follows the file to its new
  // name. Only Reopen makes the logger look up the path again.
  Infof("still to the moved file");
  ASSERT_FALSE(Reopen());
  Infof("after the reopening");
  Flush();
  EXPECT_THAT(ReadFile(dir_ / "access.log.1"), HasSubstr("still to the moved file"));
  EXPECT_THAT(ReadFile(dir_ / "access.log.1"), ::testing::Not(HasSubstr("after the reopening")));
  const auto lines = Lines(ReadFile(dir_ / "access.log"));
  // Exactly one line: neither of the earlier two may turn up in the new file.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("after the reopening"));
}

// The daily file of each day; the earlier days' files are compressed and, past KeepDays, removed.
TEST_F(LogFolderTest, DailyFilesOfEarlierDaysAreCompressedAndExpire) {
  fs::create_directories(dir_);
  const fs::path base = dir_ / "access.log";
  using namespace std::chrono;
  // This is the UTC date, which can differ by one from the local one. The offsets of 2, 3 and 30
  // days are far enough from today and from the limit of 7 for that not to matter.
  const auto today = floor<days>(system_clock::now());
  auto day_file = [&](sys_days d) {
    const year_month_day ymd{d};
    // The sink's own naming function is used, so the files laid down here carry the names it looks
    // for. Month and day convert only explicitly, through unsigned.
    return DailyFile::DayFile(base, static_cast<int>(ymd.year()), static_cast<int>(unsigned(ymd.month())),
                              static_cast<int>(unsigned(ymd.day())));
  };
  // Left by earlier runs: a day within KeepDays, one past it, a compression cut short.
  std::ofstream(day_file(today - days(2))) << "two days ago\n";
  std::ofstream(day_file(today - days(30))) << "a month ago\n";
  std::ofstream(day_file(today - days(3))) << "three days ago\n";
  // A half-written temporary beside its intact source. The compression has to start over from the
  // source, so the checks below want the full text in the .gz and no .tmp left.
  std::ofstream(day_file(today - days(3)).string() + ".gz.tmp") << "half";
  {
    // Keeps 7 days and compresses. The files of earlier days are dealt with although nothing but a
    // line of today is logged.
    auto sink = std::make_shared<DailyFile>(base, 7, true);
    spdlog::details::log_msg msg(spdlog::source_loc{}, "", spdlog::level::info, "a line today\n");
    sink->log(msg);
    sink->flush();
    // The file holds exactly the message, so the sink adds neither a pattern nor a line end of its
    // own.
    EXPECT_EQ(ReadFile(sink->Current()), "a line today\n");
  }
  auto gunzip = [](const fs::path& gz) {
    std::string out;
    gzFile f = gzopen(gz.c_str(), "rb");
    char buf[256];
    // gzread returns 0 at the end and a negative number on an error, and both end the loop. If the
    // file could not be opened, the result is empty.
    for (int n; f && (n = gzread(f, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    if (f) gzclose(f);
    return out;
  };
  const fs::path two = day_file(today - days(2)), three = day_file(today - days(3));
  // Polls for up to five seconds instead of assuming that the compression is done once the sink is
  // gone.
  ASSERT_TRUE(support::WaitUntil(
      [&] { return !fs::exists(two) && !fs::exists(three) && fs::exists(two.string() + ".gz"); }, 5s,
      "the earlier days' files compressed"));
  EXPECT_EQ(gunzip(two.string() + ".gz"), "two days ago\n");
  EXPECT_EQ(gunzip(three.string() + ".gz"), "three days ago\n");
  EXPECT_FALSE(fs::exists(three.string() + ".gz.tmp"));
  EXPECT_FALSE(fs::exists(day_file(today - days(30))));
}

// A line of a new local day goes to that day's file; yesterday's is compressed then.
TEST_F(LogFolderTest, ALineOfANewDayStartsItsFile) {
  fs::create_directories(dir_);
  const fs::path base = dir_ / "error.log";
  // With 0 days to keep, the first day's file is still expected as a .gz afterwards, so 0 does not
  // mean that earlier files are removed at once.
  auto sink = std::make_shared<DailyFile>(base, 0, true);
  // The sink has a current file before any line arrives. It never receives one here, yet it is
  // compressed like any other.
  const fs::path first = sink->Current();
  spdlog::details::log_msg msg(spdlog::source_loc{}, "", spdlog::level::err, "tomorrow\n");
  // The sink goes by the time in the message, not by the clock, so moving it 24 hours ahead stands
  // in for midnight passing.
  msg.time = std::chrono::system_clock::now() + std::chrono::hours(24);
  sink->log(msg);
  sink->flush();
  const fs::path second = sink->Current();
  EXPECT_NE(second, first);
  EXPECT_EQ(ReadFile(second), "tomorrow\n");
  ASSERT_TRUE(support::WaitUntil([&] { return fs::exists(first.string() + ".gz") && !fs::exists(first); }, 5s,
                                 "the first day's file compressed"));
}

// What SetUp would refuse is found without making the folder.
TEST_F(LogFolderTest, CheckFindsWhatSetUpWouldRefuseWithoutMakingAnything) {
  fs::create_directories(dir_);
  std::ofstream(dir_ / "plain-file") << "not a folder";
  LogConf conf;
  conf.Mode = "file";
  // Missing folders are no fault as long as they could be made, and Check must leave them unmade.
  conf.Path = (dir_ / "not" / "yet").string();
  EXPECT_FALSE(Check(conf));
  EXPECT_FALSE(fs::exists(dir_ / "not"));
  // A folder cannot be made below a regular file, so this path is refused.
  conf.Path = (dir_ / "plain-file" / "logs").string();
  EXPECT_THAT(Check(conf).Text(), HasSubstr("create log folder"));
  // Back to a usable path, so that the pair of size rotation and compression is the only thing to
  // refuse. Check and SetUp must give the same text for it.
  conf.Path = dir_.string();
  conf.Rotation = "size";
  conf.Compress = true;
  EXPECT_THAT(Check(conf).Text(), HasSubstr("Log.Compress is for the daily rotation"));
  EXPECT_THAT(logger::SetUp(conf).Text(), HasSubstr("Log.Compress is for the daily rotation"));
}

TEST_F(LogFolderTest, SizeRotationKeepsMaxBackups) {
  LogConf conf;
  conf.Mode = "file";
  conf.Path = dir_.string();
  conf.Rotation = "size";
  // The unit is a megabyte of 1024 * 1024 bytes, as the file size check below shows.
  conf.MaxSize = 1;
  conf.MaxBackups = 2;
  ASSERT_FALSE(logger::SetUp(conf));
  const std::string filler(1000, 'x');
  for (int i = 0; i < 4000; ++i) Infof("{} {}", i, filler);  // about 4.4 MB: four rotations
  Close();

  const auto files = Files(dir_, "access");
  // The current file and two backups. The four rotations would have left four backups, so the
  // older ones must have been dropped.
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0].filename(), "access.1.log");
  EXPECT_EQ(files[1].filename(), "access.2.log");
  EXPECT_EQ(files[2].filename(), "access.log");
  for (const auto& f : files) EXPECT_LE(fs::file_size(f), 1024u * 1024u) << f;
  // The newest lines are in the current file, the oldest kept ones in the last backup.
  EXPECT_THAT(ReadFile(dir_ / "access.log"), HasSubstr("\"3999 x"));
  EXPECT_THAT(ReadFile(dir_ / "access.1.log"), ::testing::Not(HasSubstr("\"3999 x")));
}

TEST_F(LogFolderTest, SetUpRefusesBadValuesAndKeepsTheCurrentLogger) {
  fs::create_directories(dir_);
  std::ofstream(dir_ / "plain-file") << "not a folder";
  const struct {
    const char* name;
    // Lambdas without captures convert to a plain function pointer. That is why the folder is
    // handed in as an argument.
    void (*change)(LogConf&, const fs::path&);
    const char* text;
  } rows[] = {
      {"mode", [](LogConf& c, const fs::path&) { c.Mode = "syslog"; }, "Log.Mode \"syslog\""},
      {"encoding", [](LogConf& c, const fs::path&) { c.Encoding = "xml"; }, "Log.Encoding \"xml\""},
      {"level", [](LogConf& c, const fs::path&) { c.Level = "warn"; }, "Log.Level \"warn\""},
      {"rotation", [](LogConf& c, const fs::path&) { c.Rotation = "hourly"; }, "Log.Rotation \"hourly\""},
      {"keep days", [](LogConf& c, const fs::path&) { c.KeepDays = -1; }, "Log.KeepDays"},
      {"max size", [](LogConf& c, const fs::path&) { c.MaxSize = -1; }, "Log.MaxSize"},
      {"max backups", [](LogConf& c, const fs::path&) { c.MaxBackups = -2; }, "Log.MaxBackups"},
      {"empty path",
       [](LogConf& c, const fs::path&) {
         c.Mode = "file";
         c.Path = "";
       },
       "Log.Path"},
      {"folder under a file",
       [](LogConf& c, const fs::path& d) {
         c.Mode = "file";
         c.Path = (d / "plain-file" / "logs").string();
       },
       "create log folder"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Capture();  // level info
    LogConf conf;
    // A valid change that travels with the bad one. If a refused configuration were applied in
    // part, debug would be enabled afterwards, which the check below rules out. The row for a bad
    // level overwrites it.
    conf.Level = "debug";
    row.change(conf, dir_);
    const errors::Error err = logger::SetUp(conf);
    ASSERT_TRUE(err);
    EXPECT_THAT(err.Text(), HasSubstr(row.text));
    EXPECT_FALSE(Enabled(Level::kDebug));
    // The line must arrive in the stream captured for this row, so the old sinks are still in use
    // after the refusal.
    Infof("still here");
    EXPECT_EQ(Out().size(), 1u);
  }
}

TEST(FormatDuration, Table) {
  using namespace std::chrono;
  // Hours do not roll over into days, and once a larger unit is written the smaller ones follow
  // even when zero, as in 1h0m0s. Below a second the unit drops to ms, µs or ns. INT64_MIN has no
  // positive counterpart in 64 bits, so its size cannot be had by simply negating it: it ends in
  // 808 where the maximum ends in 807.
  const struct {
    nanoseconds d;
    const char* want;
  } rows[] = {
      {hours(50) + minutes(3) + milliseconds(1250), "50h3m1.25s"},
      {minutes(4) + milliseconds(500), "4m0.5s"},
      {seconds(12), "12s"},
      {nanoseconds(0), "0s"},
      {microseconds(1500), "1.5ms"},
      {microseconds(1), "1µs"},
      {nanoseconds(1100), "1.1µs"},
      {nanoseconds(999), "999ns"},
      {milliseconds(-1500), "-1.5s"},
      {hours(1), "1h0m0s"},
      {hours(49), "49h0m0s"},
      {nanoseconds(1'000'000'001), "1.000000001s"},
      {nanoseconds(-1), "-1ns"},
      {nanoseconds(INT64_MAX), "2562047h47m16.854775807s"},
      {nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& row : rows) EXPECT_EQ(FormatDuration(row.d), row.want) << row.d.count();
}

// The lines the system writes at error level in its normal course keep their text; RoutineLevel
// decides the level they are written at, so that a level of error can mean failures only.
TEST_F(LoggerTest, RoutineErrorLinesAreWrittenAtTheirLevel) {
  // The third row writes nothing: at RoutineLevel info the line counts as info, which a level of
  // error filters out. In the first row it stays an error and goes to the error side.
  const struct {
    const char* routine;
    const char* level;
    size_t out, err;  // lines written to each
    const char* written_as;
  } rows[] = {{"error", "info", 0, 1, "error"}, {"info", "info", 1, 0, "info"}, {"info", "error", 0, 0, ""}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.routine);
    LogConf conf;
    conf.RoutineLevel = row.routine;
    conf.Level = row.level;
    Capture(conf);
    Global().RoutineErrorf("query redis usb_approval.permission: {}, err: {}", "True", errors::Error{});
    ASSERT_EQ(Out().size(), row.out);
    ASSERT_EQ(Err().size(), row.err);
    // Nothing was written in this row, so there is no line to parse.
    if (row.out + row.err == 0) continue;
    const auto obj = boost::json::parse(row.out ? Out()[0] : Err()[0]).as_object();
    EXPECT_EQ(obj.at("level").as_string(), row.written_as);
    // Formatted into a message, an empty error reads <nil>, while as a field it is null.
    EXPECT_EQ(obj.at("content").as_string(), "query redis usb_approval.permission: True, err: <nil>");
  }
  LogConf bad;
  // Severe is accepted as a Level but refused as a RoutineLevel.
  bad.RoutineLevel = "severe";
  EXPECT_THAT(logger::SetUp(bad).Text(), HasSubstr("Log.RoutineLevel \"severe\""));
}

// Lines about the process itself: on standard error whatever the mode and level, in the configured
// encoding.
TEST_F(LoggerTest, AnnouncementsFollowTheEncodingWhateverTheLevel) {
  for (const char* encoding : {"json", "plain"}) {
    LogConf conf;
    conf.Encoding = encoding;
    // An ordinary info line would be dropped at this level, but the announcement must still
    // appear, marked as info.
    conf.Level = "severe";
    ASSERT_FALSE(logger::SetUp(conf));
    ::testing::internal::CaptureStderr();
    Announce("Starting server at 0.0.0.0:8888...");
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(Lines(err).size(), 1u) << err;
    if (std::string_view(encoding) == "json") {
      const auto obj = boost::json::parse(err).as_object();
      EXPECT_EQ(obj.at("level").as_string(), "info");
      EXPECT_EQ(obj.at("content").as_string(), "Starting server at 0.0.0.0:8888...");
    } else {
      // The pattern covers the whole output, so the plain form has no caller part after the text.
      EXPECT_THAT(err, ::testing::MatchesRegex("[-0-9T:.+Z]+\tinfo\tStarting server at 0.0.0.0:8888...\n"));
    }
  }
}

TEST(StderrWithTime, PrefixesLocalDateAndTime) {
  ::testing::internal::CaptureStderr();
  StderrWithTime("error: config file etc/x.yaml, missing");
  // A text that already ends its line gets no second line end, while the one above has it added.
  // The match below covers the whole output, so a blank line between them would fail.
  StderrWithTime("already ends\n");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(std::regex_match(err, std::regex("\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d error: config file "
                                               "etc/x.yaml, missing\n"
                                               "\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d already ends\n")))
      << err;
}

}  // namespace
}  // namespace tav::logger
