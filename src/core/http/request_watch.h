#pragma once
// What the server does around each request besides serving it: the request metrics (by route
// pattern, method and status), the refusals of its limits, load shedding, and the request log of
// `Verbose`. The server holds one RequestWatcher; each request has a RequestWatch from the moment it
// has been read until its reply is written.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "core/http/request_context.h"
#include "core/http/shedder.h"

namespace tav::proc {
class CpuUsage;
}

namespace tav::http {

// Why the server answered a request without its handler's reply.
enum class Refusal { kConcurrency, kShed, kTimeout, kBodyLimit, kHeaderLimit, kMalformed };

class RequestWatcher {
 public:
  struct Options {
    bool verbose = false;      // log every request
    int64_t cpu_threshold = 0;  // shed above this CPU use (thousandths); 0: no shedding
  };
  explicit RequestWatcher(Options opts);
  ~RequestWatcher();

  // Counts an open connection for the life of the returned guard.
  std::shared_ptr<void> OpenConnection();
  // A reply the server sent before it could make a request of what it read (too large, malformed).
  static void Early(int status);
  // A request held in flight (see ServerSettings::MaxConns), counted while the guard lives.
  static void InFlight(int delta);
  // Makes the series whose labels are known at start (refusals by reason, connections, requests in
  // flight), at zero, so that they are in the first scrape.
  static void DeclareMetrics();

  bool verbose() const { return verbose_; }
  Shedder* shedder() { return shedder_.get(); }

 private:
  bool verbose_;
  std::unique_ptr<proc::CpuUsage> cpu_;
  std::unique_ptr<Shedder> shedder_;
  std::atomic<int64_t> shed_since_log_{0};
  std::atomic<int64_t> last_shed_log_ms_{0};
  friend class RequestWatch;
};

class RequestWatch {
 public:
  RequestWatch(RequestWatcher& watcher, const RequestContext& ctx);
  ~RequestWatch();
  RequestWatch(const RequestWatch&) = delete;
  RequestWatch& operator=(const RequestWatch&) = delete;

  // Load shedding: false when the request is to be refused now (503).
  bool Admit();
  // The concurrency limit refused the request.
  void Refused(Refusal why) { refusal_ = why; }
  // The reply has been written: counts it under the request's route and status, tells the shedder,
  // and logs the request when `Verbose` is on.
  void Done(int status);

 private:
  RequestWatcher& watcher_;
  const RequestContext& ctx_;
  const std::chrono::steady_clock::time_point start_;
  bool admitted_ = false;  // the shedder let it in and waits for its end
  bool done_ = false;
  std::optional<Refusal> refusal_;
};

}  // namespace tav::http
