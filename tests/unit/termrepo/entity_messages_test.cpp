// The records and messages the gateway hands to terminals: their JSON keys, order and null forms, the
// builders, the decoding of queued user messages, and the delivery record identity.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>

#include "entity/file_management.h"
#include "entity/local_time.h"
#include "entity/process_management.h"
#include "entity/terminal.h"
#include "entity/terminal_exit_domain_message.h"
#include "entity/update_terminal_hostname_message.h"
#include "entity/user_message.h"
#include "entity/user_message_record.h"

namespace tav::entity {
namespace {

using ::testing::MatchesRegex;

// The builders stamp the current time, so tests can check only its shape. It is a regular
// expression, not a literal.
const char* kDateTime = "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}";

// Fixed local zone for the time texts.
class EntityTest : public ::testing::Test {
 protected:
  // The C library reads TZ again on tzset, so both calls are needed before a time is formatted.
  // The zone is eight hours ahead of UTC, which the expected texts below rely on.
  void SetUp() override {
    setenv("TZ", "Asia/Shanghai", 1);
    tzset();
  }
};

// The identity is built from the last three fields, and an id already stored in the record has no
// influence. Colons inside a part are not escaped, so "m:x" gives "m:x:D1:-3", which cannot be
// split back without ambiguity.
TEST_F(EntityTest, GenerateId) {
  struct Case {
    UserMessagePushToTerminalRecord record;
    std::string want;
  };
  const Case cases[] = {
      {{"", "m1", "D1", 0}, "m1:D1:0"},
      {{"ignored", "m1", "D1", 12}, "m1:D1:12"},
      {{"", "m:x", "D1", -3}, "m:x:D1:-3"},
      {{"", "", "", 0}, "::0"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.record.GenerateId(), c.want);
  EXPECT_EQ(fmt::format("{}", UserMessagePushToTerminalRecord{"m1:D1:0", "m1", "D1", 0}),
            "{m1:D1:0 m1 D1 0}");
}

// Each member is decoded and written again, which shows what a terminal receives for a given queue
// entry. Output keys have a fixed order whatever the input order was. The status keeps its
// fraction in the JSON, and only TruncatedStatus reduces it to an integer.
TEST_F(EntityTest, UserMessageDecodeAndWrite) {
  struct Case {
    const char* name;
    const char* member;
    bool ok;
    std::string out;  // written form when ok
    int64_t truncated = 0;
  };
  // A null field counts as absent, but a null document is an error. An absent user list is written
  // as null and an empty one as []. Converting 1e300 to int64_t directly would be undefined in
  // C++, hence the clamp to INT64_MAX.
  const Case cases[] = {
      {"full member, unknown keys dropped",
       R"({"uuid":"u1","type":"Notification","urgency":2,"sender":"s","title":"t","content":"a&b","time":"x","user":["a","b"],"status":1,"more":{"x":1}})",
       true,
       R"({"type":"Notification","urgency":2,"sender":"s","title":"t","content":"a\u0026b","time":"x","user":["a","b"],"status":1,"uuid":"u1"})",
       1},
      {"absent fields are written empty, user null", R"({"uuid":"u2"})", true,
       R"({"type":"","urgency":0,"sender":"","title":"","content":"","time":"","user":null,"status":0,"uuid":"u2"})",
       0},
      {"keys without regard to case, nulls ignored",
       R"({"UUID":"u3","Status":2.7,"Urgency":0.5,"title":null,"User":[]})", true,
       R"({"type":"","urgency":0.5,"sender":"","title":"","content":"","time":"","user":[],"status":2.7,"uuid":"u3"})",
       2},
      {"negative status truncates toward zero", R"({"status":-2.7})", true,
       R"({"type":"","urgency":0,"sender":"","title":"","content":"","time":"","user":null,"status":-2.7,"uuid":""})",
       -2},
      {"huge status is clamped", R"({"status":1e300})", true,
       R"({"type":"","urgency":0,"sender":"","title":"","content":"","time":"","user":null,"status":1e+300,"uuid":""})",
       INT64_MAX},
      {"not json", "{oops", false, ""},
      {"not an object", R"(["a"])", false, ""},
      {"null document", "null", false, ""},
      {"uuid of the wrong kind", R"({"uuid":7})", false, ""},
      {"status of the wrong kind", R"({"status":"1"})", false, ""},
      {"user with a number", R"({"user":["a",1]})", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = UserMessage::FromJson(c.member);
    // The streamed text is evaluated only on a mismatch, and it reads the error only if there is
    // one.
    ASSERT_EQ(m.has_value(), c.ok) << (m ? std::string() : m.error().Text());
    // A refused member has no message to write, so the checks below would dereference nothing.
    if (!c.ok) continue;
    EXPECT_EQ(m->ToJson(), c.out);
    EXPECT_EQ(m->TruncatedStatus(), c.truncated);
  }
}

TEST_F(EntityTest, TerminalRecords) {
  EXPECT_EQ((Terminal{"1", "D1", ""}).ToJson(), R"({"id":"1","devsn":"D1","hostname":""})");
  TerminalHostnameIndex index{"D1", "h<1>", "2026-12-15 10:00:00"};
  EXPECT_EQ(index.ToJson(), R"({"devsn":"D1","hostname":"h\u003c1\u003e","time":"2026-12-15 10:00:00"})");
  auto back = TerminalHostnameIndex::FromJson(index.ToJson());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, index);
  EXPECT_FALSE(TerminalHostnameIndex::FromJson("not json"));
  EXPECT_FALSE(TerminalHostnameIndex::FromJson(R"({"hostname":1})"));
}

TEST_F(EntityTest, FileMessages) {
  struct Case {
    // A function pointer lets one table drive both builders, which differ in the "after" value
    // they write.
    FileManagementMessage (*build)(const FileManagementData&);
    FileManagementData data;
    std::string head;  // up to the time
    std::string tail;  // after the time
  };
  // An unset file list is written as null and an empty list as [], so the two stay distinct for
  // the reader. An empty uuid is still written.
  const Case cases[] = {
      {NewDefaultFileMonitorMessage,
       {std::vector<std::string>{"/a", "/b"}, "v1"},
       R"({"files":["/a","/b"],"after":"file_monitor","time":")",
       R"(","type":"Action","uuid":"v1"})"},
      {NewDefaultFileProtectMessage,
       {std::nullopt, ""},
       R"({"files":null,"after":"file_protect","time":")",
       R"(","type":"Action","uuid":""})"},
      {NewDefaultFileProtectMessage,
       {std::vector<std::string>{}, "v2"},
       R"({"files":[],"after":"file_protect","time":")",
       R"(","type":"Action","uuid":"v2"})"},
  };
  for (const auto& c : cases) {
    std::string json = c.build(c.data).ToJson();
    // The brackets and braces of the JSON are also regex operators, so both halves are escaped:
    // each such character is replaced by a backslash and itself. Only the date pattern between
    // them stays active, and MatchesRegex must match the whole text.
    EXPECT_THAT(
        json,
        MatchesRegex(std::regex_replace(c.head, std::regex(R"([\[\]{}()\\.*+?^$|])"), R"(\$&)") + kDateTime +
                     std::regex_replace(c.tail, std::regex(R"([\[\]{}()\\.*+?^$|])"), R"(\$&)")))
        << json;
  }
}

