#include "pkg/regulator/slot_table.h"

#include <algorithm>
#include <limits>

#include "pkg/regulator/regulator.h"

namespace tav::regulator {

namespace {

// A word: the second in the high 40 bits, a "swept" mark, and a 23-bit count.
constexpr int kCountBits = 23;
constexpr uint64_t kCountMask = (uint64_t{1} << kCountBits) - 1;
constexpr uint64_t kSweptBit = uint64_t{1} << kCountBits;
constexpr int kStampShift = kCountBits + 1;
constexpr uint64_t kStampMask = (uint64_t{1} << 40) - 1;
constexpr int64_t kNotSwept = std::numeric_limits<int64_t>::min();
// Arrivals are read for the present second and the one before only.
constexpr size_t kArrivalSeconds = 8;
// Searches for the second with the fewest claims before one is taken whatever it holds.
constexpr int kClaimRounds = 16;

uint64_t Pack(int64_t second, uint64_t count) {
  return ((static_cast<uint64_t>(second) & kStampMask) << kStampShift) | (count & kCountMask);
}
int64_t Stamp(uint64_t w) { return static_cast<int64_t>(w >> kStampShift); }
int64_t Count(uint64_t w) { return static_cast<int64_t>(w & kCountMask); }
bool Swept(uint64_t w) { return (w & kSweptBit) != 0; }
int64_t Masked(int64_t second) { return static_cast<int64_t>(static_cast<uint64_t>(second) & kStampMask); }
size_t Slot(int64_t s, size_t size) { return static_cast<size_t>(static_cast<uint64_t>(s) % size); }

int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0 && (a < 0) != (b < 0)) ? 1 : 0); }

}  // namespace

// One part of the second: its claims in a ring that holds the seconds from the one before the
// present to two cycles ahead, with room to spare so that a second's word is swept long before a
// later second needs it.
struct SlotTable::Part {
  enum class Try { kTaken, kFull, kSkip };
  struct Taken {
    int64_t delay = 0;
    int64_t fleet = 0;
  };

  void Init(size_t ring) {
    size = ring;
    claims.reset(new std::atomic<uint64_t>[size]);
    fresh.reset(new std::atomic<uint64_t>[size]);
    arrivals.reset(new std::atomic<uint64_t>[kArrivalSeconds]);
    for (size_t i = 0; i < size; ++i) claims[i].store(0);
    for (size_t i = 0; i < size; ++i) fresh[i].store(0);
    for (size_t i = 0; i < kArrivalSeconds; ++i) arrivals[i].store(0);
  }

  int64_t ClaimsAt(int64_t s) const {
    uint64_t w = claims[Slot(s, size)].load();
    return Stamp(w) == Masked(s) && !Swept(w) ? Count(w) : 0;
  }

  int64_t ArrivalsAt(int64_t s) const { return CountAt(arrivals[Slot(s, kArrivalSeconds)], s); }
  int64_t FreshAt(int64_t s) const { return CountAt(fresh[Slot(s, size)], s); }

  static int64_t CountAt(const std::atomic<uint64_t>& slot, int64_t s) {
    uint64_t w = slot.load();
    return Stamp(w) == Masked(s) ? Count(w) : 0;
  }

  // What second s holds for a search: -1 when it cannot be claimed (swept, or its word belongs to a
  // later second).
  int64_t Held(int64_t s) const {
    uint64_t w = claims[Slot(s, size)].load();
    if (Stamp(w) == Masked(s)) return Swept(w) ? -1 : Count(w);
    return Stamp(w) < Masked(s) ? 0 : -1;
  }

  void Retire(std::atomic<uint64_t>& slot, int64_t from) {
    uint64_t w = slot.load();
    while (!Swept(w) && Count(w) > 0 && Stamp(w) < Masked(from)) {
      if (slot.compare_exchange_weak(w, w | kSweptBit)) {
        outstanding.fetch_sub(Count(w));
        return;
      }
    }
  }

  // Takes every second before `from` off the outstanding count (each once).
  void Sweep(int64_t from) {
    int64_t s = swept.load();
    while (s < from) {
      if (!swept.compare_exchange_weak(s, from)) continue;
      // This caller moved the mark: the seconds in [s, from) are its to sweep. After a long pause
      // (or on the first call) every word is looked at once.
      const int64_t span = static_cast<int64_t>(size);
      const int64_t first = (s == kNotSwept || from - s > span) ? from - span : s;
      for (int64_t sec = first; sec < from; ++sec) Retire(claims[Slot(sec, size)], from);
      return;
    }
  }

