#include "kernel/virtual_clock.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace lanrise::host {

namespace {
// std::push_heap and friends build a max-heap; this order puts the earliest
// (when, id) on top.
struct Later {
  template <typename K>
  bool operator()(const K& a, const K& b) const {
    return b < a;
  }
};
}  // namespace

void VirtualClock::heap_push(Key k) {
  heap_.push_back(k);
  std::push_heap(heap_.begin(), heap_.end(), Later{});
  sync_limit();
}

void VirtualClock::heap_pop() {
  std::pop_heap(heap_.begin(), heap_.end(), Later{});
  heap_.pop_back();
  sync_limit();
}

void VirtualClock::drop_stale_top() {
  while (!heap_.empty()) {
    const Key& top = heap_.front();
    if (slots_[top.id & kSlotMask].id == top.id) return;
    heap_pop();
  }
}

VirtualClock::EventId VirtualClock::at(Nanos when, Action action) {
  std::uint32_t slot;
  if (!free_slots_.empty()) {
    slot = free_slots_.back();
    free_slots_.pop_back();
  } else {
    if (slots_.size() >= kSlotMask) {
      (void)std::fputs("VirtualClock: too many pending events\n", stderr);
      std::abort();
    }
    slot = static_cast<std::uint32_t>(slots_.size());
    slots_.emplace_back();
  }
  const EventId id = make_id(slot);
  slots_[slot] = Slot{std::move(action), id};
  heap_push(Key{when, id});
  ++live_;
  return id;
}

void VirtualClock::cancel(EventId id) {
  const std::size_t slot = id & kSlotMask;
  if (id == 0 || slot >= slots_.size() || slots_[slot].id != id) return;
  slots_[slot] = Slot{};
  free_slots_.push_back(static_cast<std::uint32_t>(slot));
  --live_;
  drop_stale_top();
  // Entries cancelled deep in the heap only leave when they reach the top; a
  // caller that keeps rescheduling far-off timers would otherwise grow it.
  if (heap_.size() > 2 * live_ + 1024) {
    std::erase_if(heap_, [this](const Key& k) { return slots_[k.id & kSlotMask].id != k.id; });
    std::make_heap(heap_.begin(), heap_.end(), Later{});
    sync_limit();
  }
}

void VirtualClock::hold_to_wall(Nanos t) const { std::this_thread::sleep_until(wall_origin_ + (t - virtual_origin_)); }

void VirtualClock::run_until(Nanos until, EventId order) {
  // The heap is re-read on every pass: an action may schedule or cancel others,
  // including ones due before `until`.
  const Key limit{until, order};
  while (!heap_.empty() && heap_.front() < limit) {
    const Key top = heap_.front();
    heap_pop();
    Slot& s = slots_[top.id & kSlotMask];
    Action action = std::move(s.action);
    s = Slot{};
    free_slots_.push_back(static_cast<std::uint32_t>(top.id & kSlotMask));
    --live_;
    drop_stale_top();
    // An event scheduled in the past runs now; time never moves backwards.
    if (top.when > now_) move_to(top.when);
    else if (realtime_) move_to(now_);
    action();
  }
  if (order == ~EventId{0} && until > now_) move_to(until);
}

void VirtualClock::set_realtime(bool on) {
  realtime_ = on;
  sync_limit();
  if (on) {
    wall_origin_ = std::chrono::steady_clock::now();
    virtual_origin_ = now_;
  }
}

}  // namespace lanrise::host
