// Faults around a running DHCP client, in virtual time: the link going away,
// the controller resetting under the client, a lossy wire, and a server that
// restarts without its leases.
#include <gtest/gtest.h>

#include "Sim/net/packet.h"
#include "tests/support/node_test.h"

namespace lanrise::testing {
namespace {

using Ip = std::array<std::uint8_t, 4>;
constexpr Ip kPoolFirst{192, 168, 1, 100};
constexpr Ip kZero{0, 0, 0, 0};

// Many bindings per test: the controller's ARP retries are kept short.
const NodeOptions kHostileNode{.fast_arp = true};

// The teardown checks that the controller recorded no protocol error, the bus
// no wire violation, and that the client's timer was removed.
class Faults : public NodeTest {};

sim::WorldConfig with_server(std::uint32_t lease_s = 3600) {
  sim::WorldConfig c;
  c.dhcp_server = true;
  c.dhcp_lease_s = lease_s;
  return c;
}

TEST_F(Faults, LinkFlappingDuringDiscoveryStillEndsInALease) {
  SimNode& n = start_node(with_server(), kHostileNode);
  // Down for 3 s, up for 0.5 s, five times over, starting before the first DISCOVER.
  for (int i = 0; i < 5; ++i) {
    n.world().clock().after(std::chrono::milliseconds(3500 * i), [&n] { n.world().model().set_link(false); });
    n.world().clock().after(std::chrono::milliseconds(3500 * i + 3000), [&n] { n.world().model().set_link(true); });
  }
  n.start_dhcp();
  std::uint8_t r = DHCP_FAILED;
  // A round may fail while the wire is dead; the next round starts afresh.
  for (int round = 0; round < 3 && r != DHCP_IP_LEASED; ++round) {
    r = n.run_until_lease_or_failure(60s);
    if (r == DHCP_FAILED) {
      EXPECT_EQ(kZero, n.controller_ip());
    }
  }
  EXPECT_EQ(DHCP_IP_LEASED, r);
  EXPECT_EQ(kPoolFirst, n.controller_ip());
}

TEST_F(Faults, ControllerSoftResetWhileRequestingReopensTheSocketAndBinds) {
  SimNode& n = start_node(with_server(), kHostileNode);
  n.server().config().reply_delay = 20ms;
  n.start_dhcp();
  // Let the OFFER in, then reset the chip before the ACK lands.
  n.run([](std::uint8_t) { return dhcp_state == STATE_DHCP_REQUEST; }, 5s);
  ASSERT_EQ(STATE_DHCP_REQUEST, dhcp_state);
  const auto resets = n.world().model().counters().soft_resets;
  n.world().model().soft_reset();
  EXPECT_NE(SOCK_UDP, getSn_SR(0));
  EXPECT_EQ(DHCP_IP_LEASED, n.run_until_lease_or_failure(60s));
  EXPECT_EQ(SOCK_UDP, getSn_SR(0));
  EXPECT_EQ(kPoolFirst, n.controller_ip());
  EXPECT_EQ(resets + 1, n.world().model().counters().soft_resets);
}

TEST_F(Faults, ControllerSoftResetWhileBoundIsSurvivedAtRenewal) {
  SimNode& n = start_node(with_server(60), kHostileNode);
  n.start_dhcp();
  ASSERT_EQ(DHCP_IP_LEASED, n.run_until_lease_or_failure(30s));
  n.world().model().soft_reset();
  // The client keeps its lease state; its socket is reopened at the next
  // call and the renewal goes out on schedule.
  n.run_for(40s);
  EXPECT_EQ(SOCK_UDP, getSn_SR(0));
  bool renewal_sent = false;
  for (const auto& m : n.client_messages(DHCP_REQUEST))
    if (sim::dhcp::MessageView::parse(m.bytes)->ciaddr() != sim::kZeroIp) renewal_sent = true;
  EXPECT_TRUE(renewal_sent);
}

TEST_F(Faults, ThirtyPercentLossBothWaysBindsOrFailsCleanly) {
  for (std::uint64_t seed : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE(seed);
    SimNode& n = start_node(with_server(), kHostileNode);
    n.world().segment().set_loss(0.3, seed);
    n.start_dhcp();
    std::uint8_t r = DHCP_FAILED;
    int rounds = 0;
    while (r != DHCP_IP_LEASED && rounds < 6) {
      r = n.run_until_lease_or_failure(60s);
      ASSERT_TRUE(r == DHCP_IP_LEASED || r == DHCP_FAILED) << "a round did not end in its budget";
      if (r == DHCP_FAILED) {
        EXPECT_EQ(kZero, n.controller_ip());
      }
      ++rounds;
    }
    EXPECT_EQ(DHCP_IP_LEASED, r);
    EXPECT_EQ(ip_of(getIPfromDHCP), n.controller_ip());
    EXPECT_GT(n.world().segment().frames_dropped(), 0u);
    finish_node();  // checked under this seed's trace
  }
}

TEST_F(Faults, ServerThatForgetsItsLeasesNaksTheRenewalAndTheClientRediscovers) {
  SimNode& n = start_node(with_server(60), kHostileNode);
  n.start_dhcp();
  ASSERT_EQ(DHCP_IP_LEASED, n.run_until_lease_or_failure(30s));
  n.server().forget_leases();
  const auto discovers = n.client_messages(DHCP_DISCOVER).size();
  // Renewal at 31 s is NAKed; the next DISCOVER waits for the retransmission
  // timer (11 s), then the fresh exchange binds again.
  n.run([](std::uint8_t) { return dhcp_state == STATE_DHCP_DISCOVER; }, 40s);
  ASSERT_EQ(STATE_DHCP_DISCOVER, dhcp_state);
  n.run([](std::uint8_t) { return dhcp_state == STATE_DHCP_LEASED; }, 20s);
  EXPECT_EQ(STATE_DHCP_LEASED, dhcp_state);
  EXPECT_EQ(discovers + 1, n.client_messages(DHCP_DISCOVER).size());
  int naks = 0;
  for (const auto& m : n.server().messages()) naks += (m.from_server && m.type == DHCP_NAK);
  EXPECT_EQ(1, naks);
  EXPECT_EQ(kPoolFirst, n.controller_ip());
}

}  // namespace
}  // namespace lanrise::testing
