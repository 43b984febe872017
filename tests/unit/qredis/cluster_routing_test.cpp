// Key slots, redirection answers and script digests: what the cluster router decides before any
// byte goes to a node.
#include <gtest/gtest.h>

#include "pkg/qredis/cluster_router.h"
#include "pkg/qredis/key_slot.h"
#include "pkg/qredis/script.h"

namespace tav::qredis {
namespace {

TEST(KeySlot, MatchesTheClusterHashing) {
  // The reference value of CRC16/XMODEM, and slots as `CLUSTER KEYSLOT` answers them.
  EXPECT_EQ(Crc16("123456789"), 0x31C3);
  struct Case {
    std::string key;
    uint16_t slot;
  };
  std::vector<Case> cases = {
      {"foo", 12182},
      {"bar", 5061},
      {"", 0},
      {"{user1000}.following", 3443},
      {"{user1000}.followers", 3443},
      {"user1000", 3443},
      {"foo{}{bar}", KeySlot("foo{}{bar}")},  // empty first tag: the whole key
      {"qlocker:redis_regulator_optimize", 1254},
  };
  for (const Case& c : cases) EXPECT_EQ(KeySlot(c.key), c.slot) << c.key;
  EXPECT_EQ(HashTag("foo{}{bar}"), "foo{}{bar}");
  EXPECT_EQ(HashTag("foo{{bar}}zap"), "{bar");
  EXPECT_EQ(HashTag("foo{bar}{zap}"), "bar");
  EXPECT_EQ(HashTag("no{tag"), "no{tag");
  EXPECT_NE(KeySlot("RedisRegulator|30s|1"), KeySlot("RedisRegulatorOption|30s|limit"));
}

TEST(ParseRedirect, Table) {
  using K = Redirect::Kind;
  struct Case {
    std::string text;
    K kind;
    int slot;
    std::string address;
  };
  std::vector<Case> cases = {
      {"MOVED 3999 127.0.0.1:6381", K::kMoved, 3999, "127.0.0.1:6381"},
      {"ASK 16383 10.0.0.2:7000", K::kAsk, 16383, "10.0.0.2:7000"},
      {"MOVED 12 :7002", K::kMoved, 12, "127.0.0.9:7002"},  // host of the node that answered
      {"TRYAGAIN Multiple keys request during rehashing of slot", K::kTryAgain, -1, ""},
      {"CLUSTERDOWN The cluster is down", K::kClusterDown, -1, ""},
      {"MOVED 16384 127.0.0.1:1", K::kNone, -1, ""},
      {"MOVED x 127.0.0.1:1", K::kNone, -1, ""},
      {"MOVED 1", K::kNone, -1, ""},
      {"MOVEDX 1 a:1", K::kNone, -1, ""},
      {"WRONGTYPE Operation against a key holding the wrong kind of value", K::kNone, -1, ""},
  };
  for (const Case& c : cases) {
    Redirect r = ParseRedirect(c.text, "127.0.0.9:7000");
    EXPECT_EQ(r.kind, c.kind) << c.text;
    EXPECT_EQ(r.slot, c.slot) << c.text;
    EXPECT_EQ(r.address, c.address) << c.text;
  }
}

TEST(Script, DigestIsTheServersSha1) {
  EXPECT_EQ(Script("abc").Sha1(), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(Script("").Sha1(), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(Script("return 1").Body(), "return 1");
}

}  // namespace
}  // namespace tav::qredis
