// Stable size reads, buffer copies with their pointers, the PHY bus, and the
// identity word.
#include <gtest/gtest.h>

#include <numeric>

#include "kel_interface.h"
#include "kelchip_conf.h"
#include "spy_chip.h"

using spy::Xfer;

namespace {

Xfer rd(uint32_t a, uint8_t v) { return {false, a, {v}}; }
Xfer wr(uint32_t a, uint8_t v) { return {true, a, {v}}; }
// The offset sits above the low eight bits of a packed address, so the second byte of a 16-bit
// register is reached through this macro and not by adding 1 to the value.
uint32_t next(uint32_t a) { return KELCHIP_OFFSET_INC(a, 1); }

struct StableCase {
  const char* name;
  // Successive answers for the high and the low byte. The spy repeats the last entry, so a list
  // may be shorter than the number of reads.
  std::vector<uint8_t> high, low;
  uint16_t expected;
  std::size_t pairs;
};

// A zero pair is accepted at once, while another value must come twice in a row. In the torn case
// the first pair reads 0x01FF, a mix of old and new bytes; the next two both read 0x0200, so the
// call stops after three pairs, which is six transfers.
TEST(StableRead, RepeatsUntilTwoPairsAgree) {
  const StableCase cases[] = {
      {"zero needs one pair", {0}, {0}, 0, 1},
      {"16, 32, 32", {0, 0, 0}, {16, 32, 32}, 32, 3},
      {"0x0800 twice", {0x08, 0x08}, {0x00, 0x00}, 2048, 2},
      {"torn high byte", {0x01, 0x02, 0x02}, {0xFF, 0x00, 0x00}, 0x0200, 3},
  };
  for (const StableCase& c : cases) {
    for (bool rx : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (rx ? " RX_RSR" : " TX_FSR"));
      spy::Chip chip;
      chip.attach();
      uint32_t reg = rx ? _Sn_RX_RSR_(2) : _Sn_TX_FSR_(2);
      chip.script(reg, c.high);
      chip.script(next(reg), c.low);
      EXPECT_EQ(rx ? getSn_RX_RSR(2) : getSn_TX_FSR(2), c.expected);
      auto x = chip.transfers();
      ASSERT_EQ(x.size(), 2 * c.pairs);
      for (std::size_t i = 0; i < x.size(); i += 2) {
        EXPECT_EQ(x[i].addrsel, reg) << "high byte first";
        EXPECT_EQ(x[i + 1].addrsel, next(reg));
      }
    }
  }
}

// 0xFFF0 + 32 is 0x10010, which the 16-bit pointer keeps as 0x0010. The payload still goes out as
// one transfer starting at 0xFFF0. The low 6 in the packed address picks the TX buffer of socket
// 1. The pointer is read low byte first but written back high byte first.
TEST(SendData, WritesPayloadAtThePointerAndAdvancesItAcrossTheWrap) {
  spy::Chip chip;
  chip.attach();
  chip.set16(_Sn_TX_WR_(1), 0xFFF0);
  std::vector<uint8_t> payload(32);
  std::iota(payload.begin(), payload.end(), 0);
  kel_send_data(1, payload.data(), 32);
  std::vector<Xfer> expected = {
      rd(next(_Sn_TX_WR_(1)), 0xF0), rd(_Sn_TX_WR_(1), 0xFF),
      {true, (0xFFF0u << 8) | 6u, payload},
      wr(_Sn_TX_WR_(1), 0x00), wr(next(_Sn_TX_WR_(1)), 0x10),
  };
  EXPECT_EQ(chip.transfers(), expected);
}

// Unlike a receive of length 0, a send of length 0 still makes all five transfers, and the pointer
// is written back with its old value 0x1234.
TEST(SendData, ZeroLengthMakesAnEmptyTransferAndRewritesThePointer) {
  spy::Chip chip;
  chip.attach();
  chip.set16(_Sn_TX_WR_(0), 0x1234);
  uint8_t b = 0;
  kel_send_data(0, &b, 0);
  std::vector<Xfer> expected = {
      rd(next(_Sn_TX_WR_(0)), 0x34), rd(_Sn_TX_WR_(0), 0x12),
      {true, (0x1234u << 8) | 2u, {}},
      wr(_Sn_TX_WR_(0), 0x12), wr(next(_Sn_TX_WR_(0)), 0x34),
  };
  EXPECT_EQ(chip.transfers(), expected);
}

// 0xFFFE + 2 wraps to 0x0000. The low 31 in the packed address picks the RX buffer of socket 7.
TEST(RecvData, CopiesFromThePointerAndAdvancesIt) {
  spy::Chip chip;
  chip.attach();
  chip.set16(_Sn_RX_RD_(7), 0xFFFE);
  const uint8_t data[] = {0xAA, 0xBB};
  chip.set_bytes((0xFFFEu << 8) | 31u, data);
  uint8_t out[2] = {};
  kel_recv_data(7, out, 2);
  EXPECT_EQ(out[0], 0xAA);
  EXPECT_EQ(out[1], 0xBB);
  EXPECT_EQ(chip.get16(_Sn_RX_RD_(7)), 0x0000);
}

