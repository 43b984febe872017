#pragma once
// One HTTP/2 connection of the native transport to one backend address: a TCP socket and an nghttp2
// client session, both used only on the connection's strand, so nothing in it takes a lock. Calls
// become streams; writes of many streams go out together in one send; replies are read on the I/O
// thread that runs the strand, and each finished call is queued to its caller's executor from there
// (deferred: it runs on the same thread once the strand is let go, with no hand-off to another
// thread). Deadlines are kept in one ordered list per connection under one timer, which also sends
// the keepalive pings.
#include <array>
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/intrusive/list.hpp>
#include <boost/intrusive/set.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "rpc/grpc_wire.h"
#include "rpc/h2_stream.h"

struct nghttp2_session;

namespace tav::rpc {

// Built-in settings of the native transport's connections.
struct NativeSettings {
  std::chrono::milliseconds connect_timeout{20000};
  // While streams are open and nothing has come from the server for this long, a PING goes out; no
  // answer within keepalive_timeout ends the connection.
  std::chrono::milliseconds keepalive_time{30000};
  std::chrono::milliseconds keepalive_timeout{20000};
  // Flow-control windows offered to the server: a reply of the largest allowed size never waits for
  // a WINDOW_UPDATE.
  uint32_t stream_window = 8u << 20;
  uint32_t connection_window = 64u << 20;
  uint32_t max_receive_message = kMaxReceiveMessageBytes;
  std::string user_agent = "tavservice-native";
};

class H2Connection;

// What a connection reports to the channel that made it; called on the connection's strand.
class H2ConnectionOwner {
 public:
  virtual ~H2ConnectionOwner() = default;
  // The server's first SETTINGS came: the connection takes calls.
  virtual void OnReady(H2Connection& conn) = 0;
  // The server said GOAWAY: no new calls go to this connection.
  virtual void OnDraining(H2Connection& conn) = 0;
  // The connection has ended (error is empty after a clean close). moved: streams the server never
  // saw, for another connection; the others have been told already.
  virtual void OnClosed(H2Connection& conn, const std::string& error, bool was_ready,
                        std::vector<std::unique_ptr<H2Stream>> moved) = 0;
  // A stream this connection cannot carry (it drains or has ended) and the server never saw.
  virtual void Resubmit(std::unique_ptr<H2Stream> stream) = 0;
};

class H2Connection : public std::enable_shared_from_this<H2Connection> {
 public:
  enum class State { kConnecting, kReady, kDraining, kClosed };

  // host and port: the address to dial (a name is resolved at each dial).
  H2Connection(boost::asio::any_io_executor io, std::string host, std::string port,
               const NativeSettings& settings, std::weak_ptr<H2ConnectionOwner> owner);
  ~H2Connection();
  H2Connection(const H2Connection&) = delete;
  H2Connection& operator=(const H2Connection&) = delete;

  // Dials, then reads until the connection ends.
  void Start();
  // Runs a call on this connection (any thread). Streams submitted before the connection is ready wait
  // for it and share its fate.
  void Submit(std::unique_ptr<H2Stream> stream);
  // Ends the connection: open calls fail Unavailable with text.
  void Close(std::string text);

  State GetState() const { return state_.load(std::memory_order_acquire); }
  // Streams submitted and not yet finished, and how many the server allows at once.
  uint32_t Active() const { return active_.load(std::memory_order_relaxed); }
  uint32_t MaxConcurrent() const { return max_concurrent_.load(std::memory_order_relaxed); }
  // The peer as gRPC names it in its texts ("ipv4:127.0.0.1:9000"), and whether the connection ended
  // because the TCP connection itself could not be made. Read on the connection's strand.
  const std::string& Peer() const { return peer_; }
  bool DialFailed() const { return dial_failed_; }

 private:
  struct Callbacks;
  using Strand = boost::asio::strand<boost::asio::any_io_executor>;
  using LiveList = boost::intrusive::list<
      H2Stream, boost::intrusive::member_hook<H2Stream, decltype(H2Stream::live_hook), &H2Stream::live_hook>,
      boost::intrusive::constant_time_size<false>>;
  struct ByDeadline {
    bool operator()(const H2Stream& a, const H2Stream& b) const { return *a.deadline < *b.deadline; }
  };
  using DeadlineSet = boost::intrusive::multiset<
      H2Stream,
      boost::intrusive::member_hook<H2Stream, decltype(H2Stream::deadline_hook), &H2Stream::deadline_hook>,
      boost::intrusive::compare<ByDeadline>, boost::intrusive::constant_time_size<false>>;

  void Run();
  void DialFailure(const boost::system::error_code& ec);
  void OnConnected();
  void StartRead();
  void OnRead(const boost::system::error_code& ec, size_t n);
  void DoSubmit(std::unique_ptr<H2Stream> stream);
  void ScheduleFlush();
  void Flush();
  void ArmTimer();
  void OnTimer();
  // Ends a stream from this side: RST_STREAM(CANCEL) to the server and the outcome to the caller.
  void Abandon(H2Stream& s, CallOutcome outcome);
  // Builds the outcome of a stream the server ended, and queues it (or the stream, for another
  // connection) to be handed over once nghttp2 has returned.
  void OnStreamClosed(H2Stream* s, uint32_t error_code);
  void HandOver();
  void Fail(std::string error);

  boost::asio::any_io_executor io_;
  Strand strand_;
  boost::asio::ip::tcp::socket socket_;
  boost::asio::ip::tcp::resolver resolver_;
  boost::asio::steady_timer timer_;
  std::chrono::steady_clock::time_point timer_at_ = std::chrono::steady_clock::time_point::max();
  std::string host_;
  std::string port_;
  std::string authority_;
  std::string peer_;
  bool dial_failed_ = false;
  const NativeSettings settings_;
  std::weak_ptr<H2ConnectionOwner> owner_;

  nghttp2_session* session_ = nullptr;
  std::atomic<State> state_{State::kConnecting};
  std::atomic<uint32_t> active_{0};
  std::atomic<uint32_t> max_concurrent_{UINT32_MAX};
  bool connected_ = false;  // the socket is connected (the server's SETTINGS may not have come yet)
  bool was_ready_ = false;
  bool writing_ = false;
  bool flush_queued_ = false;
  bool closed_ = false;
  std::chrono::steady_clock::time_point connect_deadline_;
  std::chrono::steady_clock::time_point last_frame_;
  std::optional<std::chrono::steady_clock::time_point> ping_sent_;
  std::vector<uint8_t> out_;
  std::array<uint8_t, 64 * 1024> in_;

  LiveList live_;
  DeadlineSet deadlines_;
  // Streams ended during the last nghttp2 call: told, moved on, and freed once it has returned.
  std::vector<std::unique_ptr<H2Stream>> finished_;
  std::vector<std::unique_ptr<H2Stream>> to_move_;
};

}  // namespace tav::rpc
