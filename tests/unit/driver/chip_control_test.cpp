// Soft reset, buffer sizing, interrupt packing and the command dispatcher.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <optional>
#include <string>

#include "kelchip_conf.h"
#include "spy_chip.h"

using spy::Xfer;

namespace {

// The order is part of the expectation: the soft reset test requires the saves and later the
// restores to follow this list. The loops below use a literal 8 and index both arrays together, so
// a register added here needs its length at the same place in kAddrLens and a new loop bound.
const uint32_t kAddrRegs[] = {_SHAR_, _GAR_, _SUBR_, _SIPR_, _GA6R_, _SUB6R_, _LLAR_, _GUAR_};
// Lengths in bytes: 6 for the hardware address, 4 for the IPv4 registers and 16 for the IPv6 ones.
const datasize_t kAddrLens[] = {6, 4, 4, 4, 16, 16, 16, 16};

// The SYSR value found before a reset, and the exact sequence of bytes then expected at the chip
// and network lock registers.
struct ResetCase {
  uint8_t sysr;
  std::vector<uint8_t> chplckr, netlckr;
};

TEST(SoftReset, KeepsAddressRegistersAndRestoresOnlyEngagedLocks) {
  // The unlock keys are written whatever SYSR says; the lock value follows only where the lock was
  // engaged. Bit 7 stands for the chip lock and bit 6 for the network lock, so 0x40 relocks the
  // network registers and leaves the chip lock open.
  const ResetCase cases[] = {
      {0xE0, {Q8610_CHPLCKR_UNLOCK_KEY, Q8610_CHPLCKR_LOCK_VALUE}, {Q8610_NETLCKR_UNLOCK_KEY, Q8610_NETLCKR_LOCK_VALUE}},
      {0x00, {Q8610_CHPLCKR_UNLOCK_KEY}, {Q8610_NETLCKR_UNLOCK_KEY}},
      {0x40, {Q8610_CHPLCKR_UNLOCK_KEY}, {Q8610_NETLCKR_UNLOCK_KEY, Q8610_NETLCKR_LOCK_VALUE}},
  };
  for (const ResetCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "SYSR " << int(c.sysr));
    spy::Chip chip;
    chip.attach();
    chip.set(_SYSR_, c.sysr);
    for (int r = 0; r < 8; ++r) {
      for (int i = 0; i < kAddrLens[r]; ++i) {
        uint32_t a = KELCHIP_OFFSET_INC(kAddrRegs[r], i);
        // Gives each byte a value of its own that is never zero, so a register left cleared or
        // restored from another one's copy shows up. Register 0 holds 0x01 to 0x06, register 1
        // starts at 0x11, and the largest value, for r = 7 and i = 15, is 0x80, which still fits a
        // byte.
        chip.set(a, static_cast<uint8_t>(0x10 * r + i + 1));
        chip.cleared_by_reset.push_back(a);
      }
    }
    kelchip_sw_reset();
    EXPECT_EQ(chip.writes_to(_CHPLCKR_), c.chplckr);
    EXPECT_EQ(chip.writes_to(_NETLCKR_), c.netlckr);
    // Holds for 0xE0 as well, where the PHY lock bit is set: the reset neither opens nor closes
    // that lock.
    EXPECT_EQ(chip.accesses_to(_PHYLCKR_), 0u);
    for (int r = 0; r < 8; ++r) {
      for (int i = 0; i < kAddrLens[r]; ++i) {
        EXPECT_EQ(chip.get(KELCHIP_OFFSET_INC(kAddrRegs[r], i)), 0x10 * r + i + 1) << "register " << r;
      }
    }
    // Order: SYSR, chip unlock, 8 saves, reset, one SYCR0 read, net unlock, 8 restores.
    auto x = chip.transfers();
    // 1 + 1 + 8 + 1 + 1 + 1 + 8 = 21 transfers, which the indexes up to x[20] need. There may be
    // more, because the relocking writes depend on SYSR; the write lists compared above cover
    // those.
    ASSERT_GE(x.size(), 21u);
    EXPECT_EQ(x[0].addrsel, _SYSR_);
    EXPECT_EQ(x[1], (Xfer{true, _CHPLCKR_, {Q8610_CHPLCKR_UNLOCK_KEY}}));
    for (int r = 0; r < 8; ++r) EXPECT_EQ(x[2 + r].addrsel, kAddrRegs[r]);
    EXPECT_EQ(x[10], (Xfer{true, _SYCR0_, {SYCR0_RST}}));
    EXPECT_FALSE(x[11].write);
    EXPECT_EQ(x[11].addrsel, _SYCR0_);
    // The unlock has to come ahead of the restores, because the network lock guards address
    // registers such as SIPR.
    EXPECT_EQ(x[12], (Xfer{true, _NETLCKR_, {Q8610_NETLCKR_UNLOCK_KEY}}));
    for (int r = 0; r < 8; ++r) {
      EXPECT_TRUE(x[13 + r].write);
      EXPECT_EQ(x[13 + r].addrsel, kAddrRegs[r]);
    }
  }
}

