// Network information record and PHY control.
#include <gtest/gtest.h>

#include <cstring>

#include "kelchip_conf.h"
#include "spy_chip.h"
#include "../../support/node_identity.h"

using spy::Xfer;

namespace {

// Clearing the whole record first gives any padding a known value, which the memcmp over complete
// records relies on. Each IPv6 field gets its own high nibble, so a swapped or shifted copy shows
// up.
kel_NetInfo sample_record() {
  kel_NetInfo n;
  std::memset(&n, 0, sizeof n);
  std::memcpy(n.mac, lanrise::testing::kNodeMac.data(), 6);
  const uint8_t ip[4] = {192, 168, 1, 50}, sn[4] = {255, 255, 255, 0}, gw[4] = {192, 168, 1, 1};
  std::memcpy(n.ip, ip, 4);
  std::memcpy(n.sn, sn, 4);
  std::memcpy(n.gw, gw, 4);
  for (int i = 0; i < 16; ++i) {
    n.lla[i] = static_cast<uint8_t>(0xA0 + i);
    n.gua[i] = static_cast<uint8_t>(0xB0 + i);
    n.sn6[i] = static_cast<uint8_t>(0xC0 + i);
    n.gw6[i] = static_cast<uint8_t>(0xD0 + i);
    n.dns6[i] = static_cast<uint8_t>(0xE0 + i);
  }
  const uint8_t dns[4] = {8, 8, 4, 4};
  std::memcpy(n.dns, dns, 4);
  n.ipmode = NETINFO_STATIC_V4;
  n.dhcp = NETINFO_DHCP;
  return n;
}

// The kept values as the image starts with them: looked at in a fresh
// process, since any earlier kelchip_setnetinfo in this one changed them.
TEST(NetInfo, BeforeAnySetTheKeptValuesAreEmpty) {
  spy::expect_in_fresh_process([] {
    spy::Chip chip;
    chip.attach();
    const uint8_t ip[4] = {10, 0, 0, 7};
    chip.set_bytes(_SIPR_, ip);
    kel_NetInfo n;
    // The 0x55 fill makes a field that the getter skips differ from the expected zeros. The mode
    // is then set to 0 by hand, because the getter must leave it as the caller had it.
    std::memset(&n, 0x55, sizeof n);
    n.dhcp = static_cast<dhcp_mode>(0);
    kelchip_getnetinfo(&n);
    bool ok = n.ipmode == NETINFO_NONE;
    for (uint8_t b : n.dns) ok = ok && b == 0;
    for (uint8_t b : n.dns6) ok = ok && b == 0;
    return ok && n.ip[0] == 10 && n.ip[3] == 7 && n.dhcp == 0;
  });
}

TEST(NetInfo, SetThenGetReturnsEveryFieldButDhcp) {
  spy::Chip chip;
  chip.attach();
  kel_NetInfo in = sample_record();
  kelchip_setnetinfo(&in);
  kel_NetInfo out;
  std::memset(&out, 0, sizeof out);
  // A value other than the one in the input record, so the first check proves that the getter did
  // not store the mode. It is then copied over so that memcmp can compare all the rest.
  out.dhcp = NETINFO_STATIC;
  kelchip_getnetinfo(&out);
  EXPECT_EQ(out.dhcp, NETINFO_STATIC);
  out.dhcp = in.dhcp;
  EXPECT_EQ(std::memcmp(&in, &out, sizeof in), 0);
}

// Bit 0x40 of SYSR alone decides whether the lock is engaged. 0x40 and 0xE0 contain it; 0x00 lacks
// it, and 0xBF has all the other bits set. When engaged, the eight address writes must sit between
// one unlock and one lock write.
TEST(NetInfo, WritesAddressRegistersInOrderInsideTheNetworkLockWhenEngaged) {
  const uint32_t order[] = {_SHAR_, _GAR_, _SUBR_, _SIPR_, _GA6R_, _SUB6R_, _LLAR_, _GUAR_};
  for (uint8_t sysr : {uint8_t{0x40}, uint8_t{0xE0}, uint8_t{0x00}, uint8_t{0xBF}}) {
    SCOPED_TRACE(testing::Message() << "SYSR " << int(sysr));
    bool locked = sysr & 0x40;
    spy::Chip chip;
    chip.attach();
    chip.set(_SYSR_, sysr);
    kel_NetInfo in = sample_record();
    kelchip_setnetinfo(&in);
    auto x = chip.transfers();
    // Walks the transfers in order; comparing it with the size at the end rules out extra traffic.
    // Using at() makes a missing transfer throw instead of reading past the end.
    std::size_t i = 0;
    EXPECT_EQ(x.at(i++).addrsel, _SYSR_);
    if (locked) {
      EXPECT_EQ(x.at(i++), (Xfer{true, _NETLCKR_, {Q8610_NETLCKR_UNLOCK_KEY}}));
    }
    for (uint32_t reg : order) {
      EXPECT_TRUE(x.at(i).write);
      EXPECT_EQ(x.at(i++).addrsel, reg);
    }
    if (locked) {
      EXPECT_EQ(x.at(i++), (Xfer{true, _NETLCKR_, {Q8610_NETLCKR_LOCK_VALUE}}));
    }
    EXPECT_EQ(i, x.size());
    EXPECT_EQ(chip.accesses_to(_CHPLCKR_), 0u);
  }
}

struct PhyConfCase {
  const char* name;
  kel_PhyConf conf;
  uint16_t bmcr_before;
  uint8_t phycr1_before;
  int bmcr_after;  // -1: BMCR must not be written
  uint8_t phycr1_after;
  bool phycr0_written;
};

// Bits outside the requested setting must survive. In the last case 0x3900 becomes 0x0800:
// auto-negotiation, speed and duplex are cleared and 0x0800 stays. TE is bit 0x08 of PHYCR1, so
// 0x41 becomes 0x49, and the other modes clear it, as 0x09 becoming 0x01 shows.
TEST(PhyConf, SetCases) {
  const PhyConfCase cases[] = {
      {"TE sets the chip bit and leaves BMCR", {0, PHY_MODE_TE, PHY_SPEED_100, PHY_DUPLEX_FULL}, 0x3100, 0x41, -1,
       0x49, true},
      {"auto-negotiation keeps speed and duplex", {0, PHY_MODE_AUTONEGO, PHY_SPEED_10, PHY_DUPLEX_HALF}, 0x2100,
       0x08, 0x3100, 0x00, false},
      {"manual 10 full", {0, PHY_MODE_MANUAL, PHY_SPEED_10, PHY_DUPLEX_FULL}, 0x3100, 0x09, 0x0100, 0x01, false},
      {"manual 100 half", {0, PHY_MODE_MANUAL, PHY_SPEED_100, PHY_DUPLEX_HALF}, 0x1100, 0x00, 0x2000, 0x00, false},
      {"unknown values count as 10 half", {0, 7, 9, 9}, 0x3900, 0x00, 0x0800, 0x00, false},
  };
  for (const PhyConfCase& c : cases) {
    SCOPED_TRACE(c.name);
    spy::Chip chip;
    chip.attach();
    chip.phy[0] = c.bmcr_before;
    chip.set(_PHYCR1_, c.phycr1_before);
    kel_PhyConf conf = c.conf;
    kelphy_setphyconf(&conf);
    EXPECT_EQ(chip.phy[0], c.bmcr_after < 0 ? c.bmcr_before : c.bmcr_after);
    // Each PHY access, read or write, puts exactly one command into _PHYACR_, so counting those
    // writes counts the accesses.
    std::size_t acr_writes = chip.writes_to(_PHYACR_).size();
    EXPECT_EQ(acr_writes, c.bmcr_after < 0 ? 1u : 2u) << "one BMCR read, and a write unless TE";
    EXPECT_EQ(chip.get(_PHYCR1_), c.phycr1_after);
    EXPECT_EQ(chip.writes_to(_PHYCR0_), c.phycr0_written ? std::vector<uint8_t>{PHYCR0_AUTO} : std::vector<uint8_t>{});
  }
}

// In the first case both TE and auto-negotiation are set and TE wins. 0xF7 holds all bits but
// 0x08, so no other PHYCR1 bit may be taken for TE. The expected first byte stays 0xEE because the
// getter must not touch that field.
TEST(PhyConf, GetReportsTeOverBmcrButSpeedAndDuplexFromBmcr) {
  struct Case {
    uint16_t bmcr;
    uint8_t phycr1;
    kel_PhyConf expected;
  };
  const Case cases[] = {
      {BMCR_ANE | BMCR_SPD | BMCR_DPX, PHYCR1_TE, {0xEE, PHY_MODE_TE, PHY_SPEED_100, PHY_DUPLEX_FULL}},
      {BMCR_ANE, 0x00, {0xEE, PHY_MODE_AUTONEGO, PHY_SPEED_10, PHY_DUPLEX_HALF}},
      {BMCR_DPX, 0xF7, {0xEE, PHY_MODE_MANUAL, PHY_SPEED_10, PHY_DUPLEX_FULL}},
  };
  for (const Case& c : cases) {
    spy::Chip chip;
    chip.attach();
    chip.phy[0] = c.bmcr;
    chip.set(_PHYCR1_, c.phycr1);
    kel_PhyConf got{0xEE, 0xEE, 0xEE, 0xEE};
    kelphy_getphyconf(&got);
    EXPECT_EQ(std::memcmp(&got, &c.expected, sizeof got), 0) << "bmcr " << c.bmcr;
  }
}

TEST(PhyPower, OnlyPowerDownSetsTheBit) {
  for (uint8_t mode : {uint8_t{0}, uint8_t{1}, uint8_t{2}}) {
    spy::Chip chip;
    chip.attach();
    // The power-down bit starts opposite to the wanted result, so a call that changes nothing
    // fails. The 0x3100 bits must be kept, and the unlisted mode 2 counts as normal power.
    chip.phy[0] = 0x3100 | (mode == 1 ? 0 : BMCR_PWDN);
    kelphy_setphypmode(mode);
    EXPECT_EQ(chip.phy[0], 0x3100 | (mode == PHY_POWER_DOWN ? BMCR_PWDN : 0)) << int(mode);
    EXPECT_EQ(kelphy_getphypmode(), mode == PHY_POWER_DOWN ? PHY_POWER_DOWN : PHY_POWER_NORM);
  }
}

// The first scripted value answers the read before the reset bit is written, the next two still
// show the bit set, and the fourth ends the loop. The spy never clears the bit in phy[0] by
// itself, so without the script the polling would not finish.
TEST(PhyReset, PollsUntilTheResetBitClears) {
  spy::Chip chip;
  chip.attach();
  chip.phy_script[0] = {0x3100, BMCR_RST | 0x3100, BMCR_RST | 0x3100, 0x3100};
  kelphy_reset();
  EXPECT_EQ(chip.phy[0], BMCR_RST | 0x3100) << "reset bit written once";
  // One read, one write, then three reads.
  EXPECT_EQ(chip.writes_to(_PHYACR_),
            (std::vector<uint8_t>{PHYACR_READ, PHYACR_WRITE, PHYACR_READ, PHYACR_READ, PHYACR_READ}));
}

}  // namespace
