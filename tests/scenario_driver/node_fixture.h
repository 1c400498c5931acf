// The shared node fixture (tests/support/node_test.h) with a static record
// for the driver's whole-path tests: the firmware's own bring-up on a fresh
// world, every socket closed again at the end, then the shared checks (no
// protocol error, no wire violation, no DHCP timer left).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

#include "socket.h"
#include "tests/support/node_test.h"

namespace lanrise::testing {

class DriverNodeTest : public NodeTest {
 protected:
  void SetUp() override {
    NodeOptions options;
    options.record = static_node_record();
    start_node(sim::WorldConfig{}, options);
  }
  void TearDown() override {
    for (uint8_t sn = 0; sn < _KELCHIP_SOCK_NUM_; ++sn) close(sn);
    NodeTest::TearDown();
  }

  sim::World& world() { return node().world(); }
  host::Nanos now() { return node().now(); }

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
};

}  // namespace lanrise::testing
