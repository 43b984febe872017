// Statements cut off at their deadline while they wait for a locked table: each is ended on the
// server too, and its session keeps its place among the pool's open ones until the server has let it
// go, so a pool facing a locked table never holds more connections than its maximum.
#include <gtest/gtest.h>
#include <soci/mysql/soci-mysql.h>

#include <atomic>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "core/database/database.h"
#include "core/opctx/context.h"
#include "integration/database/mysql_env.h"
#include "support/io_runner.h"
#include "support/wait_until.h"

namespace tav::database {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr const char* kTable = "tav_test_locked_table";

// Statements of the pool waiting on the test's table, as the server lists them.
long long Waiting(soci::session& s) {
  long long n = 0;
  s << "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE 'SELECT COUNT(*) FROM "
       "tav_test_locked_table%'",
      soci::into(n);
  return n;
}

TEST(LockedTable, CutOffStatementsAreEndedOnTheServerAndKeepTheirPlaceUntilThen) {
  auto c = testing::TestDatabaseConfig("mysql");
  if (!c) GTEST_SKIP() << "TAV_TEST_MYSQL_PORT not set";
  c->Conn.Maximum = 3;  // two sessions for statements, one kept for ending cut-off ones
  asio::thread_pool blocking(8);
  support::IoRunner io;
  auto db = NewDatabase(*c, &blocking);
  ASSERT_TRUE(db) << db.error().Text();
  ASSERT_EQ((*db)->Stats().Reserved, 1u);

  soci::session admin(*soci::factory_mysql(), MySQLConnectText(*c));
  admin << "CREATE TABLE IF NOT EXISTS " << kTable << " (id INT)";
  soci::session locker(*soci::factory_mysql(), MySQLConnectText(*c));
  locker << "LOCK TABLES " << kTable << " WRITE";

  // Twelve statements at once against the locked table, given from 200 ms to 750 ms each, so that
  // sessions come free while others still wait for one; the server is watched all along.
  std::atomic<bool> done{false};
  std::atomic<long long> most_waiting{0};
  std::thread watcher([&] {
    soci::session watch(*soci::factory_mysql(), MySQLConnectText(*c));
    while (!done) {
      const long long n = Waiting(watch);
      if (n > most_waiting) most_waiting = n;
      std::this_thread::sleep_for(5ms);
    }
  });
  auto count = [](soci::session& s) {
    long long n = 0;
    s << "SELECT COUNT(*) FROM tav_test_locked_table", soci::into(n);
    return n;
  };
  std::vector<std::future<errors::Result<long long>>> runs;
  const auto start = opctx::Clock::now();
  for (int i = 0; i < 12; ++i) {
    const auto deadline = start + 200ms + i * 50ms;
    runs.push_back(
        std::async(std::launch::async, [&, deadline] { return io.Run((*db)->Run(count, deadline)); }));
  }
  for (auto& r : runs) {
    auto got = r.get();
    ASSERT_FALSE(got);
    EXPECT_TRUE(errors::Is(got.error(), opctx::ErrDeadlineExceeded)) << got.error().Text();
  }
  // With the table still locked, the server has let every one of them go.
  soci::session watch(*soci::factory_mysql(), MySQLConnectText(*c));
  EXPECT_TRUE(support::WaitUntil([&] { return Waiting(watch) == 0; }, 5s, "the cut-off statements to end"));
  EXPECT_TRUE(
      support::WaitUntil([&] { return (*db)->Stats().Lingering == 0; }, 5s, "their places to be free"));
  done = true;
  watcher.join();
  EXPECT_GE(most_waiting.load(), 1);
  EXPECT_LE(most_waiting.load(), 2) << "more statements waited on the server than the pool has sessions";
  EXPECT_LE((*db)->Stats().Open, 2u);

  // The pool serves again while the lock stands, on sessions of its own.
  auto one = [](soci::session& s) {
    int v = 0;
    s << "SELECT 1", soci::into(v);
    return v;
  };
  EXPECT_EQ(io.Run((*db)->Run(one, opctx::Clock::now() + 5s)).value_or(0), 1);
  locker << "UNLOCK TABLES";
  (*db)->Close();
}

}  // namespace
}  // namespace tav::database
