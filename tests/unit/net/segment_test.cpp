/*
 * Drives the simulated Ethernet segment on a virtual clock and checks when frames arrive, who gets
 * them, which are lost and what the capture file records. Stations put frames on the shared wire,
 * and nothing reaches a receiver until the test advances the clock past the frame's wire time, so
 * arrival times can be compared to the nanosecond. The capture tests open the pcap file before
 * sending and close it before reading it back, once by hand and once through tshark.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "Sim/net/hosts.h"
#include "Sim/net/packet.h"
#include "Sim/net/segment.h"
#include "tests/unit/net/test_station.h"

namespace lanrise::sim {
namespace {

using test::TestStation;
using namespace std::chrono_literals;

// Builds a broadcast frame that can be recognised on arrival: the tag is the last byte of the
// source address, at index 11, and also the filler after the header. A size below 14 still yields
// a whole header.
Bytes frame_of(std::size_t size, std::uint8_t tag) {
  Bytes f = build_ethernet(kBroadcastMac, {2, 0, 0, 0, 0, tag}, 0x88b5, {});
  f.resize(std::max<std::size_t>(size, kEthernetHeaderSize), tag);
  return f;
}

// Members are built in this order and destroyed in reverse: the segment needs the clock and the
// stations need the segment, so the order must stay.
struct SegmentTest : ::testing::Test {
  host::VirtualClock clock;
  Segment segment{clock};
  TestStation a{segment, {2, 0, 0, 0, 0, 0xa}, "a"};
  TestStation b{segment, {2, 0, 0, 0, 0, 0xb}, "b"};
  TestStation c{segment, {2, 0, 0, 0, 0, 0xc}, "c"};
};

TEST_F(SegmentTest, FrameArrivesAfterItsWireTimePaddedToTheMinimum) {
  struct Case {
    std::size_t size;
    std::size_t on_wire;
  };
  // A 14-byte frame is padded to 60 and takes (8 + 60 + 4 + 12) * 80 = 6720 ns; one of 1514 bytes
  // takes 123040 ns. The 61-byte case shows that nothing is padded above the minimum.
  for (const Case& k : {Case{14, 60}, Case{60, 60}, Case{61, 61}, Case{1514, 1514}}) {
    b.received.clear();
    const host::Nanos start = clock.now();
    a.send(frame_of(k.size, 1));
    // Preamble 8, FCS 4, gap 12: 80 ns a byte at 100 Mbit/s.
    const host::Nanos expected = host::Nanos((8 + k.on_wire + 4 + 12) * 80);
    // Stops one nanosecond short, so a frame that comes early fails the test as surely as one that
    // comes late.
    clock.advance(expected - 1ns);
    EXPECT_TRUE(b.received.empty()) << k.size;
    clock.advance(1ns);
    ASSERT_EQ(b.received.size(), 1u) << k.size;
    EXPECT_EQ(b.received[0].when - start, expected);
    EXPECT_EQ(b.received[0].frame.size(), k.on_wire);
    clock.advance(1ms);
  }
}

TEST_F(SegmentTest, EveryOtherStationGetsTheFrameButNotTheSender) {
  a.send(frame_of(100, 1));
  clock.advance(1ms);
  EXPECT_TRUE(a.received.empty());
  EXPECT_EQ(b.received.size(), 1u);
  EXPECT_EQ(c.received.size(), 1u);
  EXPECT_EQ(segment.frames_sent(), 1u);
  // Deliveries count once per receiver, so one frame sent makes two here.
  EXPECT_EQ(segment.frames_delivered(), 2u);
}

TEST_F(SegmentTest, FramesSentTogetherShareTheWireInOrder) {
  a.send(frame_of(1514, 1));
  c.send(frame_of(60, 2));
  clock.advance(1ms);
  ASSERT_EQ(b.received.size(), 2u);
  EXPECT_EQ(b.received[0].frame[6 + 5], 1);
  EXPECT_EQ(b.received[0].when, Segment::wire_time(1514));
  // The second frame waits until the wire is free: it arrives at 123040 + 6720 = 129760 ns,
  // although both were sent at time zero by different stations.
  EXPECT_EQ(b.received[1].when, Segment::wire_time(1514) + Segment::wire_time(60));
}

TEST_F(SegmentTest, DetachedStationGetsNothingMoreEvenInFlight) {
  a.send(frame_of(100, 1));
  // The first frame is already on the wire at this point. Its receivers must therefore be settled
  // when it arrives, not when it is sent, or a station that has left would still be called.
  segment.detach(&b);
  a.send(frame_of(100, 2));
  clock.advance(1ms);
  EXPECT_TRUE(b.received.empty());
  EXPECT_EQ(c.received.size(), 2u);
}

struct Responder : TestStation {
  using TestStation::TestStation;
  void on_frame(std::span<const std::uint8_t> frame) override {
    TestStation::on_frame(frame);
    // Answers only frames tagged 1 and tags its reply 9, so a reply cannot set off another one.
    if (frame[6 + 5] == 1) send(frame_of(60, 9));
  }
};

TEST(Segment, StationMaySendFromInsideOnFrame) {
  host::VirtualClock clock;
  Segment segment{clock};
  TestStation a{segment, {2, 0, 0, 0, 0, 1}};
  Responder r{segment, {2, 0, 0, 0, 0, 9}};
  a.send(frame_of(60, 1));
  clock.advance(1ms);
  ASSERT_EQ(a.received.size(), 1u);
  EXPECT_EQ(a.received[0].when, 2 * Segment::wire_time(60));
}

// Sends 64 numbered frames and returns the numbers that arrive, which makes the loss pattern of a
// seed comparable as a plain list.
std::vector<int> loss_pattern(double p, std::uint64_t seed) {
  host::VirtualClock clock;
  Segment segment{clock};
  TestStation a{segment, {2, 0, 0, 0, 0, 1}};
  TestStation b{segment, {2, 0, 0, 0, 0, 2}};
  segment.set_loss(p, seed);
  for (int i = 0; i < 64; ++i) {
    Bytes f = frame_of(60, 1);
    f[20] = static_cast<std::uint8_t>(i);
    a.send(f);
  }
  // 64 frames of 6720 ns need about 0.43 ms, so a second drains the wire.
  clock.advance(1s);
  std::vector<int> got;
  for (const auto& r : b.received) got.push_back(r.frame[20]);
  // With a single receiver each frame is either dropped or delivered once, so the two counts must
  // add up to those sent.
  EXPECT_EQ(segment.frames_dropped() + got.size(), segment.frames_sent());
  return got;
}

TEST(Segment, LossRepeatsForASeedAndDiffersAcrossSeeds) {
  const auto first = loss_pattern(0.3, 42);
  EXPECT_EQ(first, loss_pattern(0.3, 42));
  EXPECT_NE(first, loss_pattern(0.3, 43));
  EXPECT_GT(first.size(), 0u);
  EXPECT_LT(first.size(), 64u);
  EXPECT_TRUE(loss_pattern(1.0, 1).empty());
  EXPECT_EQ(loss_pattern(0.0, 1).size(), 64u);
}

// ---------------------------------------------------------------- capture

struct TempFile {
  std::filesystem::path path;
  explicit TempFile(const std::string& name)
      : path(std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()) + ".pcap")) {}
  // Runs on an early return from a failed ASSERT as well, so no file is left behind. The process
  // id in the name keeps test processes running at the same time apart.
  ~TempFile() { std::filesystem::remove(path); }
};

Bytes read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

std::uint32_t le32(const Bytes& b, std::size_t o) {
  // The lowest byte comes first. The top byte is widened to unsigned before the shift, as a value
  // of 0x80 or more would not fit a signed int.
  return b[o] | (b[o + 1] << 8) | (b[o + 2] << 16) | (std::uint32_t{b[o + 3]} << 24);
}

TEST_F(SegmentTest, CaptureHoldsEveryFrameWithItsArrivalTime) {
  TempFile file("lanrise-net-capture");
  ASSERT_TRUE(segment.open_pcap(file.path.string()));
  // An odd start time gives both halves of the timestamp something to hold: arrival is at
  // 3000256.72 us, stored as 3 seconds and 256 microseconds with the fraction cut off.
  clock.advance(3s + 250us);
  a.send(frame_of(14, 1));
  segment.set_loss(1.0);
  a.send(frame_of(100, 2));  // lost on the wire, still captured
  clock.advance(1ms);
  segment.close_pcap();

  const Bytes p = read_file(file.path);
  // 24 bytes of file header, then 16 bytes of record header before each frame. The 14-byte frame
  // is stored as the 60 bytes that went over the wire.
  ASSERT_EQ(p.size(), 24u + (16 + 60) + (16 + 100));
  EXPECT_EQ(le32(p, 0), 0xa1b2c3d4u);
  EXPECT_EQ(le32(p, 4), 0x00040002u);  // version 2.4
  EXPECT_EQ(le32(p, 20), 1u);          // Ethernet
  const auto first_us = (3s + 250us + Segment::wire_time(60)) / 1us;
  EXPECT_EQ(le32(p, 24), first_us / 1000000);
  EXPECT_EQ(le32(p, 28), first_us % 1000000);
  EXPECT_EQ(le32(p, 32), 60u);
  EXPECT_EQ(le32(p, 36), 60u);
  // The captured length of the second record, at offset 108: past the file header, the first
  // record and two timestamp words.
  EXPECT_EQ(le32(p, 24 + 16 + 60 + 8), 100u);
}

std::string run_tshark(const std::string& file, const std::string& args) {
  // Checksum validation is switched on explicitly, since the status filters used by the caller
  // depend on it. The timeout keeps a hanging tshark from blocking the test run.
  const std::string cmd = "timeout 60 tshark -n -r '" + file +
                          "' -o ip.check_checksum:TRUE -o udp.check_checksum:TRUE " + args;
  std::FILE* pipe = ::popen(cmd.c_str(), "r");
  if (pipe == nullptr) return "popen failed";
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  // A failure becomes part of the text, so a caller that searches the output or expects it empty
  // notices it.
  if (::pclose(pipe) != 0) out += "\n(tshark failed or timed out)";
  return out;
}

// A run with every kind of frame the network produces, read back by tshark:
// no malformed packet, no bad checksum.
TEST(Capture, TsharkReadsEveryFrameCleanly) {
  if (std::system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "tshark is not installed";
  TempFile file("lanrise-net-tshark");
  host::VirtualClock clock;
  Segment segment{clock};
  ASSERT_TRUE(segment.open_pcap(file.path.string()));
  SimHost a{segment, "a", {2, 0, 0, 0, 0, 1}, {192, 168, 1, 10}, {255, 255, 255, 0}};
  SimHost b{segment, "b", {2, 0, 0, 0, 0, 2}, {192, 168, 1, 20}, {255, 255, 255, 0}};
  DhcpServer server{segment, DhcpServerConfig{}};
  TestStation client{segment, {2, 0, 0, 0x12, 0x22, 0x12}};
  b.set_udp_echo(7);
  a.ping(b.ip(), 2, 1s);
  const Bytes hello{'h', 'e', 'l', 'l', 'o'};
  a.send_udp(b.ip(), 4000, 7, hello);
  a.send_udp(kBroadcastIp, 4001, 9, hello);
  // Nobody holds this address, which puts unanswered ARP requests into the capture too.
  a.ping({192, 168, 1, 99}, 1, 1s);
  const Bytes discover = dhcp::MessageBuilder(dhcp::kBootRequest, dhcp::kDiscover, 0x1234)
                             .flags(dhcp::kFlagBroadcast)
                             .chaddr(client.mac())
                             .build(548);
  client.send(build_udp_frame(kBroadcastMac, client.mac(), kZeroIp, kBroadcastIp, 68, 67, discover));
  clock.advance(10s);
  segment.close_pcap();

  // Error output is kept here so that a failure explains itself; the second run drops it, because
  // any text there counts as a faulty frame.
  const std::string summary = run_tshark(file.path.string(), "2>&1");
  EXPECT_EQ(summary.find("tshark failed"), std::string::npos) << summary;
  EXPECT_EQ(summary.find("Malformed"), std::string::npos) << summary;
  // Frames tshark's own dissectors find fault with: checksums, malformations,
  // expert errors. Expected: none.
  const std::string faulty = run_tshark(
      file.path.string(),
      "-Y 'ip.checksum.status == 0 || udp.checksum.status == 0 || icmp.checksum.status == 0 || "
      "_ws.malformed || _ws.expert.severity == error' -T fields -e frame.number 2>/dev/null");
  EXPECT_EQ(faulty, "") << summary;
  const std::string& out = summary;
  // Without this an almost empty capture would pass, having no faulty frames either.
  for (const char* expected : {"ARP", "ICMP", "UDP", "DHCP Discover", "DHCP Offer"})
    EXPECT_NE(out.find(expected), std::string::npos) << expected << " missing from:\n" << out;
}

}  // namespace
}  // namespace lanrise::sim
