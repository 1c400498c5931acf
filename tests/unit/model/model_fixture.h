// Drives the controller model the way the driver does: raw bus frames formed
// from an address-select word (offset << 8 | block), and raw Ethernet frames
// on a real segment with a capturing station beside the model.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "Sim/kernel/bus_device.h"
#include "Sim/kernel/virtual_clock.h"
#include "Sim/net/segment.h"
#include "Sim/q8610/q8610_model.h"
#include "tests/support/node_identity.h"

namespace model_test {

using lanrise::host::BusFrameInfo;
using lanrise::host::Lanes;
using lanrise::host::Nanos;
using lanrise::sim::MacAddress;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// The common registers are block 0, so the word is just the offset in bits 8 to 23: 0x2004 becomes
// 0x200400.
constexpr std::uint32_t common(std::uint16_t off) { return std::uint32_t{off} << 8; }
// Each socket takes four block numbers starting at 1 + 4n, so socket 3's registers are block 13
// and its buffers blocks 14 and 15. With n from 0 to 7 the highest block is 31, which still fits
// the opcode's low five bits.
constexpr std::uint32_t sreg(int n, std::uint16_t off) {
  return (std::uint32_t{off} << 8) | static_cast<std::uint32_t>(1 + 4 * n);
}
constexpr std::uint32_t txbuf(int n, std::uint16_t off) {
  return (std::uint32_t{off} << 8) | static_cast<std::uint32_t>(2 + 4 * n);
}
constexpr std::uint32_t rxbuf(int n, std::uint16_t off) {
  return (std::uint32_t{off} << 8) | static_cast<std::uint32_t>(3 + 4 * n);
}

// Registers by address-select word.
constexpr std::uint32_t CIDR0 = common(0x0000), CIDR1 = common(0x0001), VER = common(0x0002),
                        RTL = common(0x0004), SYSR = common(0x2000), SYCR0 = common(0x2004),
                        TCNTR = common(0x2016), TCNTRCLR = common(0x2020), IR = common(0x2100),
                        SIR = common(0x2101), IMR = common(0x2104), IRCLR = common(0x2108),
                        PHYSR = common(0x3000), PHYRAR = common(0x3008), PHYDIR = common(0x300C),
                        PHYDOR = common(0x3010), PHYACR = common(0x3014), PHYCR0 = common(0x301C),
                        PHYCR1 = common(0x301D), SHAR = common(0x4120), GAR = common(0x4130),
                        SUBR = common(0x4134), SIPR = common(0x4138), LLAR = common(0x4140),
                        INTPTMR = common(0x41C5), CHPLCKR = common(0x41F4), NETLCKR = common(0x41F5),
                        PHYLCKR = common(0x41F6), RTR = common(0x4200), RCR = common(0x4204);
// Offsets inside a socket's register block; they become address-select words only through sreg().
// The 16-bit registers hold their high byte at the offset given here.
constexpr std::uint16_t Sn_MR = 0x0000, Sn_CR = 0x0010, Sn_IR = 0x0020, Sn_IRCLR = 0x0028,
                        Sn_SR = 0x0030, Sn_TTLR = 0x0108, Sn_PORTR = 0x0114, Sn_DIPR = 0x0120,
                        Sn_DPORTR = 0x0140, Sn_TX_BSR = 0x0200, Sn_TX_FSR = 0x0204,
                        Sn_TX_WR = 0x020C, Sn_RX_BSR = 0x0220, Sn_RX_RSR = 0x0224,
                        Sn_RX_RD = 0x0228;

inline const MacAddress kNodeMac = lanrise::testing::kNodeMac;
inline const MacAddress kPeerMac{0x02, 0x00, 0x00, 0x00, 0x00, 0x99};
inline const Bytes kNodeIp{192, 168, 1, 50};
inline const Bytes kPeerIp{192, 168, 1, 99};

// One captured frame: the virtual time at which the station saw it and its own copy of the bytes.
struct Frame {
  Nanos when;
  Bytes bytes;
};

// A station on the segment that keeps every frame it sees and may answer.
class Capture : public lanrise::sim::Station {
 public:
  // A null segment gives a station that neither hears nor sends anything. A non-null one must
  // outlive the capture, because the destructor detaches from it.
  Capture(lanrise::host::VirtualClock& clock, lanrise::sim::Segment* seg) : clock_(clock), seg_(seg) {
    if (seg_) seg_->attach(this);
  }
  ~Capture() override {
    if (seg_) seg_->detach(this);
  }
  void on_frame(std::span<const std::uint8_t> f) override {
    frames.push_back({clock_.now(), Bytes(f.begin(), f.end())});
    // The frame is stored before the responder runs, and the responder gets a reference into
    // `frames`. That reference dies as soon as `frames` grows or is cleared, so a responder must
    // copy whatever it needs beyond that.
    if (responder) responder(frames.back().bytes);
  }
  std::string station_name() const override { return "capture"; }
  void send(const Bytes& f) {
    // Names this station as the sender. Tests that count captured frames rely on its own
    // transmissions not coming back to it.
    if (seg_) seg_->send(this, f);
  }
  std::vector<Frame> frames;
  std::function<void(const Bytes&)> responder;

