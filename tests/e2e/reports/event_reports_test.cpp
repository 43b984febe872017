// The terminal event routes against the fake platform: the event each report becomes (packed as Any
// into one ReportClientEvent call), its event time and timestamp, the exact reply bytes of both reply
// kinds on both versions, and the status a backend failure is answered with.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <set>
#include <string>

#include "management.pb.h"
#include "report_log.h"
#include "support/gateway.h"

namespace tav::e2e {
namespace {

namespace json = boost::json;
namespace pb = orvel::service::tav::management;
using Clock = std::chrono::system_clock;

// Expected eventtime text when a report has no usable time. It is the year-one instant, not the
// Unix epoch, and it shows up in the text field alone: the request timestamp falls back to the
// time of receipt in the same cases.
constexpr const char* kZeroText = "0001-01-01 00:00:00";

// nullopt leaves the member out, while an empty string sends "event_time":"". The case table needs
// both, because a missing and an empty time are separate inputs. The value goes out as a JSON
// string, since a bare number is refused as a type mismatch.
std::string Login(const std::string& type, const std::optional<std::string>& event_time) {
  json::object o{
      {"type", type}, {"devsn", "sim-7"}, {"username", "alice"}, {"hostname", "host-7"}, {"ip", "10.0.0.7"}};
  if (event_time) o["event_time"] = *event_time;
  return json::serialize(o);
}

// Brings a clock reading to nanoseconds since the Unix epoch, the scale TimestampNs uses, so the
// two can be compared directly.
int64_t UnixNs(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}
// seconds() is 64 bits wide, so the product does not overflow for present-day times: 1700000000 s
// and 500000000 ns give 1700000000500000000. Nanos count forward even before the epoch, so -2 s
// and 500000000 ns give -1500000000, that is -1.5 s.
int64_t TimestampNs(const google::protobuf::Timestamp& ts) { return ts.seconds() * 1000000000 + ts.nanos(); }

// Sends each time text as a log-in and as a log-out, and checks two results that are derived
// separately: the request's timestamp and the event's own text.
TEST(EventReports, LoginEventTimeCases) {
  Gateway gw;
  struct Case {
    const char* name;
    std::optional<std::string> event_time;
    // Expected: the event's own instant (nullopt: the time of receipt) and its text.
    std::optional<int64_t> seconds;
    // Compared only when seconds is set. Nanos are never negative in a Timestamp, so -1.5 is
    // expected as -2 s plus 500000000 ns, not as -1 s with a negative rest.
    int32_t nanos;
    // The text is eight hours ahead of UTC and drops the fraction. 1700000000 is 22:13:20 UTC on
    // 14 November 2023 and reads 06:13:20 on the 15th; -1.5 rounds down to -2, which is 23:59:58
    // UTC and reads 07:59:58 on 1 January 1970.
    std::string text;
    bool logged;  // the parse-failure line is written
  };
  // An absent or empty time falls back without a log line; a text that is present but unusable
  // falls back and is logged. "nan", "inf" and "1e300" are there because a floating-point parser
  // can accept them, although none fits a count of seconds in 64 bits.
  const Case cases[] = {
      {"fraction", "1700000000.5", 1700000000, 500000000, "2023-11-15 06:13:20", false},
      {"whole", "1700000000", 1700000000, 0, "2023-11-15 06:13:20", false},
      {"negative", "-1.5", -2, 500000000, "1970-01-01 07:59:58", false},
      {"absent", std::nullopt, std::nullopt, 0, kZeroText, false},
      {"empty", "", std::nullopt, 0, kZeroText, false},
      {"text", "yesterday", std::nullopt, 0, kZeroText, true},
      {"nan", "nan", std::nullopt, 0, kZeroText, true},
      {"inf", "inf", std::nullopt, 0, kZeroText, true},
      {"overflow", "1e300", std::nullopt, 0, kZeroText, true},
  };
  for (const Case& c : cases) {
    for (const char* type : {"login", "logout"}) {
      SCOPED_TRACE(std::string(c.name) + " " + type);
      // Calls pile up in the fake across requests, so the list is emptied before each one and
      // OnlyCall then sees what this request alone produced.
      gw.fake().ClearCalls();
      // The two clock readings enclose the request. Both must stay right around it, because the
      // time of receipt is not known exactly and can only be checked to lie between them.
      const auto before = Clock::now();
      HttpReply r = gw.Request("PUT", "/monit/loginout/sim-7", Login(type, c.event_time), JsonHeaders());
      const auto after = Clock::now();
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, "OK");

      auto req = OnlyCall<pb::ReportClientEventRequest>(gw, M("ReportClientEvent"));
      EXPECT_EQ(req.clientid(), "sim-7");
      if (c.seconds) {
        EXPECT_EQ(req.timestamp().seconds(), *c.seconds);
        EXPECT_EQ(req.timestamp().nanos(), c.nanos);
      } else {
        EXPECT_GE(TimestampNs(req.timestamp()), UnixNs(before));
        EXPECT_LE(TimestampNs(req.timestamp()), UnixNs(after));
      }
      // ASSERT rather than EXPECT, since events(0) below must not be read from an empty list.
      ASSERT_EQ(req.events_size(), 1);
      pb::UserLoginEvent e;  // the same fields as a log-out
      if (std::string(type) == "login") {
        EXPECT_EQ(req.events(0).type_url(),
                  "type.googleapis.com/orvel.service.tav.management.UserLoginEvent");
        ASSERT_TRUE(req.events(0).UnpackTo(&e));
      } else {
        EXPECT_EQ(req.events(0).type_url(),
                  "type.googleapis.com/orvel.service.tav.management.UserLogoutEvent");
        // A log-out is unpacked as its own type first, then its bytes are parsed again as a
        // UserLoginEvent so that one set of field checks serves both. This holds only while the
        // two messages give these fields the same numbers and types.
        pb::UserLogoutEvent out;
        ASSERT_TRUE(req.events(0).UnpackTo(&out));
        e.ParseFromString(out.SerializeAsString());
      }
      EXPECT_EQ(e.username(), "alice");
      EXPECT_EQ(e.hostname(), "host-7");
      EXPECT_EQ(e.ipaddress(), "10.0.0.7");
      EXPECT_EQ(e.eventtime(), c.text);
    }
    if (c.logged) {
      // Two lines are awaited, one for the log-in and one for the log-out. Reading *c.event_time
      // is allowed here because each case marked as logged has a text. Over the four such cases
      // this adds up to the eight lines counted at the end.
      auto lines = WaitLines(gw, "parse float occurred time " + *c.event_time + " failed: ", 2);
      ASSERT_EQ(lines.size(), 2u) << c.name;
      EXPECT_EQ(lines[0].level, "error");
      // The prefix holds the text without quotes, so the quoted form can only come from the error
      // description after "failed: ".
      EXPECT_NE(lines[0].content.find("\"" + *c.event_time + "\""), std::string::npos) << lines[0].content;
    }
  }
  // Only the unusable texts were logged.
  EXPECT_EQ(Lines(gw, "parse float occurred time").size(), 8u);
}

// Runs each body through both versions and hands the packed event to the case's own check, while
// the loop checks what the events have in common: client, identifier, timestamp and type URL.
TEST(EventReports, EachEventAsItIsSent) {
  Gateway gw;
  const json::object plug{{"devsn", "sim-3"},     {"vid", "0781"},     {"pid", "5567"},
                          {"make", "SanDisk"},    {"model", "Cruzer"}, {"devpath", "/dev/sdb"},
                          {"hostname", "host-3"}, {"serial", "4C5300"}};
  struct Case {
    std::string path;
    std::string body;
    std::string type;  // the packed event's message name
    std::string devsn;
    // Must return void, because ASSERT_TRUE leaves the enclosing function with a plain return. A
    // failed unpack therefore ends this callback, not the test, and the loop goes on to the next
    // case.
    std::function<void(const google::protobuf::Any&)> check;
  };
  // Works on a copy, so the shared object stays without a type and each case sets its own.
  auto plug_with = [&](const char* type) {
    json::object o = plug;
    o["type"] = type;
    return json::serialize(o);
  };
  const Case cases[] = {
      {"/monit/pluginout/sim-3", plug_with("usb_storage_plug_in"), "PlugInEvent", "sim-3",
       [](const google::protobuf::Any& a) {
         pb::PlugInEvent e;
         ASSERT_TRUE(a.UnpackTo(&e));
         EXPECT_EQ(e.plugid(), "/dev/sdb");
         EXPECT_EQ(e.vid(), "0781");
         EXPECT_EQ(e.pid(), "5567");
         EXPECT_EQ(e.make(), "SanDisk");
         EXPECT_EQ(e.model(), "Cruzer");
         EXPECT_EQ(e.hostname(), "host-3");
         EXPECT_EQ(e.serial(), "4C5300");
       }},
      {"/monit/pluginout/sim-3", plug_with("usb_storage_pull_out"), "PlugOutEvent", "sim-3",
       [](const google::protobuf::Any& a) {
         pb::PlugOutEvent e;
         ASSERT_TRUE(a.UnpackTo(&e));
         EXPECT_EQ(e.plugid(), "/dev/sdb");
         EXPECT_EQ(e.vid(), "0781");
         EXPECT_EQ(e.pid(), "5567");
         EXPECT_EQ(e.serial(), "4C5300");
         // Make, model and host name are not on the wire at all: the packed bytes are those four.
         EXPECT_EQ(a.value(), e.SerializeAsString());
       }},
      // The body's devsn counts, not the path's.
      {"/monit/notificationput/other", R"({"devsn":"sim-4","status":2,"uuid":"note-1"})",
       "NotificationRespEvent", "sim-4",
       [](const google::protobuf::Any& a) {
         // The uuid becomes the key, and the numeric status arrives as decimal text: 2 is sent on
         // as "2".
         pb::NotificationRespEvent e;
         ASSERT_TRUE(a.UnpackTo(&e));
         EXPECT_EQ(e.key(), "note-1");
         EXPECT_EQ(e.clientid(), "sim-4");
         EXPECT_EQ(e.status(), "2");
       }},
      {"/monit/notificationput/sim-4", R"({"devsn":"sim-4","status":-17,"uuid":"note-2"})",
       "NotificationRespEvent", "sim-4",
       [](const google::protobuf::Any& a) {
         // A negative status is accepted and keeps its sign in the text.
         pb::NotificationRespEvent e;
         ASSERT_TRUE(a.UnpackTo(&e));
         EXPECT_EQ(e.status(), "-17");
       }},
      // No body is read: the path names the terminal.
      {"/monit/putupgrade/sim-5", "", "UpgradeCompleteEvent", "sim-5",
       [](const google::protobuf::Any& a) {
         pb::UpgradeCompleteEvent e;
         ASSERT_TRUE(a.UnpackTo(&e));
         EXPECT_EQ(e.key(), "sim-5");
       }},
      {"/monit/putupgrade/sim-5", R"({"devsn":"elsewhere")", "UpgradeCompleteEvent", "sim-5",
       [](const google::protobuf::Any& a) {
         // The body of this case is cut-off JSON that names another terminal. A handler that
         // parsed it would either refuse the request or report the wrong key.
         pb::UpgradeCompleteEvent e;
         ASSERT_TRUE(a.UnpackTo(&e));
         EXPECT_EQ(e.key(), "sim-5");
       }},
      {"/monit/pluginout/whatever",
       [&] {
         // hostname and serial are optional: without them the report is still accepted and both
         // fields read as empty. The path again names something other than the body's sim-3.
         json::object o = plug;
         o["type"] = "usb_storage_plug_in";
         o.erase("hostname");
         o.erase("serial");
         return json::serialize(o);
       }(),
       "PlugInEvent", "sim-3",
       [](const google::protobuf::Any& a) {
         pb::PlugInEvent e;
         ASSERT_TRUE(a.UnpackTo(&e));
         EXPECT_EQ(e.hostname(), "");
         EXPECT_EQ(e.serial(), "");
       }},
  };
  // Collects identifiers over the whole run, not per case. A repeated one would collapse in the
  // set, so seven cases on two versions must leave 14 entries.
  std::set<int64_t> ids;
  for (const Case& c : cases) {
    for (const char* prefix : {"", "/v2"}) {
      SCOPED_TRACE(prefix + c.path + " " + c.body);
      gw.fake().ClearCalls();
      const auto before = Clock::now();
      HttpReply r = gw.Request("PUT", prefix + c.path, c.body, JsonHeaders());
      const auto after = Clock::now();
      EXPECT_EQ(r.status, 200) << r.body;
      auto req = OnlyCall<pb::ReportClientEventRequest>(gw, M("ReportClientEvent"));
      EXPECT_EQ(req.clientid(), c.devsn);
      // An unset number reads as 0 in protobuf, so a value other than 0 shows that the field was
      // filled.
      EXPECT_NE(req.eventid(), 0);
      ids.insert(req.eventid());
      EXPECT_GE(TimestampNs(req.timestamp()), UnixNs(before));
      EXPECT_LE(TimestampNs(req.timestamp()), UnixNs(after));
      ASSERT_EQ(req.events_size(), 1);
      EXPECT_EQ(req.events(0).type_url(), "type.googleapis.com/orvel.service.tav.management." + c.type);
      c.check(req.events(0));
    }
  }
  // A fresh identifier for every request.
  EXPECT_EQ(ids.size(), 2 * std::size(cases));
}

// The two kinds differ by their quotes: a plain reply is the two bytes OK, while a JSON reply is
// the string "OK" with its quotes, four bytes. Neither ends in a newline.
TEST(EventReports, ReplyBytesOfBothKindsOnBothVersions) {
  Gateway gw;
  struct Case {
    std::string path;
    std::string body;
    std::string reply;
    std::string content_type;
  };
  const Case cases[] = {
      {"/monit/loginout/sim-1", Login("login", "1700000000"), "OK", "text/plain; charset=utf-8"},
      {"/monit/pluginout/sim-1",
       R"({"type":"usb_storage_pull_out","devsn":"sim-1","vid":"1","pid":"2","make":"m","model":"x","devpath":"/dev/sdc"})",
       "OK", "text/plain; charset=utf-8"},
      {"/monit/notificationput/sim-1", R"({"devsn":"sim-1","status":1,"uuid":"u"})", R"("OK")",
       "application/json; charset=utf-8"},
      {"/monit/putupgrade/sim-1", "", R"("OK")", "application/json; charset=utf-8"},
  };
  for (const Case& c : cases) {
    for (const char* prefix : {"", "/v2"}) {
      SCOPED_TRACE(prefix + c.path);
      HttpReply r = gw.Request("PUT", prefix + c.path, c.body, JsonHeaders());
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, c.reply);
      EXPECT_EQ(r.headers["content-type"], c.content_type);
    }
  }
}

