#pragma once
// The in-process driver's windows: a map from (cycle, window number) to the window's counters that
// the heartbeat path reads and extends without taking a lock.
//
// The map is an immutable list of counters behind one atomic pointer. A reader announces itself in
// a reader count, loads the list and uses it; a writer (a new window, once per cycle; the periodic
// clean-up) copies the list, changes the copy and swaps it in with compare-and-swap, retrying when
// another writer came first. Lists and counters that were swapped out are freed once no reader is
// inside, so a reader never sees freed memory.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace tav::regulator {

// One window's counts; every field is updated with atomic operations.
struct cycleCounter {
  cycleCounter(int64_t cycle, int64_t window);

  const int64_t cycle;
  const int64_t window;
  std::atomic<int64_t> total{0};
  std::atomic<int64_t> delay{0};
  std::vector<std::atomic<int64_t>> everySeconds;  // `cycle` entries
  std::atomic<int64_t> limitPerSeconds{0};          // 0 until the window's first heartbeat
  const int64_t startTimestamp;
};

class WindowMap {
 public:
  WindowMap() = default;
  ~WindowMap();
  WindowMap(const WindowMap&) = delete;
  WindowMap& operator=(const WindowMap&) = delete;

  // While a guard lives, counters found through it stay valid.
  class ReadGuard {
   public:
    explicit ReadGuard(const WindowMap& m) : m_(&m) { m_->readers_.fetch_add(1); }
    ~ReadGuard() { m_->readers_.fetch_sub(1); }
    ReadGuard(const ReadGuard&) = delete;
    ReadGuard& operator=(const ReadGuard&) = delete;

   private:
    const WindowMap* m_;
  };

  // The counter of the window, or null. Requires a live guard.
  cycleCounter* Find(const ReadGuard&, int64_t cycle, int64_t window) const;
  // The counter of the window, made (all zeros) unless another caller made it first. Requires a
  // live guard.
  cycleCounter* FindOrInsert(const ReadGuard&, int64_t cycle, int64_t window);
  // Every counter at the moment of the call, in insertion order. Requires a live guard.
  std::vector<cycleCounter*> List(const ReadGuard&) const;
  // Takes out every counter the predicate picks; returns how many. Takes no guard.
  size_t RemoveIf(const std::function<bool(const cycleCounter&)>& pick);
  // Frees what was taken out, when no reader is inside; otherwise leaves it for a later call.
  void Reclaim();

 private:
  using List_ = std::vector<cycleCounter*>;
  struct Garbage {
    Garbage* next = nullptr;
    List_* list = nullptr;
    cycleCounter* counter = nullptr;
  };
  void Retire(List_* list, std::vector<cycleCounter*> counters);
  void Push(Garbage* first, Garbage* last);

  std::atomic<List_*> head_{nullptr};
  mutable std::atomic<int64_t> readers_{0};
  std::atomic<Garbage*> retired_{nullptr};
};

}  // namespace tav::regulator
