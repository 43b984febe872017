// The database layer against the stack's MariaDB, through the MySQL backend and through ODBC.
#include "core/database/database.h"

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include "integration/database/mysql_env.h"
#include "support/io_runner.h"

namespace tav::database {
namespace {

namespace asio = boost::asio;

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
    std::string q = Rebind("SELECT ? + ?");
    int a = 2, b = 3;
    s << q, soci::use(a), soci::use(b), soci::into(v);
    return v;
  };
  auto r = io_.Run(db_->Run(add));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, 5);
}

TEST_P(DatabaseTest, ExecCountsAffectedRows) {
  std::string id = "dbtest-exec-" + GetParam();
  auto del = io_.Run(db_->Exec("DELETE FROM monitor_config WHERE param_type = ?", id));
  ASSERT_TRUE(del) << del.error().Text();
  auto ins = io_.Run(db_->Exec("INSERT INTO monitor_config (param_type, param_value) VALUES (?, ?)", id, std::string("a,b")));
  ASSERT_TRUE(ins) << ins.error().Text();
  EXPECT_EQ(*ins, 1);
}

INSTANTIATE_TEST_SUITE_P(Drivers, DatabaseTest, ::testing::Values("mysql", "dm"));

}  // namespace
}  // namespace tav::database
