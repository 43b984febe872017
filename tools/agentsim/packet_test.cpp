#include "packet.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <boost/url/pct_string_view.hpp>

namespace tav::agentsim {
namespace {

// The form body as the gateway reads it: the "data" value, percent-decoded, parsed as JSON.
boost::json::object Decode(const std::string& body) {
  const std::string prefix = "data=";
  EXPECT_EQ(body.compare(0, prefix.size(), prefix), 0);
  const std::string encoded = body.substr(prefix.size());
  // Nothing but unreserved characters and escapes: no '&', '=', '+' or blank can split the field.
  EXPECT_EQ(encoded.find_first_of("&=+ \""), std::string::npos);
  auto pct = boost::urls::make_pct_string_view(encoded);
  EXPECT_TRUE(pct.has_value());
  std::string json = pct->decode();
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(json, ec);
  EXPECT_FALSE(ec) << json;
  return v.is_object() ? v.as_object() : boost::json::object{};
}

TEST(PacketTest, FormBodyCarriesAPacketTheGatewayCanRead) {
  PacketOptions opts;
  opts.users = 3;
  std::mt19937_64 rng(1);
  const auto p = Decode(FormBody(BuildPacket(opts, 42, 0, rng)));
  EXPECT_EQ(p.at("RegisterInfo").at("RegisterCode"), "sim-42");
  const auto& sys = p.at("SysInfo").as_object();
  EXPECT_EQ(sys.at("username"), "user-0");
  // Numeric fields must be JSON numbers: text where a number belongs fails the whole decode.
  for (const char* key : {"CpuUser", "MemTotal", "DiskPercent", "TotalBytesSent", "Flush"}) {
    EXPECT_TRUE(sys.at(key).is_number()) << key;
  }
  // The token is the login time as decimal text that reads as a positive number.
  const std::string token(sys.at("token").as_string());
  EXPECT_GT(std::stod(token), 1.7e9);
  EXPECT_EQ(token, TokenOf(opts, 42));
  EXPECT_EQ(sys.at("file_monitor_version"), "fm-1");
  EXPECT_GE(p.at("ProcessInfo").as_array().size(), 3u);
  const auto& docker = p.at("DockerInfo").as_object();
  EXPECT_TRUE(docker.size() == 1 || docker.size() == 2);
}

// Over many heartbeats each optional part shows up now and then, never always, and stays well formed.
TEST(PacketTest, OptionalPartsComeNowAndThen) {
  PacketOptions opts;
  std::mt19937_64 rng(2);
  int command = 0, alarms = 0, answers = 0;
  const int n = 70;
  for (int seq = 0; seq < n; ++seq) {
    const auto p = Decode(FormBody(BuildPacket(opts, 5, static_cast<uint64_t>(seq), rng)));
    if (const auto* c = p.if_contains("CommandStatus")) {
      ++command;
      EXPECT_EQ(c->at("status"), 2);
      EXPECT_TRUE(c->at("key").is_string());
    }
    if (const auto* c = p.if_contains("CheckResult")) {
      ++alarms;
      EXPECT_EQ(c->as_array().size(), 1u);
    }
    if (const auto* m = p.if_contains("MessageResponse")) {
      ++answers;
      for (const auto& [uuid, answer] : m->as_object()) EXPECT_EQ(answer.at("uuid"), uuid);
    }
  }
  EXPECT_EQ(command, n / 10);
  EXPECT_EQ(alarms, n / 5);
  EXPECT_EQ(answers, n / 7);
}

TEST(PacketTest, TerminalsShareAFewUsers) {
  PacketOptions opts;
  opts.users = 4;
  EXPECT_EQ(UserOf(opts, 1), UserOf(opts, 5));
  EXPECT_NE(UserOf(opts, 1), UserOf(opts, 2));
  EXPECT_NE(TokenOf(opts, 1), TokenOf(opts, 5));  // same user, different logins
}

}  // namespace
}  // namespace tav::agentsim
