// TerminalManagementService over the real repository, MariaDB and a private redis-server: which user
// messages a terminal receives and what that writes, the file and process list messages, and the
// hostname check.
#include "service/terminal_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "entity/err_code.h"
#include "integration/termrepo/termrepo_env.h"
#include "pkg/qredis/redis_error.h"

namespace tav::service {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The real repository, except that storing a delivery record always fails.
class RecordStoreFails : public repo::TerminalManagementRepo {
 public:
  // Shares the real repository with the fixture, so what passes through here and what the test
  // checks afterwards concern the same database and Redis.
  explicit RecordStoreFails(std::shared_ptr<repo::TerminalManagementRepo> inner) : in_(std::move(inner)) {}
  // The failure is returned through the task, so the caller meets it when awaiting, and nothing
  // reaches the database or the cache.
  repo::ErrTask CreateUserMessagePushToTerminalRecord(const repo::Ctx&,
                                                      entity::UserMessagePushToTerminalRecord) override {
    co_return errors::Error::New("record store down");
  }

  // From here on the calls go to the real repository unchanged. These methods are not coroutines
  // themselves: they hand out the inner task, so the context passed by reference has to outlive
  // that task. Values are moved on because they are not used again here.
  repo::ErrTask BatchDeleteMessagesByUserAccount(const repo::Ctx& c, std::string a,
                                                 std::vector<std::string> m) override {
    return in_->BatchDeleteMessagesByUserAccount(c, std::move(a), std::move(m));
  }
  repo::Task<repo::RecordExistMap> BatchExistUserMessagePushToTerminalRecord(
      const repo::Ctx& c, std::vector<entity::UserMessagePushToTerminalRecord> r) override {
    return in_->BatchExistUserMessagePushToTerminalRecord(c, std::move(r));
  }
  repo::Task<std::vector<std::string>> BatchGetMessagesByUserAccount(const repo::Ctx& c,
                                                                     std::string a) override {
    return in_->BatchGetMessagesByUserAccount(c, std::move(a));
  }
  repo::Task<std::vector<entity::Terminal>> BatchGetTerminalByDevSns(const repo::Ctx& c,
                                                                     std::vector<std::string> d) override {
    return in_->BatchGetTerminalByDevSns(c, std::move(d));
  }
  repo::ErrTask BatchPushUserMessageToTerminal(const repo::Ctx& c,
                                               std::vector<entity::UserMessageTerminalRelation> r) override {
    return in_->BatchPushUserMessageToTerminal(c, std::move(r));
  }
  repo::Task<bool> ExistTerminalByDevSn(const repo::Ctx& c, std::string d) override {
    return in_->ExistTerminalByDevSn(c, std::move(d));
  }
  repo::Task<bool> ExistTerminalHostname(const repo::Ctx& c, std::string h) override {
    return in_->ExistTerminalHostname(c, std::move(h));
  }
  repo::Task<bool> ExistUserMessagePushToTerminalRecord(const repo::Ctx& c,
                                                        entity::UserMessagePushToTerminalRecord r) override {
    return in_->ExistUserMessagePushToTerminalRecord(c, std::move(r));
  }
  repo::Task<entity::FileManagementData> GetFileMonitorDataContent(const repo::Ctx& c) override {
    return in_->GetFileMonitorDataContent(c);
  }
  repo::Task<std::string> GetFileMonitorDataVersion(const repo::Ctx& c) override {
    return in_->GetFileMonitorDataVersion(c);
  }
  repo::Task<entity::FileManagementData> GetFileProtectDataContent(const repo::Ctx& c) override {
    return in_->GetFileProtectDataContent(c);
  }
  repo::Task<std::string> GetFileProtectDataVersion(const repo::Ctx& c) override {
    return in_->GetFileProtectDataVersion(c);
  }
  repo::Task<entity::MessageStatus> GetMessageStatusByUUID(const repo::Ctx& c, std::string u) override {
    return in_->GetMessageStatusByUUID(c, std::move(u));
  }
  repo::Task<std::optional<entity::ProcessMonitorConfig>> GetMonitorProcessList(const repo::Ctx& c) override {
    return in_->GetMonitorProcessList(c);
  }
  repo::Task<std::optional<entity::ProcessProtectConfig>> GetProcessProtectList(const repo::Ctx& c) override {
    return in_->GetProcessProtectList(c);
  }
  repo::Task<entity::TerminalHostnameIndex> GetTerminalHostnameIndex(const repo::Ctx& c,
                                                                     std::string d) override {
    return in_->GetTerminalHostnameIndex(c, std::move(d));
  }
  repo::ErrTask UpdateTerminalHostnameIndex(const repo::Ctx& c, entity::TerminalHostnameIndex i) override {
    return in_->UpdateTerminalHostnameIndex(c, std::move(i));
  }

