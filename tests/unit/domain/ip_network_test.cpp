// The allow-list of the platform routes: networks, single addresses, peers as the server names them,
// and the token comparison.
#include "core/net/ip_network.h"

#include <gtest/gtest.h>

#include "middleware/platform_api_guard.h"

namespace tav::net {
namespace {

// EXPECT_TRUE records a failure but does not leave the function, so the return tests both results
// again before using them. A text that fails to parse therefore fails the test even where the
// expected answer is false.
bool Allows(const std::string& network, const std::string& peer) {
  auto n = IpNetwork::Parse(network);
  EXPECT_TRUE(n) << network << ": " << n.error().Text();
  auto ip = PeerIp(peer);
  EXPECT_TRUE(ip) << peer << ": " << ip.error().Text();
  return n && ip && n->Contains(*ip);
}

TEST(IpNetwork, WhoIsInside) {
  struct Case {
    const char* network;
    const char* peer;
    bool inside;
  } cases[] = {
      {"10.0.0.0/8", "10.255.1.2:5000", true},
      {"10.0.0.0/8", "11.0.0.1:5000", false},
      {"10.1.2.3/8", "10.9.9.9:1", true},  // host bits after the prefix are dropped
      {"192.0.2.7", "192.0.2.7:80", true},
      {"192.0.2.7", "192.0.2.8:80", false},
      {"192.0.2.0/31", "192.0.2.1:80", true},
      {"192.0.2.0/31", "192.0.2.2:80", false},
      {"0.0.0.0/0", "203.0.113.9:1", true},
      {"127.0.0.0/8", "[::ffff:127.0.0.1]:9", true},  // IPv4 seen through an IPv6 listener
      {"::1", "[::1]:443", true},
      {"2001:db8::/32", "[2001:db8:ffff::1]:443", true},
      {"2001:db8::/33", "[2001:db8:8000::1]:443", false},
      {"::/0", "10.0.0.1:1", false},  // the families do not mix
      {"10.0.0.0/8", "[::1]:1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Allows(c.network, c.peer), c.inside) << c.network << " " << c.peer;
}

// A prefix length must be plain digits within the family's range, at most 32 or 128, with nothing
// after it. Text() shows the network with its host bits cleared, not the input.
TEST(IpNetwork, RefusedNetworksAndPeers) {
  for (const char* text : {"", "intranet", "10.0.0.0/", "10.0.0.0/33", "10.0.0.0/-1", "10.0.0.0/8x", "::/129",
                           "10.0.0.0/8/8", "fe80::1%1"}) {
    EXPECT_FALSE(IpNetwork::Parse(text)) << text;
  }
  for (const char* peer : {"", "[::1", "host:80", "1.2.3:4"}) EXPECT_FALSE(PeerIp(peer)) << peer;
  EXPECT_EQ(IpNetwork::Parse("10.1.2.3/8")->Text(), "10.0.0.0/8");
}

TEST(ConstantTimeEqual, OnlyTheSameTextIsEqual) {
  using middleware::ConstantTimeEqual;
  EXPECT_TRUE(ConstantTimeEqual("s3cret", "s3cret"));
  EXPECT_FALSE(ConstantTimeEqual("s3cre", "s3cret"));
  EXPECT_FALSE(ConstantTimeEqual("s3cret!", "s3cret"));
  EXPECT_FALSE(ConstantTimeEqual("S3cret", "s3cret"));
  EXPECT_FALSE(ConstantTimeEqual("", "s3cret"));
  // The explicit length 7 keeps the trailing zero byte; built from the bare literal, the string
  // would end before it and equal the other.
  EXPECT_FALSE(ConstantTimeEqual(std::string("s3cret\0", 7), "s3cret"));
}

}  // namespace
}  // namespace tav::net
