// The socket layer and the DHCP client over the whole path, in-process and in
// virtual time: the firmware's board hooks, the simulated HSPI controller, the
// Q8610 model and a segment with a DHCP server and simulated hosts.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

#include "Sim/world/world.h"
#include "dhcp.h"
#include "dhcp_internal.h"
#include "kel_interface.h"
#include "kel_platform.h"
#include "kelchip_conf.h"
#include "mh245x_kit.h"
#include "q8610.h"
#include "socket.h"
#include "tests/support/node_test.h"

namespace {

using namespace std::chrono_literals;
using lanrise::host::Mcu;
using lanrise::host::Nanos;
using lanrise::sim::DhcpMessageRecord;
using lanrise::sim::Ip4;
using lanrise::sim::WorldConfig;

using lanrise::testing::kNodeIp;
using lanrise::testing::kNodeMac;
using lanrise::testing::NodeOptions;
using lanrise::testing::SimNode;

int8_t close_socket(uint8_t sn) { return close(sn); }

double seconds(Nanos t) { return std::chrono::duration<double>(t).count(); }

// Each test runs one node; the teardown checks that the controller recorded
// no protocol error, the bus no wire violation, and that no timer was left.
class SocketScenario : public lanrise::testing::NodeTest {
 protected:
  SimNode& start_static_node() { return start_node(WorldConfig{}, NodeOptions{.record = lanrise::testing::static_node_record()}); }
};
class DhcpScenario : public lanrise::testing::NodeTest {};

// The tweak runs last, so it can override anything set here. An empty function is skipped because
// calling one would throw.
WorldConfig with_server(std::function<void(WorldConfig&)> tweak = {}) {
  WorldConfig c;
  c.dhcp_server = true;
  if (tweak) tweak(c);
  return c;
}

// ------------------------------------------------------------ socket layer

TEST_F(SocketScenario, UdpRoundTripCarriesSourceAddressAndPort) {
  SimNode& node = start_static_node();
  node.world().pinger().set_udp_echo(7);
  ASSERT_EQ(socket(1, Sn_MR_UDP, 40000, 0), 1);
  Ip4 dst = lanrise::sim::kPingerIp;
  std::vector<uint8_t> data(300);
  // The pattern repeats only after 256 bytes (i = 20 gives 260, stored as 4), so lost or shifted
  // bytes in the 300-byte echo show up in the comparison.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13);
  ASSERT_EQ(sendto_Q8x10(1, data.data(), 300, dst.data(), 7, 4), 300);

  // Larger than the datagram, so a result of 300 is the datagram's own length and not the room
  // offered.
  std::array<uint8_t, 2048> buf{};
  std::array<uint8_t, 4> from{};
  uint16_t port = 0;
  uint8_t alen = 0;
  const int32_t n = recvfrom_Q8x10(1, buf.data(), buf.size(), from.data(), &port, &alen);
  ASSERT_EQ(n, 300);
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 300), data);
  EXPECT_EQ(from, dst);
  EXPECT_EQ(port, 7);
  EXPECT_EQ(alen, 4);
  // The far side's view: the datagram must have left with the node's address and the port the
  // socket was opened on.
  const auto& got = node.world().pinger().received_udp();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].src_ip, kNodeIp);
  EXPECT_EQ(got[0].src_port, 40000);
  EXPECT_EQ(close_socket(1), SOCK_SUCCESS);
}

TEST_F(SocketScenario, UnansweredDestinationTimesOutAfterTheRetries) {
  SimNode& node = start_static_node();
  ASSERT_EQ(socket(1, Sn_MR_UDP, 40001, 0), 1);
  // An address on the node's own subnet where nothing answers ARP, so the send fails at address
  // resolution, before any datagram leaves.
  Ip4 nobody = {192, 168, 1, 222};
  uint8_t data[17] = {};
  const Nanos t0 = node.now();
  EXPECT_EQ(sendto_Q8x10(1, data, sizeof data, nobody.data(), 5000, 4), SOCKERR_SENDTIMEOUT);
  EXPECT_GT(node.now() - t0, 1ms) << "the model resolves with retries before giving up";
  // The socket stays usable.
  node.world().pinger().set_udp_echo(9);
  Ip4 dst = lanrise::sim::kPingerIp;
  EXPECT_EQ(sendto_Q8x10(1, data, sizeof data, dst.data(), 9, 4), 17);
}