 private:
  std::shared_ptr<repo::TerminalManagementRepo> in_;
};

std::string Member(const std::string& uuid, const std::string& type, const std::string& status) {
  return R"({"type":")" + type +
         R"(","urgency":1,"sender":"admin","title":"t","content":"c <b>","time":"2026-12-01 08:00:00","user":["alice"],"status":)" +
         status + R"(,"uuid":")" + uuid + R"(","extra":"dropped"})";
}

class TerminalServiceTest : public testing::TermRepoEnv {
 protected:
  void SetUp() override {
    TermRepoEnv::SetUp();
    // Without this check the service would be built on a repository whose connections may not have
    // been set up.
    if (IsSkipped() || HasFatalFailure()) return;
    repo_ = repo::NewTerminalManagementRepo(db_, redis_);
    svc_ = NewTerminalManagementService(repo_);
  }
  errors::Result<std::vector<entity::UserMessage>> Assign(const std::string& devsn,
                                                          const std::string& account) {
    return io_.Run(svc_->AssignUserMessageToTerminalByUserAccount(Ctx(), devsn, account));
  }
  // DBSIZE counts all keys of the selected Redis database, so the result means something only
  // because the server is private to the tests. On failure -1 is returned, which no real count can
  // equal.
  int64_t Keys() {
    auto r = io_.Run(redis_->Do({"DBSIZE"}));
    EXPECT_TRUE(r);
    return r ? r->Int() : -1;
  }
  std::shared_ptr<repo::TerminalManagementRepo> repo_;
  std::shared_ptr<TerminalManagementService> svc_;
};

// ---- user messages ----

TEST_P(TerminalServiceTest, NoQueueGivesNothingAndWritesNothing) {
  auto got = Assign("D-none", "nobody");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_THAT(*got, IsEmpty());
  // Both stores are checked, since a delivery would leave a cache key as well as a row.
  EXPECT_EQ(Keys(), 0);
  EXPECT_EQ(CountRecords("%"), 0);
}

TEST_P(TerminalServiceTest, StatusComesFromTheHashElseTheMemberTruncated) {
  // The fraction is cut toward zero: 2.7 becomes 2 and -1.5 becomes -1, where rounding down would
  // give -2. "u-hash" says 0 in the queue but 5 in its status hash, and the hash wins.
  SAdd("MessagesUser:bob", {Member("u-trunc", "Notice", "2.7"), Member("u-neg", "Notice", "-1.5"),
                            Member("u-hash", "Notice", "0")});
  HSet("u-hash", {{"devsn", "other"}, {"status", "5"}});
  auto got = Assign("D-st", "bob");
  ASSERT_TRUE(got) << got.error().Text();
  // The queue is a Redis set without an order, so the messages are looked up by uuid rather than
  // by position.
  std::map<std::string, std::string> status_by_uuid;
  for (const auto& m : *got) status_by_uuid[m.UUID] = m.ToJson();
  ASSERT_EQ(status_by_uuid.size(), 3u);
  EXPECT_THAT(status_by_uuid["u-trunc"], HasSubstr(R"("status":2,)"));
  EXPECT_THAT(status_by_uuid["u-neg"], HasSubstr(R"("status":-1,)"));
  EXPECT_THAT(status_by_uuid["u-hash"], HasSubstr(R"("status":5,)"));
  // The delivery records carry the status that was finally used, 5 rather than the queued 0 for
  // "u-hash". What counts as already delivered therefore depends on the resolved status.
  for (const char* id : {"u-trunc:D-st:2", "u-neg:D-st:-1", "u-hash:D-st:5"}) {
    EXPECT_EQ(CountRecords(id), 1) << id;
    auto cached = Get(std::string("userMessagePushToTerminalRecord:") + id);
    ASSERT_TRUE(cached) << id;
    EXPECT_EQ(*cached, "");
  }
  // Only the listed keys go out, in their order, with the queued texts as they were.
  EXPECT_EQ(
      status_by_uuid["u-trunc"],
      R"({"type":"Notice","urgency":1,"sender":"admin","title":"t","content":"c \u003cb\u003e","time":"2026-12-01 08:00:00","user":["alice"],"status":2,"uuid":"u-trunc"})");
}

TEST_P(TerminalServiceTest, OnlyExactNotificationTypeWritesTheStatusHash) {
  // The type is compared with its case, so "notification" does not count. All three messages are
  // delivered; the difference lies in whether the hash with device and status is written.
  SAdd("MessagesUser:carol", {Member("u-note", "Notification", "1"), Member("u-lower", "notification", "1"),
                              Member("u-act", "Action", "1")});
  auto got = Assign("D-note", "carol");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->size(), 3u);
  EXPECT_EQ(HGetAll("u-note"), (std::map<std::string, std::string>{{"devsn", "D-note"}, {"status", "1"}}));
  EXPECT_THAT(HGetAll("u-lower"), IsEmpty());
  EXPECT_THAT(HGetAll("u-act"), IsEmpty());
}

