// The world's script (link and server windows) and what its watch of the
// segment counts as the node's renewals, with the clock advanced by hand.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "Sim/net/packet.h"
#include "Sim/q8610/q8610_regs.h"
#include "Sim/world/world.h"
#include "tests/unit/net/test_station.h"

namespace lanrise::sim {
namespace {

using namespace std::chrono_literals;
namespace d = dhcp;

constexpr MacAddress kNode{0x02, 0x4C, 0x52, 0x00, 0x00, 0x01};
constexpr Ip4 kBound{192, 168, 1, 100};
constexpr Ip4 kServer{192, 168, 1, 1};

// The config comes in by value and goes back changed, so a test's own script settings are kept and
// only run control and console echo are forced off.
WorldConfig quiet(WorldConfig c) {
  c.run_control = false;
  c.echo_console = false;
  return c;
}

// The register offset sits above the low 8 bits of the model's address, so it is widened to 32
// bits before the shift.
bool link_up(World& w) { return (w.model().peek(std::uint32_t{q8610reg::kPHYSR} << 8) & q8610reg::kPhysrLink) != 0; }

TEST(WorldScript, LinkWindowsTakeThePhyLinkAwayForTheirLength) {
  WorldConfig c;
  c.link_down = {{1000, 500}, {3000, 200}};
  World world(quiet(c));
  struct Sample {
    std::chrono::milliseconds at;
    bool up;
  };
  // Each window includes its start and excludes its end: {1000, 500} has the link down at 1000 and
  // 1499 ms and up again at 1500. The samples must stay in ascending order, since the one clock is
  // only moved forward.
  for (const Sample& s : {Sample{999ms, true}, Sample{1000ms, false}, Sample{1499ms, false}, Sample{1500ms, true},
                          Sample{2999ms, true}, Sample{3100ms, false}, Sample{3200ms, true}, Sample{9000ms, true}}) {
    world.clock().advance_to(s.at);
    EXPECT_EQ(link_up(world), s.up) << s.at.count() << " ms";
  }
}

TEST(WorldScript, ServerWindowsTakeOnlyTheMainServerDown) {
  WorldConfig c;
  c.dhcp_server = true;
  c.dhcp_second_server = true;
  c.dhcp_server_down = {{2000, 1000}};
  World world(quiet(c));
  for (auto [at, down] : {std::pair{1999ms, false}, std::pair{2000ms, true}, std::pair{2999ms, true},
                          std::pair{3000ms, false}}) {
    world.clock().advance_to(at);
    EXPECT_EQ(world.dhcp_server()->down(), down) << at.count() << " ms";
    EXPECT_FALSE(world.second_dhcp_server()->down());
  }
}

// Plays the node's renewals from the node's own MAC, as its controller holds it.
struct RenewalFixture : ::testing::Test {
  // The 60 s lease outlasts the test, which takes two seconds to bind and one for each renewal, so
  // expiry plays no part.
  WorldConfig config() {
    WorldConfig c;
    c.dhcp_server = true;
    c.dhcp_lease_s = 60;
    c.dhcp_nak_renewal = 3;
    return c;
  }
  // Must stay ahead of the stations: members are built in declaration order, and both stations
  // take world.segment().
  World world{quiet(config())};
  test::TestStation node{world.segment(), kNode, "node"};
  test::TestStation other{world.segment(), {0x02, 0, 0, 0, 0, 0x42}, "other"};

  void SetUp() override {
    // Fills the consecutive SHAR offsets before any frame is sent, so that the controller's
    // address equals the source MAC of `node`.
    for (std::size_t i = 0; i < kNode.size(); ++i)
      world.model().poke(static_cast<std::uint32_t>(q8610reg::kSHAR + i) << 8, kNode[i]);
    // Bound the usual way first, so that the server knows the lease.
    node.send(build_udp_frame(kBroadcastMac, kNode, kZeroIp, kBroadcastIp, d::kClientPort, d::kServerPort,
                              base(d::kDiscover, 1, kNode).build(548)));
    world.clock().advance(1s);
    node.send(build_udp_frame(kBroadcastMac, kNode, kZeroIp, kBroadcastIp, d::kClientPort, d::kServerPort,
                              base(d::kRequest, 1, kNode)
                                  .option_ip(d::kOptRequestedIp, kBound)
                                  .option_ip(d::kOptServerId, kServer)
                                  .build(548)));
    world.clock().advance(1s);
  }

  static d::MessageBuilder base(std::uint8_t type, std::uint32_t xid, const MacAddress& mac) {
    d::MessageBuilder b(d::kBootRequest, type, xid);
    b.chaddr(mac);
    return b;
  }
  // A REQUEST sent straight to the server with ciaddr filled in and no requested address or server
  // id is how a bound client renews. Each call moves the clock by exactly one second, which the
  // expected times rely on.
  void renew(test::TestStation& from, std::uint32_t xid) {
    from.send(build_udp_frame(world.dhcp_server()->config().mac, from.mac(), kBound, kServer, d::kClientPort,
                              d::kServerPort, base(d::kRequest, xid, from.mac()).ciaddr(kBound).build(548)));
    world.clock().advance(1s);
  }
};

TEST_F(RenewalFixture, WatchCountsEachRenewalOfTheNodeOnceWithItsAnswer) {
  EXPECT_EQ(world.upkeep().renewals, 0);  // the binding REQUEST carries no ciaddr
  renew(node, 0x10);
  renew(node, 0x10);  // a retransmission
  renew(node, 0x11);
  renew(other, 0x77);  // not the node
  renew(node, 0x12);   // the server's third: NAKed
  const UpkeepCounts& u = world.upkeep();
  // xid 0x10 is sent twice but counted once, and 0x77 comes from another MAC, so 0x10, 0x11 and
  // 0x12 remain.
  EXPECT_EQ(u.renewals, 3);
  EXPECT_EQ(u.renewals_acked, 2);
  EXPECT_EQ(u.renewals_naked, 1);
  ASSERT_EQ(u.renewal_times.size(), 3u);
  // The five calls go out one second apart, the first 0x10 at 0 s, its copy at 1 s and 0x11 at 2
  // s, hence the difference of 2 s.
  EXPECT_EQ(u.renewal_times[1] - u.renewal_times[0], 2s);  // the first copy's time, not the retransmission's
  EXPECT_TRUE(world.model().protocol_errors().empty());
}

}  // namespace
}  // namespace lanrise::sim
