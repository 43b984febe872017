#pragma once
// Paces the dials to one server while it refuses them. A client dials a server whenever it has no
// connection to it; against a server that is down each dial fails at once, and a busy client would
// dial thousands of times a second (each dial taking one of the kernel's ephemeral ports, until one
// of them is the server's own port and the socket connects to itself). So after a failed dial the
// next one waits a pause that starts at `first` and doubles with each further failure up to `most`,
// each pause drawn at random between half and all of its length, so that many clients (or the
// nodes of one) do not dial in step. While the server fails, one dial at a time tries it again;
// everyone else fails at once with the error of the last dial, as they would have failed anyway.
// A dial that succeeds ends the pauses.
//
// Thread-safe.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <random>

#include "core/errors/error.h"

namespace tav::net {

class DialBackoff {
 public:
  using Clock = std::chrono::steady_clock;

  struct Policy {
    Clock::duration first = std::chrono::milliseconds(50);
    Clock::duration most = std::chrono::seconds(2);
  };

  // The right to dial now, handed back with the dial's outcome.
  struct Turn {
    uint64_t failures = 0;  // the failures in a row when the dial began
    bool probe = false;     // the one dial trying a failing server again
  };

  DialBackoff();
  explicit DialBackoff(Policy policy);

  // A turn when a dial may begin at now; none while the pause after a failed dial runs, or while
  // another dial tries the failing server again (LastError says why the server is failing).
  std::optional<Turn> Begin(Clock::time_point now = Clock::now());
  void Succeeded(const Turn& turn);
  // The dial failed for the server's sake (refused, reset, timed out, connected to itself).
  void Failed(const Turn& turn, errors::Error err, Clock::time_point now = Clock::now());
  // The dial ended for the caller's sake (its deadline): nothing is learnt of the server.
  void Abandoned(const Turn& turn);

  errors::Error LastError() const;
  // The failures in a row so far, and when the next dial may begin.
  uint64_t Failures() const;
  Clock::time_point NextDial() const;

 private:
  Policy policy_;
  mutable std::mutex mu_;
  uint64_t failures_ = 0;
  Clock::time_point next_{};
  bool probing_ = false;
  errors::Error last_;
  std::minstd_rand random_;
};

}  // namespace tav::net