  // Counts one in second t's word of a ring; returns the count.
  static int64_t CountIn(std::atomic<uint64_t>& slot, int64_t t) {
    uint64_t w = slot.load();
    for (;;) {
      if (Stamp(w) == Masked(t)) {
        if (Count(w) >= static_cast<int64_t>(kCountMask)) return Count(w);
        if (slot.compare_exchange_weak(w, w + 1)) return Count(w) + 1;
      } else if (Stamp(w) < Masked(t)) {
        if (slot.compare_exchange_weak(w, Pack(t, 1))) return 1;
      } else {
        return 0;  // a later second already holds the word: this clock reading is stale
      }
    }
  }

  int64_t Arrive(int64_t t) { return CountIn(arrivals[Slot(t, kArrivalSeconds)], t); }

  // New arrivals as a stream: its rate (the fewest a second over the `span` complete seconds before
  // t; 0 unless they came in every one) and since when it has run (the seconds before t, up to
  // cycle - 1, that each saw new arrivals). Worked out by the first caller of second t; later ones
  // read it.
  struct Stream {
    int64_t rate = 0;
    int64_t length = 0;
  };
  Stream FreshStream(int64_t t, int64_t span, int64_t cycle) {
    uint64_t r = stream_rate.load(), l = stream_length.load();
    if (Stamp(r) == Masked(t) && Stamp(l) == Masked(t)) return Stream{Count(r), Count(l)};
    Stream out;
    out.rate = std::numeric_limits<int64_t>::max();
    for (int64_t j = 1; j <= span && out.rate > 0; ++j) out.rate = std::min(out.rate, FreshAt(t - j));
    if (out.rate > 0) {
      while (out.length < cycle - 1 && FreshAt(t - out.length - 1) > 0) ++out.length;
    }
    const auto store = [&](std::atomic<uint64_t>& word, uint64_t w, int64_t value) {
      while (Stamp(w) < Masked(t) && !word.compare_exchange_weak(w, Pack(t, static_cast<uint64_t>(value)))) {
      }
    };
    store(stream_length, l, out.length);
    store(stream_rate, r, out.rate);
    return out;
  }

  // A claim on second s when it holds fewer than room (force: whatever it holds).
  Try TryClaim(int64_t s, int64_t room, bool force) {
    std::atomic<uint64_t>& slot = claims[Slot(s, size)];
    uint64_t w = slot.load();
    for (;;) {
      if (Stamp(w) == Masked(s)) {
        if (Swept(w)) return Try::kSkip;
        if (Count(w) >= static_cast<int64_t>(kCountMask) || (!force && Count(w) >= room)) return Try::kFull;
        if (slot.compare_exchange_weak(w, w + 1)) {
          outstanding.fetch_add(1);
          return Try::kTaken;
        }
      } else if (Stamp(w) < Masked(s)) {
        // An earlier second's word: its claims, unless already swept, are over and leave the count.
        if (slot.compare_exchange_weak(w, Pack(s, 1))) {
          outstanding.fetch_add(1 - (Swept(w) ? 0 : Count(w)));
          return Try::kTaken;
        }
      } else {
        return Try::kSkip;
      }
    }
  }

