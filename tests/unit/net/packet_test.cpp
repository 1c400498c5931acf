/*
 * Checks that packets are built with the right bytes and that the parsers accept or refuse them
 * for the right reason, from Ethernet, IPv4, UDP, ICMP and ARP up to DHCP messages. Builder output
 * is compared either with literal bytes or with a checksum worked out here, so a mistake shared by
 * the library's builder and parser still shows. Parser tests mostly start from a good packet and
 * damage one thing at a time. Nothing here needs a clock or a network: each test works on byte
 * buffers of its own.
 */
#include <gtest/gtest.h>

#include <numeric>

#include "Sim/net/packet.h"

namespace lanrise::sim {
namespace {

// Written apart from the library's checksum: a plain 32-bit accumulation of
// big-endian words, folded once at the end.
std::uint16_t reference_checksum(const Bytes& data) {
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < data.size(); i += 2) {
    std::uint64_t word = std::uint64_t{data[i]} << 8;
    // An odd last byte counts as the high half of a word whose low half is zero: a lone 0x12 adds
    // 0x1200.
    if (i + 1 < data.size()) word |= data[i + 1];
    sum += word;
  }
  while (sum > 0xffff) sum = (sum >> 16) + (sum & 0xffff);
  // Folding adds the carries back into the low 16 bits until none are left, as ones' complement
  // addition demands: 0x1fffe becomes 0x1 + 0xfffe = 0xffff, and its complement is 0.
  return static_cast<std::uint16_t>(~sum & 0xffff);
}

Bytes pattern(std::size_t n) {
  Bytes b(n);
  // Gives 3, 10, 17 and so on, cut to a byte: index 36 holds 255 and index 37 wraps to 6.
  // Neighbouring bytes differ, so a shifted or shortened payload does not compare equal.
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return b;
}

TEST(Ipv4, HeaderChecksumMatchesAWellKnownHeader) {
  // 4500 0073 0000 4000 4011 b861 c0a8 0001 c0a8 00c7: a textbook UDP header.
  const Bytes ip = build_ipv4({192, 168, 0, 1}, {192, 168, 0, 199}, kIpProtoUdp, Bytes(0x73 - 20), 0, 64);
  const Bytes expected{0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
                       0xb8, 0x61, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7};
  // Only the header is compared, because the IPv4 checksum covers nothing beyond it. The 95 zero
  // bytes behind it just bring the total length to 0x73.
  EXPECT_EQ(Bytes(ip.begin(), ip.begin() + 20), expected);
}

TEST(Ipv4, ParseRejectsWhatIsNotAnIpv4Packet) {
  // 20 header bytes and 12 of payload, so the total length field holds 32. The cases below set its
  // low byte to 60, more than there is, and to 10, less than a header.
  const Bytes good = build_ipv4({10, 0, 0, 1}, {10, 0, 0, 2}, kIpProtoUdp, pattern(12));
  struct Case {
    const char* what;
    std::size_t offset;
    std::uint8_t value;
  };
  for (const Case& c : {Case{"version 6", 0, 0x65}, Case{"header length 16", 0, 0x44},
                        Case{"total length beyond the data", 3, 60}, Case{"total length below the header", 3, 10}}) {
    Bytes bad = good;
    // The edit also makes the header checksum stale, but that alone does not make the parser
    // refuse a packet; it only clears checksum_ok. The refusal therefore comes from the changed
    // field.
    bad[c.offset] = c.value;
    EXPECT_FALSE(parse_ipv4(bad)) << c.what;
  }
  EXPECT_FALSE(parse_ipv4(Bytes(good.begin(), good.begin() + 19)));
}

TEST(Ipv4, ParseCutsEthernetPaddingAndFlagsABadChecksum) {
  Bytes frame = build_ethernet(kBroadcastMac, {2, 0, 0, 0, 0, 1}, kEtherTypeIpv4,
                               build_ipv4({10, 0, 0, 1}, {10, 0, 0, 2}, kIpProtoUdp, pattern(3)));
  // The IPv4 total length is 23, so the zeros added here lie outside the packet and must not turn
  // up in its payload.
  frame.resize(kMinFrameSize, 0);
  auto ip = parse_ipv4(parse_ethernet(frame)->payload);
  ASSERT_TRUE(ip);
  EXPECT_TRUE(ip->checksum_ok);
  EXPECT_EQ(ip->payload.size(), 3u);

  frame[kEthernetHeaderSize + 8] ^= 0x01;  // TTL
  EXPECT_FALSE(parse_ipv4(parse_ethernet(frame)->payload)->checksum_ok);
}

TEST(Udp, ChecksumAgreesWithAnIndependentSumOverThePseudoHeader) {
  const Ip4 src{192, 168, 1, 1}, dst{255, 255, 255, 255};
  // Covers an empty payload, odd lengths that need the padding byte, and 1472, the most that fits
  // a 1500-byte packet after 20 bytes of IPv4 and 8 of UDP header.
  for (std::size_t n : {0u, 1u, 17u, 548u, 1472u}) {
    const Bytes payload = pattern(n);
    Bytes udp = build_udp(src, dst, 67, 68, payload);
    ASSERT_EQ(udp.size(), 8 + n);
    Bytes pseudo{src.begin(), src.end()};
    pseudo.insert(pseudo.end(), dst.begin(), dst.end());
    pseudo.insert(pseudo.end(), {0, kIpProtoUdp, static_cast<std::uint8_t>(udp.size() >> 8),
                                 static_cast<std::uint8_t>(udp.size())});
    const std::uint16_t on_wire = get_be16(udp, 6);
    // The sender computes the checksum with its own field at zero, so the value on the wire is
    // read first and then cleared.
    udp[6] = udp[7] = 0;
    pseudo.insert(pseudo.end(), udp.begin(), udp.end());
    std::uint16_t expected = reference_checksum(pseudo);
    // In UDP over IPv4 a checksum field of zero means that none was computed, so a sum that comes
    // out as zero is sent as 0xffff.
    if (expected == 0) expected = 0xffff;
    EXPECT_EQ(on_wire, expected) << "payload of " << n;
  }
}

TEST(Udp, FrameParseRejectsACorruptedDatagramAndAcceptsNoChecksum) {
  Bytes frame = build_udp_frame(kBroadcastMac, {2, 0, 0, 0, 0, 1}, {10, 0, 0, 1}, {10, 0, 0, 2}, 1000, 2000,
                                pattern(20));
  auto ok = parse_udp_frame(frame);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->udp.src_port, 1000);
  EXPECT_EQ(ok->udp.dst_port, 2000);
  EXPECT_EQ(Bytes(ok->udp.payload.begin(), ok->udp.payload.end()), pattern(20));

