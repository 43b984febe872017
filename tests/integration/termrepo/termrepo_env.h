#pragma once
// What the terminal repository and service tests run against: the stack's MariaDB (TAV_TEST_MYSQL_*)
// through a handle with a single pooled session, and a private redis-server.
//
// The tables `terminal_host`, `message_to_terminal_record`, `monitor_config` and
// `process_protect_config` are shared by every test run against the stack, and some cases need to
// know all their rows (every terminal, the one 'processes' row). So the single session gets temporary
// tables of the same layout under the same names: they shadow the real ones for that session only,
// which is the one every statement of the handle runs on.
#include <gtest/gtest.h>
#include <soci/soci.h>

#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/database/database.h"
#include "core/opctx/context.h"
#include "integration/database/mysql_env.h"
#include "pkg/qredis/redis.h"
#include "support/io_runner.h"
#include "support/redis_server.h"

namespace tav::testing {

inline const std::vector<std::string>& TermRepoTables() {
  static const std::vector<std::string> kTables = {"terminal_host", "message_to_terminal_record",
                                                   "monitor_config", "process_protect_config"};
  return kTables;
}

class TermRepoEnv : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    auto c = TestDatabaseConfig(GetParam());
    if (!c) GTEST_SKIP() << "TAV_TEST_MYSQL_PORT not set";
    config_ = *c;
    config_.Conn.Maximum = 1;
    config_.Conn.Idle = 1;
    auto db = database::NewDatabase(config_, &blocking_);
    ASSERT_TRUE(db) << db.error().Text();
    db_ = *db;
    std::string schema = config_.Database;
    auto made = io_.Run(db_->Run([schema](soci::session& s) {
      // MariaDB refuses LIKE onto the same name, so the copy is made under another name and renamed.
      for (const auto& t : TermRepoTables()) {
        s << "CREATE TEMPORARY TABLE termrepo_" + t + " LIKE " + schema + "." + t;
        s << "ALTER TABLE termrepo_" + t + " RENAME TO " + t;
      }
    }));
    ASSERT_TRUE(made) << made.error().Text();

    redis_server_ = std::make_unique<support::RedisServer>();
    qredis::Config rc;
    rc.Host = redis_server_->Address();
    auto redis = io_.Run(qredis::NewRedis(rc, io_.Executor()));
    ASSERT_TRUE(redis) << redis.error().Text();
    redis_ = *redis;

    ctx_ = std::make_unique<opctx::Context>(std::chrono::steady_clock::now() + std::chrono::seconds(30),
                                            logger::Logger(opctx::NewTraceId(), opctx::NewSpanId()));
  }

  void TearDown() override {
    if (db_) db_->Close();
  }

  // Runs a statement on the handle's session (so it sees the temporary tables).
  void Sql(std::string q) {
    auto r = io_.Run(db_->Run([q](soci::session& s) { s << q; }));
    ASSERT_TRUE(r) << q << ": " << r.error().Text();
  }
  void AddTerminal(const std::string& id, const std::string& devsn, std::optional<std::string> fqdn) {
    auto r = io_.Run(db_->Run([id, devsn, fqdn](soci::session& s) {
      std::string host = fqdn.value_or("");
      soci::indicator ind = fqdn ? soci::i_ok : soci::i_null;
      s << database::Rebind("INSERT INTO terminal_host (id, devsn, zel_fqdn) VALUES (?, ?, ?)"),
          soci::use(id), soci::use(devsn), soci::use(host, ind);
    }));
    ASSERT_TRUE(r) << r.error().Text();
  }
  std::optional<std::string> Fqdn(const std::string& devsn) {
    auto r = io_.Run(db_->Run([devsn](soci::session& s) -> std::optional<std::string> {
      std::string v;
      soci::indicator ind = soci::i_ok;
      s << database::Rebind("SELECT zel_fqdn FROM terminal_host WHERE devsn = ?"), soci::use(devsn),
          soci::into(v, ind);
      if (!s.got_data() || ind == soci::i_null) return std::nullopt;
      return v;
    }));
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : std::nullopt;
  }
  // Records whose id matches the LIKE pattern (ids hold no wildcards, so an id matches itself).
  int64_t CountRecords(const std::string& id) {
    auto r = io_.Run(db_->Run([id](soci::session& s) {
      long long n = 0;
      s << database::Rebind("SELECT COUNT(*) FROM message_to_terminal_record WHERE id LIKE ?"), soci::use(id),
          soci::into(n);
      return static_cast<int64_t>(n);
    }));
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : -1;
  }
  // SELECT statements the session has run so far (the server's own count for the session).
  int64_t SelectsRun() {
    auto r = io_.Run(db_->Run([](soci::session& s) {
      std::string name, value;
      s << "SHOW SESSION STATUS LIKE 'Com_select'", soci::into(name), soci::into(value);
      return std::stoll(value);
    }));
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : -1;
  }

  // SELECT statements fn made the session run, less what asking the count itself costs.
  template <class F>
  int64_t SelectsDuring(F fn) {
    int64_t a = SelectsRun();
    int64_t b = SelectsRun();
    fn();
    int64_t c = SelectsRun();
    return (c - b) - (b - a);
  }

  // Redis helpers.
  errors::Result<std::string> Get(const std::string& key) { return io_.Run(redis_->Get(key)); }
  bool Del(const std::string& key) { return static_cast<bool>(io_.Run(redis_->Del({key}))); }
  void Set(const std::string& key, const std::string& value) {
    auto r = io_.Run(redis_->Set(key, value));
    ASSERT_TRUE(r) << r.error().Text();
  }
  std::chrono::seconds Ttl(const std::string& key) {
    auto r = io_.Run(redis_->TTL(key));
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : std::chrono::seconds(-3);
  }
  void HSet(const std::string& key, std::vector<std::pair<std::string, std::string>> fields) {
    auto r = io_.Run(redis_->HSet(key, std::move(fields)));
    ASSERT_TRUE(r) << r.error().Text();
  }
  void SAdd(const std::string& key, std::vector<std::string> members) {
    auto r = io_.Run(redis_->SAdd(key, std::move(members)));
    ASSERT_TRUE(r) << r.error().Text();
  }
  std::map<std::string, std::string> HGetAll(const std::string& key) {
    auto r = io_.Run(redis_->HGetAll(key));
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : std::map<std::string, std::string>{};
  }

  const opctx::Context& Ctx() const { return *ctx_; }

  boost::asio::thread_pool blocking_{2};
  support::IoRunner io_;
  database::Config config_;
  std::shared_ptr<database::DB> db_;
  std::unique_ptr<support::RedisServer> redis_server_;
  std::shared_ptr<qredis::Redis> redis_;
  std::unique_ptr<opctx::Context> ctx_;
};

}  // namespace tav::testing
