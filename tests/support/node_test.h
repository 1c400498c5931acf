// The test fixture around SimNode: a test starts its node (or several, one
// after the other), and the teardown checks what every scenario must leave
// behind: no protocol error in the controller model, no wire violation on
// the bus, and no DHCP timer node left in the firmware's timer list.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <utility>

#include "tests/support/sim_node.h"

namespace lanrise::testing {

class NodeTest : public ::testing::Test {
 protected:
  // Checks and ends the test's earlier node, if any, then builds a new one.
  SimNode& start_node(sim::WorldConfig config, NodeOptions options = {}) {
    finish_node();
    node_.emplace(std::move(config), options);
    return *node_;
  }
  SimNode& node() { return *node_; }

  // Stops the client, checks the node as the teardown does and ends it; for
  // a test that runs several nodes in turn and wants each checked in its own
  // scope.
  void finish_node() {
    if (!node_) return;
    node_->stop_dhcp();
    for (const auto& f : node_->faults()) ADD_FAILURE() << f;
    expect_no_dhcp_timer();
    node_.reset();
  }

  void TearDown() override { finish_node(); }

 private:
  // The timer list is private to the firmware; what a node left in it shows
  // by firing. Two seconds of ticks reach every one-second timer, and the
  // client's own tick counter tells whether its timer was among them.
  static void expect_no_dhcp_timer() {
    const std::uint32_t before = dhcp_tick_1s;
    for (int ms = 0; ms < 2000; ++ms) kel_timer_handler();
    EXPECT_EQ(before, dhcp_tick_1s) << "the DHCP client's timer node is still in the timer list";
  }

  std::optional<SimNode> node_;
};

}  // namespace lanrise::testing