// Covers codes 1 to 16; 0 is success in gRPC and has no error reply. Several codes share a status,
// so the name in the body is what tells them apart: 3, 9 and 11 are all answered with 400.
TEST(EventReports, BackendFailuresFollowTheRpcStatusTable) {
  Gateway gw;
  const struct {
    int code;
    int status;
    const char* name;
  } codes[] = {
      {1, 408, "Canceled"},         {2, 500, "Unknown"},           {3, 400, "InvalidArgument"},
      {4, 504, "DeadlineExceeded"}, {5, 404, "NotFound"},          {6, 409, "AlreadyExists"},
      {7, 403, "PermissionDenied"}, {8, 429, "ResourceExhausted"}, {9, 400, "FailedPrecondition"},
      {10, 409, "Aborted"},         {11, 400, "OutOfRange"},       {12, 501, "Unimplemented"},
      {13, 500, "Internal"},        {14, 503, "Unavailable"},      {15, 500, "DataLoss"},
      {16, 401, "Unauthenticated"},
  };
  const std::pair<std::string, std::string> routes[] = {
      {"/monit/loginout/sim-1", Login("logout", std::nullopt)},
      {"/monit/pluginout/sim-1",
       R"({"type":"usb_storage_plug_in","devsn":"sim-1","vid":"1","pid":"2","make":"m","model":"x","devpath":"/dev/sdc"})"},
      {"/monit/notificationput/sim-1", R"({"devsn":"sim-1","status":1,"uuid":"u"})"},
      {"/monit/putupgrade/sim-1", ""},
  };
  for (const auto& c : codes) {
    // One scripted answer has to serve the eight requests that follow, four routes on two
    // versions. With code 5 each is expected to give 404 and "rpc error: code = NotFound desc =
    // event store says no".
    gw.Script(std::string(R"({"method":")") + M("ReportClientEvent") + R"(","code":)" +
              std::to_string(c.code) + R"(,"message":"event store says no"})");
    for (const auto& [path, body] : routes) {
      for (const char* prefix : {"", "/v2"}) {
        SCOPED_TRACE(prefix + path + " " + c.name);
        HttpReply r = gw.Request("PUT", prefix + path, body, JsonHeaders());
        EXPECT_EQ(r.status, c.status);
        // The newline at the end is part of the reply, unlike the 502 answers of the inventory
        // routes, which have none.
        EXPECT_EQ(r.body, std::string("rpc error: code = ") + c.name + " desc = event store says no\n");
        EXPECT_EQ(r.headers["content-type"], "text/plain; charset=utf-8");
        EXPECT_EQ(r.headers["x-content-type-options"], "nosniff");
      }
    }
  }
}

TEST(EventReports, AnUnreachableBackendIsUnavailable) {
  // The base configuration points the backends at a closed port.
  Gateway gw;
  // With the fake stopped, nothing answers the call. The failure comes from the connection and not
  // from a scripted code 14, yet it must end in the same 503.
  gw.fake().Stop();
  HttpReply r = gw.Request("PUT", "/monit/putupgrade/sim-1");
  EXPECT_EQ(r.status, 503) << r.body;
  // rfind with position 0 is a starts-with test. The description after the prefix comes from the
  // transport and is not pinned.
  EXPECT_EQ(r.body.rfind("rpc error: code = Unavailable desc = ", 0), 0u) << r.body;
}

}  // namespace
}  // namespace tav::e2e
