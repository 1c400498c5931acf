// One simulated node for in-process tests of the driver over the whole path:
// the world with its run control off, the firmware's own bring-up (pins, bus,
// tick, hooks, reset pulse, 2 KB socket buffers, a static record), and a
// teardown that closes every socket and fails the test on any protocol error
// of the model or wire violation of the bus.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

#include "Sim/world/world.h"
#include "mh245x_kit.h"
#include "q8610.h"
#include "socket.h"
#include "tests/support/firmware_bringup.h"

namespace lanrise::testing {

inline constexpr sim::Ip4 kDriverNodeIp{192, 168, 1, 50};

class NodeTest : public ::testing::Test {
 protected:
  NodeTest() : world_(quiet()) {
    bring_up_firmware(static_record(kDriverNodeIp, sim::kSubnetMask, kNodeMac));
  }
  void TearDown() override {
    for (uint8_t sn = 0; sn < _KELCHIP_SOCK_NUM_; ++sn) close(sn);
    for (const auto& e : world_.model().protocol_errors()) ADD_FAILURE() << "model protocol error: " << e.what;
    for (const auto& v : host::Mcu::instance().wire_violations()) ADD_FAILURE() << "wire violation: " << v.what;
  }

  host::Nanos now() { return world_.clock().now(); }

  // Sleeps between polls, as the firmware's idle loops do, until the socket
  // holds at least `bytes` or the budget is spent.
  bool wait_for(uint8_t sn, std::size_t bytes, host::Nanos budget = std::chrono::seconds(1)) {
    const host::Nanos end = now() + budget;
    while (getSn_RX_RSR(sn) < bytes) {
      if (now() >= end) return false;
      __WFI();
    }
    return true;
  }

  static sim::WorldConfig quiet() {
    sim::WorldConfig c;
    c.run_control = false;
    c.echo_console = false;
    return c;
  }

  sim::World world_;
};

}  // namespace lanrise::testing
