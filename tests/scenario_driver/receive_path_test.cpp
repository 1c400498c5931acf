// Datagrams received through the whole path, in-process and in virtual time:
// a station on the segment sends, the Q8610 model stores, and the firmware's
// socket layer reads through the board hooks and the simulated HSPI.
//
// The sizes are those at which the length the controller stores changes its
// high bits: the 11-bit payload length of a UDP datagram (three bits in the
// info byte, eight in the next), and the 16-bit length field in front of a
// MAC raw frame. Each datagram is followed by a short one, so a length read
// wrong shows twice: as a wrong count and as a second datagram out of step.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tests/scenario_driver/node_fixture.h"

namespace {

using namespace std::chrono_literals;
using lanrise::sim::Ip4;
using lanrise::sim::MacAddress;
using Bytes = std::vector<std::uint8_t>;

constexpr Ip4 kNodeIp = lanrise::testing::kNodeIp;
constexpr std::uint16_t kNodePort = 5000;
constexpr std::uint16_t kPeerPort = 40123;
constexpr std::uint16_t kExperimentalEthertype = 0x88B5;  // IEEE 802 local experimental
constexpr std::uint16_t kMacRawMaxFrame = 1514;

// Bytes that differ from their neighbours and from one datagram to the next,
// so that a misplaced read or a shifted stream cannot match.
Bytes pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 8));
  return b;
}

// A station that puts whole Ethernet frames on the segment as given.
class RawStation : public lanrise::sim::Station {
 public:
  explicit RawStation(lanrise::sim::Segment& seg) : seg_(seg) { seg_.attach(this); }
  ~RawStation() override { seg_.detach(this); }
  void on_frame(std::span<const std::uint8_t>) override {}
  std::string station_name() const override { return "raw"; }
  void send(const Bytes& frame) { seg_.send(this, frame); }

  static constexpr MacAddress kMac{0x02, 0x00, 0x00, 0x00, 0x00, 0x5E};

 private:
  lanrise::sim::Segment& seg_;
};

// A frame of exactly `size` bytes to the node, its payload a pattern.
Bytes raw_frame(std::size_t size, std::uint8_t seed) {
  // Sized once up front: GCC 12 at -O3 misreads a range insert that grows a
  // six-byte vector as a write past its end (-Warray-bounds).
  Bytes f;
  f.reserve(size);
  for (const std::uint8_t b : lanrise::testing::kNodeMac) f.push_back(b);
  for (const std::uint8_t b : RawStation::kMac) f.push_back(b);
  f.push_back(static_cast<std::uint8_t>(kExperimentalEthertype >> 8));
  f.push_back(static_cast<std::uint8_t>(kExperimentalEthertype));
  const Bytes body = pattern(size - f.size(), seed);
  f.insert(f.end(), body.begin(), body.end());
  return f;
}

class ReceivePath : public lanrise::testing::DriverNodeTest {
 protected:
  void SetUp() override {
    DriverNodeTest::SetUp();
    raw_.emplace(world().segment());
  }
  void TearDown() override {
    raw_.reset();  // off the segment before the node's world goes
    DriverNodeTest::TearDown();
  }
  RawStation& raw() { return *raw_; }

 private:
  std::optional<RawStation> raw_;
};

// UDP payload sizes where the stored length changes bits, up to the largest
// that a 1500-byte link carries unfragmented.
class UdpReceive : public ReceivePath, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(UdpReceive, WholeDatagramThenTheNextInStep) {
  const std::size_t size = GetParam();
  ASSERT_EQ(socket(1, Sn_MR_UDP, kNodePort, 0), 1);
  const Bytes first = pattern(size, 0x11);
  const Bytes second = pattern(3, 0xA0);
  world().pinger().send_udp(kNodeIp, kPeerPort, kNodePort, first);
  world().pinger().send_udp(kNodeIp, kPeerPort + 1, kNodePort, second);
  // Each stored datagram: 2-byte info header, 4-byte address, 2-byte port.
  ASSERT_TRUE(wait_for(1, 8 + size + 8 + second.size())) << "both datagrams stored";

  std::array<uint8_t, 2048> buf{};
  uint8_t from[4] = {};
  uint16_t port = 0;
  uint8_t alen = 0;
  ASSERT_EQ(recvfrom_Q8x10(1, buf.data(), buf.size(), from, &port, &alen), static_cast<int32_t>(size));
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + size), first);
  EXPECT_EQ(Ip4(std::to_array(from)), lanrise::sim::kPingerIp);
  EXPECT_EQ(port, kPeerPort);
  EXPECT_EQ(alen, 4);
  EXPECT_EQ(sock_pack_info[1], SOCK_PACK_BEGUN | SOCK_PACK_DONE);

  ASSERT_EQ(recvfrom_Q8x10(1, buf.data(), buf.size(), from, &port, &alen), static_cast<int32_t>(second.size()));
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + second.size()), second);
  EXPECT_EQ(port, kPeerPort + 1);
  EXPECT_EQ(getSn_RX_RSR(1), 0);
}

