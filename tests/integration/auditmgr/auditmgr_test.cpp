// Audit routing and the p13audit record, read back from the log lines they write.
#include "pkg/auditmgr/auditmgr.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

#include "core/logger/logger.h"
#include "core/opctx/context.h"
#include "pkg/auditmgr/p13audit.h"
#include "service/token_service.h"
#include "support/io_runner.h"

namespace tav::auditmgr {
namespace {

// A test here swaps the logger for one that writes into out_, records through a container, and
// checks the text that Lines() returns. TearDown sets the logger up afresh while out_ still
// exists, because the sink keeps a reference to that stream and a line logged later would write to
// a destroyed one.
class AuditTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
    // An errors::Error tests true when it holds an error, so ASSERT_FALSE here means the call
    // succeeded.
    ASSERT_FALSE(logger::SetUpWithSinks(logger::LogConf{}, sink_));
    ctx_ = std::make_shared<opctx::Context>(opctx::Context::Background());
  }
  void TearDown() override { ASSERT_FALSE(logger::SetUp(logger::LogConf{})); }
  // Flushes first, so that lines the logger still holds are in the stream. The result is all text
  // since SetUp, not just what was added since the last call.
  std::string Lines() {
    logger::Flush();
    return out_.str();
  }

  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
  support::IoRunner io_{1};
  std::shared_ptr<opctx::Context> ctx_;
};

// Counts its calls and gives the same preset result to each; the default, an empty error, is
// success.
class CountingRecorder : public Recorder {
 public:
  explicit CountingRecorder(errors::Error fail = {}) : fail_(std::move(fail)) {}
  errors::Error Record(const opctx::Context&, ActionType, const Content&) override {
    ++calls;
    return fail_;
  }
  int calls = 0;

 private:
  errors::Error fail_;
};

TEST(AuditTypesTest, Texts) {
  EXPECT_EQ(String(ActionType::AddDomain), "AddDomain");
  EXPECT_EQ(String(ActionType::IPChange), "IPChange");
  // Values without a name get a fallback text, and its case differs: "Unknown" for an action,
  // "unknown" for a business type.
  EXPECT_EQ(String(static_cast<ActionType>(6)), "Unknown");
  EXPECT_EQ(String(BusiType::Eslog), "eslog");
  EXPECT_EQ(String(BusiType::WebPlatform), "webplatfrom");
  EXPECT_EQ(String(static_cast<BusiType>(-1)), "unknown");
}

TEST_F(AuditTest, RoutingByActionAndExplicitTypes) {
  auto c = NewRecorderContainer();
  HeartbeatContent hb;

  errors::Error none = c->Record(*ctx_, ActionType::Heartbeat, hb);
  ASSERT_TRUE(none);
  EXPECT_EQ(none.Text(), "invoke Record failed, no register of actionType[Heartbeat] ");

  // An explicit type without a recorder does nothing and succeeds.
  EXPECT_FALSE(c->Record(*ctx_, ActionType::Heartbeat, hb, {BusiType::Eslog}));

  // The failing recorder is registered first on purpose: a loop that stopped at the first error
  // would leave the second one at 0 calls.
  auto failing = std::make_shared<CountingRecorder>(errors::Error::New("sink down"));
  auto after = std::make_shared<CountingRecorder>();
  EXPECT_FALSE(c->AddRecorder(ActionType::Auth, BusiType::Eslog, failing));
  EXPECT_FALSE(c->AddRecorder(ActionType::Auth, BusiType::P13Audit, after));
  EXPECT_FALSE(c->AddRecorder(ActionType::Auth, BusiType::P13Audit, after));  // listed twice
  AuthContent auth;
  // The error of the first recorder is not returned to the caller; it shows up in the log, which
  // is checked below.
  EXPECT_FALSE(c->Record(*ctx_, ActionType::Auth, auth));
  EXPECT_EQ(failing->calls, 1);
  EXPECT_EQ(after->calls, 2);  // a failing recorder does not stop the ones after it
  EXPECT_NE(Lines().find("record elastic has err:sink down"), std::string::npos);

  // Explicit types override the action's list.
  EXPECT_FALSE(c->Record(*ctx_, ActionType::Heartbeat, hb, {BusiType::P13Audit}));
  // Goes from 2 to 3: the recorder was added under Auth, yet naming P13Audit reaches it for a
  // Heartbeat, and once, although Auth lists it twice.
  EXPECT_EQ(after->calls, 3);
}

TEST_F(AuditTest, P13AuditRecordOfAHeartbeat) {
  HeartbeatContent hb;
  hb.Message = "[HeartbeatPost] do heartbeat success";
  hb.Devsn = "SN1";
  hb.User = "alice";
  hb.RequestData = RawJson{R"({"devsn":"SN1"})"};
  hb.StartTime = std::chrono::system_clock::from_time_t(0);
  hb.EndTime = std::chrono::system_clock::from_time_t(0);

  p13audit::converter conv;
  std::any rec = hb.Extract(ActionType::Heartbeat, conv);
  // The pointer form of any_cast gives null on another type instead of throwing, so a wrong record
  // type fails the assertion below.
  const auto* r = std::any_cast<p13audit::content>(&rec);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->Type, "AuditLog");
  EXPECT_EQ(r->Action, "Heartbeat");
  EXPECT_EQ(r->Result, hb.Message);
  EXPECT_EQ(r->ClientId, "SN1");
  EXPECT_EQ(r->UserAccount, "alice");

  auto c = NewRecorderContainer();
  EXPECT_FALSE(c->AddRecorder(ActionType::Heartbeat, BusiType::P13Audit, p13audit::NewRecorder()));
  EXPECT_FALSE(c->Record(*ctx_, ActionType::Heartbeat, hb));
  const std::string lines = Lines();
  // The quotes are escaped because the record is JSON text carried as a string inside the JSON log
  // line.
  EXPECT_NE(
      lines.find(
          R"(\"type\":\"AuditLog\",\"action\":\"Heartbeat\",\"result\":\"[HeartbeatPost] do heartbeat success\")"),
      std::string::npos)
      << lines;
  // The request data appears as a nested object, not as a quoted string: RawJson is written into
  // the record as it stands.
  EXPECT_NE(lines.find(R"(\"user_account\":\"alice\",\"client_id\":\"SN1\",\"info\":{\"devsn\":\"SN1\"}})"),
            std::string::npos)
      << lines;
}

TEST(P13AuditConvertTest, OtherActionsAndKindsSetOnlyTheType) {
  p13audit::converter conv;
  HeartbeatContent hb;
  hb.Message = "m";
  for (ActionType a :
       {ActionType::IPChange, ActionType::Auth}) {  // no kind for IPChange; wrong kind for Auth
    std::any rec = hb.Extract(a, conv);
    const auto* r = std::any_cast<p13audit::content>(&rec);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->Type, "AuditLog");
    EXPECT_EQ(r->Action, "");
    // The content's message "m" is not carried over when the action and the kind of content have
    // no conversion.
    EXPECT_EQ(r->Message, "");
  }
  // Empty optional members are left out of the record.
  p13audit::content only_type;
  only_type.Type = "AuditLog";
  std::string json = only_type.ToJson();
  EXPECT_EQ(json.find("result"), std::string::npos);
  EXPECT_EQ(json.find("user_account"), std::string::npos);
  EXPECT_EQ(json.find("client_id"), std::string::npos);
  EXPECT_EQ(json.find("info"), std::string::npos);
}

}  // namespace
}  // namespace tav::auditmgr
