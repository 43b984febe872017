/*
 * Keeps the HTTP/2 connections of one address and places each stream on one of them. Run picks or
 * dials a connection; connections report back through OnReady, OnDraining and OnClosed, which
 * update the state under mu_ and rerun, park or fail streams. Parked streams leave waiting_ when a
 * connection becomes ready, their deadline passes or the channel shuts down. Connections are
 * started and closed, and streams finished, with mu_ released. Two atomics mirror the failing flag
 * and the ready count so that they can be read without the lock.
 */
#include "rpc/native_channel.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <random>

namespace tav::rpc {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// Scales d by a random factor in [1 - jitter, 1 + jitter): 1000 ms with 0.2 gives about 800 to
// 1200 ms. The generator is per thread, so it needs no lock.
std::chrono::milliseconds Jittered(std::chrono::milliseconds d, double jitter) {
  thread_local std::minstd_rand rng{std::random_device{}()};
  std::uniform_real_distribution<double> spread(1.0 - jitter, 1.0 + jitter);
  return std::chrono::milliseconds(static_cast<int64_t>(static_cast<double>(d.count()) * spread(rng)));
}

}  // namespace

errors::Result<std::shared_ptr<NativeChannel>> NativeChannel::New(asio::any_io_executor io,
                                                                  const std::string& address,
                                                                  NativeSettings settings) {
  if (!io) return errors::Fail(fmt::format("native transport for {}: no executor to run on", address));
  std::string host, port;
  // Brackets keep the colons of an IPv6 host apart from the port's: "[::1]:443" gives host "::1"
  // and port "443". The size test comes before address[close + 1] is read.
  if (!address.empty() && address.front() == '[') {
    const size_t close = address.find(']');
    if (close == std::string::npos || close + 1 >= address.size() || address[close + 1] != ':') {
      return errors::Fail(fmt::format("native transport: address {} is not [host]:port", address));
    }
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
  } else {
    const size_t colon = address.rfind(':');
    if (colon == std::string::npos || colon == 0) {
      return errors::Fail(fmt::format("native transport: address {} is not host:port", address));
    }
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
  }
  // The length and digit tests come first, so std::stoi can neither throw nor overflow. "65536"
  // passes them and is stopped by the range test.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(port) < 1 || std::stoi(port) > 65535) {
    return errors::Fail(fmt::format("native transport: address {} has no port in 1-65535", address));
  }
  // The constructor is private, which rules out make_shared. The object must be owned by a
  // shared_ptr for shared_from_this and weak_from_this to work.
  return std::shared_ptr<NativeChannel>(
      new NativeChannel(std::move(io), address, std::move(host), std::move(port), std::move(settings)));
}

NativeChannel::NativeChannel(asio::any_io_executor io, std::string address, std::string host,
                             std::string port, NativeSettings settings)
    : io_(io),
      strand_(asio::make_strand(io)),
      timer_(strand_),
      address_(std::move(address)),
      host_(std::move(host)),
      port_(std::move(port)),
      settings_(std::move(settings)) {}

NativeChannel::~NativeChannel() {
  // Connections hold this channel weakly; once it goes they close and fail what they still carry.
  for (auto& c : conns_) c->Close("the client is shut down");
  for (auto& s : waiting_) s->Finish(CallOutcome::Status(kUnavailable, "the client is shut down"));
}

void NativeChannel::Connect() {
  std::shared_ptr<H2Connection> dial;
  {
    std::lock_guard lock(mu_);
    if (shut_ || !conns_.empty()) return;
    dial = NewConnectionLocked();
  }
  dial->Start();
}

size_t NativeChannel::Connections() const {
  std::lock_guard lock(mu_);
  return conns_.size();
}

std::shared_ptr<H2Connection> NativeChannel::NewConnectionLocked() {
  // The weak reference avoids an ownership cycle, as conns_ already owns the connection.
  auto conn = std::make_shared<H2Connection>(io_, host_, port_, settings_, weak_from_this());
  conns_.push_back(conn);
  return conn;
}