TEST_P(TerminalServiceTest, DeliveredOncePerStatusAndAgainWhenTheStatusChanges) {
  // The queue also holds a text that is not JSON and an object whose uuid is a number. Neither may
  // fail the call or hold back the good message.
  SAdd("MessagesUser:dave", {Member("u-once", "Notice", "0"), "not json", R"({"uuid":7})"});
  auto first = Assign("D-once", "dave");
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_EQ(first->size(), 1u) << "undecodable members are skipped";
  EXPECT_EQ((*first)[0].UUID, "u-once");

  // The member is still in the queue, since delivery does not remove it. What stops a repeat is
  // the record "u-once:D-once:0" left by the first call.
  auto second = Assign("D-once", "dave");
  ASSERT_TRUE(second);
  EXPECT_THAT(*second, IsEmpty());

  // Another terminal of the same user gets it too.
  auto other = Assign("D-twice", "dave");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->size(), 1u);

  // The new status gives the id "u-once:D-once:3", for which there is no record yet, so the same
  // terminal receives the message again although the queued text has not changed.
  HSet("u-once", {{"status", "3"}});
  auto changed = Assign("D-once", "dave");
  ASSERT_TRUE(changed);
  ASSERT_EQ(changed->size(), 1u);
  EXPECT_EQ((*changed)[0].Status, 3);
  EXPECT_EQ(CountRecords("u-once:D-once:3"), 1);

  // Once the cache entries have gone, the database still remembers.
  io_.Run(redis_->Del({"userMessagePushToTerminalRecord:u-once:D-once:3"}));
  auto after_expiry = Assign("D-once", "dave");
  ASSERT_TRUE(after_expiry);
  EXPECT_THAT(*after_expiry, IsEmpty());
}

TEST_P(TerminalServiceTest, FailedStatusHashWriteFailsTheCallAfterRecording) {
  SAdd("MessagesUser:erin", {Member("u-bad", "Notification", "1")});
  // The string spoils both uses of the hash. Reading the status from it cannot work, so the queued
  // 1 is used, as the record id below shows; writing the hash then fails and makes the whole call
  // fail.
  Set("u-bad", "a string where the hash belongs");
  auto got = Assign("D-bad", "erin");
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Text(), ::testing::StartsWith("WRONGTYPE"));
  // Recorded nonetheless: the message counts as delivered from now on.
  EXPECT_EQ(CountRecords("u-bad:D-bad:1"), 1);
  // The caller received an error and no messages the first time, yet the record keeps this message
  // from being delivered on a second call. Repeating the call does not bring it back.
  auto again = Assign("D-bad", "erin");
  ASSERT_TRUE(again);
  EXPECT_THAT(*again, IsEmpty());
}

TEST_P(TerminalServiceTest, FailedRecordStoreStillDeliversAndDeliversAgainLater) {
  // The wrapper stands in front of the same repository, so queue and lookups are real and storing
  // the record is the one step that fails.
  auto svc = NewTerminalManagementService(std::make_shared<RecordStoreFails>(repo_));
  SAdd("MessagesUser:fay", {Member("u-store", "Notice", "0")});
  // Without a stored record the lookup finds nothing on the second pass either, so the message
  // goes out twice. A failing record store leads to repeats rather than to lost messages.
  for (int i = 0; i < 2; ++i) {
    auto got = io_.Run(svc->AssignUserMessageToTerminalByUserAccount(Ctx(), "D-store", "fay"));
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->size(), 1u) << "call " << i;
  }
}

// ---- file lists ----