 private:
  lanrise::host::VirtualClock& clock_;
  lanrise::sim::Segment* seg_;
};

// ------------------------------------------------------------ frame helpers
inline void put16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}
// Reads a big-endian word without a range check; the caller must know that byte at + 1 exists.
inline std::uint16_t get16(const Bytes& b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}
// Internet checksum: adds big-endian 16-bit words, pads an odd last byte with a zero low byte,
// folds the carries back in and returns the complement. FF FF 00 02 sums to 0x10001, folds to
// 0x0002 and gives 0xFFFD. Over data that already holds its correct checksum the result is 0.
// `acc` carries in a sum begun elsewhere.
inline std::uint16_t inet_sum(const Bytes& b, std::size_t from, std::size_t len, std::uint32_t acc = 0) {
  for (std::size_t i = 0; i < len; i += 2)
    acc += static_cast<std::uint32_t>((b[from + i] << 8) | (i + 1 < len ? b[from + i + 1] : 0));
  while (acc >> 16) acc = (acc & 0xFFFF) + (acc >> 16);
  return static_cast<std::uint16_t>(~acc);
}
inline Bytes eth_header(const MacAddress& dst, const MacAddress& src, std::uint16_t type) {
  Bytes f(dst.begin(), dst.end());
  f.insert(f.end(), src.begin(), src.end());
  put16(f, type);
  return f;
}
inline Bytes arp_frame(std::uint16_t op, const MacAddress& eth_dst, const MacAddress& sha,
                       const Bytes& spa, const MacAddress& tha, const Bytes& tpa) {
  // The ARP sender address doubles as the Ethernet source. The fields then fall at fixed offsets
  // that the tests read back: operation at 20, sender MAC at 22, sender IP at 28, target MAC at 32
  // and target IP at 38.
  Bytes f = eth_header(eth_dst, sha, 0x0806);
  for (std::uint16_t v : {std::uint16_t{1}, std::uint16_t{0x0800}}) put16(f, v);
  f.push_back(6);
  f.push_back(4);
  put16(f, op);
  f.insert(f.end(), sha.begin(), sha.end());
  f.insert(f.end(), spa.begin(), spa.end());
  f.insert(f.end(), tha.begin(), tha.end());
  f.insert(f.end(), tpa.begin(), tpa.end());
  // Header and ARP body make 14 + 28 = 42 bytes; zeros fill up to the 60-byte Ethernet minimum
  // without FCS.
  f.resize(60, 0);
  return f;
}
// IPv4 with a correct header checksum around `l4` (whose checksum the caller
// has filled in).
inline Bytes ipv4_frame(const MacAddress& dst_mac, const MacAddress& src_mac, const Bytes& src,
                        const Bytes& dst, std::uint8_t proto, const Bytes& l4) {
  Bytes f = eth_header(dst_mac, src_mac, 0x0800);
  const std::size_t ip = f.size();
  f.insert(f.end(), {0x45, 0x00});
  put16(f, static_cast<std::uint16_t>(20 + l4.size()));
  // The last two bytes are the checksum field, which must be zero while the sum below is taken.
  f.insert(f.end(), {0x12, 0x34, 0x00, 0x00, 64, proto, 0, 0});
  f.insert(f.end(), src.begin(), src.end());
  f.insert(f.end(), dst.begin(), dst.end());
  // Covers exactly 20 header bytes, so `src` and `dst` must be four bytes each.
  const std::uint16_t c = inet_sum(f, ip, 20);
  f[ip + 10] = static_cast<std::uint8_t>(c >> 8);
  f[ip + 11] = static_cast<std::uint8_t>(c);
  f.insert(f.end(), l4.begin(), l4.end());
  // Padding comes after the total length is set, so the length field still counts only the real
  // datagram and a receiver can cut the padding off.
  if (f.size() < 60) f.resize(60, 0);
  return f;
}
inline Bytes udp_frame(const MacAddress& dst_mac, const MacAddress& src_mac, const Bytes& src,
                       const Bytes& dst, std::uint16_t sport, std::uint16_t dport, const Bytes& payload,
                       bool corrupt_checksum = false) {
  Bytes u;
  put16(u, sport);
  put16(u, dport);
  put16(u, static_cast<std::uint16_t>(8 + payload.size()));
  // Placeholder for the checksum, zero until it has been computed over the whole datagram.
  put16(u, 0);
  u.insert(u.end(), payload.begin(), payload.end());
  // Built byte by byte: GCC 12 at -O3 misreads a range insert into this short
  // vector as a write past its end (-Warray-bounds).
  Bytes pseudo;
  pseudo.reserve(src.size() + dst.size() + 4);
  for (const std::uint8_t b : src) pseudo.push_back(b);
  for (const std::uint8_t b : dst) pseudo.push_back(b);
  pseudo.push_back(0);
  pseudo.push_back(17);
  put16(pseudo, static_cast<std::uint16_t>(u.size()));
  // inet_sum returns a complement, so inverting it gives back the plain folded sum of the
  // pseudo-header, which seeds the sum over the datagram. The pseudo-header is 12 bytes long, an
  // even number, so the 16-bit words stay aligned across the join.
  std::uint32_t acc = static_cast<std::uint16_t>(~inet_sum(pseudo, 0, pseudo.size()));
  std::uint16_t c = inet_sum(u, 0, u.size(), acc);
  // Flips one bit in each checksum byte and leaves everything else valid, so only the checksum
  // test can reject the frame.
  if (corrupt_checksum) c ^= 0x0101;
  u[6] = static_cast<std::uint8_t>(c >> 8);
  u[7] = static_cast<std::uint8_t>(c);
  return ipv4_frame(dst_mac, src_mac, src, dst, 17, u);
}

