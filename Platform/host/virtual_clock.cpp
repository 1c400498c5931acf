#include "Platform/host/virtual_clock.h"

#include <algorithm>
#include <thread>

namespace lanrise::host {

VirtualClock::EventId VirtualClock::at(Nanos when, Action action) {
  const EventId id = next_id_++;
  const Key key{when, id};
  events_.emplace(key, std::move(action));
  index_.emplace(id, key);
  return id;
}

void VirtualClock::cancel(EventId id) {
  const auto it = index_.find(id);
  if (it == index_.end()) return;
  events_.erase(it->second);
  index_.erase(it);
}

void VirtualClock::advance_to(Nanos until) {
  const auto hold_to_wall = [this](Nanos t) {
    if (realtime_) std::this_thread::sleep_until(wall_origin_ + (t - virtual_origin_));
  };
  // The map is re-read on every pass: an action may schedule or cancel others,
  // including ones due before `until`.
  while (!events_.empty()) {
    const auto first = events_.begin();
    if (first->first.when > until) break;
    // An event scheduled in the past runs now; time never moves backwards.
    const Nanos t = std::max(now_, first->first.when);
    hold_to_wall(t);
    now_ = t;
    Action action = std::move(first->second);
    index_.erase(first->first.seq);
    events_.erase(first);
    action();
  }
  if (until > now_) {
    hold_to_wall(until);
    now_ = until;
  }
}

std::optional<Nanos> VirtualClock::next_event() const {
  if (events_.empty()) return std::nullopt;
  return events_.begin()->first.when;
}

void VirtualClock::set_realtime(bool on) {
  realtime_ = on;
  if (on) {
    wall_origin_ = std::chrono::steady_clock::now();
    virtual_origin_ = now_;
  }
}

}  // namespace lanrise::host
