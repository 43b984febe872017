// Hostile clients against the built gateway: slow headers and bodies, idle connections, more
// connections than allowed, huge headers, garbage after a good request, clients that go away in the
// middle of a request. Each gets its limit's answer or a closed connection, the gateway keeps
// serving, and once they are gone its descriptors and memory are back at their idle level.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/gateway.h"
#include "support/wait_until.h"

namespace tav::e2e {
namespace {

using namespace std::chrono_literals;

// The limits under test, small so that the test is quick.
constexpr const char* kLimits =
    "MaxOpenConns: 60\n"
    "MaxHeaderBytes: 8192\n"
    "IdleTimeout: 2s\n"
    "ReadHeaderTimeout: 1s\n"
    "ReadBodyTimeout: 1s\n"
    "ReadIdleTimeout: 500ms\n";

int Descriptors(pid_t pid) {
  int n = 0;
  for ([[maybe_unused]] const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
    ++n;
  return n;
}

long ResidentKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  long value = 0;
  while (in >> key) {
    if (key == "VmRSS:") {
      in >> value;
      return value;
    }
    std::getline(in, key);
  }
  return 0;
}

// A plain client socket; what the server sent back, and whether it closed the connection.
class Raw {
 public:
  explicit Raw(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Raw() { Close(); }
  Raw(const Raw&) = delete;
  bool Send(const std::string& bytes) {
    return connected_ &&
           ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // Reads until the server closes or `wait` passes; true when it closed.
  bool ReadUntilClosed(std::chrono::milliseconds wait) {
    auto closed = [this] {
      for (;;) {
        char buf[4096];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0) return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
        answer_.append(buf, static_cast<size_t>(n));
      }
    };
    return support::WaitUntil(closed, wait, "the server to close the connection", 10ms);
  }
  const std::string& Answer() const { return answer_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string answer_;
};

const std::string kHeartbeat = R"({"RegisterInfo":{"RegisterCode":"hostile-ok"},"SysInfo":{"username":"u"}})";

// Waits until the gateway's descriptors are back at idle (or the time is up); the count then. The
// idle level may hold the socket of the last warm-up heartbeat, which the gateway closes a moment
// later, so the checks ask for no more than idle: a descriptor kept by a round would show above it.
int SettleDescriptors(pid_t pid, int idle) {
  int now = 0;
  (void)support::WaitUntil(
      [&] {
        now = Descriptors(pid);
        return now <= idle;
      },
      10s, "the descriptors back at idle", 100ms);
  return now;
}

TEST(HostileClients, EachGetsItsLimitAndTheGatewayGoesBackToIdle) {
  Gateway gw(kLimits);
  const pid_t pid = gw.proc().Pid();
  // Warm up: the connections to Redis, the database and the backends are made by the first
  // heartbeats, and stay. The gateway is at its idle level once a round of heartbeats leaves its
  // descriptors as they were.
  int idle_fds = -1;
  ASSERT_TRUE(support::WaitUntil(
      [&] {
        for (int i = 0; i < 5; ++i) EXPECT_EQ(gw.Post(kHeartbeat).status, 200);
        const int before = idle_fds;
        idle_fds = Descriptors(pid);
        return idle_fds == before;
      },
      20s, "a round of heartbeats that opens no descriptor", 100ms));
  const long idle_kb = ResidentKb(pid);

  long after_first_round_kb = 0;
  constexpr int kRounds = 4;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // More connections than allowed: the first MaxOpenConns are kept (until their idle time-out),
    // the others are answered 503 and closed at once.
    {
      std::vector<std::unique_ptr<Raw>> many;
      for (int i = 0; i < 80; ++i) many.push_back(std::make_unique<Raw>(gw.Port()));
      int refused = 0;
      for (auto& c : many) {
        if (c->ReadUntilClosed(50ms) && c->Answer().starts_with("HTTP/1.1 503 ")) ++refused;
      }
      EXPECT_EQ(refused, 20);
    }
    EXPECT_LE(SettleDescriptors(pid, idle_fds), idle_fds);

    const std::string huge =
        "GET /health HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(64 << 10, 'h') + "\r\n\r\n";
    std::vector<std::unique_ptr<Raw>> stalled, idle, huge_headers, garbage;
    for (int i = 0; i < 10; ++i) {
      stalled.push_back(std::make_unique<Raw>(gw.Port()));
      stalled.back()->Send("POST /monit/server/x HTTP/1.1\r\nHost:");
      stalled.push_back(std::make_unique<Raw>(gw.Port()));
      stalled.back()->Send(
          "POST /monit/server/x HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
          "Content-Length: 1000\r\n\r\ndata=");
      idle.push_back(std::make_unique<Raw>(gw.Port()));
      huge_headers.push_back(std::make_unique<Raw>(gw.Port()));
      huge_headers.back()->Send(huge);
      garbage.push_back(std::make_unique<Raw>(gw.Port()));
      garbage.back()->Send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n\x01\x02 NOT HTTP AT ALL\r\n\r\n");
      // Gone in the middle of a request.
      Raw dropped(gw.Port());
      dropped.Send("POST /monit/server/x HTTP/1.1\r\nHost: x\r\nContent-Length: 500\r\n\r\nhalf");
    }
    // Headers and a body sent a byte at a time, never silent for long, but far slower than allowed.
    std::vector<std::thread> tricklers;
    std::atomic<int> cut_off{0};
    for (int i = 0; i < 6; ++i) {
      tricklers.emplace_back([&, i] {
        Raw c(gw.Port());
        const std::string head = "POST /monit/server/x HTTP/1.1\r\nHost: x\r\nContent-Length: 200\r\n\r\n";
        std::string bytes = i % 2 ? head + std::string(200, 'b') : head;
        size_t at = 0;
        if (i % 2) {
          c.Send(head);
          at = head.size();
        }
        for (; at < bytes.size(); ++at) {
          if (!c.Send(bytes.substr(at, 1)) || c.ReadUntilClosed(200ms)) break;
        }
        if (at < bytes.size() && c.Answer().empty()) ++cut_off;
      });
    }

    for (auto& c : huge_headers) {
      EXPECT_TRUE(c->ReadUntilClosed(5s));
      EXPECT_TRUE(c->Answer().starts_with("HTTP/1.1 431 ")) << c->Answer().substr(0, 80);
    }
    for (auto& c : garbage) {
      EXPECT_TRUE(c->ReadUntilClosed(5s));
      EXPECT_TRUE(c->Answer().starts_with("HTTP/1.1 200 ")) << c->Answer().substr(0, 80);
      EXPECT_NE(c->Answer().find("HTTP/1.1 400 "), std::string::npos) << c->Answer().substr(0, 200);
    }
    // The stalled, the idle and the trickling ones are cut off by their time-outs, unanswered.
    for (auto* group : {&stalled, &idle}) {
      for (auto& c : *group) {
        EXPECT_TRUE(c->ReadUntilClosed(6s));
        EXPECT_EQ(c->Answer(), "");
      }
    }
    for (auto& t : tricklers) t.join();
    EXPECT_EQ(cut_off.load(), 6);
    // The gateway serves as before, and holds nothing of the clients that have gone.
    EXPECT_EQ(gw.Post(kHeartbeat).status, 200);
    EXPECT_LE(SettleDescriptors(pid, idle_fds), idle_fds);
    if (round == 0) after_first_round_kb = ResidentKb(pid);
  }
  const long end_kb = ResidentKb(pid);
  std::printf(
      "hostile clients: descriptors idle %d, after %d rounds %d; resident KB idle %ld, after one round %ld, "
      "after %d rounds %ld\n",
      idle_fds, kRounds, Descriptors(pid), idle_kb, after_first_round_kb, kRounds, end_kb);
  // Memory that a round keeps would add up round after round; the allocator's own caching does not.
  // Under AddressSanitizer freed memory waits in a quarantine of up to 256 MB before it is reused,
  // so the resident size grows with every round whatever the gateway keeps: there only the
  // descriptors are checked.
#ifndef __SANITIZE_ADDRESS__
  EXPECT_LT(end_kb - after_first_round_kb, 8 * 1024);
#endif
}

}  // namespace
}  // namespace tav::e2e