using Sizes = std::array<uint8_t, 8>;

// An empty optional stands for a null pointer. The two flags tell whether the eight sizes of that
// direction are expected to reach the chip.
struct InitCase {
  const char* name;
  std::optional<Sizes> tx, rx;
  int8_t result;
  bool tx_written, rx_written;
};

TEST(KelchipInit, ChecksTheSumOfEachDirection) {
  // A direction may total at most 32, as in 8 * 4 or 16 + 16. The single 128 and 200 would be -128
  // and -56 in a signed 8-bit sum and pass as small. Transmit sizes are checked and written before
  // receive sizes are looked at: a bad transmit sum stops everything, while a receive sum of 40
  // returns -1 with the transmit sizes already in place.
  const InitCase cases[] = {
      {"null pointers: reset only", std::nullopt, std::nullopt, 0, false, false},
      {"sum exactly 32", Sizes{4, 4, 4, 4, 4, 4, 4, 4}, Sizes{16, 16, 0, 0, 0, 0, 0, 0}, 0, true, true},
      {"sum 33", Sizes{16, 16, 1, 0, 0, 0, 0, 0}, Sizes{2, 2, 2, 2, 2, 2, 2, 2}, -1, false, false},
      {"single 128", Sizes{0, 0, 0, 128, 0, 0, 0, 0}, std::nullopt, -1, false, false},
      {"single 200", Sizes{200, 0, 0, 0, 0, 0, 0, 0}, std::nullopt, -1, false, false},
      {"rx sums to 40", Sizes{2, 2, 2, 2, 2, 2, 2, 2}, Sizes{5, 5, 5, 5, 5, 5, 5, 5}, -1, true, false},
      {"rx only", std::nullopt, Sizes{8, 8, 8, 8, 0, 0, 0, 0}, 0, false, true},
  };
  for (const InitCase& c : cases) {
    SCOPED_TRACE(c.name);
    spy::Chip chip;
    chip.attach();
    Sizes tx = c.tx.value_or(Sizes{}), rx = c.rx.value_or(Sizes{});
    EXPECT_EQ(kelchip_init(c.tx ? tx.data() : nullptr, c.rx ? rx.data() : nullptr), c.result);
    // The refused cases expect the reset too, so a result of -1 does not mean that the chip was
    // left untouched.
    EXPECT_EQ(chip.writes_to(_SYCR0_), std::vector<uint8_t>{SYCR0_RST}) << "reset always happens first";
    for (uint8_t n = 0; n < 8; ++n) {
      // An empty list means no write at all, which differs from a write of zero: the sizes 0 in
      // the case that sums to 32 are expected as real writes.
      EXPECT_EQ(chip.writes_to(_Sn_TX_BSR_(n)), c.tx_written ? std::vector<uint8_t>{tx[n]} : std::vector<uint8_t>{});
      EXPECT_EQ(chip.writes_to(_Sn_RX_BSR_(n)), c.rx_written ? std::vector<uint8_t>{rx[n]} : std::vector<uint8_t>{});
    }
  }
}

TEST(Interrupts, PackOneByteOfEachRegister) {
  spy::Chip chip;
  chip.attach();
  chip.set(_IR_, 0x04);
  chip.set(_SIR_, 0x01);
  chip.set(_SLIR_, 0x80);
  // IR fills bits 0 to 7, SIR bits 8 to 15 and SLIR bits 16 to 23: 0x04 + (0x01 << 8) + (0x80 <<
  // 16) = 0x00800104.
  EXPECT_EQ(static_cast<uint32_t>(kelchip_getinterrupt()), 0x00800104u);
  chip.set(_IMR_, 0x97);
  chip.set(_SIMR_, 0xFF);
  chip.set(_SLIMR_, 0x01);
  EXPECT_EQ(static_cast<uint32_t>(kelchip_getinterruptmask()), 0x0001FF97u);
  auto x = chip.transfers();
  // Three reads for each of the two calls, so the mask registers start at x[3].
  ASSERT_EQ(x.size(), 6u);
  EXPECT_EQ(x[3].addrsel, _IMR_);
  EXPECT_EQ(x[4].addrsel, _SIMR_);
  EXPECT_EQ(x[5].addrsel, _SLIMR_);
}