  // Requires the seconds before t - 1 swept.
  Taken Take(int64_t t, int64_t cycle, double u) {
    const int64_t arrived = Arrive(t);
    const int64_t claimed_before = ClaimsAt(t - 1);
    const int64_t arrived_before = ArrivalsAt(t - 1);
    const int64_t missing_before = std::max<int64_t>(claimed_before - arrived_before, 0);
    const int64_t claimed_now = ClaimsAt(t);
    // Terminals that arrived hold both their old claim (this second or the one before) and, once
    // they claimed again, a new one: the old ones met by arrivals are not counted twice. This one
    // counts once, whether it is new or not.
    const int64_t fleet = outstanding.load() - std::min(arrived_before, claimed_before) -
                          std::min(arrived, claimed_now + missing_before) + 1;
    const int64_t room = SlotRoom(fleet, cycle);
    const int64_t next_window = (FloorDiv(t, cycle) + 1) * cycle;
    const int64_t own = next_window + (t - FloorDiv(t, cycle) * cycle);

    // A terminal that kept its appointment keeps its second while there is room.
    const bool met = arrived <= claimed_now + missing_before;
    if (met && TryClaim(own, room, false) == Try::kTaken) return Taken{own - t, fleet};
    if (!met) CountIn(fresh[Slot(t, size)], t);
    // Otherwise the second with the fewest claims (plus the new arrivals still expected in it), taken
    // only while it still holds that few: a caller that lost it to another looks again, so that no
    // second gets ahead of the others.
    // A stream of new arrivals is read as a spread fleet met part-way: the seconds of the next window
    // whose second of this one came before the stream began are expected to carry its rate of first
    // heartbeats from terminals not yet seen.
    const Stream stream = FreshStream(t, SlotFreshSpan(cycle), cycle);
    const int64_t unseen_before = t - stream.length + cycle;
    const int64_t scan = std::min(cycle, kSlotScan);
    const int64_t start =
        scan == cycle
            ? own - next_window
            : std::clamp<int64_t>(static_cast<int64_t>(u * static_cast<double>(cycle)), 0, cycle - 1);
    for (int round = 0; round < kClaimRounds; ++round) {
      int64_t best = -1, best_held = 0;
      int64_t least = std::numeric_limits<int64_t>::max();
      for (int64_t j = 0; j < scan; ++j) {
        const int64_t s = next_window + (start + j) % cycle;
        const int64_t held = Held(s);
        if (held < 0) continue;
        const int64_t weight = held + (s < unseen_before ? stream.rate : 0);
        if (weight < least) {
          least = weight;
          best = s;
          best_held = held;
        }
      }
      if (best < 0) break;
      const bool last = round == kClaimRounds - 1;
      if (TryClaim(best, best_held + 1, last) == Try::kTaken) return Taken{best - t, fleet};
    }
    return Taken{cycle, fleet};
  }

  size_t size = 0;
  std::unique_ptr<std::atomic<uint64_t>[]> claims;
  std::unique_ptr<std::atomic<uint64_t>[]> fresh;  // new arrivals per second, in a ring as the claims
  std::unique_ptr<std::atomic<uint64_t>[]> arrivals;
  std::atomic<uint64_t> stream_rate{0};    // FreshStream's second and rate
  std::atomic<uint64_t> stream_length{0};  // FreshStream's second and length
  std::atomic<int64_t> outstanding{0};
  std::atomic<int64_t> swept{kNotSwept};  // every second before it is swept
};

SlotTable::SlotTable(int64_t max_cycle, int parts)
    : max_cycle_(std::max<int64_t>(max_cycle, 1)),
      parts_count_(std::max(parts, 1)),
      parts_(new Part[static_cast<size_t>(parts_count_)]) {
  for (int i = 0; i < parts_count_; ++i) parts_[i].Init(static_cast<size_t>(4 * max_cycle_ + 8));
}

SlotTable::~SlotTable() = default;

int SlotTable::PhaseOf(int64_t now_ms, int parts) {
  const int64_t ms = now_ms - FloorDiv(now_ms, 1000) * 1000;
  return static_cast<int>(ms * std::max(parts, 1) / 1000);
}

int64_t SlotTable::ClaimsAt(int64_t s, int phase) const { return parts_[phase].ClaimsAt(s); }

int64_t SlotTable::ArrivalsAt(int64_t s, int phase) const { return parts_[phase].ArrivalsAt(s); }

int64_t SlotTable::Outstanding() const {
  int64_t n = 0;
  for (int i = 0; i < parts_count_; ++i) n += parts_[i].outstanding.load();
  return n;
}

SlotTable::Claim SlotTable::Take(int64_t now_ms, int64_t cycle, double u) {
  if (cycle < 1) cycle = 1;
  if (cycle > max_cycle_) return Claim{cycle, 0, 0};
  const int64_t t = FloorDiv(now_ms, 1000);
  // The second before the present stays: its late arrivals still meet their claims.
  for (int i = 0; i < parts_count_; ++i) parts_[i].Sweep(t - 1);
  Part::Taken taken = parts_[PhaseOf(now_ms, parts_count_)].Take(t, cycle, u);
  // The share counts the claims on the seconds to come: those of the present second and the one
  // before are partly held twice (an arrival's old claim and its new one).
  int64_t ahead = 0;
  for (int i = 0; i < parts_count_; ++i) {
    ahead += parts_[i].outstanding.load() - parts_[i].ClaimsAt(t - 1) - parts_[i].ClaimsAt(t);
  }
  return Claim{taken.delay, SlotRoom(ahead, cycle), taken.fleet};
}

}  // namespace tav::regulator
