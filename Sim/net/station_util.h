// Pieces the simulated stations share; not part of the network's public API.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <utility>

#include "kernel/virtual_clock.h"

namespace lanrise::sim::detail {

// Clock events owned by one station: whatever is still pending when the
// station goes away is cancelled, so no event runs against a dead object.
class OwnedEvents {
 public:
  explicit OwnedEvents(host::VirtualClock& clock) : clock_(clock) {}
  OwnedEvents(const OwnedEvents&) = delete;
  OwnedEvents& operator=(const OwnedEvents&) = delete;
  ~OwnedEvents() {
    for (auto id : pending_) clock_.cancel(id);
  }

  host::VirtualClock::EventId after(host::Nanos delay, std::function<void()> action) {
    auto id = std::make_shared<host::VirtualClock::EventId>(0);
    *id = clock_.after(delay, [this, id, action = std::move(action)] {
      pending_.erase(*id);
      action();
    });
    pending_.insert(*id);
    return *id;
  }

  void cancel(host::VirtualClock::EventId id) {
    if (pending_.erase(id) != 0) clock_.cancel(id);
  }

 private:
  host::VirtualClock& clock_;
  std::set<host::VirtualClock::EventId> pending_;
};

// A seeded Bernoulli draw that repeats on every standard library.
class LossDraw {
 public:
  explicit LossDraw(std::uint64_t seed) : rng_(seed) {}
  bool lose(double probability) {
    if (probability <= 0.0) return false;
    return static_cast<double>(rng_() >> 11) * 0x1.0p-53 < probability;
  }

 private:
  std::mt19937_64 rng_;
};

}  // namespace lanrise::sim::detail