TEST(Interrupts, ClearSocketThreeWritesExactlyThreeRegisters) {
  spy::Chip chip;
  chip.attach();
  kelchip_clrinterrupt(IK_SOCK_3);
  // The low and third bytes go to IRCLR and SLIRCLR even when they are zero. The socket byte in
  // between is spread out: a set bit becomes a write of 0xFF to that socket's own Sn_IRCLR, and a
  // clear bit causes no write.
  std::vector<Xfer> expected = {{true, _IRCLR_, {0}}, {true, _Sn_IRCLR_(3), {0xFF}}, {true, _SLIRCLR_, {0}}};
  EXPECT_EQ(chip.transfers(), expected);
}

TEST(Interrupts, SetMaskIgnoresTheTopByte) {
  spy::Chip chip;
  chip.attach();
  kelchip_setinterruptmask(static_cast<intr_kind>(0xFF123456u));
  // 0xFF123456 is split from the low end: 0x56, 0x34, 0x12, with 0xFF dropped.
  std::vector<Xfer> expected = {{true, _IMR_, {0x56}}, {true, _SIMR_, {0x34}}, {true, _SLIMR_, {0x12}}};
  EXPECT_EQ(chip.transfers(), expected);
}

// ------------------------------------------------------------ ctlkelchip
struct CtlCase {
  const char* name;
  // Held as an int so that the table can also carry numbers that are no command, such as 200 and
  // -1.
  int code;
  std::vector<uint8_t> arg;                     // operand bytes before the call
  std::function<void(spy::Chip&)> setup;        // chip state
  int8_t result;
  std::vector<uint8_t> arg_after;               // operand bytes after the call
  std::vector<Xfer> transfers;                  // exact bus traffic, when given
  // Needed because an empty transfer list is itself an expectation, that of no bus traffic. False
  // means the traffic is not compared.
  bool check_transfers;
};

