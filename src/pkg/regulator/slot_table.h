#pragma once
// The in-process table of the slots mode. A heartbeat that arrives in window W is given a second of
// window W + 1 for its terminal's next heartbeat:
//   - a terminal that comes back when told (an arrival that meets a claim on its second) keeps its
//     second, one cycle later, while that second holds fewer claims than the room;
//   - any other (new, late, or its second full) takes the second of window W + 1 with the fewest
//     claims, so that a fleet arriving at once is spread evenly over the next window;
//   - the room is ceil(fleet ÷ cycle), and the fleet is the number of claims outstanding: one per
//     terminal that keeps its appointments.
// Every heartbeat's delay therefore lies in [1, 2 × cycle).
//
// A new terminal belongs either to a herd or to a fleet already spread over the cycle that the table
// meets for the first time (a gateway started mid-cycle, terminals joining over a cycle). For the
// second kind not every second of the next window is free: those whose second of this window passed
// before the table began to see the fleet will carry the first heartbeats of its terminals not yet
// seen. So new arrivals are counted per second, and once they have come in each of SlotFreshSpan
// complete seconds in a row they are read as such a stream: its rate is the fewest of those seconds'
// counts, and it began at the first of the unbroken run of seconds with new arrivals (at most a
// cycle back). The search for the fewest claims then counts the stream's rate on top of the claims of
// every second of the next window that lies less than a cycle after the stream began, so a spread
// fleet takes the seconds its seen part left, and leaves the others to its unseen part. A herd
// arrives in fewer seconds, meets no stream and is spread over the window; a longer one is spread
// over the seconds after it in its first cycle, and evenly from the next.
//
// A terminal comes back its delay after it received the reply, so it keeps the part of a second at
// which it was served, plus the reply's latency. Counting per second only, the terminals served late
// in their second would slip into the next one together; so each second is split into kSlotPhases
// parts, each with a table of its own: a heartbeat claims in the table of the part of the second in
// which it arrived, and within each part the fleet is spread evenly.
//
// No lock: each second of a table is one atomic word (the second and its count) in a ring, changed
// by compare-and-swap; a word left by an earlier second is taken over by the first writer of the new
// one. Seconds that are over are swept once, by the caller that moves the sweep mark, which takes
// their claims off the outstanding count.
#include <atomic>
#include <cstdint>
#include <memory>

namespace tav::regulator {

// The longest cycle the in-process table serves; a longer one gets the bare cycle.
inline constexpr int64_t kMaxSlotCycle = 9999;
// Parts of a second, each with its own table (the in-process driver's count; a table may be made
// with another).
inline constexpr int kSlotPhases = 4;
// The most seconds looked at for the one with the fewest claims: with a longer cycle the search
// starts at a random second of the window.
inline constexpr int64_t kSlotScan = 64;

class SlotTable {
 public:
  explicit SlotTable(int64_t max_cycle = kMaxSlotCycle, int parts = kSlotPhases);
  ~SlotTable();
  SlotTable(const SlotTable&) = delete;
  SlotTable& operator=(const SlotTable&) = delete;

  struct Claim {
    int64_t delay = 0;  // seconds until the claimed second: 1 ≤ delay < 2 × cycle
    int64_t share = 0;  // the fleet's share of a second: ceil(claims on later seconds ÷ cycle); 0: none
    int64_t fleet = 0;  // the fleet of this heartbeat's part of a second, as estimated for it
  };

  // One heartbeat arriving at Unix millisecond now_ms: counts it, then claims a second for its next
  // heartbeat. u in [0, 1) picks where the search starts when the cycle is longer than kSlotScan. A
  // cycle longer than the table serves gives delay = cycle and no claim.
  Claim Take(int64_t now_ms, int64_t cycle, double u = 0);

  // Claims held by second s in a part of the second (0 once it is swept or unknown to the ring).
  int64_t ClaimsAt(int64_t s, int phase = 0) const;
  // Heartbeats counted in second s in a part of the second.
  int64_t ArrivalsAt(int64_t s, int phase = 0) const;
  // Claims on seconds not yet swept, over every part.
  int64_t Outstanding() const;

  int Parts() const { return parts_count_; }

  // The part of a second that a Unix millisecond falls in, of `parts` equal parts.
  static int PhaseOf(int64_t now_ms, int parts = kSlotPhases);

 private:
  struct Part;
  const int64_t max_cycle_;
  const int parts_count_;
  std::unique_ptr<Part[]> parts_;
};

}  // namespace tav::regulator
