// Virtual time for the simulated MCU and everything attached to it.
//
// One flow of control: the firmware runs, and the world (bus device, network,
// timers of the simulation) advances only inside platform calls, by exactly
// the time those calls cost. Events scheduled for the same instant run in the
// order they were scheduled, so a run with the same inputs is the same run.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace lanrise::host {

using Nanos = std::chrono::nanoseconds;
using namespace std::chrono_literals;

class VirtualClock {
 public:
  using EventId = std::uint64_t;
  using Action = std::function<void()>;

  Nanos now() const { return now_; }

  // Runs `action` when the clock reaches `when` (at once if that has passed,
  // at the next advance). Returns an id for cancel().
  EventId at(Nanos when, Action action);
  EventId after(Nanos delay, Action action) { return at(now_ + delay, std::move(action)); }
  void cancel(EventId id);

  // Moves the clock forward to `until`, running every event due on the way,
  // each with the clock set to its own time. Events an event schedules for a
  // time not later than `until` run in the same call.
  void advance_to(Nanos until) {
    if (heap_.empty() || heap_.front().when > until) {
      if (until > now_) move_to(until);
      return;
    }
    run_until(until, ~EventId{0});
  }
  void advance(Nanos by) { advance_to(now_ + by); }

  std::optional<Nanos> next_event() const {
    if (heap_.empty()) return std::nullopt;
    return heap_.front().when;
  }
  // True when an event is due at or before `t`: the one comparison a caller
  // needs to know that advance_to(t) would only move the clock.
  bool due_by(Nanos t) const { return !heap_.empty() && heap_.front().when <= t; }
  std::size_t pending() const { return live_; }
  // True when advance_to(t) would only move the clock: no event due by `t`
  // and no wall clock to wait for. One comparison, for the callers that
  // advance millions of times a run.
  bool quiet_through(Nanos t) const { return t < limit_; }
  // advance_to(t) for a `t` not before now() that quiet_through(t) allowed.
  void move_quietly(Nanos t) { now_ = t; }

  // For a component that runs its own action at a fixed instant, in order with
  // the events: take a place in the scheduling order now, and later call
  // advance_before with it, which runs exactly the events that at() would have
  // run before an event scheduled at this moment for `when`, and leaves the
  // clock at `when` (or where it was, if that is later).
  EventId reserve_order() { return make_id(0); }
  void advance_before(Nanos when, EventId order) {
    if (!heap_.empty() && Key{heap_.front().when, heap_.front().id} < Key{when, order}) run_until(when, order);
    if (when > now_) move_to(when);
  }

  // Real-time mode: every advance first waits until the wall clock has caught
  // up with the virtual clock, measured from the moment this is switched on.
  void set_realtime(bool on);
  bool realtime() const { return realtime_; }

 private:
  struct Key {
    Nanos when;
    EventId id;  // the scheduling order sits in the high bits
    bool operator<(const Key& o) const { return when != o.when ? when < o.when : id < o.id; }
  };
  struct Slot {
    Action action;
    EventId id = 0;  // 0: free
  };
  // An id carries its slot in the low bits so that cancel finds the action
  // without a search; the rest is a running count, so ids also order events.
  static constexpr unsigned kSlotBits = 24;
  static constexpr EventId kSlotMask = (EventId{1} << kSlotBits) - 1;

  EventId make_id(std::uint32_t slot) { return (next_seq_++ << kSlotBits) | slot; }
  void move_to(Nanos t) {
    if (realtime_) hold_to_wall(t);
    now_ = t;
  }
  void hold_to_wall(Nanos t) const;
  void run_until(Nanos until, EventId order);
  void drop_stale_top();
  void heap_push(Key k);
  void heap_pop();
  void sync_limit() { limit_ = realtime_ ? Nanos::min() : heap_.empty() ? Nanos::max() : heap_.front().when; }

  Nanos now_{0};
  EventId next_seq_{1};
  // A min-heap on (when, id). Cancelled events leave their entry behind; it is
  // recognised by its slot no longer holding the same id and skipped, and the
  // top is always kept live so that next_event() is one read.
  std::vector<Key> heap_;
  std::vector<Slot> slots_;
  std::vector<std::uint32_t> free_slots_;
  std::size_t live_ = 0;
  // The earliest instant an advance has work at: the top event's time, or
  // never; always, in real-time mode.
  Nanos limit_ = Nanos::max();
  bool realtime_{false};
  std::chrono::steady_clock::time_point wall_origin_{};
  Nanos virtual_origin_{0};
};

}  // namespace lanrise::host