INSTANTIATE_TEST_SUITE_P(LengthBits, UdpReceive, ::testing::Values(255, 256, 1023, 1024, 1472),
                         [](const auto& info) { return "payload" + std::to_string(info.param); });

// 2040 bytes cannot cross a 1500-byte link in one frame and the model does
// not reassemble fragments, so the datagram is placed in the receive buffer
// as the chip stores one; everything after that is the same path.
TEST_F(ReceivePath, UdpDatagramOf2040BytesAsTheChipStoresIt) {
  ASSERT_EQ(socket(1, Sn_MR_UDP, kNodePort, 0), 1);
  const Bytes big = pattern(2040, 0x33);
  const Bytes next = pattern(5, 0x44);
  const Ip4 src = lanrise::sim::kPingerIp;
  ASSERT_TRUE(world().model().inject_datagram(1, src, kPeerPort, big));
  uint8_t from[4] = {};
  uint16_t port = 0;
  uint8_t alen = 0;
  std::array<uint8_t, 2048> buf{};
  ASSERT_EQ(recvfrom_Q8x10(1, buf.data(), buf.size(), from, &port, &alen), 2040);
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 2040), big);
  EXPECT_EQ(port, kPeerPort);
  // The 2 KB buffer is nearly full with the first: the second goes in only now.
  ASSERT_TRUE(world().model().inject_datagram(1, src, kPeerPort + 2, next));
  ASSERT_EQ(recvfrom_Q8x10(1, buf.data(), buf.size(), from, &port, &alen), 5);
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 5), next);
  EXPECT_EQ(port, kPeerPort + 2);
}

// MAC raw frame sizes around the bits of the length field (frame length plus
// the field's own two bytes) and at the sizes the UDP cases use.
class MacRawReceive : public ReceivePath, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(MacRawReceive, WholeFrameThenTheNextInStep) {
  const std::size_t size = GetParam();
  ASSERT_EQ(socket(0, Sn_MR_MACRAW, 0, 0), 0);
  const Bytes first = raw_frame(size, 0x21);
  const Bytes second = raw_frame(60, 0x90);
  raw().send(first);
  raw().send(second);
  ASSERT_TRUE(wait_for(0, 2 + first.size() + 2 + second.size())) << "both frames stored";

  std::array<uint8_t, 2048> buf{};
  ASSERT_EQ(recvfrom_Q8x10(0, buf.data(), buf.size(), nullptr, nullptr, nullptr), static_cast<int32_t>(size));
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + size), first);
  EXPECT_EQ(sock_pack_info[0], SOCK_PACK_BEGUN | SOCK_PACK_DONE);
  ASSERT_EQ(recvfrom_Q8x10(0, buf.data(), buf.size(), nullptr, nullptr, nullptr), 60);
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 60), second);
  EXPECT_EQ(getSn_RX_RSR(0), 0);
}

INSTANTIATE_TEST_SUITE_P(LengthBits, MacRawReceive,
                         ::testing::Values(253, 254, 255, 256, 1021, 1022, 1023, 1024, 1472, kMacRawMaxFrame),
                         [](const auto& info) { return "frame" + std::to_string(info.param); });

// A length field announcing more than an Ethernet frame (here 2040 bytes)
// means the buffer is out of step: the socket is closed and says so.
TEST_F(ReceivePath, MacRawLengthBeyondAnEthernetFrameClosesTheSocket) {
  ASSERT_EQ(socket(0, Sn_MR_MACRAW, 0, 0), 0);
  const Bytes frame = raw_frame(60, 0x55);
  Bytes stored{static_cast<uint8_t>((2040 + 2) >> 8), static_cast<uint8_t>(2040 + 2)};
  stored.insert(stored.end(), frame.begin(), frame.end());
  ASSERT_TRUE(world().model().inject_raw_rx(0, stored));
  std::array<uint8_t, 2048> buf{};
  EXPECT_EQ(recvfrom_Q8x10(0, buf.data(), buf.size(), nullptr, nullptr, nullptr), SOCKERR_MACRAW_FRAMELEN);
  EXPECT_EQ(getSn_SR(0), SOCK_CLOSED);
}

}  // namespace
