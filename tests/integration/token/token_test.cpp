// The exit-domain token store against MariaDB and a private Redis, once through the MySQL backend and
// once through ODBC (the "dm" driver path, here with MariaDB's ODBC driver).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <thread>
#include <unordered_set>

#include "core/database/database.h"
#include "entity/err_code.h"
#include "integration/database/mysql_env.h"
#include "pkg/qredis/redis.h"
#include "repo/token_repo.h"
#include "service/token_service.h"
#include "support/io_runner.h"
#include "support/redis_server.h"
#include "support/wait_until.h"

namespace tav {
namespace {

namespace asio = boost::asio;
using entity::TerminalExitDomainToken;
using std::chrono::system_clock;
using namespace std::chrono_literals;

// DATETIME keeps whole seconds.
system_clock::time_point Secs(system_clock::time_point tp) {
  return std::chrono::floor<std::chrono::seconds>(tp);
}

std::optional<int64_t> CodeOf(const errors::Error& err) {
  auto c = entity::FindErrCode(err);
  return c ? std::optional<int64_t>(c->Value()) : std::nullopt;
}

class TokenStoreTest : public ::testing::TestWithParam<std::string> {
 protected:
  static void SetUpTestSuite() { redis_server_ = new support::RedisServer(); }
  static void TearDownTestSuite() {
    delete redis_server_;
    redis_server_ = nullptr;
  }

  void SetUp() override {
    auto c = testing::TestDatabaseConfig(GetParam());
    if (!c) GTEST_SKIP() << "TAV_TEST_MYSQL_PORT not set";
    auto db = database::NewDatabase(*c, &blocking_);
    ASSERT_TRUE(db) << db.error().Text();
    db_ = *db;
    qredis::Config rc;
    rc.Host = redis_server_->Address();
    auto r = io_.Run(qredis::NewRedis(rc, io_.Executor()));
    ASSERT_TRUE(r) << r.error().Text();
    redis_ = *r;
    repo_ = repo::NewTokenRepo(db_, redis_);
    pool_ = pool::WorkerPool::New(io_.Executor(), 16);
    ctx_ = std::make_shared<opctx::Context>(opctx::Context::Background());
    // Each test owns the devsns with its own prefix.
    prefix_ =
        "tok-" + GetParam() + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-";
    for (auto& ch : prefix_)
      if (ch == '/') ch = '_';
    Sql("DELETE FROM terminal_exitdomain_token WHERE devsn LIKE ?", prefix_ + "%");
  }
  void TearDown() override {
    if (svc_) svc_->Close();
    // Statements still running on the blocking pool post their completion to io_: let them finish
    // before the members go.
    blocking_.join();
  }

  std::string Devsn(const std::string& name) { return prefix_ + name; }

  template <class... A>
  int64_t Sql(const std::string& q, A... args) {
    auto r = io_.Run(db_->Exec(q, std::move(args)...));
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : -1;
  }
  int64_t Rows(const std::string& devsn) {
    auto count = [devsn](soci::session& s) {
      int n = 0;
      s << "SELECT COUNT(*) FROM terminal_exitdomain_token WHERE devsn = :d", soci::use(devsn), soci::into(n);
      return n;
    };
    auto r = io_.Run(db_->Run(count));
    EXPECT_TRUE(r);
    return r ? *r : -1;
  }
  std::string RedisGet(const std::string& key) {
    auto v = io_.Run(redis_->Get(key));
    return v ? *v : "<nil>";
  }

  std::shared_ptr<service::TokenManagementService> Service(bool sweep, std::chrono::nanoseconds interval) {
    auto s = service::NewTokenService(repo_, pool_, sweep, interval);
    EXPECT_TRUE(s) << s.error().Text();
    svc_ = *s;
    return svc_;
  }

