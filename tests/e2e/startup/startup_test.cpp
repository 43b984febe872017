// The start-up and shutdown behaviour of the built binary: its standard-error lines, its exit
// statuses for each start-up failure, and a clean stop on SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <functional>
#include <sstream>

#include "support/e2e_process.h"

namespace tav::e2e {
namespace {

using namespace std::chrono_literals;

// The contents of the lines at level info on standard error (the start lines), every line of which must
// be JSON (the configured encoding); the etcd lease line is the RPC layer's own plain text, and the
// message catalog's lines come before the configuration is read, in the catalog's own format.
std::vector<std::string> JsonStartLines(const std::string& err) {
  // The result keeps the order of the output, which lets a caller compare the whole start-up
  // sequence at once. A line that is neither JSON nor one of the known plain-text ones fails the
  // test but does not end the loop, so all such lines are shown in one run.
  std::vector<std::string> contents;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) {
    // rfind with position 0 matches only at the start of the line. The line is kept as it stands,
    // because it has no level or content to take out.
    if (line.rfind("replace etcd lease timeout", 0) == 0) {
      contents.push_back(line);
      continue;
    }
    if (line.find(" INFO load locale file succeed ") != std::string::npos ||
        line.find(" INFO now application has this languages ") != std::string::npos) {
      continue;
    }
    boost::system::error_code ec;
    auto v = boost::json::parse(line, ec);
    if (ec || !v.is_object()) {
      ADD_FAILURE() << "not a JSON line: " << line;
      continue;
    }
    // Lines at other levels are checked for being JSON but left out of the result. The at() call
    // throws when the key is absent, so a JSON object without a level ends the test.
    if (v.at("level").as_string() == "info") contents.emplace_back(v.at("content").as_string());
  }
  return contents;
}

// Follows one process from its start lines through both health paths to its exit. Stopping comes
// last, as the health requests need it running.
TEST(Startup, ServesHealthPrintsItsLinesAndStopsCleanlyOnSigterm) {
  RedisProcess redis;
  int port = FreePort();
  std::string dir = TempDir();
  // A lease timeout of 30s is above the 10 seconds named in the replacement line, so that line
  // must appear. The unknown key must not prevent the start.
  WriteFile(dir + "/tav.yaml",
            BaseConfig(port, redis.Addr(), "EtcdLeaseTimeout: 30s\nMetrics:\n  Enabel: true\n"));
  Process p({BinaryPath(), "-f", dir + "/tav.yaml"}, dir);
  // The start line is the last of the expected list, so waiting for it first means the earlier
  // lines have been written when standard error is read.
  ASSERT_TRUE(p.WaitForStderr("Starting server at 127.0.0.1:" + std::to_string(port) + "...")) << p.Stderr();
  // In the order of start-up, each in the configured encoding; the misspelt key is warned of, and the
  // process starts.
  EXPECT_EQ(JsonStartLines(p.Stderr()),
            (std::vector<std::string>{"warning: config file " + dir +
                                          "/tav.yaml, unknown key Metrics.Enabel (did you mean "
                                          "Metrics.Enable?): ignored",
                                      "replace etcd lease timeout 10 to 30 seconds",
                                      "local changed to Asia/Shanghai",
                                      "Starting server at 127.0.0.1:" + std::to_string(port) + "..."}))
      << p.Stderr();

  for (const char* path : {"/health", "/v2/health"}) {
    HttpReply r = HttpWhenUp(port, path);
    EXPECT_EQ(r.status, 200) << path << " " << r.body;
    EXPECT_EQ(r.headers["content-type"], "application/json; charset=utf-8");
    // Only the beginning of the body and the presence of runOn are compared, since the start time
    // and the place differ from run to run.
    EXPECT_EQ(r.body.rfind("{\"startAt\":\"", 0), 0u) << r.body;
    EXPECT_NE(r.body.find("\",\"runOn\":\""), std::string::npos) << r.body;
  }

  p.Signal(SIGTERM);
  // SIGTERM has to lead to an ordinary exit with status 0 within 15 seconds.
  Exit e = p.Wait(15s);
  ASSERT_TRUE(e.exited);
  EXPECT_EQ(e.status, 0) << p.Stderr();
  // The text may be on either stream. When both searches fail, the sum is npos + npos, which wraps
  // to the same value as 2 * npos. A hit at position k in one stream alone gives k - 1 in unsigned
  // arithmetic, which differs from it.
  EXPECT_NE(
      p.Stdout().find("Shutting down services in group") + p.Stderr().find("Shutting down services in group"),
      2 * std::string::npos);
}

// Redis has to be up at first, because an unreachable one ends the start-up itself (see
// RedisUnreachable below). It is stopped only after a 200, which shows that the later 400 comes
// from the loss of Redis.
TEST(Startup, HealthAnswers400WhileRedisIsDown) {
  auto redis = std::make_unique<RedisProcess>();
  int port = FreePort();
  std::string dir = TempDir();
  WriteFile(dir + "/tav.yaml", BaseConfig(port, redis->Addr()));
  Process p({BinaryPath(), "-f", dir + "/tav.yaml"}, dir);
  ASSERT_TRUE(p.WaitForStderr("Starting server at")) << p.Stderr();
  ASSERT_EQ(HttpWhenUp(port, "/health").status, 200);
  redis->Stop();
  for (const char* path : {"/health", "/v2/health"}) {
    HttpReply r = Http(port, "GET", path);
    EXPECT_EQ(r.status, 400) << path << " " << r.body;
    // The failure reply is plain text ending in a newline, unlike the JSON of the healthy one.
    EXPECT_EQ(r.headers["content-type"], "text/plain; charset=utf-8");
    EXPECT_EQ(r.headers["x-content-type-options"], "nosniff");
    EXPECT_FALSE(r.body.empty());
    EXPECT_EQ(r.body.back(), '\n');
  }
  // The log line is waited for on standard error first; standard output is searched only if it
  // does not come there.
  EXPECT_TRUE(p.WaitForStderr("ping the redis fail: ") ||
              p.Stdout().find("ping the redis fail: ") != std::string::npos);
}

// The counterpart of the 30s case above: 5s is below the 10 seconds there, so nothing is replaced.
// The check follows the start line because the replacement line, if written, would come before it.
TEST(Startup, ShortEtcdLeaseTimeoutPrintsNothing) {
  RedisProcess redis;
  int port = FreePort();
  std::string dir = TempDir();
  WriteFile(dir + "/tav.yaml", BaseConfig(port, redis.Addr(), "EtcdLeaseTimeout: 5s\n"));
  Process p({BinaryPath(), "-f", dir + "/tav.yaml"}, dir);
  ASSERT_TRUE(p.WaitForStderr("Starting server at")) << p.Stderr();
  EXPECT_EQ(p.Stderr().find("replace etcd lease timeout"), std::string::npos);
}

TEST(Startup, DefaultConfigPathIsRelativeToTheWorkingDirectory) {
  RedisProcess redis;
  int port = FreePort();
  std::string dir = TempDir();
  ::mkdir((dir + "/etc").c_str(), 0755);
  WriteFile(dir + "/etc/tavservice.yaml", BaseConfig(port, redis.Addr()));
  // No -f is given, so the process has to find etc/tavservice.yaml from the directory it runs in.
  // Finding the chosen port in the start line proves that this very file was read.
  Process p({BinaryPath()}, dir);
  ASSERT_TRUE(p.WaitForStderr("Starting server at 127.0.0.1:" + std::to_string(port))) << p.Stderr();
}

// Each start-up failure: what the process writes and how it ends.
struct FailureCase {
  // Becomes the last part of the test's name, so it must be unique in the table and made of
  // letters, digits and underscores only.
  const char* name;
  // A function rather than a text, because the port and the Redis address are known only once the
  // test runs.
  std::function<std::string(int port, const std::string& redis)> config;
  // Joined to the temporary directory, so it may hold a subdirectory. The extension matters:
  // tav.ini is refused although its content is a valid configuration.
  std::string file_name;
  // All of these must occur in the output, in any order; {path} stands for the full path of the
  // configuration file.
  std::vector<std::string> expected_texts;
  int status;  // -1: any non-zero
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// FailureCase. Without it a failing case would be shown as raw bytes.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class StartupFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(StartupFailure, EndsWithItsTextAndStatus) {
  const FailureCase& c = GetParam();
  // Runs in all the cases, so that one that fails for another reason is not ended by a missing
  // Redis instead.
  RedisProcess redis;
  int port = FreePort();
  std::string dir = TempDir();
  std::string path = dir + "/" + c.file_name;
  std::string text = c.config(port, redis.Addr());
  WriteFile(path, text);
  Process p({BinaryPath(), "-f", path}, dir);
  Exit e = p.Wait(30s);
  // A process that hangs instead of ending is caught here, before its status is looked at.
  ASSERT_TRUE(e.exited) << p.Stderr();
  if (c.status >= 0) {
    EXPECT_EQ(e.status, c.status) << p.Stderr();
  } else {
    EXPECT_NE(e.status, 0) << p.Stderr();
  }
  // The two streams are joined, so a case does not say which of them carries its text.
  std::string all = p.Stderr() + p.Stdout();
  for (const auto& t : c.expected_texts) {
    std::string want = t;
    // Replaces one placeholder per round, searching again from the start; 6 is the length of
    // {path}. UnknownExtension has two, so its text takes two rounds. The loop ends because the
    // path put in does not itself contain {path}.
    for (size_t at = want.find("{path}"); at != std::string::npos; at = want.find("{path}")) {
      want.replace(at, 6, path);
    }
    EXPECT_NE(all.find(want), std::string::npos) << "want: " << want << "\ngot: " << all;
  }
}

// The cases that use BaseConfig change one setting, or only the file's extension, so the expected
// error can be traced to that change. Where the rest of a message is left open, as after "{path},
// " in BadSyntax, only the fixed part is compared. The last argument names the tests after the
// cases, for example Table/StartupFailure.EndsWithItsTextAndStatus/BadSyntax.
INSTANTIATE_TEST_SUITE_P(
    Table, StartupFailure,
    ::testing::Values(FailureCase{"UnknownExtension",
                                  [](int port, const std::string& r) { return BaseConfig(port, r); },
                                  "tav.ini",
                                  {"error: config file {path}, unrecognized file type: {path}"},
                                  1},
                      FailureCase{"MissingFile",
                                  [](int, const std::string&) { return std::string(); },
                                  "missing-dir/x.yaml",
                                  {"error: config file {path}, "},
                                  1},
                      FailureCase{"BadSyntax",
                                  [](int, const std::string&) { return std::string("Name: [unclosed\n"); },
                                  "tav.yaml",
                                  {"error: config file {path}, "},
                                  1},
                      FailureCase{"OutOfRange",
                                  [](int port, const std::string& r) {
                                    return BaseConfig(port, r, "HeartbeatRegulate:\n  DefaultLimit: 50\n");
                                  },
                                  "tav.yaml",
                                  {"error: config file {path}, ", "DefaultLimit"},
                                  1},
                      FailureCase{"DatabaseUnreachable",
                                  [](int port, const std::string& r) {
                                    std::string c = BaseConfig(port, r);
                                    // Must be the port that BaseConfig writes: if the text is not
                                    // found, replace throws. With 13306 the 6 characters of "port:
                                    // " and the 5 digits are swapped for "port: 1". The search is
                                    // case-sensitive, so the service's own "Port: " is not hit.
                                    std::string mysql_port = Env("TAV_TEST_MYSQL_PORT", "13306");
                                    c.replace(c.find("port: " + mysql_port), 6 + mysql_port.size(),
                                              "port: 1");
                                    return c;
                                  },
                                  "tav.yaml",
                                  {"init database failed, err:", "database 127.0.0.1:1 failed: "},
                                  -1},
                      // Once taken in: the port wrapped to 16 bits, and the threads hung start-up.
                      FailureCase{"PortAbove16Bits",
                                  [](int port, const std::string& r) {
                                    std::string c = BaseConfig(port, r);
                                    // The newline is part of the search text, so the whole number
                                    // is matched and not the front of a longer one. Wrapped to 16
                                    // bits, 700000 would be 44640, a usable port, which is why the
                                    // range has to be checked before narrowing.
                                    const std::string line = "Port: " + std::to_string(port) + "\n";
                                    return c.replace(c.find(line), line.size(), "Port: 700000\n");
                                  },
                                  "tav.yaml",
                                  {"error: config file {path}, Port: value 700000 is out of range [1:65535]"},
                                  1},
                      FailureCase{
                          "NegativeThreads",
                          [](int port, const std::string& r) { return BaseConfig(port, r, "Threads: -5\n"); },
                          "tav.yaml",
                          {"error: config file {path}, Threads: value -5 is out of range [0:1024]"},
                          1},
                      FailureCase{"RedisUnreachable",
                                  [](int port, const std::string&) {
                                    // Takes a second free port in place of the running server's
                                    // address, so that nothing answers there.
                                    return BaseConfig(port, "127.0.0.1:" + std::to_string(FreePort()));
                                  },
                                  "tav.yaml",
                                  {"unreachable redis host"},
                                  1}),
    [](const auto& info) { return std::string(info.param.name); });

// Needs no configuration or Redis, as the process is expected to end at its command line. The
// usage text is recognised by the option and its description.
TEST(Startup, UnknownOptionGivesUsageAndNonZeroStatus) {
  Process p({BinaryPath(), "-x"});
  Exit e = p.Wait();
  ASSERT_TRUE(e.exited);
  EXPECT_NE(e.status, 0);
  EXPECT_NE(p.Stderr().find("-f"), std::string::npos) << p.Stderr();
  EXPECT_NE(p.Stderr().find("the config file"), std::string::npos) << p.Stderr();
}

TEST(Startup, DebugPortTakenEndsWithStatus1) {
  RedisProcess redis;  // also holds a port that the profiling listener cannot take
  int port = FreePort();
  std::string dir = TempDir();
  WriteFile(dir + "/tav.yaml",
            BaseConfig(port, redis.Addr(), "DebugMode:\n  Enable: true\n  ListenOn: " + redis.Addr() + "\n"));
  Process p({BinaryPath(), "-f", dir + "/tav.yaml"}, dir);
  Exit e = p.Wait(30s);
  ASSERT_TRUE(e.exited) << p.Stderr();
  EXPECT_EQ(e.status, 1) << p.Stderr();
  // The notice is expected although the listener cannot start, so it has to be written before the
  // process ends.
  EXPECT_NE(p.Stderr().find("Enable Debug Mode Start pprof on " + redis.Addr()), std::string::npos)
      << p.Stderr();
}

}  // namespace
}  // namespace tav::e2e
