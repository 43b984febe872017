/*
 * Checks how client settings become something to dial and how long a call may take. TargetsOf
 * chooses between fixed addresses, a target text and an etcd lookup; NativeTargetAddresses breaks
 * a target text into host and port pairs, and PrefixRangeEnd computes the upper bound of a key
 * prefix. CallDeadline stands apart and merges two time limits. All are tested as plain functions,
 * with no network or etcd server involved.
 */
#include "rpc/targets.h"

#include <gtest/gtest.h>

namespace tav::rpc {
namespace {

using Kind = Targets::Kind;
using namespace std::chrono_literals;

// Leaving out the last argument gives an empty etcd block, which does not count as a source of
// addresses.
RpcClientConf Conf(std::vector<std::string> endpoints, std::string target, EtcdConf etcd = {}) {
  RpcClientConf c;
  c.Endpoints = std::move(endpoints);
  c.Target = std::move(target);
  c.Etcd = std::move(etcd);
  return c;
}

TEST(TargetsOf, PrecedenceAndTargetForms) {
  struct Case {
    const char* name;
    RpcClientConf conf;
    Kind kind;
    std::vector<std::string> addresses;
    std::string target;
    std::vector<std::string> etcd_hosts;
    std::string etcd_key;
  };
  EtcdConf etcd{{"127.0.0.1:2379"}, "management.rpc", "", ""};
  std::vector<Case> cases = {
      {"endpoints",
       Conf({"10.0.0.1:8080", "10.0.0.2:8080"}, ""),
       Kind::kFixed,
       {"10.0.0.1:8080", "10.0.0.2:8080"},
       "",
       {},
       ""},
      {"endpoints win over etcd and target",
       Conf({"a:1"}, "dns:///b:2", etcd),
       Kind::kFixed,
       {"a:1"},
       "",
       {},
       ""},
      {"target wins over etcd", Conf({}, "dns:///b:2", etcd), Kind::kTarget, {}, "dns:///b:2", {}, ""},
      {"direct target", Conf({}, "direct:///a:1,b:2,"), Kind::kFixed, {"a:1", "b:2"}, "", {}, ""},
      {"etcd target",
       Conf({}, "etcd://h1:2379,h2:2379/monitor.rpc"),
       Kind::kEtcd,
       {},
       "",
       {"h1:2379", "h2:2379"},
       "monitor.rpc"},
      {"etcd block", Conf({}, "", etcd), Kind::kEtcd, {}, "", {"127.0.0.1:2379"}, "management.rpc"},
  };
  // Fields that do not belong to the chosen kind are compared too, so a losing setting must not
  // leak into the result.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = TargetsOf(c.conf);
    ASSERT_TRUE(t) << t.error().Text();
    EXPECT_EQ(t->kind, c.kind);
    EXPECT_EQ(t->addresses, c.addresses);
    EXPECT_EQ(t->target, c.target);
    EXPECT_EQ(t->etcd.Hosts, c.etcd_hosts);
    EXPECT_EQ(t->etcd.Key, c.etcd_key);
  }
}

// An etcd source needs both a host and a key, whether it comes from the block or from a target,
// and each of those rows lacks one. The direct form fails when its address list is empty.
TEST(TargetsOf, RefusesSettingsThatNameNoService) {
  for (RpcClientConf conf :
       {Conf({}, ""), Conf({}, "", {{"h:1"}, "", "", ""}), Conf({}, "", {{}, "key", "", ""}),
        Conf({}, "direct:///"), Conf({}, "etcd://h:1/"), Conf({}, "etcd:///key")}) {
    SCOPED_TRACE(conf.Target);
    EXPECT_FALSE(TargetsOf(conf));
  }
}

// The end is exclusive: raising the last byte gives the first key past all those with the prefix.
// Trailing 0xff bytes cannot be raised, so they are dropped and "a\xff\xff" ends at "b". If no
// byte is left, the result is a single zero byte, which etcd reads as no upper bound.
TEST(PrefixRangeEnd, IncrementsTheLastByteThatCanBe) {
  EXPECT_EQ(PrefixRangeEnd("management.rpc"), "management.rpd");
  EXPECT_EQ(PrefixRangeEnd("a/"), "a0");
  EXPECT_EQ(PrefixRangeEnd(std::string("a\xff\xff", 3)), "b");
  EXPECT_EQ(PrefixRangeEnd(std::string("\xff", 1)), std::string(1, '\0'));
  EXPECT_EQ(PrefixRangeEnd(""), std::string(1, '\0'));
}

// The current time is passed in, so results can be compared exactly. A timeout of zero or less
// sets no limit. A request deadline already past is kept as it is and does not gain new time from
// the timeout.
TEST(CallDeadline, EarlierOfRequestAndTimeout) {
  const auto now = std::chrono::steady_clock::time_point(100s);
  struct Case {
    const char* name;
    std::optional<std::chrono::steady_clock::time_point> request;
    std::chrono::milliseconds timeout;
    std::optional<std::chrono::steady_clock::time_point> want;
  };
  std::vector<Case> cases = {
      {"no request deadline", std::nullopt, 2000ms, now + 2s},
      {"request earlier", now + 500ms, 2000ms, now + 500ms},
      {"timeout earlier", now + 10s, 2000ms, now + 2s},
      {"request already past", now - 1s, 2000ms, now - 1s},
      {"no timeout keeps the request's", now + 10s, 0ms, now + 10s},
      {"neither", std::nullopt, 0ms, std::nullopt},
      {"negative timeout is none", std::nullopt, -5ms, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CallDeadline(c.request, c.timeout, now), c.want);
  }
}

TEST(NativeTargetAddresses, TheFormsTheNativeTransportDialsAndTheOnesItRefuses) {
  struct Case {
    std::string target;
    std::vector<std::string> addresses;  // empty: refused
  };
  const std::vector<Case> cases = {
      {"dns:///svc.local:9000", {"svc.local:9000"}},
      {"dns:svc.local:9000", {"svc.local:9000"}},
      {"dns://8.8.8.8/svc.local:9000", {"svc.local:9000"}},
      {"ipv4:10.0.0.1:1,10.0.0.2:2", {"10.0.0.1:1", "10.0.0.2:2"}},
      {"ipv6:[::1]:9000", {"[::1]:9000"}},
      {"svc.local:9000", {"svc.local:9000"}},
      {"unix:/run/svc.sock", {}},
      {"xds:///svc", {}},
      {"dns:///", {}},
      {"ipv4:", {}},
      {"dns:///a:1,b:2", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto got = NativeTargetAddresses(c.target);
    if (c.addresses.empty()) {
      ASSERT_FALSE(got);
      // The error must quote the target, so that a log line shows which setting was refused.
      EXPECT_NE(got.error().Text().find(c.target), std::string::npos) << got.error().Text();
    } else {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, c.addresses);
    }
  }
}

}  // namespace
}  // namespace tav::rpc
