// TerminalManagementRepo against MariaDB and a private redis-server: the SQL statements, the Redis
// keys and lifetimes, the cache-then-database lookups and the error values callers rely on.
#include "repo/terminal_repo.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "entity/err_code.h"
#include "integration/termrepo/termrepo_env.h"
#include "pkg/qredis/redis_error.h"

namespace tav::repo {
namespace {

using entity::UserMessagePushToTerminalRecord;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// The id is generated last because it is made from the other fields: "m-create", "D-create" and 3
// give "m-create:D-create:3". Two records that differ in status alone are therefore different
// records.
UserMessagePushToTerminalRecord Record(std::string uuid, std::string devsn, entity::MessageStatus status) {
  UserMessagePushToTerminalRecord r{"", std::move(uuid), std::move(devsn), status};
  r.Id = r.GenerateId();
  return r;
}

// The prefix is spelled out here rather than taken from the repository, so a changed key format
// there makes these tests fail. Entries already cached under the old format would no longer be
// found after such a change.
std::string CacheKey(const UserMessagePushToTerminalRecord& r) {
  return "userMessagePushToTerminalRecord:" + r.Id;
}

class TerminalRepoTest : public testing::TermRepoEnv {
 protected:
  void SetUp() override {
    TermRepoEnv::SetUp();
    // A skip or fatal failure in the base SetUp returns from that function alone, so it has to be
    // checked here before db_ and redis_ are used.
    if (IsSkipped() || HasFatalFailure()) return;
    repo_ = NewTerminalManagementRepo(db_, redis_);
  }
  std::shared_ptr<TerminalManagementRepo> repo_;
};

// ---- delivery records ----

TEST_P(TerminalRepoTest, CreateRecordInsertsRowAndCachesEmptyTextForAnHour) {
  auto rec = Record("m-create", "D-create", 3);
  errors::Error err = io_.Run(repo_->CreateUserMessagePushToTerminalRecord(Ctx(), rec));
  ASSERT_FALSE(err) << err.Text();
  // The row is found by its composed id, which shows that uuid, device and status all went into
  // it.
  EXPECT_EQ(CountRecords("m-create:D-create:3"), 1);
  auto cached = Get(CacheKey(rec));
  ASSERT_TRUE(cached) << cached.error().Text();
  EXPECT_EQ(*cached, "");
  // The lifetime is 3600 seconds and counts down from the write, so an exact comparison would be
  // flaky. The lower bound leaves about 100 seconds for a slow run, and the upper one catches a
  // longer lifetime.
  EXPECT_GT(Ttl(CacheKey(rec)).count(), 3500);
  EXPECT_LE(Ttl(CacheKey(rec)).count(), 3600);
}

TEST_P(TerminalRepoTest, CreateRecordTwiceFailsWithServerInternalAndTheDatabaseError) {
  auto rec = Record("m-dup", "D-dup", 0);
  // The first insert has to succeed, otherwise the second failure would say nothing about
  // duplicates.
  ASSERT_FALSE(io_.Run(repo_->CreateUserMessagePushToTerminalRecord(Ctx(), rec)));
  errors::Error err = io_.Run(repo_->CreateUserMessagePushToTerminalRecord(Ctx(), rec));
  ASSERT_TRUE(err);
  // The error carries two things at once: a code that callers can match, and a text that starts
  // with a fixed phrase and still contains the database's own reason.
  EXPECT_EQ(entity::FindErrCode(err), entity::ErrServerInternal);
  EXPECT_THAT(err.Text(),
              ::testing::StartsWith("server internal error save messages to terminal record failed "));
  EXPECT_THAT(err.Text(), ::testing::HasSubstr("Duplicate"));
}

// The single lookup: cache first (any value counts), then the database, which refreshes the cache
// with "1". Com_select tells whether the database was asked.
TEST_P(TerminalRepoTest, SingleLookupCacheThenDatabase) {
  struct Case {
    const char* name;
    std::optional<std::string> cached;  // value under the cache key before the lookup
    bool in_db;
    bool want;
    bool want_query;
    // No value here means that the key must be absent after the lookup.
    std::optional<std::string> cached_after;
  };
  // The first two rows have no database row, so a true answer can come from the cache alone, and
  // the cached text must stay as it was: "" is not turned into "1". In the third row the database
  // answers and the key becomes "1". In the last one the database is asked in vain and nothing is
  // cached, so a record stored later is not hidden by an old negative answer.
  const Case cases[] = {
      {"empty text in cache", "", false, true, false, ""},
      {"one in cache", "1", false, true, false, "1"},
      {"only in database", std::nullopt, true, true, true, "1"},
      {"nowhere", std::nullopt, false, false, true, std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The ids are numbered in table order, from m-single-1 to m-single-4, so that no case sees the
    // cache entry or the row of another.
    auto rec = Record("m-single-" + std::to_string(++n), "D-single", 1);
    if (c.cached) Set(CacheKey(rec), *c.cached);
    if (c.in_db) Sql("INSERT INTO message_to_terminal_record (id) VALUES ('" + rec.Id + "')");
    errors::Result<bool> found;
    // The lookup runs inside the callback so that its SELECTs alone are counted; found is declared
    // outside to outlive it.
    int64_t queries =
        SelectsDuring([&] { found = io_.Run(repo_->ExistUserMessagePushToTerminalRecord(Ctx(), rec)); });
    ASSERT_TRUE(found) << found.error().Text();
    EXPECT_EQ(*found, c.want);
    EXPECT_EQ(queries > 0, c.want_query) << queries;
    auto after = Get(CacheKey(rec));
    if (c.cached_after) {
      ASSERT_TRUE(after);
      EXPECT_EQ(*after, *c.cached_after);
    } else {
      // A nil reply means that the key does not exist. Checking for it keeps another Redis failure
      // from passing as an absent key.
      EXPECT_TRUE(!after && qredis::IsNil(after.error()));
    }
  }
  // The database answer is cached for an hour.
  auto rec = Record("m-single-3", "D-single", 1);
  // Number 3 is the "only in database" case, whose key was written by the lookup itself and not by
  // the test. Moving that case within the table breaks this line.
  EXPECT_GT(Ttl(CacheKey(rec)).count(), 3500);
}

TEST_P(TerminalRepoTest, BatchLookupAsksTheDatabaseOnceForAllMissesAndDoesNotCache) {
  // The first three records share uuid and device and differ in status alone, so a lookup that
  // ignored the status would mix them up.
  auto cached_empty = Record("m-batch", "D-batch", 0);
  auto cached_one = Record("m-batch", "D-batch", 1);
  auto db_only_a = Record("m-batch", "D-batch", 2);
  auto db_only_b = Record("m-batch2", "D-batch", 0);
  auto nowhere = Record("m-batch3", "D-batch", 0);
  Set(CacheKey(cached_empty), "");
  Set(CacheKey(cached_one), "1");
  Sql("INSERT INTO message_to_terminal_record (id) VALUES ('" + db_only_a.Id + "'), ('" + db_only_b.Id +
      "')");

  errors::Result<RecordExistMap> found;
  int64_t queries = SelectsDuring([&] {
    found = io_.Run(repo_->BatchExistUserMessagePushToTerminalRecord(
        Ctx(), {cached_empty, cached_one, db_only_a, db_only_b, nowhere}));
  });
  ASSERT_TRUE(found) << found.error().Text();
  // Five records are asked for and two are cached, which leaves three ids for the database. One
  // query per miss would make this 3.
  EXPECT_EQ(queries, 1) << "one IN-query for the three misses";
  // Two answers from the cache and two from the database make four entries; the fifth record has
  // none.
  EXPECT_EQ(found->size(), 4u);
  for (const auto* r : {&cached_empty, &cached_one, &db_only_a, &db_only_b})
    EXPECT_TRUE(found->at(r->Id)) << r->Id;
  // An unknown record is left out of the map rather than mapped to false, so callers have to test
  // with contains, since at() would throw for it.
  EXPECT_FALSE(found->contains(nowhere.Id));
  // Database answers are not written back on this path.
  for (const auto* r : {&db_only_a, &db_only_b, &nowhere}) {
    // This differs from the single lookup, which writes "1" after a database hit: a record found
    // here costs a query again the next time.
    auto v = Get(CacheKey(*r));
    EXPECT_TRUE(!v && qredis::IsNil(v.error())) << r->Id;
  }
}

TEST_P(TerminalRepoTest, BatchLookupAllCachedRunsNoQuery) {
  auto a = Record("m-allc", "D-allc", 0);
  auto b = Record("m-allc", "D-allc", 1);
  Set(CacheKey(a), "");
  Set(CacheKey(b), "1");
  errors::Result<RecordExistMap> found;
  // With no misses the query has to be skipped altogether, since an IN with an empty list is not
  // valid SQL on MariaDB.
  EXPECT_EQ(SelectsDuring([&] {
              found = io_.Run(repo_->BatchExistUserMessagePushToTerminalRecord(Ctx(), {a, b}));
            }),
            0);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->size(), 2u);
}

// A cache that cannot answer (here a key of the wrong type) is a miss for both lookups.
TEST_P(TerminalRepoTest, CacheErrorsFallBackToTheDatabase) {
  auto rec = Record("m-wrongtype", "D-wrongtype", 0);
  // A Redis set under this key makes a string read fail with WRONGTYPE, which is an error and not
  // a nil reply. The row inserted next is what lets the lookup still answer true.
  SAdd(CacheKey(rec), {"x"});
  Sql("INSERT INTO message_to_terminal_record (id) VALUES ('" + rec.Id + "')");
  auto one = io_.Run(repo_->ExistUserMessagePushToTerminalRecord(Ctx(), rec));
  ASSERT_TRUE(one) << one.error().Text();
  EXPECT_TRUE(*one);
  auto many = io_.Run(repo_->BatchExistUserMessagePushToTerminalRecord(Ctx(), {rec}));
  ASSERT_TRUE(many) << many.error().Text();
  EXPECT_TRUE(many->contains(rec.Id));
}

// ---- message queues and status hashes ----

TEST_P(TerminalRepoTest, QueueReadAndDelete) {
  // A user without a queue gives an empty list and no error, because Redis treats a missing set as
  // an empty one.
  auto none = io_.Run(repo_->BatchGetMessagesByUserAccount(Ctx(), "nobody"));
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_THAT(*none, IsEmpty());

  // The queue is a Redis set, so its members come back in no particular order and the comparison
  // has to ignore order.
  SAdd("MessagesUser:alice", {"{\"uuid\":\"a\"}", "{\"uuid\":\"b\"}", "{\"uuid\":\"c\"}"});
  auto all = io_.Run(repo_->BatchGetMessagesByUserAccount(Ctx(), "alice"));
  ASSERT_TRUE(all);
  EXPECT_THAT(*all, UnorderedElementsAre("{\"uuid\":\"a\"}", "{\"uuid\":\"b\"}", "{\"uuid\":\"c\"}"));

  // Members are removed by their full text, so a caller must pass back exactly what it read; JSON
  // with the same meaning but other spacing would not match.
  ASSERT_FALSE(io_.Run(
      repo_->BatchDeleteMessagesByUserAccount(Ctx(), "alice", {"{\"uuid\":\"a\"}", "{\"uuid\":\"c\"}"})));
  // An empty list has to succeed without reaching Redis as a removal, because SREM without members
  // is an error there. The read that follows shows that the queue was left alone.
  ASSERT_FALSE(io_.Run(repo_->BatchDeleteMessagesByUserAccount(Ctx(), "alice", {})));
  all = io_.Run(repo_->BatchGetMessagesByUserAccount(Ctx(), "alice"));
  ASSERT_TRUE(all);
  EXPECT_THAT(*all, ElementsAre("{\"uuid\":\"b\"}"));
}

TEST_P(TerminalRepoTest, StatusHashesWrittenWithoutLifetimeAndReadBack) {
  // The hash key is the bare message uuid, without a prefix. "u-push-1" is written twice, first
  // with D1 and 2, then with D2 and 5, so it holds one device and one status and no history per
  // terminal.
  errors::Error err = io_.Run(repo_->BatchPushUserMessageToTerminal(
      Ctx(), {{"u-push-1", "D1", 2}, {"u-push-2", "D1", -1}, {"u-push-1", "D2", 5}}));
  ASSERT_FALSE(err) << err.Text();
  // Relations are written in order: the later one of a message wins.
  EXPECT_EQ(HGetAll("u-push-1"), (std::map<std::string, std::string>{{"devsn", "D2"}, {"status", "5"}}));
  EXPECT_EQ(HGetAll("u-push-2"), (std::map<std::string, std::string>{{"devsn", "D1"}, {"status", "-1"}}));
  // Redis answers -1 for a key that exists without a lifetime and -2 for a missing key, so this
  // also proves that the key is there.
  EXPECT_EQ(Ttl("u-push-1").count(), -1);

  auto status = io_.Run(repo_->GetMessageStatusByUUID(Ctx(), "u-push-2"));
  ASSERT_TRUE(status) << status.error().Text();
  // Negative numbers are valid statuses, so -1 cannot double as a mark for "no status"; that case
  // is reported as an error.
  EXPECT_EQ(*status, -1);
}

TEST_P(TerminalRepoTest, MessageStatusFailures) {
  HSet("u-nostatus", {{"devsn", "D1"}});
  HSet("u-notint", {{"status", "2.5"}});
  struct Case {
    const char* uuid;
    bool nil;
  };
  // A missing hash and a hash without the field both give nil, which lets callers tell "no status
  // yet" from damaged data. The text "2.5" is present but not an integer, so its error is not nil.
  for (const Case& c : {Case{"u-missing", true}, Case{"u-nostatus", true}, Case{"u-notint", false}}) {
    auto status = io_.Run(repo_->GetMessageStatusByUUID(Ctx(), c.uuid));
    ASSERT_FALSE(status) << c.uuid;
    EXPECT_EQ(qredis::IsNil(status.error()), c.nil) << c.uuid << ": " << status.error().Text();
  }
}

TEST_P(TerminalRepoTest, PushFailureIsReturned) {
  // A string under the key makes the hash write fail. It belongs to the second relation, so one
  // bad message is enough to fail the call even though the one before it is fine.
  Set("u-string", "not a hash");
  errors::Error err =
      io_.Run(repo_->BatchPushUserMessageToTerminal(Ctx(), {{"u-ok", "D1", 1}, {"u-string", "D1", 1}}));
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), ::testing::StartsWith("WRONGTYPE"));
}