  Bytes corrupted = frame;
  // Flips a bit in the last payload byte. All lengths and headers stay valid, which leaves the UDP
  // checksum as the only ground for refusal.
  corrupted.back() ^= 0x80;
  EXPECT_FALSE(parse_udp_frame(corrupted));

  Bytes unchecked = corrupted;
  const std::size_t sum_at = kEthernetHeaderSize + kIpv4HeaderSize + 6;
  // The payload is still damaged, but a zero checksum field tells the receiver there is nothing to
  // compare, so the same frame is now accepted.
  unchecked[sum_at] = unchecked[sum_at + 1] = 0;
  EXPECT_TRUE(parse_udp_frame(unchecked));
}

TEST(Icmp, EchoChecksumAgreesWithAnIndependentSum) {
  for (std::size_t n : {0u, 5u, 56u}) {
    Bytes echo = build_icmp_echo(kIcmpEchoRequest, 0x1234, 7, pattern(n));
    const std::uint16_t on_wire = get_be16(echo, 2);
    echo[2] = echo[3] = 0;
    EXPECT_EQ(on_wire, reference_checksum(echo));
    // Puts the checksum back before parsing, since checksum_ok would otherwise be judged against
    // the zeroed field.
    put_be16(echo, 2, on_wire);
    auto e = parse_icmp_echo(echo);
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->checksum_ok);
    EXPECT_EQ(e->id, 0x1234);
    EXPECT_EQ(e->seq, 7);
    EXPECT_EQ(e->data.size(), n);
  }
}

TEST(Arp, RequestFrameLayout) {
  const MacAddress me{0x02, 0, 0, 0, 0, 0x10};
  const Bytes f = build_arp_frame(ArpPacket{kArpRequest, me, {192, 168, 1, 50}, kZeroMac, {192, 168, 1, 1}});
  // 14 bytes of Ethernet header and 28 of ARP: the builder adds no padding. The frame goes to the
  // broadcast address while the target hardware address inside the ARP body stays zero, as the
  // asker does not know it yet.
  const Bytes expected{
      0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02, 0, 0, 0, 0, 0x10, 0x08, 0x06,  // Ethernet II, ARP
      0x00, 0x01, 0x08, 0x00, 6, 4, 0x00, 0x01,                                // Ethernet/IPv4, request
      0x02, 0, 0, 0, 0, 0x10, 192, 168, 1, 50,                                 // sender
      0, 0, 0, 0, 0, 0, 192, 168, 1, 1};                                       // target
  EXPECT_EQ(f, expected);
  auto a = parse_arp(parse_ethernet(f)->payload);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->target_ip, (Ip4{192, 168, 1, 1}));
}

// ---------------------------------------------------------------- DHCP