TEST_P(TerminalServiceTest, FileListMessagesByVersion) {
  using Op = TerminalManagementService::Task<std::optional<entity::FileManagementMessage>> (
      TerminalManagementService::*)(const opctx::Context&, std::string);
  // The operation is kept as a pointer to member, so both file lists go through the same steps;
  // after is the text that tells their messages apart.
  struct List {
    const char* key;
    Op op;
    const char* after;
  };
  for (const List& list :
       {List{"fileMonitor", &TerminalManagementService::GetFileMonitorMessageByVersion, "file_monitor"},
        List{"fileProtect", &TerminalManagementService::GetFileProtecMessageByVersion, "file_protect"}}) {
    SCOPED_TRACE(list.key);
    auto call = [&](std::string v) { return io_.Run(((*svc_).*list.op)(Ctx(), std::move(v))); };
    io_.Run(redis_->Del({list.key}));

    // No hash: an empty reported version matches, any other gets a message without files.
    auto same = call("");
    // The repository reports the missing version as a nil error, and the service takes that as an
    // empty version. It equals the reported "", so there is nothing to send.
    ASSERT_TRUE(same) << same.error().Text();
    EXPECT_FALSE(same->has_value());
    auto none = call("v1");
    ASSERT_TRUE(none) << none.error().Text();
    ASSERT_TRUE(none->has_value());
    // No value becomes null in the JSON, which is different from the empty array that a stored but
    // empty list would give.
    EXPECT_FALSE((*none)->Files.has_value());
    EXPECT_EQ((*none)->UUID, "");
    EXPECT_EQ((*none)->After, list.after);
    EXPECT_THAT((*none)->ToJson(),
                ::testing::StartsWith(R"({"files":null,"after":")" + std::string(list.after)));

    HSet(list.key, {{"version", "v2"}, {"filenames", R"(["/a","/b"])"}});
    auto equal = call("v2");
    ASSERT_TRUE(equal);
    EXPECT_FALSE(equal->has_value());
    auto old = call("v1");
    ASSERT_TRUE(old);
    ASSERT_TRUE(old->has_value());
    // The message carries the stored version as its UUID. A terminal that reports "v2" from then
    // on matches and gets nothing more.
    EXPECT_EQ((*old)->UUID, "v2");
    EXPECT_EQ((*old)->Type, "Action");
    EXPECT_EQ((*old)->Files, (std::vector<std::string>{"/a", "/b"}));
  }
}

// ---- process lists ----

TEST_P(TerminalServiceTest, ProcessListMessages) {
  auto missing = io_.Run(svc_->GetMonitorProcessList(Ctx()));
  ASSERT_FALSE(missing) << "no 'processes' row is the SQL layer's error";
  // The service passes the SQL error on rather than turning it into "no list", so callers must
  // expect an error while the row is missing.
  EXPECT_TRUE(database::IsNoRows(missing.error()));
  auto none = io_.Run(svc_->GetProcessProtectList(Ctx()));
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_FALSE(none->has_value());

  Sql("INSERT INTO monitor_config (param_type, param_value) VALUES ('processes', 'a,b')");
  Sql("INSERT INTO process_protect_config (process) VALUES ('sshd')");
  auto monitor = io_.Run(svc_->GetMonitorProcessList(Ctx()));
  ASSERT_TRUE(monitor) << monitor.error().Text();
  ASSERT_TRUE(monitor->has_value());
  std::string json = (*monitor)->ToJson();
  // The time in the middle changes from run to run, so the text is matched from both ends. That
  // also fixes the order of the keys and shows that del is written as an empty array, not as null.
  EXPECT_THAT(json, ::testing::StartsWith(R"({"add":["a","b"],"after":"process_monitor","time":")"));
  EXPECT_THAT(json, ::testing::EndsWith(R"(","type":"Action","uuid":"","del":[]})"));
  auto protect = io_.Run(svc_->GetProcessProtectList(Ctx()));
  ASSERT_TRUE(protect);
  ASSERT_TRUE(protect->has_value());
  EXPECT_EQ((*protect)->After, "process_protect");
  EXPECT_EQ((*protect)->Add, (std::vector<std::string>{"sshd"}));
}

// ---- hostname index ----

TEST_P(TerminalServiceTest, HostnameTakenIsTerminalAlreadyExist) {
  AddTerminal("s1", "SV-1", "one.example");
  AddTerminal("s2", "SV-2", "two.example");
  struct Case {
    const char* name;
    entity::TerminalHostnameIndex index;
    std::optional<entity::ErrCode> want;
  };
  // The check asks whether the name exists, not who has it, so a terminal that sends its own
  // current name is refused as well. The free name has to stay last: it renames SV-1 to
  // "uno.example", after which "one.example" would be free and the second case would no longer
  // fail.
  const Case cases[] = {
      {"another terminal's name", {"SV-1", "two.example", ""}, entity::ErrTerminalAlreadyExist},
      {"its own name", {"SV-1", "one.example", ""}, entity::ErrTerminalAlreadyExist},
      {"a free name", {"SV-1", "uno.example", ""}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    errors::Error err = io_.Run(svc_->UpdateTerminalHostnameIndex(Ctx(), c.index));
    if (c.want) {
      ASSERT_TRUE(err);
      EXPECT_EQ(entity::FindErrCode(err), *c.want);
      EXPECT_EQ(err.Text(), "terminal already exist");
    } else {
      EXPECT_FALSE(err) << err.Text();
    }
  }
  // The two refusals changed nothing: SV-1 has the name from the last case, and SV-2 still has its
  // own.
  EXPECT_EQ(Fqdn("SV-1"), "uno.example");
  EXPECT_EQ(Fqdn("SV-2"), "two.example");
}

// As in the repository tests, each driver name runs the whole set once.
INSTANTIATE_TEST_SUITE_P(Drivers, TerminalServiceTest, ::testing::Values("mysql", "dm"));

}  // namespace
}  // namespace tav::service