// ------------------------------------------------------------ fixture
class ModelTest : public ::testing::Test {
 public:
  // Declaration order matters: the segment uses the clock, and the peer and the model use both.
  // Members are destroyed in reverse, so the segment is still there when the peer detaches.
  lanrise::host::VirtualClock clock;
  std::unique_ptr<lanrise::sim::Segment> segment = std::make_unique<lanrise::sim::Segment>(clock);
  Capture peer{clock, segment.get()};
  lanrise::sim::Q8610Model model{clock, segment.get()};

  void TearDown() override {
    // Every test fails on a recorded mistake it has not collected with take_errors(). GoogleTest
    // calls this only for tests it runs itself, not for fixtures built by hand.
    for (const auto& e : model.protocol_errors()) ADD_FAILURE() << "protocol error: " << e.what;
  }

  // Frames as the driver forms them: dual lanes, read 0x40 | block, write 0x60 | block.
  static BusFrameInfo frame(std::uint32_t addrsel, bool read) {
    // The low byte of the word becomes the block in the opcode and the next 16 bits the address.
    // Writing Sn_CR of socket 1, word 0x001005, gives opcode 0x65 and address 0x0010.
    return {Lanes::dual, read, static_cast<std::uint8_t>((addrsel & 0xFF) | (read ? 0x40 : 0x60)),
            static_cast<std::uint16_t>(addrsel >> 8)};
  }
  // Sends all bytes in one frame, with the offset advancing from byte to byte.
  void write(std::uint32_t addrsel, const Bytes& data) { model.bus_write(frame(addrsel, false), data); }
  void write1(std::uint32_t addrsel, std::uint8_t v) { write(addrsel, {v}); }
  // Two single-byte frames, high byte first. The offset starts at bit 8, so adding 0x100 moves on
  // by one register byte.
  void write16(std::uint32_t addrsel, std::uint16_t v) {
    write1(addrsel, static_cast<std::uint8_t>(v >> 8));
    write1(addrsel + 0x100, static_cast<std::uint8_t>(v));
  }
  Bytes read(std::uint32_t addrsel, std::size_t n) {
    Bytes out(n);
    model.bus_read(frame(addrsel, true), out);
    return out;
  }
  std::uint8_t read1(std::uint32_t addrsel) { return read(addrsel, 1)[0]; }
  std::uint16_t read16(std::uint32_t addrsel) {
    // The high byte is read in its own statement because C++ does not fix the order in which the
    // operands of | are evaluated.
    const std::uint8_t hi = read1(addrsel);
    return static_cast<std::uint16_t>((hi << 8) | read1(addrsel + 0x100));
  }