TEST(Ctlkelchip, CommandTable) {
  auto none = [](spy::Chip&) {};
  // Filler for operand bytes: one that still reads 0xEE after the call was not written. GET_ID
  // shows it, filling seven bytes and leaving the eighth.
  const uint8_t ff = 0xEE;
  // Lock operands use three bits, chip 4, net 2 and PHY 1, and the rest are ignored, so 0xF9
  // unlocks the PHY alone. GET_SYSLOCK returns the top three bits of SYSR: 0xBF >> 5 = 0x05, chip
  // and PHY. Sixteen-bit operands lie low byte first in memory while the register has its high
  // byte at the lower address, hence 0x34, 0x12 is sent as 0x12 and then 0x34. The two link cases,
  // 0x0004 and 0xFFFB, are complements, so bit 2 alone decides.
  const CtlCase cases[] = {
      {"SYS_LOCK all, chip then net then phy", CW_SYS_LOCK, {0x07}, none, 0, {0x07},
       {{true, _CHPLCKR_, {Q8610_CHPLCKR_LOCK_VALUE}},
        {true, _NETLCKR_, {Q8610_NETLCKR_LOCK_VALUE}},
        {true, _PHYLCKR_, {Q8610_PHYLCKR_LOCK_VALUE}}},
       true},
      {"SYS_UNLOCK phy only", CW_SYS_UNLOCK, {0xF9}, none, 0, {0xF9},
       {{true, _PHYLCKR_, {Q8610_PHYLCKR_UNLOCK_KEY}}}, true},
      {"SYS_UNLOCK net", CW_SYS_UNLOCK, {SYS_NET_LOCK}, none, 0, {SYS_NET_LOCK},
       {{true, _NETLCKR_, {Q8610_NETLCKR_UNLOCK_KEY}}}, true},
      {"GET_SYSLOCK", CW_GET_SYSLOCK, {ff}, [](spy::Chip& c) { c.set(_SYSR_, 0xBF); }, 0, {0x05},
       {{false, _SYSR_, {0xBF}}}, true},
      {"SET_IEN unsupported", CW_SET_IEN, {ff}, none, -1, {ff}, {}, true},
      {"GET_IEN unsupported", CW_GET_IEN, {ff}, none, -1, {ff}, {}, true},
      {"SET_SYSCLK unsupported", CW_SET_SYSCLK, {ff}, none, -1, {ff}, {}, true},
      {"GET_SYSCLK unsupported", CW_GET_SYSCLK, {ff}, none, -1, {ff}, {}, true},
      {"code 24", 24, {ff}, none, -1, {ff}, {}, true},
      {"code 31", 31, {ff}, none, -1, {ff}, {}, true},
      {"code 32, past what an enumeration of 0 to 23 could hold", 32, {ff}, none, -1, {ff}, {}, true},
      {"code 200", 200, {ff}, none, -1, {ff}, {}, true},
      {"code -1", -1, {ff}, none, -1, {ff}, {}, true},
      {"GET_PHYSTATUS accepted, nothing done", CW_GET_PHYSTATUS, {1, 2, 3, 4}, none, 0, {1, 2, 3, 4}, {}, true},
      {"GET_ID", CW_GET_ID, {ff, ff, ff, ff, ff, ff, ff, ff}, none, 0, {'Q', '8', '6', '1', '0', 0, 0, ff}, {}, true},
      {"SET_INTRTIME high first", CW_SET_INTRTIME, {0x34, 0x12}, none, 0, {0x34, 0x12},
       {{true, _INTPTMR_, {0x12}}, {true, KELCHIP_OFFSET_INC(_INTPTMR_, 1), {0x34}}}, true},
      {"GET_INTRTIME low first", CW_GET_INTRTIME, {0, 0}, [](spy::Chip& c) { c.set16(_INTPTMR_, 0xABCD); }, 0,
       {0xCD, 0xAB}, {{false, KELCHIP_OFFSET_INC(_INTPTMR_, 1), {0xCD}}, {false, _INTPTMR_, {0xAB}}}, true},
      {"GET_VER low first", CW_GET_VER, {0, 0}, [](spy::Chip& c) { c.set16(_VER_, 0x4661); }, 0, {0x61, 0x46},
       {{false, KELCHIP_OFFSET_INC(_VER_, 1), {0x61}}, {false, _VER_, {0x46}}}, true},
      {"GET_INTERRUPT", CW_GET_INTERRUPT, {0, 0, 0, 0},
       [](spy::Chip& c) { c.set(_IR_, 0x80); c.set(_SIR_, 0x02); c.set(_SLIR_, 0x40); }, 0, {0x80, 0x02, 0x40, 0},
       {}, false},
      {"SET_INTRMASK", CW_SET_INTRMASK, {0x97, 0x01, 0x00, 0xFF}, none, 0, {0x97, 0x01, 0x00, 0xFF},
       {{true, _IMR_, {0x97}}, {true, _SIMR_, {0x01}}, {true, _SLIMR_, {0x00}}}, true},
      {"GET_PHYLINK up", CW_GET_PHYLINK, {ff}, [](spy::Chip& c) { c.phy[1] = 0x0004; }, 0, {PHY_LINK_ON}, {}, false},
      {"GET_PHYLINK down despite other bits", CW_GET_PHYLINK, {ff}, [](spy::Chip& c) { c.phy[1] = 0xFFFB; }, 0,
       {PHY_LINK_OFF}, {}, false},
      {"GET_PHYPOWMODE", CW_GET_PHYPOWMODE, {ff}, [](spy::Chip& c) { c.phy[0] = BMCR_PWDN; }, 0, {PHY_POWER_DOWN},
       {}, false},
  };
  for (const CtlCase& c : cases) {
    SCOPED_TRACE(c.name);
    spy::Chip chip;
    chip.attach();
    // Chip state is put in place before the call and does not count as bus traffic: GET_SYSLOCK
    // expects its one read and nothing else.
    c.setup(chip);
    std::vector<uint8_t> arg = c.arg;
    // An enumeration of 0 to 23 without a fixed underlying type can represent no more than 0 to
    // 31, which is why 32, 200 and -1 are tried besides 24 and 31.
    EXPECT_EQ(ctlkelchip(static_cast<ctlkelchip_type>(c.code), arg.data()), c.result);
    EXPECT_EQ(arg, c.arg_after);
    if (c.check_transfers) {
      EXPECT_EQ(chip.transfers(), c.transfers);
    }
  }
}

