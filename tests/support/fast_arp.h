// Shortens the controller's ARP retry time for tests that run many bindings.
#pragma once

#include <cstdint>

#include "Sim/q8610/q8610_model.h"

namespace lanrise::testing {

// The controller's retry time (RTR, common block offset 0x4200, units of
// 100 us). At its reset value every unanswered ARP costs the conflict probe
// 800 ms of busy polling on the bus; 200 us, still ten times a reply's
// round trip on the simulated wire, keeps the probe's outcome and
// makes long runs affordable. A soft reset restores the reset value, so the
// polling loop puts it back whenever it finds it changed.
inline constexpr std::uint32_t kRtrAddrSel = 0x4200u << 8;
inline constexpr std::uint16_t kFastRtr = 2;

inline void keep_fast_arp(sim::Q8610Model& model) {
  if (model.peek(kRtrAddrSel) != (kFastRtr >> 8) || model.peek(kRtrAddrSel + 0x100) != (kFastRtr & 0xFF)) {
    model.poke(kRtrAddrSel, kFastRtr >> 8);
    model.poke(kRtrAddrSel + 0x100, kFastRtr & 0xFF);
  }
}

}  // namespace lanrise::testing
