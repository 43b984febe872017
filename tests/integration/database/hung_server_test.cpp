// A database server that stops answering (a stopped mariadbd: connections are accepted, statements
// taken, nothing comes back) costs a caller no more than its deadline: a statement that has not
// started never runs, and one that is running is cut off, its session closed; once the server
// answers again the pool serves as before.
#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <future>

#include "core/database/database.h"
#include "core/opctx/context.h"
#include "integration/database/mysql_env.h"
#include "support/io_runner.h"
#include "support/tcp_proxy.h"
#include "support/wait_until.h"

namespace tav::database {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

errors::Result<int> SelectOne(DB& db, support::IoRunner& io, opctx::Clock::duration within) {
  auto one = [](soci::session& s) {
    int v = 0;
    s << "SELECT 1", soci::into(v);
    return v;
  };
  return io.Run(db.Run(one, opctx::Clock::now() + within));
}

TEST(HungDatabase, StatementsGiveUpAtTheirDeadlineAndThePoolRecovers) {
  auto c = testing::TestDatabaseConfig("mysql");
  if (!c) GTEST_SKIP() << "TAV_TEST_MYSQL_PORT not set";
  support::TcpProxy proxy(c->Host, c->Port);
  c->Host = "127.0.0.1";
  c->Port = static_cast<uint16_t>(proxy.Port());
  // The driver's own read time-out is far away: only the deadline can end the waits below.
  c->Timeout = 60s;
  c->Conn.Maximum = 1;
  // One blocking thread: a stuck statement keeps the next one queued behind it.
  asio::thread_pool blocking(1);
  support::IoRunner io;
  auto db = NewDatabase(*c, &blocking);
  ASSERT_TRUE(db) << db.error().Text();
  ASSERT_TRUE(SelectOne(**db, io, 5s));

  proxy.Freeze();
  // Running on the hung server: cut off at the deadline.
  auto running = std::async(std::launch::async, [&] { return SelectOne(**db, io, 400ms); });
  // It holds the one session (and the one blocking thread) before the next statement comes.
  ASSERT_TRUE(
      support::WaitUntil([&] { return (*db)->Stats().InUse == 1; }, 5s, "the first statement's session"));
  // Queued behind it: never started.
  auto queued = SelectOne(**db, io, 200ms);
  ASSERT_FALSE(queued);
  EXPECT_TRUE(errors::Is(queued.error(), opctx::ErrDeadlineExceeded)) << queued.error().Text();
  EXPECT_NE(queued.error().Text().find("not started"), std::string::npos) << queued.error().Text();
  auto cut = running.get();
  ASSERT_FALSE(cut);
  EXPECT_TRUE(errors::Is(cut.error(), opctx::ErrDeadlineExceeded)) << cut.error().Text();
  // The cut session was closed, not kept for the next statement.
  EXPECT_EQ((*db)->Stats().Open, 0u);

  proxy.Thaw();
  auto again = SelectOne(**db, io, 5s);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(*again, 1);
  (*db)->Close();
}

}  // namespace
}  // namespace tav::database