TEST_F(SocketScenario, BusCostOfA548AndA2048ByteSend) {
  start_static_node();
  ASSERT_EQ(socket(1, Sn_MR_UDP, 40002, 0), 1);
  Ip4 dst = lanrise::sim::kPingerIp;
  std::vector<uint8_t> data(2048, 0x5A);
  // First send resolves the destination; measure the ones after it.
  ASSERT_EQ(sendto_Q8x10(1, data.data(), 548, dst.data(), 9, 4), 548);
  for (uint16_t len : {uint16_t{548}, uint16_t{2048}}) {
    // The counters are running totals, so each send is measured as the difference between two
    // snapshots.
    const auto before = Mcu::instance().hspi_stats();
    ASSERT_EQ(sendto_Q8x10(1, data.data(), len, dst.data(), 9, 4), len);
    const auto after = Mcu::instance().hspi_stats();
    const auto clocks = after.bus_clocks - before.bus_clocks;
    const auto payload = after.payload_clocks - before.payload_clocks;
    const auto frames = after.frames - before.frames;
    std::printf("[figure] sendto_Q8x10 of %u bytes: %llu frames, %llu bus clocks, %llu data-phase clocks (%.1f%%)\n",
                len, static_cast<unsigned long long>(frames), static_cast<unsigned long long>(clocks),
                static_cast<unsigned long long>(payload), 100.0 * static_cast<double>(payload) / static_cast<double>(clocks));
    ::testing::Test::RecordProperty("bus_clocks_" + std::to_string(len), std::to_string(clocks));
    // Dual lane: four clocks per payload byte at least.
    EXPECT_GE(payload, 4ull * len);
    // Upper budget of 8 clocks per byte plus 4000 for everything else: 8384 clocks for 548 bytes
    // and 20384 for 2048. The floor above is 2192 and 8192, as two lanes move a byte in four
    // clocks.
    EXPECT_LT(clocks, 8ull * len + 4000);
  }
}

// ------------------------------------------------------------ DHCP client

TEST_F(DhcpScenario, LeaseIsBoundAndAppliedAndTheSocketClosedAfterStop) {
  SimNode& node = start_node(with_server());
  node.start_dhcp();
  ASSERT_EQ(node.run_until_lease_or_failure(), DHCP_IP_LEASED);
  const Nanos took = node.now() - node.started_at();
  std::printf("[figure] DHCP_init to lease: %.6f s virtual\n", seconds(took));
  EXPECT_LT(took, 1s);

  const Ip4 leased = {192, 168, 1, 100};
  // The lease is checked in three places: the controller's registers, the client's getters and the
  // server's own binding. A lease that was received but not applied would fail here.
  EXPECT_EQ(node.controller_ip(), leased);
  Ip4 ip{}, gw{}, sn{}, dnsv{};
  getIPfromDHCP(ip.data());
  getGWfromDHCP(gw.data());
  getSNfromDHCP(sn.data());
  getDNSfromDHCP(dnsv.data());
  EXPECT_EQ(ip, leased);
  EXPECT_EQ(gw, (Ip4{192, 168, 1, 1}));
  EXPECT_EQ(sn, (Ip4{255, 255, 255, 0}));
  EXPECT_EQ(dnsv, (Ip4{192, 168, 1, 1}));
  EXPECT_EQ(node.server().bound_address(kNodeMac), leased);
  EXPECT_EQ(node.client_messages(DHCP_DISCOVER).size(), 1u);
  EXPECT_EQ(node.client_messages(DHCP_REQUEST).size(), 1u);
  // The log holds both directions. Only the client's messages must have the fixed length of 548
  // bytes, whatever their type.
  for (const auto& m : node.server().messages()) {
    if (!m.from_server) {
      EXPECT_EQ(m.bytes.size(), 548u);
    }
  }

  node.stop_dhcp();
  EXPECT_EQ(getSn_SR(0), SOCK_CLOSED);
  // Running the client after a stop must report the stop and not begin a new exchange.
  EXPECT_EQ(DHCP_run(), DHCP_STOPPED);
}

