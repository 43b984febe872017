#pragma once
// Outbound HTTP for the platform's services (identity service, web application): one process-wide
// client on libcurl that keeps connections for reuse, verifies TLS certificates in the default way and
// offers HTTP/2 over TLS. A transfer blocks, so DoRequest runs it on the blocking pool; it belongs to
// no incoming request and is not cancelled when one ends.
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors/error.h"

namespace tav::httputils {

// Request headers by name; an empty map sends none of the caller's own.
using Header = std::map<std::string, std::string>;

// The bounds of one exchange. A peer that never answers, or answers without end, must not hold a
// blocking thread or the process's memory: callers pass the settings of the service they call.
struct Limits {
  Limits() = default;
  // A time bound alone, no cap on the body.
  Limits(std::chrono::milliseconds timeout) : Timeout(timeout) {}  // NOLINT(google-explicit-constructor)
  Limits(std::chrono::milliseconds timeout, size_t max_body_bytes)
      : Timeout(timeout), MaxBodyBytes(max_body_bytes) {}

  std::chrono::milliseconds Timeout{0};  // the whole exchange; 0: no bound
  size_t MaxBodyBytes = 0;               // the response body; 0: no cap
};

// What the configuration gives a service when it says nothing of its own.
inline constexpr std::chrono::milliseconds kDefaultTimeout{30000};
inline constexpr size_t kDefaultMaxBodyBytes = size_t{16} << 20;

struct Response {
  int StatusCode = 0;
  // The code and the reason text, "403 Forbidden" (the standard text when the server sent none).
  std::string Status;
  // "HTTP/1.1", "HTTP/2", ...
  std::string Proto;
  // Response headers in the order received.
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
  // Set when the exchange broke after the status and headers had arrived: the body is incomplete.
  errors::Error BodyError;

  // The first value of a header (names compared without regard to case), empty when absent.
  std::string_view Header(std::string_view name) const;
  // The whole body, or the failure that cut it short.
  errors::Result<std::string_view> ReadBody() const;
};

class Client {
 public:
  // Keeps at most max_idle transfer handles (each with the connections it opened) between calls.
  explicit Client(size_t max_idle = 64);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The process-wide client. It is never destroyed, so transfers still running at exit stay valid.
  static Client& Default();

  // Carries out one exchange on the calling thread. The URL must be absolute with the scheme http
  // or https. Errors are failures to build the request or to obtain a response (the time bound
  // passing before the status arrived included); any HTTP status is a response. A body cut short by
  // the time bound or by the size cap is a response whose BodyError says so.
  errors::Result<Response> Do(std::string_view method, std::string_view url, const Header& headers,
                              std::string_view body, Limits limits);

  // Connections this client has opened so far; a reused connection does not count.
  int64_t ConnectionsOpened() const { return connections_opened_.load(); }

 private:
  struct Share;
  void* Acquire();
  void Release(void* handle);

  const size_t max_idle_;
  Share* share_;
  std::mutex mu_;
  std::vector<void*> idle_;  // most recently used last, so that sequential calls meet a live connection
  std::atomic<int64_t> connections_opened_{0};
};

// One exchange through the process-wide client, run on the blocking pool.
boost::asio::awaitable<errors::Result<Response>> DoRequest(boost::asio::thread_pool& pool, std::string method,
                                                           std::string url, Header headers, std::string body,
                                                           Limits limits);

}  // namespace tav::httputils