TEST(RecvData, ZeroLengthTouchesNothing) {
  spy::Chip chip;
  chip.attach();
  uint8_t b = 0;
  kel_recv_data(0, &b, 0);
  // Events include the critical section and chip select hooks, so an early return must come before
  // those as well as before the pointer read.
  EXPECT_TRUE(chip.events().empty());
}

// 0x00F0 + 0x20 is 0x0110, so the carry changes both pointer bytes. No buffer transfer may appear
// among the four.
TEST(RecvIgnore, AdvancesThePointerHighByteFirst) {
  spy::Chip chip;
  chip.attach();
  chip.set16(_Sn_RX_RD_(3), 0x00F0);
  kel_recv_ignore(3, 0x20);
  std::vector<Xfer> expected = {
      rd(next(_Sn_RX_RD_(3)), 0xF0), rd(_Sn_RX_RD_(3), 0x00),
      wr(_Sn_RX_RD_(3), 0x01), wr(next(_Sn_RX_RD_(3)), 0x10),
  };
  EXPECT_EQ(chip.transfers(), expected);
}

// The spy finishes a PHY access as soon as the command is written, so a single poll reads 0 and
// the data bytes follow.
TEST(Mdio, ReadPollsThenTakesLowByteFirst) {
  spy::Chip chip;
  chip.attach();
  chip.phy[1] = 0x782D;
  EXPECT_EQ(kel_mdio_read(1), 0x782D);
  std::vector<Xfer> expected = {
      wr(_PHYRAR_, 1), wr(_PHYACR_, PHYACR_READ), rd(_PHYACR_, 0),
      rd(_PHYDOR_, 0x2D), rd(next(_PHYDOR_), 0x78),
  };
  EXPECT_EQ(chip.transfers(), expected);
}

TEST(Mdio, ReadWaitsWhileTheAccessIsBusy) {
  spy::Chip chip;
  chip.attach();
  // Scripted answers take precedence over the stored 0, which makes the access look busy for two
  // polls. The count is one command write plus three polls.
  chip.script(_PHYACR_, {PHYACR_READ, PHYACR_READ, 0});
  (void)kel_mdio_read(0);
  EXPECT_EQ(chip.accesses_to(_PHYACR_), 1u + 3u);
}

// Both data bytes must be in place before the command, because the spy assembles the PHY value at
// the moment PHYACR_WRITE arrives.
TEST(Mdio, WriteSendsHighByteToTheSecondAddressFirst) {
  spy::Chip chip;
  chip.attach();
  kel_mdio_write(0, 0x3100);
  std::vector<Xfer> expected = {
      wr(_PHYRAR_, 0), wr(next(_PHYDIR_), 0x31), wr(_PHYDIR_, 0x00), wr(_PHYACR_, PHYACR_WRITE),
      rd(_PHYACR_, 0),
  };
  EXPECT_EQ(chip.transfers(), expected);
  EXPECT_EQ(chip.phy[0], 0x3100);
}

TEST(ChipDelay, RestartsTheCounterEachMillisecond) {
  spy::Chip chip;
  chip.attach();
  kel_delay_ms(0);
  EXPECT_TRUE(chip.events().empty());
  // The spy does not reset this counter when _TCNTRCLR_ is written, so it stays at 10 and each of
  // the three waits must find that enough to end.
  chip.set16(_TCNTR_, 10);
  kel_delay_ms(3);
  EXPECT_EQ(chip.writes_to(_TCNTRCLR_), (std::vector<uint8_t>{0xFF, 0xFF, 0xFF}));
}

struct VersionCase {
  uint8_t cidr0, cidr1, rtl, expected;
};

// 0x11 and 0x21 share the low nibble 1 and are returned as read. 0x12 has another low nibble, so
// the result is 0 even though both CIDR bytes match.
TEST(Identity, VersionNeedsTheWholeIdentificationWord) {
  const VersionCase cases[] = {
      {0x84, 0x10, 0x11, 0x11},  // Q8610 revision 0x11
      {0x84, 0x10, 0x21, 0x21},  // same low nibble: identified, wrong revision
      {0x84, 0x10, 0x12, 0x00},  // low nibble changes the word
      {0xFF, 0xFF, 0xFF, 0x00},  // nothing on the bus
  };
  for (const VersionCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "rtl " << int(c.rtl) << " cidr0 " << int(c.cidr0));
    spy::Chip chip;
    chip.attach();
    chip.set(_CIDR_, c.cidr0);
    chip.set(next(_CIDR_), c.cidr1);
    chip.set(_RTL_, c.rtl);
    EXPECT_EQ(getVERSIONR(), c.expected);
    auto x = chip.transfers();
    // Later reads are left open; only the order of the first three is fixed. The assertion also
    // guards the indexing below.
    ASSERT_GE(x.size(), 3u);
    EXPECT_EQ(x[0].addrsel, next(_CIDR_));
    EXPECT_EQ(x[1].addrsel, _CIDR_);
    EXPECT_EQ(x[2].addrsel, _RTL_);
  }
}

}  // namespace
