/*
 * Checks a simulated DHCP server by playing a client against it over a simulated network segment.
 * The client builds a message, wraps it in a UDP frame and sends it; delivery takes virtual time,
 * so a test sends, advances the clock, and only then looks at the replies, the server's bindings
 * and its message record. The fixture gives each test a fresh clock, segment, server and client,
 * and tests steer the server by writing to its live config between steps. Received frames pile up
 * in the client, so a test that counts replies after an earlier exchange clears them first.
 */
#include <gtest/gtest.h>

#include "Sim/net/hosts.h"
#include "Sim/net/packet.h"
#include "tests/support/node_identity.h"
#include "tests/unit/net/test_station.h"

namespace lanrise::sim {
namespace {

using test::TestStation;
using namespace std::chrono_literals;
namespace d = dhcp;

constexpr MacAddress kClientMac = lanrise::testing::kNodeMac;
constexpr Ip4 kServerIp{192, 168, 1, 1};
// The address the default pool hands out first; tests that make it unavailable, or ask for one not
// offered, use the next one, 192.168.1.101.
constexpr Ip4 kFirst{192, 168, 1, 100};
// DHCP payload size only, without the Ethernet, IP and UDP headers; the timing test adds those
// itself.
constexpr std::size_t kClientMessageSize = 548;

// Plays the node's DHCP client: 548-byte requests carrying what it sends.
struct Client : TestStation {
  explicit Client(Segment& s, MacAddress mac = kClientMac) : TestStation(s, mac, "client") {}

  // The builder is returned by value, so a caller can add options or override what is set here:
  // renew() and decline() call flags(0) to clear the broadcast flag again.
  d::MessageBuilder base(std::uint8_t type, std::uint32_t xid) const {
    d::MessageBuilder b(d::kBootRequest, type, xid);
    b.chaddr(mac()).flags(d::kFlagBroadcast);
    // A client identifier is a hardware type followed by the address; 1 stands for Ethernet, so
    // the option is seven bytes long.
    const Bytes client_id{1, mac()[0], mac()[1], mac()[2], mac()[3], mac()[4], mac()[5]};
    b.option(d::kOptClientId, client_id);
    return b;
  }

  void broadcast(const d::MessageBuilder& b) {
    // The source address is zero because a client without a lease has none to use. The broadcast
    // destination lets more than one server on the segment hear the same message.
    send(build_udp_frame(kBroadcastMac, mac(), kZeroIp, kBroadcastIp, d::kClientPort, d::kServerPort,
                         b.build(kClientMessageSize)));
  }

  void discover(std::uint32_t xid = 0x1234) {
    const std::string name = "Kelvra122212";
    broadcast(base(d::kDiscover, xid)
                  .option(d::kOptHostName, Bytes(name.begin(), name.end()))
                  .option(d::kOptParamRequest, Bytes{1, 3, 6, 15, 58, 59}));
  }

  // Accepts an offer. The server identifier says whose offer is taken, so other servers that hear
  // this broadcast can tell that theirs was not.
  void select(const Ip4& offered, const Ip4& server, std::uint32_t xid = 0x1234) {
    broadcast(base(d::kRequest, xid).option_ip(d::kOptRequestedIp, offered).option_ip(d::kOptServerId, server));
  }

  // The refused address travels in the requested-address option, not in ciaddr, which stays unset.
  void decline(const Ip4& addr, const Ip4& server, std::uint32_t xid = 0x1234) {
    broadcast(base(d::kDecline, xid).flags(0).option_ip(d::kOptRequestedIp, addr).option_ip(d::kOptServerId, server));
  }

  // Unicast renewal to the server: flags clear, ciaddr set, no 50 or 54.
  void renew(const Ip4& bound, const MacAddress& server_mac, std::uint32_t xid = 0x1235) {
    // The IP destination is fixed to kServerIp while the MAC is passed in, so this helper renews
    // with the fixture's first server only.
    send(build_udp_frame(server_mac, mac(), bound, kServerIp, d::kClientPort, d::kServerPort,
                         base(d::kRequest, xid).flags(0).ciaddr(bound).build(kClientMessageSize)));
  }

