/*
 * Checks how simulated hosts behave on the wire: resolving addresses by ARP, answering pings and
 * ARP requests, and sending, receiving and echoing UDP. Two full hosts share a segment with a bare
 * station that injects hand-built frames and records what it hears. Each test sends something,
 * advances the virtual clock far enough for the whole exchange, and then reads the hosts' counters
 * or parses the recorded frames.
 */
#include <gtest/gtest.h>

#include "Sim/net/hosts.h"
#include "Sim/net/packet.h"
#include "tests/unit/net/test_station.h"

namespace lanrise::sim {
namespace {

using test::TestStation;
using namespace std::chrono_literals;

constexpr Ip4 kMask{255, 255, 255, 0};
constexpr MacAddress kNodeMac{0x02, 0, 0, 0x12, 0x22, 0x12};

struct HostTest : ::testing::Test {
  host::VirtualClock clock;
  Segment segment{clock};
  SimHost a{segment, "a", {2, 0, 0, 0, 0, 1}, {192, 168, 1, 10}, kMask};
  SimHost b{segment, "b", {2, 0, 0, 0, 0, 2}, {192, 168, 1, 20}, kMask};
  TestStation node{segment, kNodeMac, "node"};
};

TEST_F(HostTest, PingResolvesFirstThenEveryEchoIsAnswered) {
  // The echoes are a second apart, so five seconds cover all three. One ARP request is enough for
  // them, as the answer stays in the cache.
  a.ping(b.ip(), 3, 1s);
  clock.advance(5s);
  EXPECT_EQ(a.arp_requests_sent(), 1);
  EXPECT_EQ(b.arp_requests_answered(), 1);
  EXPECT_EQ(a.pings_sent(), 3);
  EXPECT_EQ(a.ping_replies(), 3);
  EXPECT_EQ(a.arp_lookup(b.ip()), b.mac());
  // The later echoes go out on a warm cache: two frames on an idle wire.
  ASSERT_EQ(a.ping_rtts().size(), 3u);
  // Ethernet, IPv4 and ICMP headers with 31 bytes of data make 73 bytes. Each way takes (73 + 24)
  // * 80 = 7760 ns, so a round trip is 15520 ns. The first one is not checked, since address
  // resolution comes before it.
  const std::size_t echo_frame = 14 + 20 + 8 + 31;
  EXPECT_EQ(a.ping_rtts()[1], 2 * Segment::wire_time(echo_frame));
}

TEST_F(HostTest, UnansweredAddressIsAskedForThreeTimesASecondApart) {
  a.ping({192, 168, 1, 99}, 1, 1s);
  clock.advance(10s);
  std::vector<host::Nanos> asked;
  // A station records when a frame arrives. Taking off the wire time of an ARP frame, padded to 60
  // bytes, gives the moment it was sent.
  for (const auto& r : node.received) asked.push_back(r.when - Segment::wire_time(60));
  EXPECT_EQ(asked, (std::vector<host::Nanos>{0s, 1s, 2s}));
  for (const ArpPacket& arp : node.arp()) {
    EXPECT_EQ(arp.op, kArpRequest);
    EXPECT_EQ(arp.target_ip, (Ip4{192, 168, 1, 99}));
    EXPECT_EQ(arp.sender_ip, a.ip());
  }
  // The echo was waiting for an address that did not come. It is given up without going out, so it
  // does not count as sent.
  EXPECT_EQ(a.pings_sent(), 0);
  EXPECT_EQ(a.ping_replies(), 0);
}

// The node's conflict probe: it resolves the offered address, the host that
// holds it answers, and the datagram to port 5000 then lands there.
TEST_F(HostTest, HeldAddressAnswersTheConflictProbe) {
  // The sender address is zero because the node has no address of its own yet. The holder must
  // answer all the same, and to the node's MAC address, not by broadcast.
  node.send(build_arp_frame(ArpPacket{kArpRequest, kNodeMac, kZeroIp, kZeroMac, b.ip()}));
  clock.advance(1ms);
  const auto replies = node.arp();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].op, kArpReply);
  EXPECT_EQ(replies[0].sender_ip, b.ip());
  EXPECT_EQ(replies[0].sender_mac, b.mac());
  EXPECT_EQ(replies[0].target_mac, kNodeMac);
  EXPECT_EQ(parse_ethernet(node.received[0].frame)->dst, kNodeMac);

