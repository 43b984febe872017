// The database layer against the stack's MariaDB, through the MySQL backend and through ODBC.
#include "core/database/database.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <boost/asio/thread_pool.hpp>
#include <future>
#include <sstream>

#include "core/logger/logger.h"
#include "core/opctx/context.h"
#include "entity/err_code.h"
#include "integration/database/mysql_env.h"
#include "repo/terminal_info_repo.h"
#include "service/token_service.h"
#include "support/io_runner.h"
#include "support/redis_server.h"
#include "support/wait_until.h"

namespace tav::database {
namespace {

namespace asio = boost::asio;

// Runs its tests once for each driver name that GetParam() gives. When no test server is
// configured, SetUp skips and the test body does not run, so db_ is never used while null. The
// database gets a raw pointer to blocking_, so that pool is declared first and destroyed last.
class DatabaseTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    auto c = testing::TestDatabaseConfig(GetParam());
    if (!c) GTEST_SKIP() << "TAV_TEST_MYSQL_PORT not set";
    config_ = *c;
    auto db = NewDatabase(config_, &blocking_);
    ASSERT_TRUE(db) << db.error().Text();
    db_ = *db;
  }
  asio::thread_pool blocking_{4};
  support::IoRunner io_;
  Config config_;
  std::shared_ptr<DB> db_;
};

TEST_P(DatabaseTest, RunAndExec) {
  auto add = [](soci::session& s) {
    int v = 0;
    // Run hands over the bare SOCI session, so the ? marks go through Rebind here, while Exec is
    // given them directly.
    std::string q = Rebind("SELECT ? + ?");
    int a = 2, b = 3;
    // SOCI binds by reference and executes at the end of the full expression, so a, b and v must
    // be named variables that live until then.
    s << q, soci::use(a), soci::use(b), soci::into(v);
    return v;
  };
  auto r = io_.Run(db_->Run(add));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, 5);
}

TEST_P(DatabaseTest, ExecCountsAffectedRows) {
  std::string id = "dbtest-exec-" + GetParam();
  // Removes the row an earlier run may have left. The driver name in the key keeps the two
  // drivers' rows apart in the shared table.
  auto del = io_.Run(db_->Exec("DELETE FROM monitor_config WHERE param_type = ?", id));
  ASSERT_TRUE(del) << del.error().Text();
  auto ins = io_.Run(db_->Exec("INSERT INTO monitor_config (param_type, param_value) VALUES (?, ?)", id,
                               std::string("a,b")));
  ASSERT_TRUE(ins) << ins.error().Text();
  EXPECT_EQ(*ins, 1);
}

TEST_P(DatabaseTest, UpdateOfNoRowIsReportedByVerify) {
  auto res = io_.Run(db_->Exec("UPDATE monitor_config SET param_value = ? WHERE param_type = ?",
                               std::string("x"), std::string("dbtest-no-such-row")));
  // An UPDATE that matches nothing still succeeds as a statement; this helper takes the whole
  // result and turns a count of 0 into an error.
  errors::Error err = VerifySqlExecuteResultAffected(res);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "sql execute but no rows affected");
}

TEST_P(DatabaseTest, ScanRowReadsNullsIntoOptionalsOnly) {
  // Two errors travel back separately: the outer Result fails when the good scan goes wrong, while
  // the pair's second member carries the refusal the test expects.
  auto read = [](soci::session& s) -> errors::Result<std::pair<std::optional<std::string>, errors::Error>> {
    soci::rowset<soci::row> rows =
        (s.prepare << "SELECT CAST(NULL AS CHAR), 'v', 7, CAST('2026-01-02 03:04:05' AS DATETIME)");
    const soci::row& r = *rows.begin();
    std::optional<std::string> null_text;
    std::string text;
    int64_t n = 0;
    TimePoint at;
    // Destinations are given in column order, and their types choose the conversion. Only the
    // first column is NULL, so only it needs an optional.
    errors::Error ok = ScanRow(r, {&null_text, &text, &n, &at});
    if (ok) return errors::Fail(ok);
    std::tm want{};
    // tm_year counts from 1900 and tm_mon from 0, so 126 and 0 mean January 2026.
    want.tm_year = 126, want.tm_mon = 0, want.tm_mday = 2, want.tm_hour = 3, want.tm_min = 4, want.tm_sec = 5;
    if (text != "v" || n != 7 || at != FromLocalTm(want)) return errors::Fail("wrong values");
    std::string into_plain;
    // Scans the same row again with a plain string in the NULL column's place, which must be
    // refused rather than read as empty text.
    errors::Error refused = ScanRow(r, {&into_plain, &text, &n, &at});
    return std::pair{null_text, refused};
  };
  auto r = io_.Run(db_->Run(read));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_FALSE(r->first.has_value());
  ASSERT_TRUE(r->second);
  EXPECT_NE(r->second.Text().find("converting NULL to string is unsupported"), std::string::npos);
}

