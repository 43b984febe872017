/*
 * Checks how a Redis configuration selects its client kind. Forcing a cluster comes first, then a
 * master name selects sentinel, then more than one address selects a cluster, and whatever remains
 * is a single server.
 */
#include "pkg/qredis/client_kind.h"

#include <gtest/gtest.h>

namespace tav::qredis {
namespace {

TEST(ChooseKind, Table) {
  struct Case {
    std::string host;
    bool force_cluster;
    std::string master;
    ClientKind want;
  };
  std::vector<Case> cases = {
      {"127.0.0.1:6379", false, "", ClientKind::kSingle},
      {"", false, "", ClientKind::kSingle},
      {"127.0.0.1:6379", true, "", ClientKind::kCluster},
      {"127.0.0.1:6379", true, "mymaster", ClientKind::kCluster},  // ForceCluster wins
      {"a:1,b:2", false, "", ClientKind::kCluster},
      {"a:1,b:2", false, "mymaster", ClientKind::kSentinel},
      {"a:26379", false, "mymaster", ClientKind::kSentinel},
      {"a:1,", false, "", ClientKind::kCluster},  // a trailing comma still makes two addresses
  };
  for (const Case& c : cases) {
    Config conf;
    conf.Host = c.host;
    conf.ForceCluster = c.force_cluster;
    conf.MasterName = c.master;
    // The streamed inputs identify the failing row, as the loop goes on after a mismatch.
    EXPECT_EQ(ChooseKind(conf), c.want) << c.host << " force=" << c.force_cluster << " master=" << c.master;
  }
}

// Empty parts are kept: an empty host string gives one empty address, not none, which fits its
// single kind in the table above.
TEST(SplitHosts, KeepsEveryPart) {
  EXPECT_EQ(SplitHosts("a:1,b:2,c:3"), (std::vector<std::string>{"a:1", "b:2", "c:3"}));
  EXPECT_EQ(SplitHosts(""), (std::vector<std::string>{""}));
}

}  // namespace
}  // namespace tav::qredis