// Callers pass the command by number, so the numbering is part of the
// interface: a reordered enumeration would send every later command to the
// wrong handler.
static_assert(CW_SYS_LOCK == 0 && CW_GET_SYSLOCK == 2 && CW_INIT_KELCHIP == 4 && CW_GET_INTRMASK == 8 &&
                  CW_GET_INTRTIME == 10 && CW_GET_ID == 13 && CW_GET_SYSCLK == 16 && CW_RESET_PHY == 17 &&
                  CW_GET_PHYCONF == 19 && CW_GET_PHYSTATUS == 20 && CW_GET_PHYPOWMODE == 22,
              "dispatcher codes 0 to 23 in table order");

struct RouteCase {
  const char* name;
  ctlkelchip_type code;
  std::vector<uint8_t> arg;
  std::function<void(spy::Chip&)> setup;
  std::vector<uint8_t> arg_after;
  // May be null where the operand after the call already proves the route.
  std::function<void(const spy::Chip&)> check;
};

// The commands whose handler is a driver call of its own: each must reach
// that call with the operand it was given.
TEST(Ctlkelchip, RoutesToTheDriverCalls) {
  auto none = [](spy::Chip&) {};
  const uint8_t ee = 0xEE;
  // SET_PHYCONF turns 0x2100 into 0x3100: auto-negotiation is switched on and the speed and duplex
  // bits stay, although the operand names 10 and half. GET_INTRMASK overwrites the filler in the
  // fourth byte with 0, since it stores a full 32-bit value. RESET_PHY gets scripted reads: the
  // value to modify, the reset bit still set, then clear. Register 0 itself keeps the last value
  // written, so the reset bit is still seen there.
  const RouteCase cases[] = {
      {"RESET_KELCHIP is the soft reset", CW_RESET_KELCHIP, {ee}, none, {ee},
       [](const spy::Chip& c) { EXPECT_EQ(c.writes_to(_SYCR0_), std::vector<uint8_t>{SYCR0_RST}); }},
      {"GET_INTRMASK packs IMR, SIMR, SLIMR", CW_GET_INTRMASK, {0, 0, 0, ee},
       [](spy::Chip& c) { c.set(_IMR_, 0x97); c.set(_SIMR_, 0x01); c.set(_SLIMR_, 0x40); }, {0x97, 0x01, 0x40, 0},
       nullptr},
      {"SET_PHYPOWMODE down", CW_SET_PHYPOWMODE, {PHY_POWER_DOWN}, [](spy::Chip& c) { c.phy[0] = 0x3100; },
       {PHY_POWER_DOWN}, [](const spy::Chip& c) { EXPECT_EQ(c.phy[0], 0x3100 | BMCR_PWDN); }},
      {"SET_PHYCONF auto-negotiation", CW_SET_PHYCONF,
       {PHY_CONFBY_SW, PHY_MODE_AUTONEGO, PHY_SPEED_10, PHY_DUPLEX_HALF}, [](spy::Chip& c) { c.phy[0] = 0x2100; },
       {PHY_CONFBY_SW, PHY_MODE_AUTONEGO, PHY_SPEED_10, PHY_DUPLEX_HALF},
       [](const spy::Chip& c) { EXPECT_EQ(c.phy[0], 0x3100); }},
      {"GET_PHYCONF leaves by alone", CW_GET_PHYCONF, {ee, ee, ee, ee}, [](spy::Chip& c) { c.phy[0] = 0x3100; },
       {ee, PHY_MODE_AUTONEGO, PHY_SPEED_100, PHY_DUPLEX_FULL}, nullptr},
      {"RESET_PHY sets the reset bit and waits for it to clear", CW_RESET_PHY, {ee},
       [](spy::Chip& c) { c.phy_script[0] = {0x1000, BMCR_RST | 0x1000, 0x1000}; }, {ee},
       [](const spy::Chip& c) { EXPECT_EQ(c.phy[0], BMCR_RST | 0x1000); }},
  };
  for (const RouteCase& c : cases) {
    SCOPED_TRACE(c.name);
    spy::Chip chip;
    chip.attach();
    c.setup(chip);
    std::vector<uint8_t> arg = c.arg;
    EXPECT_EQ(ctlkelchip(c.code, arg.data()), 0);
    EXPECT_EQ(arg, c.arg_after);
    if (c.check) c.check(chip);
  }
}