// The server's id of the session a statement ran on.
int64_t SessionId(support::IoRunner& io, DB& db) {
  auto id = [](soci::session& s) {
    long long v = 0;
    s << "SELECT CONNECTION_ID()", soci::into(v);
    return static_cast<int64_t>(v);
  };
  auto r = io.Run(db.Run(id));
  EXPECT_TRUE(r) << r.error().Text();
  // No server session has the id -1. The failed expectation above marks the test as failed but
  // lets it go on.
  return r ? *r : -1;
}

TEST_P(DatabaseTest, SessionsOlderThanLifeOrIdleLongerThanIdleLifeAreReplaced) {
  const int64_t first = SessionId(io_, *db_);
  EXPECT_EQ(SessionId(io_, *db_), first);  // an idle session is reused

  db_->SetConnMaxLifetime(std::chrono::milliseconds(200));
  // The wait just polls the counters and borrows nothing, so the pool has to close the session on
  // its own.
  ASSERT_TRUE(support::WaitUntil([&] { return db_->Stats().ClosedMaxLifetime >= 1; }, std::chrono::seconds(5),
                                 "the session closed for its age"));
  const int64_t second = SessionId(io_, *db_);
  EXPECT_NE(second, first);

  // Raises the age limit out of reach first, so that the second session can end for its idle time
  // alone.
  db_->SetConnMaxLifetime(std::chrono::hours(1));
  db_->SetConnMaxIdleTime(std::chrono::milliseconds(200));
  ASSERT_TRUE(support::WaitUntil([&] { return db_->Stats().ClosedMaxIdleTime >= 1; }, std::chrono::seconds(5),
                                 "the session closed for its idle time"));
  EXPECT_NE(SessionId(io_, *db_), second);
}