  // DHCP payloads received on port 68, oldest first.
  std::vector<Bytes> replies() const {
    std::vector<Bytes> out;
    for (const auto& r : udp_to(d::kClientPort)) {
      auto u = parse_udp_frame(r.frame);
      out.emplace_back(u->udp.payload.begin(), u->udp.payload.end());
    }
    return out;
  }

  // Parses the newest reply. The payloads are stored in a member because the returned view reads
  // them after this function has ended; the next call replaces them, so a view from an earlier
  // call must not be used after it.
  d::MessageView last() {
    held = replies();
    EXPECT_FALSE(held.empty());
    // EXPECT_FALSE does not stop the test, so an all-zero message of the fixed size stands in for
    // the missing reply and the parse below has something to work on.
    if (held.empty()) held.push_back(Bytes(d::kFixedSize));
    return *d::MessageView::parse(held.back());
  }
  std::vector<Bytes> held;
};

struct DhcpTest : ::testing::Test {
  // Declaration order matters: the segment is built on the clock, and the server and client on the
  // segment, so each must exist before the next and outlive it on destruction.
  host::VirtualClock clock;
  Segment segment{clock};
  DhcpServer server{segment, DhcpServerConfig{}};
  Client client{segment};

  // The default second is long enough for a request, the longest reply delay used here (500 ms)
  // and the reply.
  void run(host::Nanos t = 1s) { clock.advance(t); }
  // Goes through discover, offer, request and acknowledgement, which takes two virtual seconds. It
  // returns the offered address without checking that the request was granted; tests that care
  // check the binding themselves.
  Ip4 bind() {
    client.discover();
    run();
    const Ip4 offered = client.last().yiaddr();
    client.select(offered, kServerIp);
    run();
    return offered;
  }
};

// Keeps the order in which options appear in the message, so comparisons against a list check
// order as well as presence.
std::vector<std::uint8_t> option_codes(const d::MessageView& v) {
  std::vector<std::uint8_t> codes;
  for (const auto& o : v.options()) codes.push_back(o.code);
  return codes;
}

TEST_F(DhcpTest, DiscoverGetsAnOfferFieldByField) {
  client.discover(0xdeadbeef);
  run();
  const auto frames = client.udp_to(d::kClientPort);
  ASSERT_EQ(frames.size(), 1u);
  auto u = parse_udp_frame(frames[0].frame);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->eth.dst, kBroadcastMac);
  EXPECT_EQ(u->eth.src, server.config().mac);
  EXPECT_EQ(u->ip.src, kServerIp);
  EXPECT_EQ(u->ip.dst, kBroadcastIp);
  EXPECT_EQ(u->udp.src_port, 67);
  EXPECT_EQ(u->udp.dst_port, 68);

