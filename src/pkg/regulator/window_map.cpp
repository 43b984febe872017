#include "pkg/regulator/window_map.h"

#include <utility>

namespace tav::regulator {

cycleCounter::cycleCounter(int64_t c, int64_t w)
    : cycle(c), window(w), everySeconds(static_cast<size_t>(c > 0 ? c : 0)), startTimestamp(c * w) {}

WindowMap::~WindowMap() {
  if (List_* list = head_.load()) {
    for (cycleCounter* c : *list) delete c;
    delete list;
  }
  for (Garbage* g = retired_.load(); g != nullptr;) {
    Garbage* next = g->next;
    delete g->list;
    delete g->counter;
    delete g;
    g = next;
  }
}

cycleCounter* WindowMap::Find(const ReadGuard&, int64_t cycle, int64_t window) const {
  const List_* list = head_.load();
  if (list == nullptr) return nullptr;
  // The newest windows are at the end, and they are the ones asked for.
  for (auto it = list->rbegin(); it != list->rend(); ++it) {
    if ((*it)->window == window && (*it)->cycle == cycle) return *it;
  }
  return nullptr;
}

cycleCounter* WindowMap::FindOrInsert(const ReadGuard&, int64_t cycle, int64_t window) {
  std::unique_ptr<cycleCounter> fresh;
  for (;;) {
    List_* list = head_.load();
    if (list != nullptr) {
      for (auto it = list->rbegin(); it != list->rend(); ++it) {
        if ((*it)->window == window && (*it)->cycle == cycle) return *it;
      }
    }
    if (!fresh) fresh = std::make_unique<cycleCounter>(cycle, window);
    auto next = std::make_unique<List_>();
    if (list != nullptr) {
      next->reserve(list->size() + 1);
      *next = *list;
    }
    next->push_back(fresh.get());
    if (head_.compare_exchange_strong(list, next.get())) {
      next.release();
      cycleCounter* made = fresh.release();
      // Freed later by Reclaim: this caller's own guard keeps the old list in use now.
      Retire(list, {});
      return made;
    }
    // Another writer came first; it may have made this very window.
  }
}

std::vector<cycleCounter*> WindowMap::List(const ReadGuard&) const {
  const List_* list = head_.load();
  return list != nullptr ? *list : std::vector<cycleCounter*>();
}

size_t WindowMap::RemoveIf(const std::function<bool(const cycleCounter&)>& pick) {
  for (;;) {
    ReadGuard guard(*this);
    List_* list = head_.load();
    if (list == nullptr) return 0;
    auto next = std::make_unique<List_>();
    std::vector<cycleCounter*> gone;
    for (cycleCounter* c : *list) {
      (pick(*c) ? gone : *next).push_back(c);
    }
    if (gone.empty()) return 0;
    if (head_.compare_exchange_strong(list, next.get())) {
      next.release();
      size_t n = gone.size();
      Retire(list, std::move(gone));
      return n;
    }
  }
}

void WindowMap::Retire(List_* list, std::vector<cycleCounter*> counters) {
  Garbage* first = nullptr;
  Garbage* last = nullptr;
  auto add = [&](Garbage* g) {
    if (last == nullptr) {
      first = last = g;
    } else {
      last->next = g;
      last = g;
    }
  };
  if (list != nullptr) add(new Garbage{nullptr, list, nullptr});
  for (cycleCounter* c : counters) add(new Garbage{nullptr, nullptr, c});
  if (first != nullptr) Push(first, last);
}

void WindowMap::Push(Garbage* first, Garbage* last) {
  Garbage* head = retired_.load();
  do {
    last->next = head;
  } while (!retired_.compare_exchange_weak(head, first));
}

void WindowMap::Reclaim() {
  Garbage* taken = retired_.exchange(nullptr);
  if (taken == nullptr) return;
  // Everything taken was swapped out before this point, so a reader that arrives from now on can
  // no longer reach it; only a reader already inside might still hold it.
  if (readers_.load() != 0) {
    Garbage* last = taken;
    while (last->next != nullptr) last = last->next;
    Push(taken, last);
    return;
  }
  while (taken != nullptr) {
    Garbage* next = taken->next;
    delete taken->list;
    delete taken->counter;
    delete taken;
    taken = next;
  }
}

}  // namespace tav::regulator