// ---- terminals ----

TEST_P(TerminalRepoTest, BatchGetTerminalByDevSns) {
  // The three terminals have a name, a NULL name and an empty name. The last two are read back
  // alike, as an empty text, so callers cannot tell them apart.
  AddTerminal("t1", "BG-1", "host1.example");
  AddTerminal("t2", "BG-2", std::nullopt);
  AddTerminal("t3", "BG-3", "");
  struct Case {
    const char* name;
    std::vector<std::string> devsns;
    std::vector<entity::Terminal> want;
  };
  // An empty list means no filter, not no result: a caller whose own selection came out empty gets
  // the whole table unless it checks first. A list of unknown devices gives an empty result
  // without an error. The first case compares the entire table, so no other terminal may exist
  // when it runs.
  const Case cases[] = {
      {"empty list selects every terminal",
       {},
       {{"t1", "BG-1", "host1.example"}, {"t2", "BG-2", ""}, {"t3", "BG-3", ""}}},
      {"unknown devsns are left out", {"BG-404", "BG-2", "BG-405"}, {{"t2", "BG-2", ""}}},
      {"only unknown", {"BG-404"}, {}},
      {"several", {"BG-3", "BG-1"}, {{"t1", "BG-1", "host1.example"}, {"t3", "BG-3", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = io_.Run(repo_->BatchGetTerminalByDevSns(Ctx(), c.devsns));
    ASSERT_TRUE(got) << got.error().Text();
    auto sorted = *got;
    // The order of the rows is not part of what is tested, so the result is sorted by id and the
    // wanted lists are written in id order.
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.Id < b.Id; });
    EXPECT_EQ(sorted, c.want);
  }
}

// A group larger than a statement may carry placeholders for (65535 on MariaDB's prepared
// statements) is asked in slices; a devsn listed twice still gives its terminal once.
TEST_P(TerminalRepoTest, BatchGetTerminalByDevSnsOfAGroupBeyondThePlaceholderLimit) {
  AddTerminal("big-1", "BIG-1", "a.example");
  AddTerminal("big-2", "BIG-2", std::nullopt);
  std::vector<std::string> devsns;
  devsns.reserve(70002);
  // BIG-1 stands at both ends of a list of 1 + 70000 + 2 = 70003 entries. The two places are 70002
  // apart, more than one statement can hold, so they cannot meet in the same IN list, where SQL
  // itself would merge them. The repository has to drop the repeat.
  devsns.push_back("BIG-1");
  for (int i = 0; i < 70000; ++i) devsns.push_back("BIG-NONE-" + std::to_string(i));
  devsns.push_back("BIG-2");
  devsns.push_back("BIG-1");
  auto got = io_.Run(repo_->BatchGetTerminalByDevSns(Ctx(), devsns));
  ASSERT_TRUE(got) << got.error().Text();
  auto sorted = *got;
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.Id < b.Id; });
  // Comparing whole vectors catches a terminal returned twice as well as one lost between slices.
  EXPECT_EQ(sorted, (std::vector<entity::Terminal>{{"big-1", "BIG-1", "a.example"}, {"big-2", "BIG-2", ""}}));
}