TEST(DhcpBuilder, FieldsLandAtTheirOffsets) {
  // Every address gets bytes of its own, so two swapped fields would show up in the comparisons
  // below.
  const Bytes m = dhcp::MessageBuilder(dhcp::kBootRequest, dhcp::kDiscover, 0x12345678)
                      .flags(dhcp::kFlagBroadcast)
                      .secs(0x0102)
                      .ciaddr({1, 2, 3, 4})
                      .yiaddr({5, 6, 7, 8})
                      .siaddr({9, 10, 11, 12})
                      .giaddr({13, 14, 15, 16})
                      .chaddr({0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff})
                      .build(548);
  ASSERT_EQ(m.size(), 548u);
  EXPECT_EQ(Bytes(m.begin(), m.begin() + 12), (Bytes{1, 1, 6, 0, 0x12, 0x34, 0x56, 0x78, 0x01, 0x02, 0x80, 0x00}));
  EXPECT_EQ(Bytes(m.begin() + 12, m.begin() + 28),
            (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}));
  // The hardware address field is 16 bytes wide; an Ethernet address fills the first 6 and the
  // rest must be zero.
  EXPECT_EQ(Bytes(m.begin() + 28, m.begin() + 44),
            (Bytes{0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(std::all_of(m.begin() + 44, m.begin() + 236, [](auto b) { return b == 0; }));
  // The magic cookie, then option 53 with length 1 and value 1 for the discover, then the end
  // marker. What follows up to byte 548 is padding.
  EXPECT_EQ(Bytes(m.begin() + 236, m.begin() + 244), (Bytes{0x63, 0x82, 0x53, 0x63, 53, 1, 1, 255}));
  EXPECT_TRUE(std::all_of(m.begin() + 244, m.end(), [](auto b) { return b == 0; }));
}

TEST(DhcpView, OptionWalkStopsAtTheEndOfTheData) {
  struct Case {
    const char* what;
    Bytes options;  // after the cookie; the message ends where they end
    std::vector<std::uint8_t> codes;
    bool ended;
    bool truncated;
  };
  const Case cases[] = {
      {"plain", {53, 1, 2, 255}, {53}, true, false},
      {"pads between options", {0, 0, 53, 1, 5, 0, 1, 4, 255, 255, 255, 0, 255}, {53, 1}, true, false},
      {"value runs past the data", {53, 1, 2, 3, 8, 192, 168, 1, 1}, {53}, false, true},
      {"length byte missing", {53, 1, 2, 3}, {53}, false, true},
      {"no end option", {53, 1, 2}, {53}, false, false},
      {"bytes after the end ignored", {255, 53, 1, 2}, {}, true, false},
      {"empty value", {12, 0, 255}, {12}, true, false},
      {"nothing", {}, {}, false, false},
  };
  for (const Case& c : cases) {
    // Message type 0 makes the builder add no option 53 of its own, so the options are exactly the
    // bytes of the case.
    const Bytes m =
        dhcp::MessageBuilder(dhcp::kBootReply, 0, 1).raw_options(c.options).no_end_option().build();
    auto v = dhcp::MessageView::parse(m);
    ASSERT_TRUE(v) << c.what;
    std::vector<std::uint8_t> codes;
    for (const auto& o : v->options()) codes.push_back(o.code);
    EXPECT_EQ(codes, c.codes) << c.what;
    EXPECT_EQ(v->has_end_option(), c.ended) << c.what;
    EXPECT_EQ(v->options_truncated(), c.truncated) << c.what;
  }
}

TEST(DhcpView, TypedOptionsNeedTheirExactLength) {
  // Option 53 has two bytes instead of one and option 51 three instead of four. Both read as
  // absent, yet the walk steps over the bad one and still finds the server id behind it.
  const Bytes m = dhcp::MessageBuilder(dhcp::kBootReply, 0, 1)
                      .raw_options(Bytes{53, 2, 5, 5, 54, 4, 10, 0, 0, 1, 51, 3, 0, 0, 1})
                      .build();
  auto v = dhcp::MessageView::parse(m);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->message_type(), 0);
  EXPECT_EQ(v->option_ip(dhcp::kOptServerId), (Ip4{10, 0, 0, 1}));
  EXPECT_FALSE(v->option_u32(dhcp::kOptLeaseTime));
}

TEST(DhcpView, WithoutCookieThereAreNoOptionsAndShortDataIsNoMessage) {
  const Bytes m = dhcp::MessageBuilder(dhcp::kBootRequest, dhcp::kDiscover, 1).no_cookie().build();
  auto v = dhcp::MessageView::parse(m);
  ASSERT_TRUE(v);
  EXPECT_FALSE(v->has_cookie());
  EXPECT_TRUE(v->options().empty());
  EXPECT_EQ(v->message_type(), 0);
  // The fixed header is 236 bytes long, so 235 is one byte short of a message.
  EXPECT_FALSE(dhcp::MessageView::parse(Bytes(m.begin(), m.begin() + 235)));
  // The fixed header alone is a message, though one without options.
  EXPECT_TRUE(dhcp::MessageView::parse(Bytes(m.begin(), m.begin() + 236)));
}

}  // namespace
}  // namespace lanrise::sim
