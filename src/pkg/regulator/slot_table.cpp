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

uint64_t Pack(int64_t second, uint64_t count) {
  return ((static_cast<uint64_t>(second) & kStampMask) << kStampShift) | (count & kCountMask);
}
int64_t Stamp(uint64_t w) { return static_cast<int64_t>(w >> kStampShift); }
int64_t Count(uint64_t w) { return static_cast<int64_t>(w & kCountMask); }
bool Swept(uint64_t w) { return (w & kSweptBit) != 0; }
int64_t Masked(int64_t second) { return static_cast<int64_t>(static_cast<uint64_t>(second) & kStampMask); }

}  // namespace

// The ring holds the seconds from the one before the present to two cycles ahead, with room to
// spare so that a second's word is swept long before a later second needs it.
SlotTable::SlotTable(int64_t max_cycle)
    : max_cycle_(std::max<int64_t>(max_cycle, 1)),
      size_(static_cast<size_t>(4 * max_cycle_ + 8)),
      claims_(new std::atomic<uint64_t>[size_]),
      arrivals_(new std::atomic<uint64_t>[size_]),
      swept_(kNotSwept) {
  for (size_t i = 0; i < size_; ++i) {
    claims_[i].store(0);
    arrivals_[i].store(0);
  }
}

size_t SlotTable::Index(int64_t s) const { return static_cast<size_t>(static_cast<uint64_t>(s) % size_); }

int64_t SlotTable::ClaimsAt(int64_t s) const {
  uint64_t w = claims_[Index(s)].load();
  return Stamp(w) == Masked(s) && !Swept(w) ? Count(w) : 0;
}

int64_t SlotTable::ArrivalsAt(int64_t s) const {
  uint64_t w = arrivals_[Index(s)].load();
  return Stamp(w) == Masked(s) ? Count(w) : 0;
}

void SlotTable::Retire(std::atomic<uint64_t>& slot, int64_t from) {
  uint64_t w = slot.load();
  while (!Swept(w) && Count(w) > 0 && Stamp(w) < Masked(from)) {
    if (slot.compare_exchange_weak(w, w | kSweptBit)) {
      outstanding_.fetch_sub(Count(w));
      return;
    }
  }
}

void SlotTable::Sweep(int64_t from) {
  int64_t s = swept_.load();
  while (s < from) {
    if (!swept_.compare_exchange_weak(s, from)) continue;
    // This caller moved the mark: the seconds in [s, from) are its to sweep. After a long pause
    // (or on the first call) every word is looked at once.
    const int64_t span = static_cast<int64_t>(size_);
    const int64_t first = (s == kNotSwept || from - s > span) ? from - span : s;
    for (int64_t sec = first; sec < from; ++sec) Retire(claims_[Index(sec)], from);
    return;
  }
}

int64_t SlotTable::Arrive(int64_t t) {
  std::atomic<uint64_t>& slot = arrivals_[Index(t)];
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

SlotTable::Try SlotTable::TryClaim(int64_t s, int64_t room, bool force, int64_t& count) {
  std::atomic<uint64_t>& slot = claims_[Index(s)];
  uint64_t w = slot.load();
  for (;;) {
    if (Stamp(w) == Masked(s)) {
      if (Swept(w)) return Try::kSkip;
      count = Count(w);
      if (count >= static_cast<int64_t>(kCountMask) || (!force && count >= room)) return Try::kFull;
      if (slot.compare_exchange_weak(w, w + 1)) {
        outstanding_.fetch_add(1);
        return Try::kTaken;
      }
    } else if (Stamp(w) < Masked(s)) {
      // An earlier second's word: its claims, unless already swept, are over and leave the count.
      count = 0;
      if (room < 1 && !force) return Try::kFull;
      if (slot.compare_exchange_weak(w, Pack(s, 1))) {
        outstanding_.fetch_add(1 - (Swept(w) ? 0 : Count(w)));
        return Try::kTaken;
      }
    } else {
      return Try::kSkip;
    }
  }
}

SlotTable::Claim SlotTable::Take(int64_t t, int64_t cycle) {
  if (cycle < 1) cycle = 1;
  if (cycle > max_cycle_) return Claim{cycle, 0, 0};
  // The second before the present stays: its late arrivals still meet their claims.
  Sweep(t - 1);
  const int64_t arrived = Arrive(t);
  const int64_t claimed_before = ClaimsAt(t - 1);
  const int64_t arrived_before = ArrivalsAt(t - 1);
  const int64_t missing_before = std::max<int64_t>(claimed_before - arrived_before, 0);
  // Terminals that arrived have both their old claim (this second or the one before) and, once
  // they claimed again, a new one: the old ones met by arrivals are not counted twice. This one
  // counts once, whether it is new or not.
  const int64_t fleet = outstanding_.load() - std::min(arrived_before, claimed_before) -
                        std::min(arrived, ClaimsAt(t) + missing_before) + 1;
  const int64_t room = SlotRoom(fleet, cycle);

  int64_t least_at = -1;
  int64_t least = std::numeric_limits<int64_t>::max();
  for (int64_t s = t + cycle; s < t + 2 * cycle; ++s) {
    int64_t count = 0;
    Try r = TryClaim(s, room, false, count);
    if (r == Try::kTaken) return Claim{s - t, room, fleet};
    if (r == Try::kFull && count < least) {
      least = count;
      least_at = s;
    }
  }
  if (least_at >= 0) {
    int64_t count = 0;
    if (TryClaim(least_at, room, true, count) == Try::kTaken) return Claim{least_at - t, room, fleet};
  }
  return Claim{cycle, room, fleet};
}

}  // namespace tav::regulator