  static support::RedisServer* redis_server_;
  asio::thread_pool blocking_{4};
  support::IoRunner io_;
  std::shared_ptr<database::DB> db_;
  std::shared_ptr<qredis::Redis> redis_;
  std::shared_ptr<repo::TokenRepo> repo_;
  std::shared_ptr<pool::WorkerPool> pool_;
  std::shared_ptr<opctx::Context> ctx_;
  std::shared_ptr<service::TokenManagementService> svc_;
  std::string prefix_;
};
support::RedisServer* TokenStoreTest::redis_server_ = nullptr;

TEST_P(TokenStoreTest, MissingTokenIsMarkedForTenMinutesAndCreateClearsTheMarker) {
  const std::string devsn = Devsn("a");
  const std::string key = "terminalExitDomainToken:" + devsn;

  auto first = io_.Run(repo_->GetTokenByDevSn(*ctx_, devsn));
  ASSERT_FALSE(first);
  EXPECT_EQ(CodeOf(first.error()), 9);
  EXPECT_EQ(RedisGet(key), "default:TerminalExitDomainTokenNotExist");
  auto ttl = io_.Run(redis_->TTL(key));
  ASSERT_TRUE(ttl);
  EXPECT_GT(*ttl, 590s);
  EXPECT_LE(*ttl, 600s);

  // A row written behind the store's back is not seen while the marker lives: no query is made.
  Sql("INSERT INTO terminal_exitdomain_token (devsn, token, expire_time) VALUES (?, ?, ?)", devsn,
      std::string("behind"), database::ToLocalTm(system_clock::now() + 1h));
  auto marked = io_.Run(repo_->GetTokenByDevSn(*ctx_, devsn));
  ASSERT_FALSE(marked);
  EXPECT_EQ(CodeOf(marked.error()), 9);
  Sql("DELETE FROM terminal_exitdomain_token WHERE devsn = ?", devsn);

  // Creating the token clears the marker, so the next lookup sees it at once.
  TerminalExitDomainToken t{devsn, "tok-1", system_clock::now() + 1h, {}, {}};
  EXPECT_FALSE(io_.Run(repo_->CreateToken(*ctx_, t)));
  EXPECT_EQ(RedisGet(key), "<nil>");
  auto found = io_.Run(repo_->GetTokenByDevSn(*ctx_, devsn));
  ASSERT_TRUE(found) << found.error().Text();
  EXPECT_EQ(found->DevSn, devsn);
  EXPECT_EQ(found->Token, "tok-1");
  EXPECT_EQ(found->ExpireTime, Secs(t.ExpireTime));
  EXPECT_NE(found->CreateTime, system_clock::time_point{});  // read from the table's own time stamps
}

TEST_P(TokenStoreTest, ExpiryIsCheckedByTheServiceNotTheRepository) {
  auto svc = Service(false, 1h);
  struct Case {
    std::string name;
    std::optional<system_clock::time_point> expire;  // absent: NULL in the table
    std::optional<int64_t> service_code;
  };
  const auto now = system_clock::now();
  std::vector<Case> cases = {
      {"past", now - 1s, 2},
      {"null", std::nullopt, 2},
      {"future", now + 1h, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string devsn = Devsn(c.name);
    if (c.expire) {
      EXPECT_FALSE(io_.Run(
          repo_->CreateToken(*ctx_, TerminalExitDomainToken{devsn, "t-" + c.name, *c.expire, {}, {}})));
    } else {
      Sql("INSERT INTO terminal_exitdomain_token (devsn, token) VALUES (?, ?)", devsn, "t-" + c.name);
    }
    auto from_repo = io_.Run(repo_->GetTokenByDevSn(*ctx_, devsn));
    ASSERT_TRUE(from_repo) << from_repo.error().Text();
    EXPECT_EQ(from_repo->Token, "t-" + c.name);
    EXPECT_EQ(from_repo->ExpireTime, c.expire ? Secs(*c.expire) : system_clock::time_point{});

    auto from_service = io_.Run(svc->GetTokenByDevSn(*ctx_, devsn));
    if (c.service_code) {
      ASSERT_FALSE(from_service);
      EXPECT_EQ(CodeOf(from_service.error()), c.service_code);
    } else {
      ASSERT_TRUE(from_service) << from_service.error().Text();
      EXPECT_EQ(from_service->Token, "t-" + c.name);
    }
  }
  // No token at all: the repository's ErrCode 9 passes through.
  auto none = io_.Run(svc->GetTokenByDevSn(*ctx_, Devsn("none")));
  ASSERT_FALSE(none);
  EXPECT_EQ(CodeOf(none.error()), 9);
}

TEST_P(TokenStoreTest, UpdateAndDeleteLeaveTheMarkerAlone) {
  const std::string devsn = Devsn("u");
  const std::string key = "terminalExitDomainToken:" + devsn;
  const auto expire = system_clock::now() + 2h;

  // No row: the update succeeds and changes nothing.
  auto missing = io_.Run(repo_->UpdateToken(*ctx_, TerminalExitDomainToken{devsn, "new", expire, {}, {}}));
  ASSERT_TRUE(missing) << missing.error().Text();
  EXPECT_EQ(Rows(devsn), 0);

  ASSERT_FALSE(
      io_.Run(repo_->CreateToken(*ctx_, TerminalExitDomainToken{devsn, "old", system_clock::now(), {}, {}})));
  auto updated = io_.Run(repo_->UpdateToken(
      *ctx_, TerminalExitDomainToken{devsn, "new", expire, system_clock::now(), system_clock::now()}));
  ASSERT_TRUE(updated) << updated.error().Text();
  EXPECT_EQ(updated->Token, "new");
  EXPECT_EQ(updated->ExpireTime, expire);
  EXPECT_EQ(updated->CreateTime, system_clock::time_point{});  // the result carries no time stamps
  auto read = io_.Run(repo_->GetTokenByDevSn(*ctx_, devsn));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->Token, "new");
  EXPECT_EQ(read->ExpireTime, Secs(expire));

  EXPECT_FALSE(io_.Run(repo_->DeleteToken(*ctx_, devsn)));
  EXPECT_EQ(Rows(devsn), 0);
  EXPECT_EQ(RedisGet(key), "<nil>");
  // Deleting again is not an error; the next lookup finds no row and sets the marker.
  EXPECT_FALSE(io_.Run(repo_->DeleteToken(*ctx_, devsn)));
  auto gone = io_.Run(repo_->GetTokenByDevSn(*ctx_, devsn));
  ASSERT_FALSE(gone);
  EXPECT_EQ(RedisGet(key), "default:TerminalExitDomainTokenNotExist");
}

TEST_P(TokenStoreTest, AbsentTokensAreRefused) {
  errors::Error created = io_.Run(repo_->CreateToken(*ctx_, std::nullopt));
  ASSERT_TRUE(created);
  EXPECT_EQ(created.Text(), "create token dto nil");
  auto updated = io_.Run(repo_->UpdateToken(*ctx_, std::nullopt));
  ASSERT_FALSE(updated);
  EXPECT_EQ(CodeOf(updated.error()), 2);
}

TEST_P(TokenStoreTest, ListSkipsRowsWithoutTokenAndReportsTheFilterTime) {
  const auto now = system_clock::now();
  ASSERT_FALSE(
      io_.Run(repo_->CreateToken(*ctx_, TerminalExitDomainToken{Devsn("old"), "o", now - 1h, {}, {}})));
  ASSERT_FALSE(
      io_.Run(repo_->CreateToken(*ctx_, TerminalExitDomainToken{Devsn("new"), "n", now + 1h, {}, {}})));
  Sql("INSERT INTO terminal_exitdomain_token (devsn, expire_time) VALUES (?, ?)", Devsn("notoken"),
      database::ToLocalTm(now - 1h));

  entity::TerminalExitDomainTokenFilter filter{now};
  auto listed = io_.Run(repo_->ListTokensByFilter(*ctx_, filter));
  ASSERT_TRUE(listed) << listed.error().Text();
  std::vector<TerminalExitDomainToken> mine;
  for (const auto& t : *listed) {
    if (t.DevSn.rfind(prefix_, 0) == 0) mine.push_back(t);
  }
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine[0].DevSn, Devsn("old"));
  EXPECT_EQ(mine[0].Token, "o");
  EXPECT_EQ(mine[0].ExpireTime, now);
}

TEST_P(TokenStoreTest, BatchDeleteDeletesInOrder) {
  auto svc = Service(false, 1h);
  EXPECT_FALSE(io_.Run(svc->BatchDeleteToken(*ctx_, {})));
  for (auto name : {"x", "y"}) {
    ASSERT_FALSE(io_.Run(
        repo_->CreateToken(*ctx_, TerminalExitDomainToken{Devsn(name), "t", system_clock::now(), {}, {}})));
  }
  EXPECT_FALSE(io_.Run(svc->BatchDeleteToken(*ctx_, {Devsn("x"), Devsn("missing"), Devsn("y")})));
  EXPECT_EQ(Rows(Devsn("x")), 0);
  EXPECT_EQ(Rows(Devsn("y")), 0);
}

TEST_P(TokenStoreTest, SweepDeletesExpiredTokensOnlyWhenEnabled) {
  const auto now = system_clock::now();
  for (auto [name, expire] : {std::pair{"expired", now - 1s}, std::pair{"valid", now + 1h}}) {
    ASSERT_FALSE(
        io_.Run(repo_->CreateToken(*ctx_, TerminalExitDomainToken{Devsn(name), "t", expire, {}, {}})));
  }

  // Off: several sweep intervals pass and the expired row stays. (Not a wait for anything: the time
  // in which a sweep that must not run would have run.)
  auto off = Service(false, 50ms);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(Rows(Devsn("expired")), 1);
  off->Close();

  auto on = Service(true, 50ms);
  EXPECT_TRUE(
      support::WaitUntil([&] { return Rows(Devsn("expired")) == 0; }, 10s, "the expired row swept", 50ms));
  EXPECT_EQ(Rows(Devsn("valid")), 1);
}

// The sweep lists a terminal, then deletes it; a token issued again in between (an update of the row,
// or a new row beside the expired one) must survive the delete.
TEST_P(TokenStoreTest, SweepKeepsATokenIssuedAgainAfterTheListing) {
  auto svc = Service(false, 1h);
  const auto now = system_clock::now();
  const std::string updated = Devsn("updated"), beside = Devsn("beside"), stale = Devsn("stale");
  for (const auto& d : {updated, beside, stale}) {
    ASSERT_FALSE(io_.Run(repo_->CreateToken(*ctx_, TerminalExitDomainToken{d, "old", now - 1h, {}, {}})));
  }
  entity::TerminalExitDomainTokenFilter filter{now};
  auto listed = io_.Run(repo_->ListTokensByFilter(*ctx_, filter));
  ASSERT_TRUE(listed) << listed.error().Text();
  std::vector<std::string> devsns;
  for (const auto& t : *listed) {
    if (t.DevSn.rfind(prefix_, 0) == 0) devsns.push_back(t.DevSn);
  }
  ASSERT_EQ(devsns.size(), 3u);

  // Issued again between the listing and the delete.
  ASSERT_TRUE(io_.Run(repo_->UpdateToken(*ctx_, TerminalExitDomainToken{updated, "new", now + 1h, {}, {}})));
  ASSERT_FALSE(io_.Run(repo_->CreateToken(*ctx_, TerminalExitDomainToken{beside, "new", now + 1h, {}, {}})));

  EXPECT_FALSE(io_.Run(svc->BatchDeleteExpiredToken(*ctx_, devsns, filter.ExpireTime)));
  EXPECT_EQ(Rows(stale), 0);
  EXPECT_EQ(Rows(updated), 1);
  EXPECT_EQ(Rows(beside), 1);
  for (const auto& d : {updated, beside}) {
    auto t = io_.Run(svc->GetTokenByDevSn(*ctx_, d));
    ASSERT_TRUE(t) << d << ": " << t.error().Text();
    EXPECT_EQ(t->Token, "new");
  }
}

// The listing compares the column with a time, as the insert writes it. Compared with text, the server
// converts the text by rules of its own (MariaDB drops the offset and says so in a warning; MySQL 8
// shifts it into the session's zone), so the probe first shows that text is noticed.
TEST_P(TokenStoreTest, ListingComparesTimesNotText) {
  auto c = testing::TestDatabaseConfig(GetParam());
  ASSERT_TRUE(c);
  c->Conn.Maximum = 1;  // one session: the warning count read next belongs to the listing
  c->Conn.Idle = 1;
  auto one = database::NewDatabase(*c, &blocking_);
  ASSERT_TRUE(one) << one.error().Text();
  auto single = repo::NewTokenRepo(*one, redis_);
  const auto now = system_clock::now();
  ASSERT_FALSE(
      io_.Run(single->CreateToken(*ctx_, TerminalExitDomainToken{Devsn("w"), "t", now - 1h, {}, {}})));
  auto warnings = [&] {
    auto count_work = [](soci::session& s) {
      long long n = -1;
      s << "SELECT @@warning_count", soci::into(n);
      return n;
    };
    auto n = io_.Run((*one)->Run(count_work));
    EXPECT_TRUE(n) << n.error().Text();
    return n ? *n : -1;
  };

  const std::string text = entity::RFC3339Nano(now);
  auto as_text = [&text](soci::session& s) {
    long long n = 0;
    s << database::Rebind("SELECT count(*) FROM terminal_exitdomain_token WHERE expire_time < ?"),
        soci::use(text), soci::into(n);
    return n;
  };
  ASSERT_TRUE(io_.Run((*one)->Run(as_text)));
  ASSERT_GT(warnings(), 0) << "the probe does not notice a comparison with text";

  auto listed = io_.Run(single->ListTokensByFilter(*ctx_, entity::TerminalExitDomainTokenFilter{now}));
  ASSERT_TRUE(listed) << listed.error().Text();
  EXPECT_EQ(warnings(), 0);
  (*one)->Close();
}

// Rows are expected one per terminal; where a terminal has several, the lookup reads the one written
// last.
TEST_P(TokenStoreTest, LookupReadsTheNewestOfSeveralRows) {
  const std::string devsn = Devsn("twice");
  const auto now = system_clock::now();
  Sql("INSERT INTO terminal_exitdomain_token (devsn, token, expire_time, create_at, update_at) VALUES (?, ?, "
      "?, ?, ?)",
      devsn, std::string("newer"), database::ToLocalTm(now + 2h), database::ToLocalTm(now - 1h),
      database::ToLocalTm(now - 1min));
  Sql("INSERT INTO terminal_exitdomain_token (devsn, token, expire_time, create_at, update_at) VALUES (?, ?, "
      "?, ?, ?)",
      devsn, std::string("older"), database::ToLocalTm(now - 1h), database::ToLocalTm(now - 2h),
      database::ToLocalTm(now - 2h));
  auto t = io_.Run(repo_->GetTokenByDevSn(*ctx_, devsn));
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_EQ(t->Token, "newer");
}

// The server-driven exit asks the table, not the markers, which terminals have a row, then updates
// every row of those (a duplicate included) and inserts rows for the others, kMaxTokensPerStatement
// terminals at a time; both clear the markers a racing lookup may have left.
TEST_P(TokenStoreTest, BatchOperationsOfTheServerDrivenExit) {
  auto svc = Service(false, 1h);
  const auto now = system_clock::now();
  const std::string valid = Devsn("valid"), expired = Devsn("expired"), none = Devsn("none");
  for (const auto& [devsn, expire] :
       {std::pair{valid, now + 1h}, std::pair{valid, now + 2h}, std::pair{expired, now - 1h}}) {
    Sql("INSERT INTO terminal_exitdomain_token (devsn, token, expire_time) VALUES (?, ?, ?)", devsn,
        std::string("old"), database::ToLocalTm(expire));
  }
  for (const auto& d : {expired, none}) {
    ASSERT_TRUE(
        io_.Run(redis_->Set("terminalExitDomainToken:" + d, "default:TerminalExitDomainTokenNotExist")));
  }

  auto exist = io_.Run(svc->BatchExistTokenByDevSns(*ctx_, {valid, expired, none, valid}));
  ASSERT_TRUE(exist) << exist.error().Text();
  EXPECT_EQ(*exist, (std::unordered_set<std::string>{valid, expired}));

  const auto expire = now + 3h;
  EXPECT_EQ(
      io_.Run(svc->BatchWriteToken(*ctx_, {{valid, true}, {none, false}, {expired, true}}, "new", expire)),
      std::nullopt);
  for (const auto& d : {valid, expired, none}) {
    SCOPED_TRACE(d);
    EXPECT_EQ(RedisGet("terminalExitDomainToken:" + d), "<nil>");
    auto t = io_.Run(svc->GetTokenByDevSn(*ctx_, d));
    ASSERT_TRUE(t) << t.error().Text();
    EXPECT_EQ(t->Token, "new");
    EXPECT_EQ(t->ExpireTime, Secs(expire));
  }
  EXPECT_EQ(Rows(valid), 2);  // both rows carry the new token; none is added
  EXPECT_EQ(Rows(none), 1);

  // More terminals than one statement takes.
  std::vector<std::string> many;
  std::vector<repo::TokenWrite> creates, updates;
  for (size_t i = 0; i < repo::kMaxTokensPerStatement * 2 + 5; ++i) {
    many.push_back(Devsn("m" + std::to_string(i)));
    creates.push_back({many.back(), false});
    updates.push_back({many.back(), true});
  }
  EXPECT_EQ(io_.Run(svc->BatchWriteToken(*ctx_, creates, "bulk", expire)), std::nullopt);
  auto bulk = io_.Run(svc->BatchExistTokenByDevSns(*ctx_, many));
  ASSERT_TRUE(bulk) << bulk.error().Text();
  EXPECT_EQ(bulk->size(), many.size());
  EXPECT_EQ(io_.Run(svc->BatchWriteToken(*ctx_, updates, "bulk-2", expire)), std::nullopt);
  auto last = io_.Run(repo_->GetTokenByDevSn(*ctx_, many.back()));
  ASSERT_TRUE(last) << last.error().Text();
  EXPECT_EQ(last->Token, "bulk-2");
}

// A group write that fails at one terminal stops there: the terminals before it keep the new token
// (also those written in the same statement as the failing one), those after it are not stored, and
// the failure names the terminal and what was done to it. The database refuses the new token for
// the terminals named "...-refuse".
TEST_P(TokenStoreTest, GroupWriteStopsAtTheTerminalWhoseRowFailed) {
  for (const char* timing : {"INSERT", "UPDATE"}) {
    Sql(fmt::format(
        "CREATE TRIGGER IF NOT EXISTS tav_test_refuse_token_{0} BEFORE {0} ON terminal_exitdomain_token "
        "FOR EACH ROW IF NEW.devsn LIKE '%-refuse' AND NEW.token = 'tok-refused' THEN "
        "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'token refused'; END IF",
        timing));
  }
  auto svc = Service(false, 1h);
  const auto expire = system_clock::now() + 1h;
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, bool>> writes;  // name, has a row already
    bool update_fails;
  } cases[] = {
      {"inserts", {{"a", false}, {"b-refuse", false}, {"c", false}}, false},
      {"updates around a failing insert", {{"a", true}, {"b-refuse", false}, {"c", true}}, false},
      {"inserts around a failing update", {{"a", false}, {"b-refuse", true}, {"c", false}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sql("DELETE FROM terminal_exitdomain_token WHERE devsn LIKE ?", prefix_ + "%");
    std::vector<repo::TokenWrite> writes;
    for (const auto& [name, has_row] : c.writes) {
      if (has_row) {
        Sql("INSERT INTO terminal_exitdomain_token (devsn, token, expire_time) VALUES (?, 'old', ?)",
            Devsn(name), database::ToLocalTm(expire));
      }
      writes.push_back({Devsn(name), has_row});
    }
    auto failure = io_.Run(svc->BatchWriteToken(*ctx_, writes, "tok-refused", expire));
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->At, 1u);
    EXPECT_EQ(failure->Update, c.update_fails);
    if (c.update_fails) {
      EXPECT_EQ(CodeOf(failure->Err), 7);
    } else {
      EXPECT_NE(failure->Err.Text().find("token refused"), std::string::npos) << failure->Err.Text();
    }
    // Read from the table: a lookup through the store would leave not-exist markers behind.
    auto token_of = [&](const std::string& name) {
      auto read = [devsn = Devsn(name)](soci::session& s) {
        std::string token = "none";
        s << "SELECT token FROM terminal_exitdomain_token WHERE devsn = :d", soci::use(devsn),
            soci::into(token);
        return token;
      };
      auto t = io_.Run(db_->Run(read));
      return t ? *t : t.error().Text();
    };
    EXPECT_EQ(token_of("a"), "tok-refused");
    EXPECT_EQ(token_of("b-refuse"), c.writes[1].second ? "old" : "none");
    EXPECT_EQ(token_of("c"), c.writes[2].second ? "old" : "none");
  }
  for (const char* timing : {"INSERT", "UPDATE"}) {
    Sql(fmt::format("DROP TRIGGER IF EXISTS tav_test_refuse_token_{}", timing));
  }
}

TEST_P(TokenStoreTest, SweepIntervalMustBePositiveWhenEnabled) {
  for (auto interval : {std::chrono::nanoseconds(0), std::chrono::nanoseconds(-1s)}) {
    auto refused = service::NewTokenService(repo_, pool_, true, interval);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().Text().find("ClearTokenDataInterval"), std::string::npos);
    EXPECT_TRUE(service::NewTokenService(repo_, pool_, false, interval));
  }
}

INSTANTIATE_TEST_SUITE_P(Drivers, TokenStoreTest, ::testing::Values("mysql", "dm"));

}  // namespace
}  // namespace tav
