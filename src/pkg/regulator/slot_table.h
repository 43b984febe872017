#pragma once
// The in-process table of the slots mode: for each Unix second, the claims made on it (terminals
// told to come back in that second) and the heartbeats that arrived in it, and the number of claims
// still outstanding. Every heartbeat counts its arrival, estimates the fleet from the outstanding
// claims and claims the first second of the coming cycle that still has room.
//
// No lock: each second is one atomic word (the second and its count) in a ring, changed by
// compare-and-swap; a word left by an earlier second is taken over by the first writer of the new
// one. Seconds that are over are swept once, by the caller that moves the sweep mark, which takes
// their claims off the outstanding count.
#include <atomic>
#include <cstdint>
#include <memory>

namespace tav::regulator {

// The longest cycle the in-process table serves; a longer one gets the bare cycle.
inline constexpr int64_t kMaxSlotCycle = 9999;

class SlotTable {
 public:
  explicit SlotTable(int64_t max_cycle = kMaxSlotCycle);
  SlotTable(const SlotTable&) = delete;
  SlotTable& operator=(const SlotTable&) = delete;

  struct Claim {
    int64_t delay = 0;  // seconds until the claimed second: cycle ≤ delay < 2 × cycle
    int64_t room = 0;   // claims a second could hold when this one was made; 0 when none was made
    int64_t fleet = 0;  // the fleet as estimated for this heartbeat
  };

  // One heartbeat arriving in second t: counts it, then claims a second for its next heartbeat.
  // When every second of the coming cycle is at its room (the fleet grew faster than it was
  // counted) the second with the fewest claims is taken. A cycle longer than the table serves gives
  // delay = cycle and no claim.
  Claim Take(int64_t t, int64_t cycle);

  // Claims held by second s (0 once it is swept or unknown to the ring).
  int64_t ClaimsAt(int64_t s) const;
  // Heartbeats counted in second s.
  int64_t ArrivalsAt(int64_t s) const;
  // Claims on seconds not yet swept.
  int64_t Outstanding() const { return outstanding_.load(); }

 private:
  enum class Try { kTaken, kFull, kSkip };
  size_t Index(int64_t s) const;
  // Takes every second before `from` off the outstanding count (each once).
  void Sweep(int64_t from);
  void Retire(std::atomic<uint64_t>& slot, int64_t from);
  int64_t Arrive(int64_t t);
  // A claim on second s when it holds fewer than room (force: whatever it holds); count is what it
  // held.
  Try TryClaim(int64_t s, int64_t room, bool force, int64_t& count);

  const int64_t max_cycle_;
  const size_t size_;
  std::unique_ptr<std::atomic<uint64_t>[]> claims_;
  std::unique_ptr<std::atomic<uint64_t>[]> arrivals_;
  std::atomic<int64_t> outstanding_{0};
  std::atomic<int64_t> swept_;  // every second before it is swept
};

}  // namespace tav::regulator