TEST_P(TerminalRepoTest, ExistTerminalByDevSnAndHostname) {
  AddTerminal("e1", "EX-1", "taken.example");
  struct Case {
    const char* devsn;
    bool want;
  };
  // Both loops share the Case type; in the second one the devsn field carries a hostname.
  for (const Case& c : {Case{"EX-1", true}, Case{"EX-2", false}}) {
    auto got = io_.Run(repo_->ExistTerminalByDevSn(Ctx(), c.devsn));
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.devsn;
  }
  for (const Case& c : {Case{"taken.example", true}, Case{"free.example", false}}) {
    auto got = io_.Run(repo_->ExistTerminalHostname(Ctx(), c.devsn));
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.devsn;
  }
}

// ---- hostname index ----

TEST_P(TerminalRepoTest, HostnameIndexFromDatabaseThenCache) {
  AddTerminal("h1", "HN-1", "one.example");
  auto index = io_.Run(repo_->GetTerminalHostnameIndex(Ctx(), "HN-1"));
  ASSERT_TRUE(index) << index.error().Text();
  EXPECT_EQ(index->Devsn, "HN-1");
  EXPECT_EQ(index->HostName, "one.example");
  // Nineteen characters is the length of a time such as "2026-12-01 08:00:00". The length alone is
  // checked because the value changes from run to run.
  EXPECT_EQ(index->Time.size(), 19u) << index->Time;
  auto cached = Get("HN-1:HostName");
  ASSERT_TRUE(cached);
  // The cache holds the whole index as JSON, time included, and it is the same object that the
  // caller received.
  EXPECT_EQ(*cached, index->ToJson());
  EXPECT_GT(Ttl("HN-1:HostName").count(), 3500);

  // The cache answers for its hour, whatever the column says meanwhile.
  Sql("UPDATE terminal_host SET zel_fqdn = 'changed.example' WHERE devsn = 'HN-1'");
  auto again = io_.Run(repo_->GetTerminalHostnameIndex(Ctx(), "HN-1"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->HostName, "one.example");

  // An entry that does not decode is replaced from the database.
  Set("HN-1:HostName", "not json");
  again = io_.Run(repo_->GetTerminalHostnameIndex(Ctx(), "HN-1"));
  ASSERT_TRUE(again);
  // The old cached name was "one.example", so getting "changed.example" proves that the answer
  // came from the column. A damaged entry costs a query but does not fail the lookup.
  EXPECT_EQ(again->HostName, "changed.example");
}

TEST_P(TerminalRepoTest, HostnameIndexFailsWithDatabaseOperatorFailed) {
  AddTerminal("h2", "HN-NULL", std::nullopt);
  // A row with a NULL name and a missing row fail in the same way, so callers cannot distinguish
  // them by code. Neither leaves a cache entry, so a name stored later is found by the next
  // lookup.
  for (const char* devsn : {"HN-NULL", "HN-UNKNOWN"}) {
    auto index = io_.Run(repo_->GetTerminalHostnameIndex(Ctx(), devsn));
    ASSERT_FALSE(index) << devsn;
    EXPECT_EQ(entity::FindErrCode(index.error()), entity::ErrDatabaseOperatorFailed) << devsn;
    auto cached = Get(std::string(devsn) + ":HostName");
    EXPECT_TRUE(!cached && qredis::IsNil(cached.error())) << devsn;
  }
}

TEST_P(TerminalRepoTest, UpdateHostnameWritesColumnAndCache) {
  AddTerminal("h3", "HN-UPD", "old.example");
  ASSERT_FALSE(io_.Run(repo_->UpdateTerminalHostnameIndex(Ctx(), {"HN-UPD", "new.example", ""})));
  // Column and cache are checked separately, because the lookup that follows could be answered by
  // either.
  EXPECT_EQ(Fqdn("HN-UPD"), "new.example");
  auto index = io_.Run(repo_->GetTerminalHostnameIndex(Ctx(), "HN-UPD"));
  ASSERT_TRUE(index);
  EXPECT_EQ(index->HostName, "new.example");

  // The name it already has changes no row, and is still the terminal's name to cache.
  ASSERT_TRUE(Del("HN-UPD:HostName"));
  ASSERT_FALSE(io_.Run(repo_->UpdateTerminalHostnameIndex(Ctx(), {"HN-UPD", "new.example", ""})));
  // The key was deleted just before the second update, so a lifetime here can come from that
  // update alone. MariaDB normally reports zero changed rows when the value stays the same, so
  // that count cannot be taken as a sign of an unknown terminal.
  EXPECT_GT(Ttl("HN-UPD:HostName").count(), 3500);

  // An unknown terminal is not an error, and its name is cached all the same: the lookups answer
  // with it for the hour although the register has no row for it.
  ASSERT_FALSE(io_.Run(repo_->UpdateTerminalHostnameIndex(Ctx(), {"HN-GHOST", "ghost.example", ""})));
  // The update does not insert a row: the column side stays empty while the cache holds the name.
  EXPECT_EQ(Fqdn("HN-GHOST"), std::nullopt);
  EXPECT_GT(Ttl("HN-GHOST:HostName").count(), 3500);
  index = io_.Run(repo_->GetTerminalHostnameIndex(Ctx(), "HN-GHOST"));
  ASSERT_TRUE(index);
  EXPECT_EQ(index->Devsn, "HN-GHOST");
  EXPECT_EQ(index->HostName, "ghost.example");
}

// ---- process lists ----

TEST_P(TerminalRepoTest, MonitorProcessList) {
  auto missing = io_.Run(repo_->GetMonitorProcessList(Ctx()));
  ASSERT_FALSE(missing);
  // A missing "processes" row is an error, whereas a row holding NULL, the first case below, is a
  // success without a list.
  EXPECT_TRUE(database::IsNoRows(missing.error())) << missing.error().Text();

  struct Case {
    const char* name;
    std::optional<std::string> value;  // none: NULL
    std::optional<std::vector<std::string>> want;
  };
  // The text is split at commas alone, with blanks and empty parts kept: "a,,b" gives three items
  // and " a , b," gives " a ", " b" and a last empty one. An entirely empty text is the exception
  // and gives no list rather than a list with one empty item.
  const Case cases[] = {
      {"NULL", std::nullopt, std::nullopt},
      {"empty", "", std::nullopt},
      {"one", "nginx", std::vector<std::string>{"nginx"}},
      {"two commas in a row", "a,,b", std::vector<std::string>{"a", "", "b"}},
      {"blanks kept", " a , b,", std::vector<std::string>{" a ", " b", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The table is emptied first so that one "processes" row exists per case; the "other" row
    // shows that the lookup selects by param_type.
    Sql("DELETE FROM monitor_config");
    Sql("INSERT INTO monitor_config (param_type, param_value) VALUES ('other', 'x')");
    // NULL has to be written as a bare keyword, because in quotes it would be stored as the text
    // "NULL".
    Sql(c.value
            ? "INSERT INTO monitor_config (param_type, param_value) VALUES ('processes', '" + *c.value + "')"
            : "INSERT INTO monitor_config (param_type, param_value) VALUES ('processes', NULL)");
    auto got = io_.Run(repo_->GetMonitorProcessList(Ctx()));
    ASSERT_TRUE(got) << got.error().Text();
    if (!c.want) {
      EXPECT_FALSE(got->has_value());
      continue;
    }
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ((*got)->Add, *c.want);
    EXPECT_EQ((*got)->Version, "");
  }
}

TEST_P(TerminalRepoTest, ProcessProtectListSkipsNull) {
  // An empty table is a success without a list here, unlike the monitor list, which reports the
  // missing row as an error.
  auto none = io_.Run(repo_->GetProcessProtectList(Ctx()));
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_FALSE(none->has_value());

  Sql("INSERT INTO process_protect_config (process) VALUES (NULL)");
  // A table whose only row is NULL gives the same answer as an empty one, not an empty list.
  none = io_.Run(repo_->GetProcessProtectList(Ctx()));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  Sql("INSERT INTO process_protect_config (process) VALUES ('sshd'), (NULL), (''), ('agent')");
  auto got = io_.Run(repo_->GetProcessProtectList(Ctx()));
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_TRUE(got->has_value());
  // The table now holds five rows, two of them NULL. Three remain, and the empty text is among
  // them: NULL alone is dropped.
  EXPECT_EQ((*got)->Add, (std::vector<std::string>{"sshd", "", "agent"}));
}

// ---- file lists ----

TEST_P(TerminalRepoTest, FileListsFromRedisHashes) {
  // No hashes at all.
  for (auto version : {&TerminalManagementRepo::GetFileMonitorDataVersion,
                       &TerminalManagementRepo::GetFileProtectDataVersion}) {
    auto v = io_.Run(((*repo_).*version)(Ctx()));
    ASSERT_FALSE(v);
    EXPECT_TRUE(qredis::IsNil(v.error()));
  }
  // Reading the content of a missing hash succeeds with no files and an empty version, while
  // asking for its version alone fails with nil. Callers of the two have to handle absence
  // differently.
  auto empty = io_.Run(repo_->GetFileMonitorDataContent(Ctx()));
  ASSERT_TRUE(empty) << empty.error().Text();
  EXPECT_FALSE(empty->Files.has_value());
  EXPECT_EQ(empty->Version, "");

  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> fields;
    std::optional<std::vector<std::string>> files;
    std::string version;
  };
  // Files has three outcomes: a list, an empty list for "[]", and no value when the field is
  // missing or cannot be decoded. One wrong element spoils the whole field, so ["a",1] does not
  // yield "a". The version is returned in spite of that.
  const Case cases[] = {
      {"both fields",
       {{"version", "v7"}, {"filenames", R"(["/etc/a","/etc/b"])"}},
       std::vector<std::string>{"/etc/a", "/etc/b"},
       "v7"},
      {"empty array", {{"version", "v8"}, {"filenames", "[]"}}, std::vector<std::string>{}, "v8"},
      {"no filenames", {{"version", "v9"}}, std::nullopt, "v9"},
      {"filenames not an array of texts",
       {{"version", "v10"}, {"filenames", R"(["a",1])"}},
       std::nullopt,
       "v10"},
      {"filenames not json", {{"filenames", "[oops"}}, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // HSET adds to an existing hash, so without this the last case would still find version "v10"
    // from the case before it.
    for (const char* key : {"fileMonitor", "fileProtect"}) io_.Run(redis_->Del({key}));
    HSet("fileProtect", c.fields);
    // The monitor hash gets a version of its own, so that reading the wrong key of the two would
    // show up below.
    HSet("fileMonitor", {{"version", "monitor"}});
    auto got = io_.Run(repo_->GetFileProtectDataContent(Ctx()));
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->Files, c.files);
    EXPECT_EQ(got->Version, c.version);
    auto version = io_.Run(repo_->GetFileMonitorDataVersion(Ctx()));
    ASSERT_TRUE(version);
    EXPECT_EQ(*version, "monitor");
  }
}

// ---- database failures ----

TEST_P(TerminalRepoTest, DatabaseFailuresOfTheHostnameOperationsAreErrCode7) {
  // A second database object is opened and closed, so the fixture's db_ stays usable. Redis still
  // works, which isolates the failures to the database side.
  auto broken = database::NewDatabase(config_, &blocking_);
  ASSERT_TRUE(broken) << broken.error().Text();
  (*broken)->Close();
  auto repo = NewTerminalManagementRepo(*broken, redis_);

  auto exist = io_.Run(repo->ExistTerminalHostname(Ctx(), "x.example"));
  ASSERT_FALSE(exist);
  EXPECT_EQ(entity::FindErrCode(exist.error()), entity::ErrDatabaseOperatorFailed);
  errors::Error err = io_.Run(repo->UpdateTerminalHostnameIndex(Ctx(), {"HN-X", "x.example", ""}));
  EXPECT_EQ(entity::FindErrCode(err), entity::ErrDatabaseOperatorFailed);
  auto by_devsn = io_.Run(repo->ExistTerminalByDevSn(Ctx(), "HN-X"));
  ASSERT_FALSE(by_devsn);
  // Unlike the hostname operations, this one adds no code, so a caller that looks for a code finds
  // nothing and has to handle the plain error.
  EXPECT_FALSE(entity::FindErrCode(by_devsn.error()).has_value()) << "returned unchanged";

  auto terminals = io_.Run(repo->BatchGetTerminalByDevSns(Ctx(), {}));
  ASSERT_FALSE(terminals);
  // This record is not in the cache, so both lookups must go on to the database. Its failure has
  // to come back as an error, because a plain "not found" would make a delivered message look new.
  auto rec = Record("m-broken", "D-broken", 0);
  auto single = io_.Run(repo->ExistUserMessagePushToTerminalRecord(Ctx(), rec));
  ASSERT_FALSE(single);
  EXPECT_THAT(
      single.error().Text(),
      ::testing::StartsWith("execute sql to existUserMessage terminal record from db failed or not exist:"));
  auto batch = io_.Run(repo->BatchExistUserMessagePushToTerminalRecord(Ctx(), {rec}));
  ASSERT_FALSE(batch);
}

// The tests above run once for each of the two driver names.
INSTANTIATE_TEST_SUITE_P(Drivers, TerminalRepoTest, ::testing::Values("mysql", "dm"));

}  // namespace
}  // namespace tav::repo