  // Takes the recorded mistakes, so that TearDown sees only unexpected ones.
  std::vector<std::string> take_errors() {
    std::vector<std::string> out;
    for (const auto& e : model.protocol_errors()) out.push_back(e.what);
    model.clear_protocol_errors();
    return out;
  }

  void unlock_net() { write1(NETLCKR, lanrise::sim::q8610::kNetUnlockKey); }
  void configure(const Bytes& ip = kNodeIp, const Bytes& gw = {192, 168, 1, 1},
                 const Bytes& mask = {255, 255, 255, 0}) {
    // The address registers drop writes while the network lock is engaged. The lock is closed
    // again at the end, so a test that changes them later must unlock first or call this again.
    unlock_net();
    write(SHAR, Bytes(kNodeMac.begin(), kNodeMac.end()));
    write(GAR, gw);
    write(SUBR, mask);
    write(SIPR, ip);
    write1(NETLCKR, lanrise::sim::q8610::kNetLockValue);
  }
  void command(int n, std::uint8_t cmd) {
    write1(sreg(n, Sn_CR), cmd);
    // One microsecond is how long the model takes to accept a command without timing stress. Other
    // socket registers may not be touched before that, so code that writes Sn_CR directly has to
    // wait for itself.
    clock.advance(1us);
  }
  void open_udp(int n, std::uint16_t port, std::uint8_t mode = 0x02) {
    // Mode and port go in before OPEN (0x01), which puts the socket into the status for that mode.
    write1(sreg(n, Sn_MR), mode);
    write16(sreg(n, Sn_PORTR), port);
    command(n, 0x01);
  }
  // Payload into the TX buffer at TX_WR, as the data path does, then the pointer.
  void queue_tx(int n, const Bytes& data) {
    const std::uint16_t wr = read16(sreg(n, Sn_TX_WR));
    write(txbuf(n, wr), data);
    // The pointer runs freely over 16 bits and the cast wraps it: 0xFFF0 plus 32 bytes gives
    // 0x0010. Free space is not checked here, so the caller must stay within Sn_TX_FSR.
    write16(sreg(n, Sn_TX_WR), static_cast<std::uint16_t>(wr + data.size()));
  }
  void send_udp(int n, const Bytes& dst, std::uint16_t dport, const Bytes& data) {
    write(sreg(n, Sn_DIPR), dst);
    write16(sreg(n, Sn_DPORTR), dport);
    queue_tx(n, data);
    // SEND (0x20) comes last, once destination and data are in place. On return only the command
    // has been taken; the frame still needs its time on the wire, and before that perhaps an ARP
    // exchange.
    command(n, 0x20);
  }
};

}  // namespace model_test