// Nothing is given for deletion, yet "del" is written as [] and not left out or null. Empty names
// in the list are passed through, as the middle entry shows.
TEST_F(EntityTest, ProcessMessagesAlwaysCarryAnEmptyDel) {
  auto monitor = ProcessMonitorConfig{{"a", "", "b"}, ""}.GenerateMessage();
  EXPECT_EQ(monitor.After, "process_monitor");
  EXPECT_EQ(monitor.Type, "Action");
  EXPECT_THAT(monitor.Time, MatchesRegex(kDateTime));
  // Once its shape is checked, the time is overwritten so the full JSON can be compared exactly.
  monitor.Time = "T";
  EXPECT_EQ(
      monitor.ToJson(),
      R"({"add":["a","","b"],"after":"process_monitor","time":"T","type":"Action","uuid":"","del":[]})");
  auto protect = ProcessProtectConfig{{"sshd"}, ""}.GenerateMessage();
  protect.Time = "T";
  EXPECT_EQ(protect.ToJson(),
            R"({"add":["sshd"],"after":"process_protect","time":"T","type":"Action","uuid":"","del":[]})");
}

// The message takes its time from the token's update time, not from the clock, and its uuid from
// the device number. That makes the whole text predictable.
TEST_F(EntityTest, ExitDomainMessage) {
  TerminalExitDomainToken token;
  token.DevSn = "D9";
  token.Token = "tok";
  // 2026-12-15 02:00:00 UTC is 10:00:00 in the process's zone.
  token.UpdateTime = std::chrono::system_clock::time_point(std::chrono::seconds(1797300000));
  token.ExpireTime = token.UpdateTime + std::chrono::hours(1);
  EXPECT_EQ(
      NewDefaultTerminalExitDomainMessage(token).ToJson(),
      R"({"type":"Action","time":"2026-12-15 10:00:00","uuid":"D9","after":"unenroll_server","token":"tok","expire_time":"2026-12-15 11:00:00"})");

  // Times left unset become the zero date text, not 1970, and the zone's eight hours are not added
  // to it.
  TerminalExitDomainToken unset;
  unset.DevSn = "D0";
  EXPECT_EQ(
      NewDefaultTerminalExitDomainMessage(unset).ToJson(),
      R"({"type":"Action","time":"0001-01-01 00:00:00","uuid":"D0","after":"unenroll_server","token":"","expire_time":"0001-01-01 00:00:00"})");
  // The action name is a default of the type itself, present even without the builder.
  EXPECT_EQ(TerminalExitDomainMessage{}.After, "unenroll_server");
}

// The device number fills both "uuid" and "devsn". The time is copied from the index record, so no
// pattern is needed here.
TEST_F(EntityTest, UpdateHostnameMessage) {
  auto m =
      GenerateDefaultUpdateTerminalHostMessage({"D1", "new.example", "2026-12-15 10:00:00"}, "old.example");
  EXPECT_EQ(
      m.ToJson(),
      R"({"uuid":"D1","type":"ModifyHostname","devsn":"D1","hostname":"new.example","ori_hostname":"old.example","time":"2026-12-15 10:00:00"})");
}

// A fixed instant proves the zone shift, from 02:00 UTC to 10:00, while the current time can only
// be checked for its shape.
TEST_F(EntityTest, LocalTimeText) {
  EXPECT_EQ(LocalTimeText(std::chrono::system_clock::time_point(std::chrono::seconds(1797300000))),
            "2026-12-15 10:00:00");
  EXPECT_THAT(NowText(), MatchesRegex(kDateTime));
}

}  // namespace
}  // namespace tav::entity
