/*
 * Pins the exact JSON text that the heartbeat reply types write: member order, which members
 * vanish when unset, and how numbers and special characters are spelled. Each test fills a
 * HeartbeatPostResponse or a ClientThresholdConfig, serializes it with ToJson or WriteJson and
 * compares the whole string, so a moved, added or renamed member fails here. The tests of nearly
 * empty replies share one constant for extended_info, since that object is written even when
 * nothing in it was set.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "types/heartbeat.h"

namespace tav::types {
namespace {

// A fragment, not a complete document: it closes extended_info but not the reply around it, so the
// tests that use it append a final "}".
const std::string kEmptyExtendedInfo =
    R"("extended_info":{"user_full_name":"","user_enabled_status":"","user_zel_unique_id":"",)"
    R"("user_employed":"","user_employed_time":"","user_area_name":"","user_area_id":"","user_origin":"",)"
    R"("user_tel":"","user_job_id":"","user_email":"","user_group_name":"","user_group_id":"",)"
    R"("host_area_name":"","host_area_id":"","host_group_name":"","host_group_id":"",)"
    R"("host_zel_registry_status":"","host_enabled_status":""})";

TEST(HeartbeatReplyJson, EmptyReplyCarriesOnlyTheAlwaysPresentMembers) {
  HeartbeatPostResponse r;
  EXPECT_EQ(r.ToJson(), R"({"VantorNtpAddress":"",)" + kEmptyExtendedInfo + "}");

  // The reply as the pipeline starts it: an empty configuration, no valid tokens yet.
  r.configs.emplace();
  // Engaging configs is enough to bring out the members written without a value, such as
  // flushInterval as 0 and validTokens as null. Members like region or user_status stay out until
  // they are set, as the full reply below shows.
  EXPECT_EQ(r.ToJson(),
            R"({"VantorNtpAddress":"","configs":{"policyversion":"","softwareUpdated":"",)"
            R"("flushInterval":0,"validTokens":null,"agentJsonVersion":"","usbApprovalPermission":0},)" +
                kEmptyExtendedInfo + "}");
}

TEST(HeartbeatReplyJson, FullReplyInMemberOrderWithSortedMapsAndEscapedText) {
  HeartbeatPostResponse r;
  r.Doit = "upgrade";
  r.Data = boost::json::parse(R"({"url": "http://x/?a=1&b=2", "Size": 10, "a": [true, null]})");
  r.Key = "k-1";
  r.VantorNtpAddress = "ntp.local";
  auto& c = r.configs.emplace();
  c.localUserEnabled = "enabled";
  c.trustedSites = "<sites>";
  c.region = "north";
  c.regionId = "7";
  c.policyversion = "pv3";
  c.softwareUpdated = "2024-01-02 03:04:05";
  c.flushInterval = 45;
  // A set list is written as an array and keeps its empty string; only an unset one becomes null.
  c.validTokens = std::vector<std::string>{"1700000000", ""};
  c.agentJsonVersion = "aj1";
  c.AllowVncAuto = "1";
  c.usbApprovalPermission = 1;
  c.user_status = 1;
  c.host_status = 1;
  auto& t = r.Threshold.emplace();
  // These are floats and must print as the shortest text for a float. Widened to double first,
  // 0.1f would print as 0.10000000149011612.
  t.cpu = ThresholdEntry{0.1f, 0.5f, 0.9f};
  t.memory = ThresholdEntry{60, 80, 95.5f};
  t.times = 3;
  // Very small and very large values switch to exponent form, without a padded exponent: 1e-7 and
  // 1e+21.
  t.exchange = ThresholdEntry{1e-7f, 0, 1e21f};
  // A key with an empty list still appears, as "Processes":[]. The keys come out sorted, while the
  // names in a list keep their order, so "b" stays before "a".
  r.UpdateList["Processes"] = {};
  r.UpdateList["MonitorProcesses"] = {"b", "a"};
  r.UpdateList["Dockers"] = {"d1"};
  // Messages holds finished JSON texts, which are spliced in unquoted and unsorted: "type" stays
  // ahead of "list", unlike the parsed values in FullPolicies, where "a" moves before "b".
  r.Messages = {R"({"type":"process","list":[]})", R"({"z":1})"};
  r.FullPolicies = {boost::json::parse(R"({"b": 1.5, "a": "x"})")};
  // This integer has more digits than a double can hold, and the expected text shows that
  // rounding: 17 significant digits, then zeros, giving 12345678901234567000.
  r.PolicyIncrements = {boost::json::parse(R"({"id": 12345678901234567890})")};
  r.extended_info.user.UserFullName = "Tom & Jerry";
  r.extended_info.host.HostEnabledStatus = "1";

  const std::string want =
      R"({"Doit":"upgrade","Data":{"Size":10,"a":[true,null],"url":"http://x/?a=1\u0026b=2"},"Key":"k-1",)"
      R"("VantorNtpAddress":"ntp.local",)"
      R"("configs":{"localUserEnabled":"enabled","trustedSites":"\u003csites\u003e","region":"north",)"
      R"("regionId":"7","policyversion":"pv3","softwareUpdated":"2024-01-02 03:04:05","flushInterval":45,)"
      R"("validTokens":["1700000000",""],"agentJsonVersion":"aj1","AllowVncAuto":"1",)"
      R"("usbApprovalPermission":1,"user_status":1,"host_status":1},)"
      R"("Threshold":{"cpu":{"low":0.1,"medium":0.5,"high":0.9},"memory":{"low":60,"medium":80,"high":95.5},)"
      R"("times":3,"switches":null,"exchange":{"low":1e-7,"medium":0,"high":1e+21}},)"
      R"("UpdateList":{"Dockers":["d1"],"MonitorProcesses":["b","a"],"Processes":[]},)"
      R"("Messages":[{"type":"process","list":[]},{"z":1}],)"
      R"("FullPolicies":[{"a":"x","b":1.5}],"PolicyIncrements":[{"id":12345678901234567000}],)"
      R"("extended_info":{"user_full_name":"Tom \u0026 Jerry","user_enabled_status":"","user_zel_unique_id":"",)"
      R"("user_employed":"","user_employed_time":"","user_area_name":"","user_area_id":"","user_origin":"",)"
      R"("user_tel":"","user_job_id":"","user_email":"","user_group_name":"","user_group_id":"",)"
      R"("host_area_name":"","host_area_id":"","host_group_name":"","host_group_id":"",)"
      R"("host_zel_registry_status":"","host_enabled_status":"1"}})";
  EXPECT_EQ(r.ToJson(), want);
}

TEST(HeartbeatReplyJson, ThresholdPartsAndSwitches) {
  ClientThresholdConfig t;
  std::string out;
  json::Writer w(out);
  t.WriteJson(w);
  EXPECT_EQ(out, R"({"times":0,"switches":null})");

  // Presence decides, not value: a default entry is written with three zeros, while cpu, memory
  // and exchange, never set here, are left out.
  t.disk = ThresholdEntry{};
  t.switches = SwitchEntry{"on", "off", "", "<x>"};
  t.times = 0.3f;
  out.clear();
  json::Writer w2(out);
  t.WriteJson(w2);
  EXPECT_EQ(
      out,
      R"({"disk":{"low":0,"medium":0,"high":0},"times":0.3,)"
      R"("switches":{"cpu_status":"on","mem_status":"off","disk_status":"","exchange_status":"\u003cx\u003e"}})");
}

// An UpdateList without keys drops the whole member, in contrast to the full reply, where a key
// with an empty list keeps it.
TEST(HeartbeatReplyJson, EmptyListsAndAbsentValuesAreLeftOut) {
  HeartbeatPostResponse r;
  r.UpdateList.clear();
  r.Messages.clear();
  r.Data = boost::json::object{};  // present but empty: still written
  const std::string json = r.ToJson();
  EXPECT_EQ(json, R"({"Data":{},"VantorNtpAddress":"",)" + kEmptyExtendedInfo + "}");
}

}  // namespace
}  // namespace tav::types
