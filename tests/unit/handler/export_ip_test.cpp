/*
 * Checks which client address is chosen from two proxy headers and the connection's peer.
 */
#include "handler/export_ip.h"

#include <gtest/gtest.h>

namespace tav::handler {
namespace {

struct Case {
  const char* forwarded_for;
  const char* real_ip;
  const char* peer;
  const char* want;
};

// A non-empty X-Forwarded-For decides alone: its first element is trimmed and used even when
// X-Real-IP differs. The peer loses its port and IPv6 brackets, so [2001:db8::1]:51000 gives
// 2001:db8::1.
TEST(ExportIp, FollowsForwardedForThenRealIpThenPeer) {
  const Case cases[] = {
      {" 10.0.0.7 , 10.0.0.1", "", "192.0.2.4:51000", "10.0.0.7"},
      {"10.0.0.7", "10.0.0.9", "192.0.2.4:51000", "10.0.0.7"},
      {",10.0.0.1", "10.0.0.9", "192.0.2.4:51000", ""},  // an empty first element stays empty
      {"", "10.0.0.9", "192.0.2.4:51000", "10.0.0.9"},
      {"", " 10.0.0.9 ", "192.0.2.4:51000", " 10.0.0.9 "},  // X-Real-IP is taken unchanged
      {"", "", "192.0.2.4:51000", "192.0.2.4"},
      {"", "", "192.0.2.4", "192.0.2.4"},
      {"", "", "[2001:db8::1]:51000", "2001:db8::1"},
      {"", "", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ExportIp(c.forwarded_for, c.real_ip, c.peer), c.want)
        << "X-Forwarded-For=" << c.forwarded_for << " X-Real-IP=" << c.real_ip << " peer=" << c.peer;
  }
}

}  // namespace
}  // namespace tav::handler
