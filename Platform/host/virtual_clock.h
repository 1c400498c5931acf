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
  void advance_to(Nanos until);
  void advance(Nanos by) { advance_to(now_ + by); }

  std::optional<Nanos> next_event() const;
  std::size_t pending() const { return events_.size(); }

  // Real-time mode: every advance first waits until the wall clock has caught
  // up with the virtual clock, measured from the moment this is switched on.
  void set_realtime(bool on);
  bool realtime() const { return realtime_; }

 private:
  struct Key {
    Nanos when;
    EventId seq;
    bool operator<(const Key& o) const { return when != o.when ? when < o.when : seq < o.seq; }
  };
  Nanos now_{0};
  EventId next_id_{1};
  std::map<Key, Action> events_;
  std::map<EventId, Key> index_;
  bool realtime_{false};
  std::chrono::steady_clock::time_point wall_origin_{};
  Nanos virtual_origin_{0};
};

}  // namespace lanrise::host