// Tries in order: the first ready connection with room, one still connecting, a new dial, and at
// the connection limit the least loaded ready one. While failing_ is set no new dial is made here;
// the timer does that.
void NativeChannel::Run(std::unique_ptr<H2Stream> stream) {
  std::shared_ptr<H2Connection> target;
  bool dial = false;
  std::string refused;
  {
    std::lock_guard lock(mu_);
    if (shut_) {
      refused = "the client is shut down";
    } else {
      H2Connection* least = nullptr;
      for (const auto& c : conns_) {
        if (c->GetState() != H2Connection::State::kReady) continue;
        if (c->Active() < c->MaxConcurrent()) {
          target = c;
          break;
        }
        // Reached only for ready connections that are full, so least stays null when none is
        // ready.
        if (!least || c->Active() < least->Active()) least = c.get();
      }
      if (!target) {
        // Looked for before failing_ is tested: during a redial failing_ is still set, and calls
        // join that dial instead of being refused.
        for (const auto& c : conns_) {
          if (c->GetState() == H2Connection::State::kConnecting) {
            target = c;
            break;
          }
        }
      }
      if (!target) {
        if (failing_) {
          if (stream->wait_for_ready) {
            waiting_.push_back(std::move(stream));
            asio::dispatch(strand_, [self = shared_from_this()] { self->ArmTimer(); });
            return;
          }
          refused = last_error_;
        } else if (conns_.size() < kMaxConnections || !least) {
          target = NewConnectionLocked();
          dial = true;
        } else {
          // least is a raw pointer; this finds its shared_ptr, which keeps the connection alive
          // once mu_ is released.
          for (const auto& c : conns_) {
            if (c.get() == least) target = c;
          }
        }
      }
    }
  }
  if (!target) return stream->Finish(CallOutcome::Status(kUnavailable, refused));
  if (dial) target->Start();
  target->Submit(std::move(stream));
}

void NativeChannel::Resubmit(std::unique_ptr<H2Stream> stream) {
  // A stream moves at most twice: a connection that drains and the one after it may both refuse it,
  // a third refusal is an answer.
  if (++stream->moves > 2)
    return stream->Finish(CallOutcome::Status(kUnavailable, "the server refused the call"));
  Run(std::move(stream));
}

void NativeChannel::OnReady(H2Connection&) {
  // Moved out under the lock and rerun after it, since Run takes mu_ itself.
  std::vector<std::unique_ptr<H2Stream>> waiting;
  std::shared_ptr<H2Connection> target;
  {
    std::lock_guard lock(mu_);
    failing_ = false;
    failing_flag_.store(false, std::memory_order_release);
    // A connection that came up ends the series of failures, so the next backoff starts from 1000
    // ms again.
    backoff_ = kInitialBackoff;
    redial_at_ = Clock::time_point::max();
    waiting = std::move(waiting_);
    waiting_.clear();
  }
  UpdateReady();
  for (auto& s : waiting) Run(std::move(s));
}

// A draining connection stays in conns_ until OnClosed removes it; only the ready count is
// refreshed here.
void NativeChannel::OnDraining(H2Connection&) { UpdateReady(); }

// Needs mu_ held. This drops the channel's reference, and OnClosed still reads conn afterwards, so
// its caller must keep the connection alive.
void NativeChannel::Remove(H2Connection& conn) {
  conns_.erase(std::remove_if(conns_.begin(), conns_.end(), [&](const auto& c) { return c.get() == &conn; }),
               conns_.end());
}

// Sorts a closed connection into three cases: a failed dial, the loss of the last usable
// connection, and the rest, where streams are just resubmitted. After Shutdown it neither redials
// nor sets failing_, and resubmitted streams are refused.
void NativeChannel::OnClosed(H2Connection& conn, const std::string& error, bool was_ready,
                             std::vector<std::unique_ptr<H2Stream>> moved) {
  std::shared_ptr<H2Connection> redial;
  std::vector<std::unique_ptr<H2Stream>> fail;
  std::string fail_text;
  {
    std::lock_guard lock(mu_);
    Remove(conn);
    const bool others = std::any_of(conns_.begin(), conns_.end(), [](const auto& c) {
      return c->GetState() == H2Connection::State::kReady ||
             c->GetState() == H2Connection::State::kConnecting;
    });
    if (!was_ready && !shut_) {
      // A dial that failed: calls that waited for it fail (or wait on), and the next dial waits.
      // In the library's words: a TCP connection that could not be made is UNKNOWN, one that was made
      // and ended before the server spoke HTTP/2 is UNAVAILABLE.
      fail_text = fmt::format("failed to connect to all addresses; last error: {}: {}: {}",
                              conn.DialFailed() ? "UNKNOWN" : "UNAVAILABLE", conn.Peer(), error);
      // One failed dial doesn't make the address failing while another connection is ready or
      // connecting.
      if (!others) {
        failing_ = true;
        failing_flag_.store(true, std::memory_order_release);
        last_error_ = fail_text;
        // The current backoff is used before it grows: successive failures wait about 1000, 1600,
        // then 2560 ms, each spread by the jitter, up to the 120000 ms base.
        redial_at_ = Clock::now() + Jittered(backoff_, kBackoffJitter);
        backoff_ = std::min(kMaxBackoff, std::chrono::milliseconds(static_cast<int64_t>(
                                             static_cast<double>(backoff_.count()) * kBackoffMultiplier)));
      }
      for (auto& s : moved) {
        if (s->wait_for_ready && failing_) {
          waiting_.push_back(std::move(s));
        } else {
          fail.push_back(std::move(s));
        }
      }
      // The loop left null pointers behind; without this, Resubmit below would dereference them.
      moved.clear();
    } else if (!shut_ && !others) {
      // A connection that was up has gone: dial again at once, as a fresh channel would, unless the
      // last such dial was moments ago (a server that takes connections and drops them at once).
      const auto now = Clock::now();
      // For example, a loss at 5.0 s redials at once, while another at 5.4 s falls within 1000 ms
      // of it and waits for the timer.
      if (now - last_quick_redial_ >= kInitialBackoff) {
        last_quick_redial_ = now;
        redial = NewConnectionLocked();
      } else {
        failing_ = true;
        failing_flag_.store(true, std::memory_order_release);
        last_error_ = fmt::format("failed to connect to all addresses; last error: UNAVAILABLE: {}: {}",
                                  conn.Peer(), error.empty() ? "Socket closed" : error);
        redial_at_ = now + Jittered(backoff_, kBackoffJitter);
      }
    }
  }
  // UpdateReady locks mu_ itself, so it has to follow the locked block.
  UpdateReady();
  asio::dispatch(strand_, [self = shared_from_this()] { self->ArmTimer(); });
  if (redial) redial->Start();
  for (auto& s : fail) s->Finish(CallOutcome::Status(kUnavailable, fail_text));
  for (auto& s : moved) Resubmit(std::move(s));
}