TEST_F(DhcpScenario, WithoutAnAnswerThreeDiscoversThenFailure) {
  // A loss of 1.0 drops every message, so the lost count below equals the number of DISCOVERs
  // sent.
  SimNode& node = start_node(with_server([](WorldConfig& c) { c.dhcp_loss = 1.0; }));
  node.start_dhcp();
  ASSERT_EQ(node.run_until_lease_or_failure(), DHCP_FAILED);
  const Nanos took = node.now() - node.started_at();
  std::printf("[figure] no answer: DHCP_FAILED after %.3f s virtual\n", seconds(took));
  EXPECT_EQ(node.server().messages_lost(), 3u);
  // With about 11 s between DISCOVERs, the third leaves near 22 s. The window therefore expects
  // the failure along with the third DISCOVER, not after a further 11 s wait.
  EXPECT_GT(took, 21s);
  EXPECT_LT(took, 23s);
  EXPECT_EQ(node.controller_ip(), (Ip4{0, 0, 0, 0}));
}

TEST_F(DhcpScenario, NakSendsTheClientBackToDiscovery) {
  SimNode& node = start_node(with_server([](WorldConfig& c) { c.dhcp_nak = true; }));
  node.start_dhcp();
  // Stops early only if a lease appears, which this server should prevent. Otherwise the full 30 s
  // pass, enough for the timer's DISCOVER at about 11 s.
  node.run([](uint8_t r) { return r == DHCP_IP_LEASED; }, 30s);
  const auto discovers = node.client_messages(DHCP_DISCOVER);
  ASSERT_GE(discovers.size(), 2u);
  const auto requests = node.client_messages(DHCP_REQUEST);
  ASSERT_GE(requests.size(), 1u);
  // No DISCOVER right on the NAK: the next is the timer's, about 11 s later.
  const Nanos gap = discovers[1].when - requests[0].when;
  EXPECT_GT(gap, 10s);
  EXPECT_LT(gap, 12s);
  EXPECT_EQ(node.controller_ip(), (Ip4{0, 0, 0, 0}));
}

TEST_F(DhcpScenario, ConflictingOfferIsDeclinedAndAnotherAddressBound) {
  SimNode& node = start_node(with_server([](WorldConfig& c) { c.dhcp_conflict = true; }));
  // Taken before the client starts, so resets from bringing up the node stay out of the
  // difference.
  const auto resets_before = node.world().model().counters().soft_resets;
  node.start_dhcp();
  ASSERT_EQ(node.run_until_lease_or_failure(), DHCP_IP_LEASED);
  // The first pool address is the one already in use on the segment, so the first offer is bound
  // to conflict.
  const Ip4 held = node.server().config().pool_first;
  const auto declines = node.client_messages(DHCP_DECLINE);
  ASSERT_EQ(declines.size(), 1u);
  // These offsets rely on the client's option order: options begin at byte 240, and adding or
  // reordering one ahead of option 50 moves the address away from 254 to 257.
  EXPECT_EQ((Ip4{declines[0].bytes[254], declines[0].bytes[255], declines[0].bytes[256], declines[0].bytes[257]}), held)
      << "option 50 names the declined address";
  const auto discovers = node.client_messages(DHCP_DISCOVER);
  ASSERT_EQ(discovers.size(), 2u);
  // The client must pause for at least a second after declining instead of asking again at once;
  // the upper bound allows 100 ms beyond two seconds.
  const Nanos pause = discovers[1].when - declines[0].when;
  EXPECT_GE(pause, 1s);
  EXPECT_LE(pause, 2s + 100ms);
  EXPECT_NE(node.controller_ip(), held);
  EXPECT_NE(node.controller_ip(), (Ip4{0, 0, 0, 0}));
  // Covers the decline and the final binding together: one soft reset for the whole exchange. The
  // hardware address must still be in place afterwards.
  EXPECT_EQ(node.world().model().counters().soft_resets - resets_before, 1u);
  uint8_t shar[6];
  getSHAR(shar);
  EXPECT_EQ(std::vector<uint8_t>(shar, shar + 6), std::vector<uint8_t>(kNodeMac.begin(), kNodeMac.end()));
}