// A borrower with a deadline waits for a session no longer than that, and a statement whose
// deadline passed before its turn is not run.
TEST_P(DatabaseTest, WaitsForASessionEndAtTheDeadline) {
  db_->SetMaxOpenConns(1);
  // Takes the one session allowed, so the next Acquire can do nothing but wait until its 100 ms
  // are over.
  auto held = db_->Acquire();
  ASSERT_TRUE(held);
  auto late = db_->Acquire(std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
  ASSERT_FALSE(late);
  EXPECT_TRUE(errors::Is(late.error(), opctx::ErrDeadlineExceeded)) << late.error().Text();

  bool ran = false;
  auto statement = [&ran](soci::session&) { ran = true; };
  // The deadline is already 1 ms in the past, so the statement must be refused without being
  // called; ran shows whether it was.
  auto past = io_.Run(db_->Run(statement, std::chrono::steady_clock::now() - std::chrono::milliseconds(1)));
  ASSERT_FALSE(past);
  EXPECT_TRUE(errors::Is(past.error(), opctx::ErrDeadlineExceeded));
  EXPECT_FALSE(ran);
  { auto gone = std::move(*held); }
  // The block above moved the lease into a local that ended at its brace, which gave the session
  // back, so this statement can run.
  EXPECT_TRUE(io_.Run(db_->Run(statement, std::chrono::steady_clock::now() + std::chrono::seconds(5))));
  EXPECT_TRUE(ran);
}

// Idle sessions past IdleLife or Life are closed while the pool is not used at all, on the server too.
TEST_P(DatabaseTest, QuietPoolClosesItsExpiredSessions) {
  for (bool by_life : {false, true}) {
    SCOPED_TRACE(by_life ? "Life" : "IdleLife");
    // Leaves one idle session in the pool and remembers its server id, to be looked up after the
    // pool has closed it.
    const int64_t idle_id = SessionId(io_, *db_);
    if (by_life) {
      db_->SetConnMaxLifetime(std::chrono::milliseconds(300));
    } else {
      db_->SetConnMaxIdleTime(std::chrono::milliseconds(300));
    }
    EXPECT_TRUE(support::WaitUntil(
        [&] {
          PoolStats st = db_->Stats();
          return st.Idle == 0 && st.Open == 0;
        },
        std::chrono::seconds(5), "the idle session closed"));
    // Both limits go back to zero so that a 300 ms setting reaches neither the query below nor the
    // next round.
    db_->SetConnMaxLifetime(std::chrono::nanoseconds(0));
    db_->SetConnMaxIdleTime(std::chrono::nanoseconds(0));
    // The server no longer has that connection.
    auto alive = [idle_id](soci::session& s) {
      // n starts at -1, so a count that was never read cannot pass for the expected 0.
      long long id = idle_id, n = -1;
      s << "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = :id", soci::use(id), soci::into(n);
      return n;
    };
    auto n = io_.Run(db_->Run(alive));
    ASSERT_TRUE(n) << n.error().Text();
    EXPECT_EQ(*n, 0);
  }
}

TEST_P(DatabaseTest, IdleAndMaximumBoundTheSessions) {
  // A MySQL pool keeps one place of its maximum for the session that ends cut-off statements.
  const uint64_t reserved = db_->Stats().Reserved;
  EXPECT_EQ(reserved, GetParam() == "mysql" ? 1u : 0u);
  // Leaves two sessions to borrow with either driver: 2 + 1 = 3 for mysql, 2 + 0 = 2 for dm.
  db_->SetMaxOpenConns(2 + reserved);
  db_->SetMaxIdleConns(1);
  auto a = db_->Acquire();
  auto b = db_->Acquire();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(db_->Stats().Open, 2u);

  // A third borrower waits until one of the two comes back.
  auto third = std::async(std::launch::async, [&] { return db_->Acquire().has_value(); });
  // A time-out here is the proof that the third borrower is really waiting.
  EXPECT_EQ(third.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  { auto gone = std::move(*a); }
  EXPECT_TRUE(third.get());
  { auto gone = std::move(*b); }
  // Of the two sessions back in the pool one is kept idle, the other closed.
  PoolStats st = db_->Stats();
  // The third borrower's session came back first and filled the one idle place; b's then found it
  // taken and was closed, which leaves Open at 1.
  EXPECT_EQ(st.Idle, 1u);
  EXPECT_EQ(st.Open, 1u);
  EXPECT_GE(st.ClosedMaxIdle, 1u);
}

TEST(NewDatabaseTest, UnreachableServerIsLoggedAndNamed) {
  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  ASSERT_FALSE(logger::SetUpWithSinks(logger::LogConf{}, sink));
  Config c;
  c.Database = "d";
  // Nothing listens on a free port, so the connection attempt fails without needing a server.
  c.Port = static_cast<uint16_t>(support::FreeLoopbackPort());
  c.Timeout = std::chrono::seconds(2);
  for (std::string driver : {"mysql", "nosuchdriver"}) {
    SCOPED_TRACE(driver);
    c.Driver = driver;
    auto db = NewDatabase(c);
    ASSERT_FALSE(db);
    // rfind with position 0 matches at the start or not at all, so this checks the prefix and
    // leaves the driver's own error text open.
    EXPECT_EQ(db.error().Text().rfind(
                  fmt::format("connect to {} database 127.0.0.1:{} failed: ", driver, c.Port), 0),
              0u)
        << db.error().Text();
  }
  logger::Flush();
  const std::string line = out.str();
  EXPECT_NE(line.find("\"content\":\"connect to database failed\""), std::string::npos) << line;
  EXPECT_NE(line.find("\"driver\":\"mysql\""), std::string::npos);
  EXPECT_NE(line.find("\"host\":\"127.0.0.1\""), std::string::npos);
  EXPECT_NE(line.find(fmt::format("\"port\":{}", c.Port)), std::string::npos);
  EXPECT_NE(line.find("\"error\":"), std::string::npos);
  // The logged caller is this test, the place that called NewDatabase, not a line inside the
  // database layer.
  EXPECT_NE(line.find("\"caller\":\"database/database_test.cpp:"), std::string::npos) << line;
  // Sets the logger up afresh before the local stream that the sink writes to goes out of scope.
  ASSERT_FALSE(logger::SetUp(logger::LogConf{}));
}

// The terminal information lookup of the policy relay.
TEST_P(DatabaseTest, GetTerminalInfoByDevsn) {
  const std::string p = "dbtest-info-" + GetParam() + "-";
  // Clears the rows of earlier runs by prefix; the prefix holds the driver name, so one driver's
  // run leaves the other's rows alone.
  ASSERT_TRUE(io_.Run(db_->Exec("DELETE FROM terminal_host WHERE devsn LIKE ?", p + "%")));
  ASSERT_TRUE(io_.Run(db_->Exec("INSERT INTO terminal_host (id, devsn, zel_fqdn) VALUES (?, ?, ?)", p + "id1",
                                p + "known", std::string("pc1.corp.example"))));
  ASSERT_TRUE(
      io_.Run(db_->Exec("INSERT INTO terminal_host (id, devsn) VALUES (?, ?)", p + "id2", p + "nofqdn")));
  auto repo = repo::NewTerminalInfoRepo(db_, nullptr);
  auto ctx = std::make_shared<opctx::Context>(opctx::Context::Background());

  auto known = io_.Run(repo->GetTerminalInfoByDevsn(*ctx, p + "known"));
  ASSERT_TRUE(known) << known.error().Text();
  // The pair is the row's id followed by its zel_fqdn.
  EXPECT_EQ(known->first, p + "id1");
  EXPECT_EQ(known->second, "pc1.corp.example");
  // A row without a zel_fqdn and a devsn without a row fail alike, with the same error code, so a
  // caller cannot tell them apart by it.
  for (std::string devsn : {p + "nofqdn", p + "unknown"}) {
    auto failed = io_.Run(repo->GetTerminalInfoByDevsn(*ctx, devsn));
    ASSERT_FALSE(failed) << devsn;
    EXPECT_EQ(entity::FindErrCode(failed.error()), entity::ErrDatabaseOperatorFailed);
  }
}

// The names arrive as GetParam(), which picks the configuration and also marks the test rows.
// NewDatabaseTest is a plain TEST and runs once, outside this list.
INSTANTIATE_TEST_SUITE_P(Drivers, DatabaseTest, ::testing::Values("mysql", "dm"));

}  // namespace
}  // namespace tav::database