// A command that reads or writes its operand, given none: refused like an
// unknown code, with no bus traffic. Commands without an operand, and INIT
// (for which null means "no sizes"), do not care.
TEST(Ctlkelchip, MissingOperandIsRefusedWithoutTouchingTheChip) {
  struct Case {
    ctlkelchip_type code;
    int8_t result;
  };
  // GET_PHYSTATUS returns 0 because it does nothing with its operand. The IEN and SYSCLK commands
  // are refused with or without one.
  const Case cases[] = {
      {CW_SYS_LOCK, -1},       {CW_SYS_UNLOCK, -1},     {CW_GET_SYSLOCK, -1},    {CW_GET_INTERRUPT, -1},
      {CW_CLR_INTERRUPT, -1},  {CW_SET_INTRMASK, -1},   {CW_GET_INTRMASK, -1},   {CW_SET_INTRTIME, -1},
      {CW_GET_INTRTIME, -1},   {CW_GET_ID, -1},         {CW_GET_VER, -1},        {CW_SET_PHYCONF, -1},
      {CW_GET_PHYCONF, -1},    {CW_SET_PHYPOWMODE, -1}, {CW_GET_PHYPOWMODE, -1}, {CW_GET_PHYLINK, -1},
      {CW_GET_PHYSTATUS, 0},   {CW_SET_IEN, -1},        {CW_GET_IEN, -1},        {CW_SET_SYSCLK, -1},
      {CW_GET_SYSCLK, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "code " << int(c.code));
    spy::Chip chip;
    chip.attach();
    EXPECT_EQ(ctlkelchip(c.code, nullptr), c.result);
    // The return value alone would not show a handler that read a register first and noticed the
    // null afterwards.
    EXPECT_TRUE(chip.events().empty());
  }
  // The two operand-less commands that do work still do it.
  spy::Chip chip;
  chip.attach();
  // Two reads are enough here: the value to modify, then one with the reset bit already clear,
  // which ends the wait at its first look.
  chip.phy_script[0] = {0x1000, 0x1000};
  EXPECT_EQ(ctlkelchip(CW_RESET_PHY, nullptr), 0);
  EXPECT_EQ(ctlkelchip(CW_RESET_KELCHIP, nullptr), 0);
  EXPECT_EQ(chip.writes_to(_SYCR0_), std::vector<uint8_t>{SYCR0_RST});
}

TEST(Ctlkelchip, InitWithNullIsResetOnly) {
  spy::Chip chip;
  chip.attach();
  EXPECT_EQ(ctlkelchip(CW_INIT_KELCHIP, nullptr), 0);
  EXPECT_EQ(chip.writes_to(_SYCR0_), std::vector<uint8_t>{SYCR0_RST});
  // Reads and writes are both counted, so the size registers must not even be looked at.
  for (uint8_t n = 0; n < 8; ++n) EXPECT_EQ(chip.accesses_to(_Sn_TX_BSR_(n)) + chip.accesses_to(_Sn_RX_BSR_(n)), 0u);
}

TEST(Ctlkelchip, InitTakesTransmitThenReceiveSizes) {
  spy::Chip chip;
  chip.attach();
  // Bytes 0 to 7 are the transmit sizes, 1 + 2 + 3 + 4 + 5 + 6 + 7 + 4 = 32, and bytes 8 to 15 the
  // receive sizes, 8 + 24 = 32, both exactly at the limit. Index 8 is therefore receive socket 0
  // and index 15 receive socket 7, the two ends checked below.
  uint8_t sizes[16] = {1, 2, 3, 4, 5, 6, 7, 4, 8, 0, 0, 0, 0, 0, 0, 24};
  EXPECT_EQ(ctlkelchip(CW_INIT_KELCHIP, sizes), 0);
  EXPECT_EQ(chip.get(_Sn_TX_BSR_(6)), 7);
  EXPECT_EQ(chip.get(_Sn_RX_BSR_(0)), 8);
  EXPECT_EQ(chip.get(_Sn_RX_BSR_(7)), 24);
}

TEST(Ctlkelchip, ClearInterruptReadsTheOperand) {
  spy::Chip chip;
  chip.attach();
  // One flag for each outer byte and the first and last socket, so a loop that misses either end
  // is caught. Sockets 1 to 6 must see no write, and the socket writes come in rising order
  // between IRCLR and SLIRCLR.
  intr_kind k = static_cast<intr_kind>(IK_IP_CONFLICT | IK_SOCK_0 | IK_SOCK_7 | IK_SOCKL_RA);
  EXPECT_EQ(ctlkelchip(CW_CLR_INTERRUPT, &k), 0);
  std::vector<Xfer> expected = {{true, _IRCLR_, {0x04}},
                                {true, _Sn_IRCLR_(0), {0xFF}},
                                {true, _Sn_IRCLR_(7), {0xFF}},
                                {true, _SLIRCLR_, {0x80}}};
  EXPECT_EQ(chip.transfers(), expected);
}

}  // namespace