  auto v = client.last();
  EXPECT_EQ(v.op(), d::kBootReply);
  EXPECT_EQ(v.htype(), 1);
  EXPECT_EQ(v.hlen(), 6);
  EXPECT_EQ(v.hops(), 0);
  EXPECT_EQ(v.xid(), 0xdeadbeefu);
  EXPECT_EQ(v.secs(), 0);
  EXPECT_EQ(v.flags(), d::kFlagBroadcast);
  EXPECT_EQ(v.ciaddr(), kZeroIp);
  EXPECT_EQ(v.yiaddr(), kFirst);
  EXPECT_EQ(v.siaddr(), kZeroIp);
  EXPECT_EQ(v.giaddr(), kZeroIp);
  // The hardware address field is 16 bytes wide: six of MAC, then ten that must be zero.
  EXPECT_EQ(Bytes(v.chaddr().begin(), v.chaddr().end()),
            (Bytes{kClientMac[0], kClientMac[1], kClientMac[2], kClientMac[3], kClientMac[4], kClientMac[5], 0, 0, 0, 0,
                   0, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(std::all_of(v.sname().begin(), v.sname().end(), [](auto b) { return b == 0; }));
  EXPECT_TRUE(std::all_of(v.file().begin(), v.file().end(), [](auto b) { return b == 0; }));
  EXPECT_TRUE(v.has_cookie());
  // The client also asked for options 15, 58 and 59; the server leaves them out.
  EXPECT_EQ(option_codes(v), (std::vector<std::uint8_t>{53, 54, 51, 1, 3, 6}));
  EXPECT_TRUE(v.has_end_option());
  EXPECT_EQ(v.message_type(), d::kOffer);
  EXPECT_EQ(v.option_ip(d::kOptServerId), kServerIp);
  EXPECT_EQ(v.option_u32(d::kOptLeaseTime), 86400u);
  EXPECT_EQ(v.option_ip(d::kOptSubnetMask), (Ip4{255, 255, 255, 0}));
  EXPECT_EQ(v.option_ip(d::kOptRouter), (Ip4{192, 168, 1, 1}));
  EXPECT_EQ(v.option_ip(d::kOptDns), (Ip4{192, 168, 1, 1}));
  // An offer alone does not bind; only an acknowledged request does.
  EXPECT_FALSE(server.bound_address(kClientMac));
}

TEST_F(DhcpTest, OfferGoesBroadcastUnlessTheClientCanTakeUnicast) {
  struct Case {
    std::uint16_t flags;
    Ip4 ciaddr;
    Ip4 dst_ip;
    MacAddress dst_mac;
  };
  const Ip4 held{192, 168, 1, 140};
  // Covers the four combinations of broadcast flag and ciaddr. Only the last, flag clear and
  // ciaddr set, gets a unicast reply; a clear flag with no ciaddr leaves no address to send to, so
  // it is still broadcast.
  for (const Case& c : {Case{d::kFlagBroadcast, kZeroIp, kBroadcastIp, kBroadcastMac},
                        Case{0, kZeroIp, kBroadcastIp, kBroadcastMac},
                        Case{d::kFlagBroadcast, held, kBroadcastIp, kBroadcastMac},
                        Case{0, held, held, kClientMac}}) {
    client.received.clear();
    client.broadcast(client.base(d::kDiscover, 7).flags(c.flags).ciaddr(c.ciaddr));
    run();
    const auto frames = client.udp_to(d::kClientPort);
    ASSERT_EQ(frames.size(), 1u);
    auto u = parse_udp_frame(frames[0].frame);
    EXPECT_EQ(u->ip.dst, c.dst_ip) << c.flags;
    EXPECT_EQ(u->eth.dst, c.dst_mac) << c.flags;
    EXPECT_EQ(d::MessageView::parse(u->udp.payload)->flags(), c.flags);
  }
}

TEST_F(DhcpTest, SelectingRequestIsAcknowledgedAndBinds) {
  const Ip4 ip = bind();
  auto v = client.last();
  EXPECT_EQ(v.message_type(), d::kAck);
  EXPECT_EQ(v.yiaddr(), kFirst);
  EXPECT_EQ(ip, kFirst);
  EXPECT_EQ(v.xid(), 0x1234u);
  EXPECT_EQ(option_codes(v), (std::vector<std::uint8_t>{53, 54, 51, 1, 3, 6}));
  EXPECT_EQ(server.bound_address(kClientMac), kFirst);
}

TEST_F(DhcpTest, RequestForAnAddressNotOfferedIsRefused) {
  client.discover();
  run();
  client.select({192, 168, 1, 101}, kServerIp);
  run();
  auto v = client.last();
  EXPECT_EQ(v.message_type(), d::kNak);
  EXPECT_EQ(v.yiaddr(), kZeroIp);
  EXPECT_FALSE(server.bound_address(kClientMac));
}

TEST_F(DhcpTest, NakModeRefusesEveryRequest) {
  server.config().nak_requests = true;
  client.discover();
  run();
  client.select(client.last().yiaddr(), kServerIp);
  run();
  auto v = client.last();
  EXPECT_EQ(v.message_type(), d::kNak);
  // A NAK carries just the message type and server identifier, with no lease time or network
  // settings.
  EXPECT_EQ(option_codes(v), (std::vector<std::uint8_t>{53, 54}));
  EXPECT_EQ(parse_udp_frame(client.udp_to(68).back().frame)->ip.dst, kBroadcastIp);
  EXPECT_FALSE(server.bound_address(kClientMac));
}

// Two servers offer; the client picks the second. The first withdraws its
// offer without a word, so its address is free for the next client.
TEST_F(DhcpTest, RequestNamingAnotherServerIsMetWithSilence) {
  DhcpServerConfig other;
  other.name = "dhcp2";
  other.mac = {0x02, 0, 0, 0, 0, 0x68};
  other.server_ip = {192, 168, 1, 2};
  other.pool_first = {192, 168, 1, 200};
  // Shares the segment with the fixture's server, so one DISCOVER brings two offers: .100 from the
  // first server and .200 from this one.
  DhcpServer second{segment, other};

  client.discover();
  run();
  ASSERT_EQ(client.replies().size(), 2u);
  client.received.clear();
  client.select({192, 168, 1, 200}, other.server_ip);
  run();
  ASSERT_EQ(client.replies().size(), 1u);
  EXPECT_EQ(client.last().message_type(), d::kAck);
  EXPECT_EQ(client.last().option_ip(d::kOptServerId), other.server_ip);
  EXPECT_EQ(second.bound_address(kClientMac), (Ip4{192, 168, 1, 200}));
  EXPECT_FALSE(server.bound_address(kClientMac));
  // The newest record on the first server is the client's request, which shows that it heard the
  // message and chose not to answer.
  EXPECT_FALSE(server.messages().back().from_server);

  Client next{segment, {0x02, 0, 0, 0, 0, 0x99}};
  next.discover(99);
  run();
  ASSERT_FALSE(next.replies().empty());
  bool first_server_offered_first_address = false;
  // Both servers may answer, so the offer is picked out by its server identifier and not by its
  // position.
  for (const Bytes& r : next.replies()) {
    auto v = *d::MessageView::parse(r);
    if (v.option_ip(d::kOptServerId) == kServerIp) first_server_offered_first_address = v.yiaddr() == kFirst;
  }
  EXPECT_TRUE(first_server_offered_first_address);
}

TEST_F(DhcpTest, RenewalIsAcknowledgedWithTheLeaseExtended) {
  server.config().lease_seconds = 100;
  const Ip4 ip = bind();
  // Binding leaves the clock at 2 s, so this brings it to 61 s, well inside the 100 s lease.
  run(59s);
  client.received.clear();
  client.renew(ip, server.config().mac);
  run();
  const auto frames = client.udp_to(68);
  ASSERT_EQ(frames.size(), 1u);
  auto u = parse_udp_frame(frames[0].frame);
  EXPECT_EQ(u->ip.dst, ip);
  EXPECT_EQ(u->eth.dst, kClientMac);
  auto v = client.last();
  EXPECT_EQ(v.message_type(), d::kAck);
  EXPECT_EQ(v.yiaddr(), ip);
  EXPECT_EQ(v.ciaddr(), ip);
  EXPECT_EQ(v.flags(), 0);
  EXPECT_EQ(v.xid(), 0x1235u);
  // Bound at 1 s for 100 s; renewed at 61 s, so still bound at 130 s.
  run(69s);
  EXPECT_EQ(server.bound_address(kClientMac), ip);
  // The clock goes from 131 s to 171 s, past the renewed lease's end at about 161 s.
  run(40s);
  EXPECT_FALSE(server.bound_address(kClientMac));
}

TEST_F(DhcpTest, RenewalAfterTheServerForgotItsLeasesIsRefused) {
  const Ip4 ip = bind();
  // The client still believes in its lease, so it renews an address for which the server no longer
  // has a binding.
  server.forget_leases();
  client.renew(ip, server.config().mac);
  run();
  EXPECT_EQ(client.last().message_type(), d::kNak);
  EXPECT_FALSE(server.bound_address(kClientMac));
}

// The renewal knobs act on one renewal transaction, counted from 1 by
// transaction id: the ones before it are served as usual, a retransmission of
// it (same xid) gets the same answer, and the one after it is a normal renewal
// again.
TEST_F(DhcpTest, NakedRenewalTakesTheBindingBackAndOnlyThatOne) {
  // Picks the second renewal. The REQUEST inside bind() is not a renewal and does not count
  // towards it.
  server.config().nak_renewal = 2;
  const Ip4 ip = bind();
  const MacAddress smac = server.config().mac;

  client.renew(ip, smac, 0x2001);
  run();
  EXPECT_EQ(client.last().message_type(), d::kAck);
  for (int copy = 0; copy < 2; ++copy) {  // the second renewal and its retransmission
    client.renew(ip, smac, 0x2002);
    run();
    EXPECT_EQ(client.last().message_type(), d::kNak) << copy;
    EXPECT_FALSE(server.bound_address(kClientMac));
  }
  // Three renewal messages were sent, but two share xid 0x2002, so the count is 2. It is kept when
  // the binding is lost, which makes the renewal after rediscovery number 3.
  EXPECT_EQ(server.renewals_heard(kClientMac), 2);

  // Rediscovery gets a fresh lease; its renewal (the third) is served.
  const Ip4 again = bind();
  EXPECT_EQ(server.bound_address(kClientMac), again);
  client.renew(again, smac, 0x2003);
  run();
  EXPECT_EQ(client.last().message_type(), d::kAck);
  EXPECT_EQ(server.renewals_heard(kClientMac), 3);
}

TEST_F(DhcpTest, MovedRenewalIsAcknowledgedWithAnotherAddress) {
  server.config().move_renewal = 1;
  const Ip4 ip = bind();
  const MacAddress smac = server.config().mac;
  const Ip4 moved{192, 168, 1, 101};

  // The first copy moves the binding; a retransmission still names the old
  // address and must get the same new one, not a NAK.
  for (int copy = 0; copy < 2; ++copy) {
    client.renew(ip, smac, 0x3001);
    run();
    auto v = client.last();
    EXPECT_EQ(v.message_type(), d::kAck) << copy;
    EXPECT_EQ(v.yiaddr(), moved) << copy;
    EXPECT_EQ(v.option_u32(d::kOptLeaseTime), 86400u);
    EXPECT_EQ(server.bound_address(kClientMac), moved);
  }
  // The next renewal is from the new address and keeps it; the old one is
  // no longer the client's.
  client.renew(moved, smac, 0x3002);
  run();
  EXPECT_EQ(client.last().message_type(), d::kAck);
  EXPECT_EQ(client.last().yiaddr(), moved);
  // Unlike the retransmission above, this has a new xid, so it is judged as a fresh renewal of
  // .100, which the client no longer holds.
  client.renew(ip, smac, 0x3003);
  run();
  EXPECT_EQ(client.last().message_type(), d::kNak);
}

TEST_F(DhcpTest, DownServerHearsNothingSendsNothingAndKeepsItsLeases) {
  server.config().reply_delay = 500ms;
  const Ip4 ip = bind();
  client.received.clear();

  // A reply scheduled before the server went down is not sent either.
  client.renew(ip, server.config().mac, 0x4001);
  // Long enough for the renewal to arrive but shorter than the 500 ms reply delay, so the ACK is
  // still pending when the server goes down.
  run(100ms);
  server.set_down(true);
  run();
  client.discover(0x4002);
  client.renew(ip, server.config().mac, 0x4003);
  // Taken before the clock moves, so the two messages just sent have not been delivered yet; an
  // unchanged count later means that neither was recorded.
  const auto records = server.messages().size();
  client.send(build_arp_frame(ArpPacket{kArpRequest, kClientMac, ip, kZeroMac, kServerIp}));
  run();
  EXPECT_TRUE(client.replies().empty());
  EXPECT_TRUE(client.arp().empty());
  EXPECT_EQ(server.messages().size(), records);
  // The ARP request also went unanswered but is not part of this count.
  EXPECT_EQ(server.messages_missed_while_down(), 3u);  // the dropped ACK, the DISCOVER, the REQUEST
  EXPECT_EQ(server.bound_address(kClientMac), ip);

  server.set_down(false);
  client.renew(ip, server.config().mac, 0x4004);
  run();
  EXPECT_EQ(client.last().message_type(), d::kAck);
}

TEST_F(DhcpTest, DeclinedAddressIsNeverOfferedAgain) {
  const Ip4 first = bind();
  client.decline(first, kServerIp);
  run();
  EXPECT_FALSE(server.bound_address(kClientMac));
  EXPECT_EQ(server.declined_addresses(), std::vector<Ip4>{first});
  client.discover(0x99);
  run();
  EXPECT_EQ(client.last().yiaddr(), (Ip4{192, 168, 1, 101}));

  // A second client with another MAC shows that the declined address is withheld from everyone,
  // not just from the client that declined it.
  Client other{segment, {0x02, 0, 0, 0, 0, 0x42}};
  other.discover(0x42);
  run();
  EXPECT_NE(other.last().yiaddr(), first);
}

TEST_F(DhcpTest, OverrideIsOfferedFirstAndDroppedOnceDeclined) {
  const Ip4 held{192, 168, 1, 20};
  server.config().offer_override = held;
  client.discover();
  run();
  EXPECT_EQ(client.last().yiaddr(), held);
  // Declines an address that was offered but never bound. The clock is not advanced before the
  // next DISCOVER, so the result relies on the server handling the two frames in the order sent.
  client.decline(held, kServerIp);
  client.discover(0x99);
  run();
  EXPECT_EQ(client.last().yiaddr(), kFirst);
}

TEST_F(DhcpTest, ReplyWaitsTheConfiguredDelay) {
  server.config().reply_delay = 250ms;
  const host::Nanos start = clock.now();
  client.discover();
  run();
  const auto frames = client.udp_to(68);
  ASSERT_EQ(frames.size(), 1u);
  const std::size_t request = 14 + 20 + 8 + kClientMessageSize;
  const std::size_t reply = 14 + 20 + 8 + d::kMinReplySize;
  // A frame is stamped once it has fully arrived, so the total is the request's wire time, the
  // delay and the reply's wire time, each frame counted with its 14 + 20 + 8 header bytes.
  EXPECT_EQ(frames[0].when - start, Segment::wire_time(request) + 250ms + Segment::wire_time(reply));
  ASSERT_EQ(server.messages().size(), 2u);
  // The server stamps a request on arrival and a reply on departure, so wire time drops out and
  // exactly the delay remains.
  EXPECT_EQ(server.messages()[1].when - server.messages()[0].when, 250ms);
}

TEST_F(DhcpTest, MessagesRecordBothDirections) {
  bind();
  struct Seen {
    bool from_server;
    int type;
    std::size_t size;
  };
  const std::vector<Seen> expected{{false, d::kDiscover, kClientMessageSize},
                                   {true, d::kOffer, d::kMinReplySize},
                                   {false, d::kRequest, kClientMessageSize},
                                   {true, d::kAck, d::kMinReplySize}};
  ASSERT_EQ(server.messages().size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(server.messages()[i].from_server, expected[i].from_server) << i;
    EXPECT_EQ(server.messages()[i].type, expected[i].type) << i;
    EXPECT_EQ(server.messages()[i].bytes.size(), expected[i].size) << i;
  }
  // The record holds the DHCP payload without frame headers, byte for byte as the client received
  // it.
  EXPECT_EQ(server.messages()[1].bytes, client.replies()[0]);
}

TEST_F(DhcpTest, WhatIsNotABootRequestWithACookieGetsNoAnswer) {
  struct Case {
    const char* what;
    Bytes payload;
  };
  // Each payload is meant to break one rule. The truncated option says one byte of value follows
  // and then the message ends, so it is built without padding that could supply that byte. The
  // last payload begins with 1, the value of a boot request, so its length is what rules it out.
  const Case cases[] = {
      {"op is BOOTREPLY", d::MessageBuilder(d::kBootReply, d::kDiscover, 1).chaddr(kClientMac).build(548)},
      {"no magic cookie", d::MessageBuilder(d::kBootRequest, d::kDiscover, 1).chaddr(kClientMac).no_cookie().build(548)},
      {"no message type", d::MessageBuilder(d::kBootRequest, 0, 1).chaddr(kClientMac).build(548)},
      {"message type cut off", d::MessageBuilder(d::kBootRequest, 0, 1).raw_options(Bytes{53, 1}).no_end_option().build()},
      {"shorter than the header", Bytes(100, 1)},
  };
  for (const Case& c : cases) {
    client.send(build_udp_frame(kBroadcastMac, kClientMac, kZeroIp, kBroadcastIp, 68, 67, c.payload));
    run();
    EXPECT_TRUE(client.replies().empty()) << c.what;
  }
  // Unanswered messages are recorded too, which proves that they reached the server and were not
  // simply lost on the way.
  EXPECT_EQ(server.messages().size(), std::size(cases));
}

TEST_F(DhcpTest, ServerAnswersArpForItsOwnAddressOnly) {
  // kFirst is in the server's pool, but the server must not answer for an address that it only
  // leases out.
  for (const Ip4& target : {kServerIp, kFirst}) {
    client.received.clear();
    client.send(build_arp_frame(ArpPacket{kArpRequest, kClientMac, kZeroIp, kZeroMac, target}));
    run();
    const auto arp = client.arp();
    EXPECT_EQ(arp.size(), target == kServerIp ? 1u : 0u) << to_string(target);
    if (!arp.empty()) {
      EXPECT_EQ(arp[0].sender_mac, server.config().mac);
    }
  }
}

TEST_F(DhcpTest, MutateReplyRewritesWhatGoesOutAndRawSendsAsIs) {
  server.config().mutate_reply = [](Bytes& p) { p[d::kOffYiaddr] = 10; };
  client.discover();
  run();
  EXPECT_EQ(client.last().yiaddr(), (Ip4{10, 168, 1, 100}));
  EXPECT_EQ(server.messages().back().bytes[d::kOffYiaddr], 10);

  const Bytes raw{1, 2, 3, 4, 5};
  // Five bytes are no valid DHCP message, yet they go out unchanged, from the server's own address
  // and port 67 to the address, MAC and port given.
  server.send_raw(raw, {192, 168, 1, 77}, kClientMac, 6000);
  run();
  const auto frames = client.udp_to(6000);
  ASSERT_EQ(frames.size(), 1u);
  auto u = parse_udp_frame(frames[0].frame);
  EXPECT_EQ(u->ip.src, kServerIp);
  EXPECT_EQ(u->udp.src_port, 67);
  EXPECT_EQ(u->ip.dst, (Ip4{192, 168, 1, 77}));
  EXPECT_EQ(Bytes(u->udp.payload.begin(), u->udp.payload.end()), raw);
}

// Which of 40 DISCOVERs got an OFFER, with the server dropping half.
std::vector<std::uint32_t> answered(std::uint64_t seed) {
  // Everything is built anew on each call, so two runs differ in nothing but the seed.
  host::VirtualClock clock;
  Segment segment{clock};
  DhcpServerConfig cfg;
  cfg.loss = 0.5;
  cfg.seed = seed;
  DhcpServer server{segment, cfg};
  Client client{segment};
  for (std::uint32_t xid = 1; xid <= 40; ++xid) {
    // Each DISCOVER uses its own number as xid, and the reply carries it back, so the xids
    // collected below tell which requests were answered.
    client.discover(xid);
    clock.advance(1s);
  }
  std::vector<std::uint32_t> xids;
  for (const Bytes& r : client.replies()) xids.push_back(d::MessageView::parse(r)->xid());
  return xids;
}

// Compares the exact list of answered xids and not just its length, since two seeds could lose
// equally many but different messages. The last two checks rule out a server that drops everything
// or nothing.
TEST(DhcpLoss, SameSeedSameLossesOtherSeedOtherLosses) {
  const auto first = answered(7);
  EXPECT_EQ(first, answered(7));
  EXPECT_NE(first, answered(8));
  EXPECT_FALSE(first.empty());
  EXPECT_LT(first.size(), 40u);
}

}  // namespace
}  // namespace lanrise::sim
