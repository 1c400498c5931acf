// Socket commands, buffers and the model's behaviour on the wire.
#include <functional>

#include "tests/unit/model/model_fixture.h"

namespace model_test {
namespace {

namespace q = lanrise::sim::q8610;
const MacAddress kBroadcast{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// Copies six bytes without a range check. Offset 0 is the Ethernet destination, 6 the source and
// 22 the ARP sender.
MacAddress mac_at(const Bytes& f, std::size_t at) {
  MacAddress m{};
  std::copy_n(f.begin() + static_cast<std::ptrdiff_t>(at), 6, m.begin());
  return m;
}
// No range check: at + n must not pass the end of the frame, so tests assert the frame count or
// size first where it is in doubt.
Bytes slice(const Bytes& f, std::size_t at, std::size_t n) {
  return Bytes(f.begin() + static_cast<std::ptrdiff_t>(at), f.begin() + static_cast<std::ptrdiff_t>(at + n));
}
// EtherType ARP at offset 12 and operation 1 at offset 20. The operation is looked at only when
// the type matches.
bool is_arp_request(const Bytes& f) { return get16(f, 12) == 0x0806 && get16(f, 20) == 1; }

TEST_F(ModelTest, OpenGivesTheModesStatusAndCloseEndsIt) {
  struct Case {
    int socket;
    std::uint8_t mode;
    std::uint8_t status;
  };
  // The low four bits of the mode decide the status: 0x42 opens like 0x02. Mode 0x07 is tried on
  // socket 0 because the model allows it nowhere else.
  for (const Case c : {Case{1, 0x02, 0x22}, Case{1, 0x0A, 0x22}, Case{2, 0x0E, 0x22}, Case{3, 0x03, 0x32},
                       Case{3, 0x0B, 0x32}, Case{0, 0x07, 0x42}, Case{4, 0x01, 0x13}, Case{5, 0x09, 0x13},
                       Case{6, 0x0D, 0x13}, Case{7, 0x42, 0x22}}) {
    SCOPED_TRACE(int{c.mode});
    write1(sreg(c.socket, Sn_MR), c.mode);
    // Written directly rather than through command(), which would step over the microsecond during
    // which Sn_CR still shows the command.
    write1(sreg(c.socket, Sn_CR), 0x01);
    clock.advance(999ns);
    EXPECT_EQ(read1(sreg(c.socket, Sn_CR)), 0x01) << "command still being taken";
    clock.advance(1ns);
    EXPECT_EQ(read1(sreg(c.socket, Sn_CR)), 0x00);
    EXPECT_EQ(read1(sreg(c.socket, Sn_SR)), c.status);
    // CLOSE brings every mode back to status 0x00, whatever it was opened as.
    command(c.socket, 0x10);
    EXPECT_EQ(read1(sreg(c.socket, Sn_SR)), 0x00);
  }
}

TEST_F(ModelTest, TxPointerFoldsIntoTheBufferAcrossTheOffsetWrap) {
  configure();
  open_udp(1, 5000);
  // Pokes both bytes of the pointer to 0xFFF0, just short of the 16-bit wrap, without sending
  // 65520 bytes to get there.
  model.poke(sreg(1, Sn_TX_WR), 0xFF);
  model.poke(sreg(1, Sn_TX_WR) + 0x100, 0xF0);
  // The socket has nothing queued, so the moved pointer still leaves the whole 2 KiB free.
  EXPECT_EQ(read16(sreg(1, Sn_TX_FSR)), 2048);

  Bytes data(32);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(0xA0 + i);
  write(txbuf(1, 0xFFF0), data);  // one frame, wrapping from 0xFFFF to 0x0000
  // From 0xFFF0 to 0x0010 is 32 bytes modulo 65536, so the free space must fall by 32 and not by a
  // huge difference.
  write16(sreg(1, Sn_TX_WR), 0x0010);
  EXPECT_EQ(read16(sreg(1, Sn_TX_FSR)), 2048 - 32);
  EXPECT_EQ(model.peek(txbuf(1, 0x07F0)), 0xA0) << "0xFFF0 folds to 2032 of a 2 KiB buffer";
  // Buffer offsets 2032 to 2047 take the first 16 bytes, so the seventeenth, 0xA0 + 16 = 0xB0,
  // lands at offset 0.
  EXPECT_EQ(model.peek(txbuf(1, 0x0000)), 0xB0);

  // A broadcast destination needs no ARP, so the datagram is the only frame on the wire.
  write(sreg(1, Sn_DIPR), {255, 255, 255, 255});
  write16(sreg(1, Sn_DPORTR), 7);
  command(1, 0x20);
  clock.advance(1ms);
  ASSERT_EQ(peer.frames.size(), 1u);
  // 42 bytes of headers come before the payload: 14 Ethernet, 20 IPv4 and 8 UDP.
  ASSERT_EQ(peer.frames[0].bytes.size(), 42u + 32u);
  EXPECT_EQ(slice(peer.frames[0].bytes, 42, 32), data);
  EXPECT_EQ(read16(sreg(1, Sn_TX_FSR)), 2048);
  // Bit 0x10 is SENDOK; the space in the buffer has come back along with it.
  EXPECT_EQ(read1(sreg(1, Sn_IR)), 0x10);
}

TEST_F(ModelTest, BroadcastSendGoesOutWellFormedAndSendOkFollowsItsWireTime) {
  configure({0, 0, 0, 0}, {0, 0, 0, 0});  // DHCP sends from 0.0.0.0
  open_udp(0, 68);
  const Bytes payload(548, 0x5A);
  send_udp(0, {255, 255, 255, 255}, 67, payload);
  // command() has already moved the clock 1 us past the SEND, so this is the moment the command
  // was written.
  const Nanos sent = clock.now() - 1us;
  // The 590-byte frame occupies the wire for about 49 us, so 1 us after SEND the flag must still
  // be clear.
  EXPECT_EQ(read1(sreg(0, Sn_IR)), 0x00) << "SENDOK before the frame has left";
  clock.advance(1ms);
  ASSERT_EQ(peer.frames.size(), 1u);
  const Bytes& f = peer.frames[0].bytes;
  EXPECT_EQ(mac_at(f, 0), kBroadcast);
  EXPECT_EQ(mac_at(f, 6), kNodeMac);
  EXPECT_EQ(get16(f, 12), 0x0800);
  EXPECT_EQ(f[14], 0x45);
  EXPECT_EQ(get16(f, 16), 20 + 8 + 548);
  EXPECT_EQ(f[22], 0x80) << "TTL from Sn_TTLR";
  EXPECT_EQ(f[23], 17);
  // Summing the header with its checksum included gives 0 only if that checksum is right.
  EXPECT_EQ(inet_sum(f, 14, 20), 0) << "IPv4 header checksum";
  EXPECT_EQ(slice(f, 26, 4), (Bytes{0, 0, 0, 0}));
  EXPECT_EQ(slice(f, 30, 4), (Bytes{255, 255, 255, 255}));
  EXPECT_EQ(get16(f, 34), 68);
  EXPECT_EQ(get16(f, 36), 67);
  // The UDP length counts its own 8-byte header; the IPv4 length at offset 16 adds another 20 to
  // that, 576 in all.
  EXPECT_EQ(get16(f, 38), 8 + 548);
  EXPECT_EQ(slice(f, 42, 548), payload);
  EXPECT_GE(peer.frames[0].when, sent);
  EXPECT_EQ(read1(sreg(0, Sn_IR)), 0x10);
  // SIR has one bit per socket, bit 0 for socket 0.
  EXPECT_EQ(read1(SIR), 0x01);
}

TEST_F(ModelTest, SendOkWaitsForTheFrameToLeave) {
  configure();
  open_udp(0, 68);
  write(sreg(0, Sn_DIPR), {255, 255, 255, 255});
  write16(sreg(0, Sn_DPORTR), 67);
  queue_tx(0, Bytes(548, 1));
  // command() would move the clock by 1 us; written directly, SEND happens at the time from which
  // the deadline is reckoned.
  write1(sreg(0, Sn_CR), 0x20);
  // 8 preamble + 590 frame + 4 FCS + 12 gap bytes at 80 ns each.
  const Nanos done = clock.now() + 80ns * (8 + 590 + 4 + 12);
  // 614 byte times of 80 ns make 49.12 us, and the 590 frame bytes are 42 of headers plus 548 of
  // payload. The checks 1 ns before and exactly at that time pin the edge.
  clock.advance_to(done - 1ns);
  EXPECT_EQ(read1(sreg(0, Sn_IR)), 0x00);
  EXPECT_EQ(read16(sreg(0, Sn_TX_FSR)), 2048 - 548) << "space comes back with SENDOK";
  clock.advance_to(done);
  EXPECT_EQ(read1(sreg(0, Sn_IR)), 0x10);
  EXPECT_EQ(read16(sreg(0, Sn_TX_FSR)), 2048);
}

TEST_F(ModelTest, DatagramLargerThanTheMtuLeavesAsFragments) {
  configure();
  open_udp(0, 68);
  // With its UDP header the datagram is 2008 bytes, but one 1500-byte packet carries only 1480
  // after its IPv4 header. The second fragment carries the other 528.
  send_udp(0, {255, 255, 255, 255}, 67, Bytes(2000, 0x33));
  clock.advance(1ms);
  ASSERT_EQ(peer.frames.size(), 2u);
  const Bytes& a = peer.frames[0].bytes;
  const Bytes& b = peer.frames[1].bytes;
  EXPECT_EQ(get16(a, 16), 1500);
  EXPECT_EQ(get16(a, 20), 0x2000) << "more fragments, offset 0";
  EXPECT_EQ(get16(b, 16), 20 + 2008 - 1480);
  // Fragment offsets count in units of eight bytes, so 1480 becomes 185. The more-fragments bit
  // 0x2000 is clear in the last fragment.
  EXPECT_EQ(get16(b, 20), 1480 / 8);
  EXPECT_EQ(get16(a, 18), get16(b, 18)) << "one identification";
  EXPECT_EQ(inet_sum(b, 14, 20), 0);
  // Both fragments belong to one SEND and end in the plain SENDOK flag.
  EXPECT_EQ(read1(sreg(0, Sn_IR)), 0x10);
}

// `rcr` is the number of retries after the first request, and `rtr` the time between them in units
// of 100 us.
struct TimeoutCase {
  std::uint8_t rcr;
  std::uint16_t rtr;
};

TEST_F(ModelTest, UnansweredArpEndsInTimeoutAfterRetriesPlusOneRetryTimes) {
  configure();
  open_udp(0, 68);
  // The waits are 9 x 200 ms = 1.8 s, 4 x 200 ms = 0.8 s and, with no retries, a single 1 ms. The
  // peer has no responder here, so nobody answers.
  for (const TimeoutCase c : {TimeoutCase{8, 2000}, TimeoutCase{3, 2000}, TimeoutCase{0, 10}}) {
    SCOPED_TRACE(int{c.rcr});
    write1(RCR, c.rcr);
    write16(RTR, c.rtr);
    peer.frames.clear();
    const Nanos t0 = clock.now();
    write(sreg(0, Sn_DIPR), kPeerIp);
    write16(sreg(0, Sn_DPORTR), 5000);
    queue_tx(0, {'x'});
    write1(sreg(0, Sn_CR), 0x20);
    const Nanos rtr = 100us * c.rtr;
    // The first request is not a retry, hence the + 1; the timeout comes one full retry time after
    // the last request.
    const Nanos deadline = t0 + rtr * (c.rcr + 1);
    clock.advance_to(deadline - 1ns);
    EXPECT_EQ(read1(sreg(0, Sn_IR)), 0x00);
    clock.advance_to(deadline);
    // Bit 0x08 is the timeout flag, and SENDOK stays clear beside it.
    EXPECT_EQ(read1(sreg(0, Sn_IR)), 0x08);
    ASSERT_EQ(peer.frames.size(), c.rcr + 1u);
    for (std::size_t i = 0; i < peer.frames.size(); ++i) {
      const Bytes& f = peer.frames[i].bytes;
      EXPECT_TRUE(is_arp_request(f));
      EXPECT_EQ(slice(f, 38, 4), kPeerIp) << "on-link: asks for the destination";
      // Request i goes out i retry times after SEND; the 20 us allow for its own time on the wire.
      EXPECT_GE(peer.frames[i].when, t0 + rtr * static_cast<long>(i));
      EXPECT_LT(peer.frames[i].when, t0 + rtr * static_cast<long>(i) + 20us);
    }
    EXPECT_EQ(read16(sreg(0, Sn_TX_FSR)), 2048) << "the dropped datagram is given back";
    // The flag stays set until it is cleared here, and the next row expects Sn_IR to start at 0.
    write1(sreg(0, Sn_IRCLR), 0x08);
  }
}

TEST_F(ModelTest, ArpTargetsDestinationOrGateway) {
  struct Case {
    const char* name;
    Bytes sipr, gar;
    Bytes dst;
    // The address the ARP request must ask for, which is the gateway's when the destination is off
    // the local network.
    Bytes asked;
    Bytes sender_ip;
  };
  const Case cases[] = {
      {"on-link", kNodeIp, {192, 168, 1, 1}, kPeerIp, kPeerIp, kNodeIp},
      {"off-link via gateway", kNodeIp, {192, 168, 1, 1}, {10, 0, 0, 5}, {192, 168, 1, 1}, kNodeIp},
      {"probe without address or gateway", {0, 0, 0, 0}, {0, 0, 0, 0}, {192, 168, 1, 100},
       {192, 168, 1, 100}, {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    configure(c.sipr, c.gar);
    // No retries, so the unanswered request times out after one retry time.
    write1(RCR, 0);
    open_udp(0, 68);
    peer.frames.clear();
    send_udp(0, c.dst, 5000, {'p'});
    clock.advance(1ms);
    ASSERT_FALSE(peer.frames.empty());
    const Bytes& f = peer.frames[0].bytes;
    ASSERT_TRUE(is_arp_request(f));
    EXPECT_EQ(mac_at(f, 0), kBroadcast);
    EXPECT_EQ(slice(f, 28, 4), c.sender_ip);
    EXPECT_EQ(slice(f, 38, 4), c.asked);
    // RTR is at its default of 2000, or 200 ms. Waiting 300 ms lets the timeout finish before the
    // socket is closed for the next row.
    clock.advance(300ms);
    command(0, 0x10);
  }
}

TEST_F(ModelTest, AnsweredArpSendsTheDatagramAndEverySendAsksAgain) {
  configure();
  open_udp(0, 68);
  // Only requests for the peer's own address are answered, so the model's datagrams do not set off
  // a reply.
  peer.responder = [&](const Bytes& f) {
    if (is_arp_request(f) && slice(f, 38, 4) == kPeerIp)
      peer.send(arp_frame(2, kNodeMac, kPeerMac, kPeerIp, kNodeMac, kNodeIp));
  };
  // The second round shows that the model keeps no ARP cache: with the peer's MAC just learned, it
  // still asks before it sends.
  for (int round = 0; round < 2; ++round) {
    peer.frames.clear();
    send_udp(0, kPeerIp, 5000, {'C', 'H', 'E', 'C', 'K'});
    clock.advance(1ms);
    // One request and one datagram. The peer's own ARP reply is not captured.
    ASSERT_EQ(peer.frames.size(), 2u) << "round " << round;
    EXPECT_TRUE(is_arp_request(peer.frames[0].bytes));
    const Bytes& f = peer.frames[1].bytes;
    EXPECT_EQ(mac_at(f, 0), kPeerMac);
    EXPECT_EQ(slice(f, 30, 4), kPeerIp);
    EXPECT_EQ(read1(sreg(0, Sn_IR)), 0x10);
    // SENDOK is cleared so that the second round cannot pass on the flag of the first.
    write1(sreg(0, Sn_IRCLR), 0x10);
  }
}

TEST_F(ModelTest, ReceivedDatagramIsStoredWithItsHeader) {
  configure();
  open_udp(2, 68);
  Bytes payload(300);
  // The pattern wraps after 255, so a payload shifted or cut by less than 256 bytes would not
  // compare equal.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i);
  peer.send(udp_frame(kNodeMac, kPeerMac, {192, 168, 1, 1}, kNodeIp, 67, 68, payload));
  clock.advance(1ms);
  const std::uint16_t rsr = read16(sreg(2, Sn_RX_RSR));
  // The received size counts the 8-byte header the chip puts in front of each datagram.
  ASSERT_EQ(rsr, 8 + 300);
  const Bytes stored = read(rxbuf(2, 0), rsr);
  // The header holds the payload length (300 = 0x012C), the sender's IP and the sender's port,
  // with both numbers high byte first.
  EXPECT_EQ(slice(stored, 0, 8), (Bytes{0x01, 0x2C, 192, 168, 1, 1, 0x00, 67}));
  EXPECT_EQ(slice(stored, 8, 300), payload);
  EXPECT_EQ(read1(sreg(2, Sn_IR)), 0x04);
  // Here 0x04 is bit 2 for socket 2, whereas the 0x04 in Sn_IR above is the receive flag.
  EXPECT_EQ(read1(SIR), 0x04);

  // The host moves RX_RD; only RECV hands the space back to the chip.
  write16(sreg(2, Sn_RX_RD), 8);
  EXPECT_EQ(read16(sreg(2, Sn_RX_RSR)), 308);
  command(2, 0x40);
  // RECV (0x40) releases the 8 header bytes the pointer moved past: 308 - 8 = 300 bytes remain.
  EXPECT_EQ(read16(sreg(2, Sn_RX_RSR)), 300);
  // RX_RD is an absolute position, not a count, so the end of the datagram is 308 and not 300.
  write16(sreg(2, Sn_RX_RD), 308);
  command(2, 0x40);
  EXPECT_EQ(read16(sreg(2, Sn_RX_RSR)), 0);
}

TEST_F(ModelTest, DatagramFilter) {
  struct Case {
    const char* name;
    Bytes sipr;
    MacAddress eth_dst;
    Bytes ip_dst;
    std::uint16_t port;
    bool corrupt;
    bool stored;
  };
  const Case cases[] = {
      {"to our address", kNodeIp, kNodeMac, kNodeIp, 68, false, true},
      {"limited broadcast", kNodeIp, kBroadcast, {255, 255, 255, 255}, 68, false, true},
      {"subnet broadcast", kNodeIp, kBroadcast, {192, 168, 1, 255}, 68, false, true},
      {"offered address while unconfigured", {0, 0, 0, 0}, kNodeMac, {192, 168, 1, 100}, 68, false, true},
      {"other address", kNodeIp, kNodeMac, {192, 168, 1, 77}, 68, false, false},
      {"other port", kNodeIp, kNodeMac, kNodeIp, 69, false, false},
      {"other MAC", kNodeIp, kPeerMac, kNodeIp, 68, false, false},
      {"bad UDP checksum", kNodeIp, kNodeMac, kNodeIp, 68, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    configure(c.sipr);
    open_udp(0, 68);
    // Three payload bytes make the UDP length odd, so this also exercises the zero padding in the
    // checksum.
    peer.send(udp_frame(c.eth_dst, kPeerMac, kPeerIp, c.ip_dst, 67, c.port, {1, 2, 3}, c.corrupt));
    clock.advance(1ms);
    EXPECT_EQ(read16(sreg(0, Sn_RX_RSR)), c.stored ? 8 + 3 : 0);
    // Closing the socket lets the next row open it with an empty buffer. Left-over data would turn
    // the expected 11 bytes into 22.
    command(0, 0x10);
  }
}

TEST_F(ModelTest, FullReceiveBufferDropsAndCounts) {
  configure();
  // A 1 KiB buffer, chosen before OPEN. Each datagram needs 608 bytes with its header, so after
  // the first only 416 are left.
  write1(sreg(0, Sn_RX_BSR), 1);
  open_udp(0, 68);
  const Bytes big(600, 7);
  for (int i = 0; i < 2; ++i) peer.send(udp_frame(kNodeMac, kPeerMac, kPeerIp, kNodeIp, 67, 68, big));
  clock.advance(1ms);
  // The second datagram is dropped whole; no part of it reaches the buffer.
  EXPECT_EQ(read16(sreg(0, Sn_RX_RSR)), 608);
  EXPECT_EQ(model.counters().dropped_datagrams, 1u);
}

TEST_F(ModelTest, AnswersArpAndPingAndNoticesAnAddressClaim) {
  configure();
  peer.send(arp_frame(1, kBroadcast, kPeerMac, kPeerIp, MacAddress{}, kNodeIp));
  Bytes echo{8, 0, 0, 0, 0x12, 0x34, 0x00, 0x07, 'p', 'i', 'n', 'g'};
  // Taken while the checksum field is still zero, then stored in it high byte first.
  const std::uint16_t c = inet_sum(echo, 0, echo.size());
  echo[2] = static_cast<std::uint8_t>(c >> 8);
  echo[3] = static_cast<std::uint8_t>(c);
  peer.send(ipv4_frame(kNodeMac, kPeerMac, kPeerIp, kNodeIp, 1, echo));
  clock.advance(1ms);
  ASSERT_EQ(peer.frames.size(), 2u);
  const Bytes& arp = peer.frames[0].bytes;
  EXPECT_EQ(get16(arp, 20), 2);
  EXPECT_EQ(mac_at(arp, 22), kNodeMac);
  EXPECT_EQ(slice(arp, 28, 4), kNodeIp);
  EXPECT_EQ(slice(arp, 38, 4), kPeerIp);
  const Bytes& reply = peer.frames[1].bytes;
  EXPECT_EQ(mac_at(reply, 0), kPeerMac);
  EXPECT_EQ(slice(reply, 30, 4), kPeerIp);
  // Offset 34 is the start of the ICMP message, and type 0 is an echo reply. Identifier, sequence
  // and data follow from offset 38.
  EXPECT_EQ(reply[34], 0) << "echo reply";
  EXPECT_EQ(slice(reply, 38, 8), slice(echo, 4, 8)) << "same id, sequence and data";
  EXPECT_EQ(inet_sum(reply, 34, 12), 0);
  EXPECT_EQ(model.counters().icmp_echo_replies, 1u);
  // An ordinary ARP request must not raise the conflict flag, so the check below sees only the
  // claim.
  EXPECT_EQ(read1(IR), 0x00);

  peer.send(arp_frame(1, kBroadcast, kPeerMac, kNodeIp, MacAddress{}, {192, 168, 1, 1}));
  clock.advance(1ms);
  EXPECT_EQ(read1(IR), 0x04);
  write1(IRCLR, 0x04);
  EXPECT_EQ(read1(IR), 0x00);
}

TEST_F(ModelTest, NoLinkNoTraffic) {
  configure();
  model.set_link(false);
  // Tries both directions: this request must not reach the model, and the broadcast below must not
  // reach the peer.
  peer.send(arp_frame(1, kBroadcast, kPeerMac, kPeerIp, MacAddress{}, kNodeIp));
  open_udp(0, 68);
  send_udp(0, {255, 255, 255, 255}, 67, {1});
  clock.advance(1ms);
  EXPECT_TRUE(peer.frames.empty());
  EXPECT_EQ(model.counters().eth_frames_received, 0u);
}

TEST_F(ModelTest, InjectedDatagramAndRawBytes) {
  // No addresses are configured: injection puts data straight into the receive buffer without a
  // frame on the segment.
  open_udp(0, 68);
  const Bytes src{10, 0, 0, 1};
  ASSERT_TRUE(model.inject_datagram(0, src, 67, Bytes{9, 9}));
  EXPECT_EQ(read(rxbuf(0, 0), 10), (Bytes{0x00, 0x02, 10, 0, 0, 1, 0, 67, 9, 9}));
  EXPECT_FALSE(model.inject_datagram(1, src, 67, Bytes{9})) << "closed socket";
  EXPECT_FALSE(model.inject_datagram(0, src, 67, Bytes(2048, 0))) << "longer than 2047";
  ASSERT_TRUE(model.inject_raw_rx(0, Bytes{0xDE, 0xAD}));
  // Raw bytes are appended as they are, without a header: 10 + 2 = 12.
  EXPECT_EQ(read16(sreg(0, Sn_RX_RSR)), 12);
  EXPECT_FALSE(model.inject_raw_rx(0, Bytes(2048, 0)));
}

// ------------------------------------------------------------ protocol errors

struct Mistake {
  const char* name;
  std::function<void(ModelTest&)> act;
  const char* says;
};

class ProtocolErrorTest : public ModelTest {
 public:
  // GoogleTest leaves TestBody pure virtual, so this empty body is what lets a table row create
  // the fixture as a plain object.
  void TestBody() override {}
  // Takes opcode, lanes and direction separately, so that they can contradict each other; frame()
  // gives only matching ones.
  void bus_read_as(std::uint8_t opcode, Lanes lanes, bool host_reads, std::uint16_t addr) {
    Bytes out(1);
    model.bus_read({lanes, host_reads, opcode, addr}, out);
  }
  void bus_write_as(std::uint8_t opcode, Lanes lanes, bool host_reads, std::uint16_t addr) {
    model.bus_write({lanes, host_reads, opcode, addr}, Bytes{0});
  }
};

TEST(ModelProtocolErrors, EachMistakeIsRecordedOnce) {
  using T = ProtocolErrorTest;
  const std::function<void(T&)> none;
  struct Row {
    const char* name;
    std::function<void(T&)> act;
    const char* says;
  };
  // `says` is a fragment of the message the model must record. Each row has to cause exactly one
  // error, so its preparing steps must be correct in themselves.
  const Row rows[] = {
      {"opcode lanes disagree with the clocking", [](T& t) { t.bus_read_as(0x40, Lanes::quad, true, 0x2000); },
       "clocked on 4 lane"},
      {"invalid lane bits", [](T& t) { t.bus_read_as(0xC0, Lanes::dual, true, 0x2000); }, "invalid lane mode"},
      {"write opcode on a read frame", [](T& t) { t.bus_read_as(0x60, Lanes::dual, true, 0x2000); }, "is a write"},
      {"unmapped common address", [](T& t) { t.read1(common(0x1000)); }, "unmapped"},
      {"unmapped socket address", [](T& t) { t.write1(sreg(2, 0x0300), 1); }, "unmapped"},
      {"unused block", [](T& t) { t.read1(common(0) | 4); }, "unmapped block"},
      {"write to read-only", [](T& t) { t.write1(SYSR, 0); }, "read-only register SYSR"},
      {"read of write-only", [](T& t) { t.read1(sreg(0, Sn_PORTR)); }, "write-only register Sn_PORTR"},
      {"bad lock key", [](T& t) { t.write1(NETLCKR, 0x11); }, "neither its unlock key"},
      {"locked write", [](T& t) { t.write1(SIPR, 1); }, "lock is engaged"},
      {"unknown command", [](T& t) { t.write1(sreg(0, Sn_CR), 0x77); }, "socket command 0x77"},
      {"send on a closed socket", [](T& t) { t.write1(sreg(0, Sn_CR), 0x20); }, "closed socket"},
      {"bad buffer size", [](T& t) { t.write1(sreg(0, Sn_TX_BSR), 3); }, "sizes are"},
      {"SYCR0 other than reset",
       [](T& t) {
         // Without the key the model would report the closed lock instead of the bad value.
         t.write1(CHPLCKR, lanrise::sim::q8610::kChipUnlockKey);
         t.write1(SYCR0, 0x80);
       },
       "only 0x00"},
      {"MACRAW off socket 0",
       [](T& t) {
         t.write1(sreg(1, Sn_MR), 0x07);
         t.write1(sreg(1, Sn_CR), 0x01);
       },
       "socket 0 only"},
      // The chip owns a socket until Sn_CR reads 0 again: only Sn_CR itself
      // may be read meanwhile.
      {"status read while OPEN is pending",
       [](T& t) {
         t.write1(sreg(2, Sn_MR), 0x02);
         t.write1(sreg(2, Sn_CR), 0x01);
         // This read is allowed and records nothing; the single error comes from the Sn_SR read
         // that follows while the clock stands still.
         t.read1(sreg(2, Sn_CR));
         t.read1(sreg(2, Sn_SR));
       },
       "read of Sn_SR while command 0x01 is still being taken"},
      {"transmit buffer written while CLOSE is pending",
       [](T& t) {
         // The clock does not move after CLOSE, so the command is still pending when the buffer is
         // written.
         t.write1(sreg(1, Sn_CR), 0x10);
         t.write(txbuf(1, 0), Bytes(4, 0xAA));
       },
       "write to its transmit buffer while command 0x10"},
      {"command before the status after CLOSE shows",
       [](T& t) {
         // The seed gives the model varied delays in which the status can change later than Sn_CR
         // clears. Hence the loops poll both registers instead of waiting a fixed time.
         t.model.set_timing_stress(1);
         t.write1(sreg(2, Sn_MR), 0x02);
         t.write1(sreg(2, Sn_CR), 0x01);
         while (t.read1(sreg(2, Sn_CR)) != 0) t.clock.advance(100ns);
         while (t.read1(sreg(2, Sn_SR)) != 0x22) t.clock.advance(100ns);
         t.write1(sreg(2, Sn_CR), 0x10);
         while (t.read1(sreg(2, Sn_CR)) != 0) t.clock.advance(100ns);
         // Under this seed the closed status trails the command.
         ASSERT_NE(t.read1(sreg(2, Sn_SR)), 0x00);
         t.write1(sreg(2, Sn_CR), 0x01);
       },
       "written before Sn_SR shows the status after 0x10"},
      {"PHY register number changed under a running access",
       [](T& t) {
         // Starts a read, which runs for 5 us; the register number changes while the clock stands
         // still.
         t.write1(PHYACR, 0x02);
         t.write1(PHYRAR, 1);
       },
       "PHYRAR written while a PHY access is still running"},
      {"PHY data read before the access is done",
       [](T& t) {
         t.write1(PHYRAR, 1);
         t.write1(PHYACR, 0x02);
         t.read(PHYDOR, 2);
       },
       "read of PHYDOR while a PHY access"},
      {"PHY written while it is still in its reset",
       [](T& t) {
         t.write1(PHYRAR, 0);
         // The high byte of PHYDIR is at the higher offset, so the value is 0x8000, the PHY's
         // reset bit alone.
         t.write1(PHYDIR + 0x100, 0x80);
         t.write1(PHYDIR, 0x00);
         t.write1(PHYACR, 0x01);
         t.clock.advance(5us);  // the write lands; the reset takes 100 us
         t.write1(PHYACR, 0x01);
       },
       "still in its reset"},
      {"receive buffer read beyond what Sn_RX_RSR shows",
       [](T& t) {
         t.open_udp(0, 68);
         // Nothing has arrived, so Sn_RX_RSR is 0 and even two bytes are too many.
         t.read(rxbuf(0, 0), 2);
       },
       "Sn_RX_RSR does not show"},
      {"buffers over 32 KiB at OPEN",
       [](T& t) {
         // Three sockets at 16 KiB make 48 KiB. Each size is valid by itself, and the total is
         // checked when a socket opens.
         for (int n = 0; n < 3; ++n) t.write1(sreg(n, Sn_RX_BSR), 16);
         t.write1(sreg(0, Sn_MR), 0x02);
         t.write1(sreg(0, Sn_CR), 0x01);
       },
       "more than the chip's 32 KiB"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // A new fixture per row starts with an empty error list and a clock at zero, which the
    // timestamp check below depends on.
    T t;
    r.act(t);
    const auto& errors = t.model.protocol_errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].what.find(r.says), std::string::npos) << errors[0].what;
    // rfind with position 0 matches only at the start of the text. The prefix means less than 100
    // us of virtual time, so a row must cause its error before then.
    EXPECT_EQ(errors[0].what.rfind("t=0.0000", 0), 0u) << errors[0].what;
    EXPECT_NE(errors[0].what.find(" s, block "), std::string::npos) << errors[0].what;
    t.model.clear_protocol_errors();
  }
}

TEST(ModelProtocolErrors, DriverSequencesRecordNone) {
  using T = ProtocolErrorTest;
  namespace q = lanrise::sim::q8610;
  struct Row {
    const char* name;
    std::function<void(T&)> act;
  };
  const Row rows[] = {
      {"identity and version", [](T& t) { for (auto a : {CIDR1, CIDR0, RTL, VER, VER + 0x100}) t.read1(a); }},
      {"soft reset carrying the address registers",
       [](T& t) {
         t.read1(SYSR);
         t.write1(CHPLCKR, q::kChipUnlockKey);
         // The reset clears these registers, so they are saved before the command and written back
         // after it.
         const Bytes mac = t.read(SHAR, 6), ip = t.read(SIPR, 4), ll = t.read(LLAR, 16);
         t.write1(SYCR0, 0x00);
         t.read1(SYCR0);
         // The reset engages the network lock again, so it can be opened only after the reset.
         t.write1(NETLCKR, q::kNetUnlockKey);
         t.write(SHAR, mac);
         t.write(SIPR, ip);
         t.write(LLAR, ll);
         t.write1(CHPLCKR, q::kChipLockValue);
         t.write1(NETLCKR, q::kNetLockValue);
       }},
      {"buffer sizes of 2 KiB each way",
       [](T& t) {
         for (int n = 0; n < 8; ++n) t.write1(sreg(n, Sn_TX_BSR), 2);
         for (int n = 0; n < 8; ++n) t.write1(sreg(n, Sn_RX_BSR), 2);
       }},
      {"command polled on Sn_CR until taken",
       [](T& t) {
         t.write1(sreg(0, Sn_MR), 0x02);
         t.write1(sreg(0, Sn_CR), 0x01);
         while (t.read1(sreg(0, Sn_CR)) != 0) t.clock.advance(100ns);
         t.read1(sreg(0, Sn_SR));
       }},
      {"PHY management read and write",
       [](T& t) {
         t.write1(PHYRAR, 1);
         t.write1(PHYACR, 0x02);
         // PHYACR may be polled while the access runs; PHYDOR has to wait until the 5 us are over.
         t.read1(PHYACR);
         t.clock.advance(5us);
         t.read1(PHYACR);
         t.read(PHYDOR, 2);
         t.write1(PHYRAR, 0);
         // High byte 0x31 and low byte 0x00 write the default 0x3100. The reset bit is clear, so
         // no 100 us wait is needed.
         t.write1(PHYDIR + 0x100, 0x31);
         t.write1(PHYDIR, 0x00);
         t.write1(PHYACR, 0x01);
         t.clock.advance(5us);
         t.read1(PHYACR);
       }},
      {"interrupt registers",
       [](T& t) {
         for (auto a : {IR, SIR, common(0x2102), IMR, common(0x2114), common(0x2124)}) t.read1(a);
         t.write1(IRCLR, 0);
         t.write1(common(0x2128), 0);
         t.write1(sreg(3, Sn_IRCLR), 0xFF);
         t.write16(INTPTMR, 0x1234);
         t.read16(INTPTMR);
       }},
      {"socket open, pointer reads, receive and close",
       [](T& t) {
         t.open_udp(0, 68);
         t.read1(sreg(0, Sn_SR));
         t.read16(sreg(0, Sn_TX_FSR));
         t.read16(sreg(0, Sn_RX_RSR));
         t.read16(sreg(0, Sn_TX_WR));
         t.read16(sreg(0, Sn_RX_RD));
         // RECV with nothing received and the pointer unmoved counts as a correct use.
         t.command(0, 0x40);
         t.command(0, 0x10);
         t.write1(sreg(0, Sn_IRCLR), 0xFF);
       }},
      {"retry count save, set and restore",
       [](T& t) {
         const std::uint8_t rcr = t.read1(RCR);
         t.write1(RCR, 3);
         t.write1(RCR, rcr);
         t.write1(TCNTRCLR, 0xFF);
         t.read16(TCNTR);
       }},
      {"PHY lock around PHYCR writes",
       [](T& t) {
         t.write1(PHYLCKR, q::kPhyUnlockKey);
         // Reads the register first, so that the other bits of PHYCR1 keep their values.
         t.write1(PHYCR1, t.read1(PHYCR1) | 0x08);
         t.write1(PHYCR0, 0x00);
         t.write1(PHYLCKR, q::kPhyLockValue);
       }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    T t;
    r.act(t);
    // TearDown does not run for a fixture built by hand, so recorded errors have to be turned into
    // failures here.
    for (const auto& e : t.model.protocol_errors()) ADD_FAILURE() << e.what;
    t.model.clear_protocol_errors();
  }
}

}  // namespace
}  // namespace model_test