TEST_F(DhcpScenario, RenewalWithTheSameAddressKeepsTheLease) {
  SimNode& node = start_node(with_server([](WorldConfig& c) { c.dhcp_lease_s = 20; }));
  node.start_dhcp();
  ASSERT_EQ(node.run_until_lease_or_failure(), DHCP_IP_LEASED);
  const Nanos bound = node.now();
  // The predicate never stops the run, so it lasts the full 15 s: past the renewal at half of the
  // 20 s lease, but short of its expiry.
  node.run([](uint8_t) { return false; }, 15s);
  const auto requests = node.client_messages(DHCP_REQUEST);
  // The first REQUEST obtained the lease and the second renews it.
  ASSERT_EQ(requests.size(), 2u);
  const Nanos renew_at = requests[1].when - bound;
  EXPECT_GT(renew_at, 10s);
  EXPECT_LT(renew_at, 12s);
  // Byte 10 is the high byte of the flags field, whose top bit asks for broadcast replies. Bytes
  // 12 to 15 are the client address field, which a renewing client fills with the address it
  // holds.
  EXPECT_EQ(requests[1].bytes[10], 0x00) << "renewal is unicast";
  EXPECT_EQ((Ip4{requests[1].bytes[12], requests[1].bytes[13], requests[1].bytes[14], requests[1].bytes[15]}),
            (Ip4{192, 168, 1, 100}));
  for (const auto& r : node.results()) EXPECT_NE(r.value, DHCP_IP_CHANGED);
  EXPECT_EQ(dhcp_state, STATE_DHCP_LEASED);
  EXPECT_EQ(node.controller_ip(), (Ip4{192, 168, 1, 100}));
}

TEST_F(DhcpScenario, RenewalWithAChangedAddressReportsTheChangeOnce) {
  SimNode& node = start_node(with_server([](WorldConfig& c) { c.dhcp_lease_s = 20; }));
  int acks = 0;
  // The second ACK (the renewal's) hands out another address.
  node.server().config().mutate_reply = [&acks](std::vector<uint8_t>& p) {
    // Byte 240 is the message type option's code and 242 its value. The counter sits last in the
    // condition, so only ACKs raise it: the first passes unchanged with .100, the second gets 130
    // as the last byte of the offered address.
    if (p.size() > 242 && p[240] == 53 && p[242] == DHCP_ACK && ++acks == 2) p[19] = 130;
  };
  const auto resets_before = node.world().model().counters().soft_resets;
  node.start_dhcp();
  ASSERT_EQ(node.run_until_lease_or_failure(), DHCP_IP_LEASED);
  // Drops the results up to the first binding, so the count below sees only the renewal.
  node.results().clear();
  node.run([](uint8_t) { return false; }, 15s);
  int changed = 0;
  for (const auto& r : node.results()) changed += r.value == DHCP_IP_CHANGED;
  EXPECT_EQ(changed, 1);
  // The change is reported by a single call; later calls go back to reporting a held lease.
  EXPECT_EQ(node.results().back().value, DHCP_IP_LEASED);
  EXPECT_EQ(node.controller_ip(), (Ip4{192, 168, 1, 130}));
  // The snapshot predates the first binding, so binding and address change together may cost only
  // one soft reset.
  EXPECT_EQ(node.world().model().counters().soft_resets - resets_before, 1u);
}

