// The chip self-test against a fake controller.
#include <gtest/gtest.h>

#include <string>

#include "console.h"
#include "lanrise.h"
#include "spy_chip.h"

namespace {

// Seeds a fake chip's identity registers, runs lanrise() on it, then compares the return code, the
// console text and the writes that reached the TTL register. The table varies the revision byte
// and whether the bus loses writes. A wrong identity fails before the TTL register is touched,
// while lost writes fail only after both writes were sent.
struct SelfTestCase {
  const char* name;
  uint8_t rtl;
  bool lose_writes;
  int result;
  const char* chip_line;
  std::size_t ttl_writes;
};

TEST(SelfTest, IdentityAndReadBack) {
  const SelfTestCase cases[] = {
      {"good chip", 0x11, false, 0, "Q8610", 2},
      {"revision 0x12", 0x12, false, -1, "UNKNOWN", 0},
      {"bus loses writes", 0x11, true, -1, "Q8610", 2},
  };
  for (const SelfTestCase& c : cases) {
    SCOPED_TRACE(c.name);
    Console console;
    spy::Chip chip;
    chip.attach();
    chip.set(_CIDR_, 0x84);
    chip.set(KELCHIP_OFFSET_INC(_CIDR_, 1), 0x10);
    chip.set(_RTL_, c.rtl);
    chip.set(_Sn_TTLR_(0), 0x80);
    chip.lose_writes = c.lose_writes;
    EXPECT_EQ(lanrise(), c.result);
    char cidr[32];
    // The identity bytes are the same in each row, yet the printed CIDR follows the revision:
    // 0x8610 with 0x11, the plain 0x8410 with 0x12.
    std::snprintf(cidr, sizeof cidr, "CIDR: 0x%04X\r\n", c.rtl == 0x11 ? 0x8610 : 0x8410);
    char rtl[32];
    std::snprintf(rtl, sizeof rtl, "RTL: 0x%02X\r\n", c.rtl);
    EXPECT_EQ(console.take(), std::string("Mode: QSPI_DUAL_MODE\r\n") + cidr + rtl + "CHIP: " + c.chip_line + "\r\n");
    auto writes = chip.writes_to(_Sn_TTLR_(0));
    EXPECT_EQ(writes.size(), c.ttl_writes);
    if (c.ttl_writes == 2) {
      EXPECT_EQ(writes[0], 0x80 ^ LANRISE_TEST_PATTERN);
      EXPECT_EQ(writes[1], 0x80) << "restore is always issued";
    }
    EXPECT_EQ(chip.get(_Sn_TTLR_(0)), 0x80);
  }
}

TEST(SelfTest, CidrLineAlwaysHasFourDigits) {
  Console console;
  spy::Chip chip;
  chip.attach();
  chip.set(KELCHIP_OFFSET_INC(_CIDR_, 1), 0x05);
  EXPECT_EQ(lanrise(), -1);
  EXPECT_EQ(console.take(), "Mode: QSPI_DUAL_MODE\r\nCIDR: 0x0005\r\nRTL: 0x00\r\nCHIP: UNKNOWN\r\n");
}

}  // namespace