  const std::string probe = "CHECK_IP_CONFLICT";
  node.send(build_udp_frame(b.mac(), kNodeMac, kZeroIp, b.ip(), 68, 5000, Bytes(probe.begin(), probe.end())));
  clock.advance(1ms);
  ASSERT_EQ(b.received_udp().size(), 1u);
  const UdpDatagram& d = b.received_udp()[0];
  EXPECT_EQ(d.src_port, 68);
  EXPECT_EQ(d.dst_port, 5000);
  EXPECT_EQ(d.dst_ip, b.ip());
  EXPECT_EQ(std::string(d.payload.begin(), d.payload.end()), probe);
  // Host a is on the same wire, but the datagram is not addressed to it and must not show up
  // there.
  EXPECT_TRUE(a.received_udp().empty());
}

TEST_F(HostTest, ArpForAnotherAddressIsNotAnswered) {
  node.send(build_arp_frame(ArpPacket{kArpRequest, kNodeMac, kZeroIp, kZeroMac, {192, 168, 1, 30}}));
  clock.advance(1ms);
  EXPECT_TRUE(node.arp().empty());
}

TEST_F(HostTest, UnicastUdpWaitsForArpAndBroadcastDoesNot) {
  const Bytes data{1, 2, 3};
  // The broadcast address needs no resolving, so the datagram leaves at once and the ARP counter
  // stays at zero.
  a.send_udp(kBroadcastIp, 1000, 2000, data);
  clock.advance(1ms);
  EXPECT_EQ(a.arp_requests_sent(), 0);
  ASSERT_EQ(b.received_udp().size(), 1u);
  EXPECT_EQ(b.received_udp()[0].dst_ip, kBroadcastIp);

  a.send_udp(b.ip(), 1000, 2001, data);
  // One millisecond is ample for the three frames of this exchange: request, reply and the
  // datagram that was held back, each well under 10 us.
  clock.advance(1ms);
  EXPECT_EQ(a.arp_requests_sent(), 1);
  ASSERT_EQ(b.received_udp().size(), 2u);
  EXPECT_EQ(b.received_udp()[1].dst_port, 2001);
  EXPECT_EQ(b.received_udp()[1].payload, data);
  // On a hub the node sees the unicast too, addressed to b's MAC.
  const auto seen = node.udp_to(2001);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(parse_ethernet(seen[0].frame)->dst, b.mac());
}

TEST_F(HostTest, EchoPortSendsThePayloadBackWithThePortsSwapped) {
  b.set_udp_echo(7);
  const Bytes data{'e', 'c', 'h', 'o'};
  node.send(build_udp_frame(b.mac(), kNodeMac, {192, 168, 1, 50}, b.ip(), 3333, 7, data));
  clock.advance(1ms);
  const auto back = node.udp_to(3333);
  ASSERT_EQ(back.size(), 1u);
  auto u = parse_udp_frame(back[0].frame);
  EXPECT_EQ(u->eth.dst, kNodeMac);
  EXPECT_EQ(u->ip.src, b.ip());
  EXPECT_EQ(u->ip.dst, (Ip4{192, 168, 1, 50}));
  EXPECT_EQ(u->udp.src_port, 7);
  EXPECT_EQ(Bytes(u->udp.payload.begin(), u->udp.payload.end()), data);
}

TEST_F(HostTest, EchoRequestFromTheNodeIsAnswered) {
  const Bytes echo = build_icmp_echo(kIcmpEchoRequest, 0x77, 3, Bytes(16, 0x5a));
  node.send(build_ethernet(a.mac(), kNodeMac, kEtherTypeIpv4, build_ipv4({192, 168, 1, 50}, a.ip(), kIpProtoIcmp, echo)));
  clock.advance(1ms);
  // Exactly one frame: the host replies straight away, as an ARP request for the node's address
  // would be a broadcast and be counted here too.
  ASSERT_EQ(node.received.size(), 1u);
  auto ip = parse_ipv4(parse_ethernet(node.received[0].frame)->payload);
  ASSERT_TRUE(ip && ip->checksum_ok);
  auto reply = parse_icmp_echo(ip->payload);
  ASSERT_TRUE(reply && reply->checksum_ok);
  EXPECT_EQ(reply->type, kIcmpEchoReply);
  // The identifier, the sequence number and the data must come back unchanged, because the asker
  // matches a reply to its request by them.
  EXPECT_EQ(reply->id, 0x77);
  EXPECT_EQ(reply->seq, 3);
  EXPECT_EQ(Bytes(reply->data.begin(), reply->data.end()), Bytes(16, 0x5a));
}

}  // namespace
}  // namespace lanrise::sim