// Replies spoiled on the way (wrong client hardware address) count as lost.
void lose_nth(std::vector<uint8_t>& p, int type, int& seen, int nth) {
  // Byte 33 is the last byte of the client hardware address, so the reply still arrives but no
  // longer matches this node. Only messages of the given type raise seen; with nth 1 the first is
  // spoiled and the second passes.
  if (p.size() > 242 && p[242] == type && ++seen == nth) p[33] ^= 0xFF;
}

TEST_F(DhcpScenario, OfferAfterADiscoverRetransmission) {
  SimNode& node = start_node(with_server());
  int offers = 0;
  node.server().config().mutate_reply = [&offers](std::vector<uint8_t>& p) { lose_nth(p, DHCP_OFFER, offers, 1); };
  node.start_dhcp();
  ASSERT_EQ(node.run_until_lease_or_failure(), DHCP_IP_LEASED);
  const auto discovers = node.client_messages(DHCP_DISCOVER);
  // The spoiled first OFFER costs one timer period of about 11 s; the second DISCOVER brings an
  // intact one, and a single REQUEST follows.
  ASSERT_EQ(discovers.size(), 2u);
  const Nanos gap = discovers[1].when - discovers[0].when;
  EXPECT_GT(gap, 10s);
  EXPECT_LT(gap, 12s);
  EXPECT_EQ(node.client_messages(DHCP_REQUEST).size(), 1u);
}

TEST_F(DhcpScenario, LostAcknowledgementsAreCoveredByRequestRetransmission) {
  SimNode& node = start_node(with_server());
  int acks = 0;
  node.server().config().mutate_reply = [&acks](std::vector<uint8_t>& p) { lose_nth(p, DHCP_ACK, acks, 1); };
  node.start_dhcp();
  ASSERT_EQ(node.run_until_lease_or_failure(), DHCP_IP_LEASED);
  const auto requests = node.client_messages(DHCP_REQUEST);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_GT(requests[1].when - requests[0].when, 10s);
  EXPECT_EQ(requests[1].bytes[10], 0x80) << "still selecting: broadcast";
  // Losing one ACK must be repaired by repeating the REQUEST, without falling back to discovery.
  EXPECT_EQ(node.client_messages(DHCP_DISCOVER).size(), 1u);
}

TEST_F(DhcpScenario, AllAcknowledgementsLostEndInANewDiscoverRound) {
  SimNode& node = start_node(with_server());
  // Spoils each ACK without counting, so no REQUEST can ever succeed.
  node.server().config().mutate_reply = [](std::vector<uint8_t>& p) {
    if (p.size() > 242 && p[242] == DHCP_ACK) p[33] ^= 0xFF;
  };
  node.start_dhcp();
  // At about 11 s per wait, REQUESTs leave near 0, 11 and 22 s and the new DISCOVER near 33 s,
  // which 40 s covers.
  node.run([](uint8_t r) { return r == DHCP_IP_LEASED; }, 40s);
  // Three REQUESTs (first and two retransmissions), then discovery again.
  ASSERT_GE(node.client_messages(DHCP_REQUEST).size(), 3u);
  const auto requests = node.client_messages(DHCP_REQUEST);
  const auto discovers = node.client_messages(DHCP_DISCOVER);
  ASSERT_GE(discovers.size(), 2u);
  // The second DISCOVER must come after the third REQUEST, which shows that the retries were used
  // up first.
  EXPECT_GT(discovers[1].when, requests[2].when);
  EXPECT_NE(dhcp_state, STATE_DHCP_LEASED);
}

}  // namespace