void NativeChannel::UpdateReady() {
  std::lock_guard lock(mu_);
  int ready = 0;
  // Counted afresh each time, so missed or repeated notifications can't make the number drift.
  for (const auto& c : conns_) ready += c->GetState() == H2Connection::State::kReady ? 1 : 0;
  ready_count_.store(ready, std::memory_order_release);
}

// Sets the one timer to the earliest of the redial time and the parked streams' deadlines. Runs on
// strand_, as timer_ must not be used from two threads at once.
void NativeChannel::ArmTimer() {
  auto next = Clock::time_point::max();
  {
    std::lock_guard lock(mu_);
    if (shut_) return;
    if (failing_ && conns_.empty()) next = redial_at_;
    for (const auto& s : waiting_) {
      if (s->deadline) next = std::min(next, *s->deadline);
    }
  }
  if (next == Clock::time_point::max()) return;
  // Moving the expiry cancels an earlier wait, whose handler then gets an error and does nothing.
  timer_.expires_at(next);
  timer_.async_wait(
      asio::bind_executor(strand_, [self = shared_from_this()](const boost::system::error_code& ec) {
        if (!ec) self->OnTimer();
      }));
}

// Checks everything against the clock again, because the timer serves several purposes and the
// state may have changed since it was set.
void NativeChannel::OnTimer() {
  std::vector<std::unique_ptr<H2Stream>> expired;
  std::shared_ptr<H2Connection> dial;
  {
    std::lock_guard lock(mu_);
    if (shut_) return;
    const auto now = Clock::now();
    for (auto it = waiting_.begin(); it != waiting_.end();) {
      if ((*it)->deadline && *(*it)->deadline <= now) {
        expired.push_back(std::move(*it));
        it = waiting_.erase(it);
      } else {
        ++it;
      }
    }
    if (failing_ && conns_.empty() && now >= redial_at_) {
      // Cleared so the same redial isn't scheduled twice; if this dial fails too, OnClosed sets a
      // new time.
      redial_at_ = Clock::time_point::max();
      dial = NewConnectionLocked();
    }
  }
  for (auto& s : expired) s->Finish(CallOutcome::Status(kDeadlineExceeded, "Deadline Exceeded"));
  if (dial) dial->Start();
  // Deadlines of streams still parked need the timer again.
  ArmTimer();
}

void NativeChannel::Shutdown() {
  std::vector<std::shared_ptr<H2Connection>> conns;
  std::vector<std::unique_ptr<H2Stream>> waiting;
  {
    std::lock_guard lock(mu_);
    // Set before any connection is closed, so that the resulting OnClosed calls don't dial again.
    shut_ = true;
    // Copied, not moved: OnClosed removes each connection from conns_ itself.
    conns = conns_;
    waiting = std::move(waiting_);
    waiting_.clear();
  }
  for (auto& c : conns) c->Close("the client is shut down");
  for (auto& s : waiting) s->Finish(CallOutcome::Status(kUnavailable, "the client is shut down"));
  // The pending wait holds a reference to this channel; cancelling it lets the channel be
  // destroyed without waiting for the expiry.
  asio::dispatch(strand_, [self = shared_from_this()] { self->timer_.cancel(); });
}

}  // namespace tav::rpc
