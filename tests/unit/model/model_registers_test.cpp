// Register-level behaviour of the controller model behind raw bus frames.
#include <functional>

#include "tests/unit/model/model_fixture.h"

namespace model_test {
namespace {

namespace q = lanrise::sim::q8610;

// The low four bits of RTL, shifted left by one, are ORed into CIDR0 before it becomes the high
// byte. RTL 0x11 gives 0x84 | 0x02 = 0x86 and so 0x8610, while 0x1F gives 0x84 | 0x1E = 0x9E and
// so 0x9E10.
std::uint16_t identification_word(std::uint8_t cidr0, std::uint8_t cidr1, std::uint8_t rtl) {
  return static_cast<std::uint16_t>(((cidr0 | ((rtl & 0x0F) << 1)) << 8) + cidr1);
}

TEST_F(ModelTest, IdentificationWordIsQ8610OnlyTogetherWithTheRevisionsLowBits) {
  struct Case {
    std::uint8_t rtl;
    std::uint16_t word;
  };
  // 0x11 and 0x21 differ only in the upper half of RTL, which the word ignores. 0x13 adds bit
  // 0x04, which CIDR0 already has set, so it still yields 0x8610.
  for (const Case c : {Case{0x11, 0x8610}, Case{0x21, 0x8610}, Case{0x13, 0x8610}, Case{0x10, 0x8410},
                       Case{0x00, 0x8410}, Case{0x1F, 0x9E10}}) {
    model.set_revision(c.rtl);
    const std::uint8_t cidr1 = read1(CIDR1);
    const std::uint8_t cidr0 = read1(CIDR0);
    const std::uint8_t rtl = read1(RTL);
    EXPECT_EQ(cidr0, 0x84);
    EXPECT_EQ(rtl, c.rtl);
    EXPECT_EQ(identification_word(cidr0, cidr1, rtl), c.word) << "RTL " << int{c.rtl};
  }
  EXPECT_EQ(read16(VER), 0x4610);
}

TEST_F(ModelTest, AbsentChipAndHeldResetReadAllOnesAndIgnoreWrites) {
  for (const bool absent : {true, false}) {
    if (absent)
      model.set_absent(true);
    else
      model.set_reset_pin(false);
    // A block read returns 0xFF for each byte in both states, whatever the registers hold.
    EXPECT_EQ(read(CIDR0, 5), Bytes(5, 0xFF));
    // These writes go out while the chip cannot take them; their absence is checked after it is
    // back, since reads until then show only ones.
    write1(CHPLCKR, q::kChipUnlockKey);
    write1(IMR, 0x55);
    if (absent)
      model.set_absent(false);
    else
      model.set_reset_pin(true);
    // 0xE0 is all three lock bits, 0x80, 0x40 and 0x20, so the chip lock is still engaged.
    EXPECT_EQ(read1(SYSR), 0xE0) << "the unlock key was taken while " << (absent ? "absent" : "held");
    EXPECT_EQ(read1(IMR), 0x00);
  }
  // Only the pass that releases the reset pin counts; being absent and coming back is no hard
  // reset.
  EXPECT_EQ(model.counters().hard_resets, 1u);
}

struct LockCase {
  const char* name;
  std::uint32_t target;
  std::uint32_t lock_reg;
  std::uint8_t unlock_key;
  std::uint8_t lock_value;
  // The SYSR bit that reads 1 while this lock is engaged.
  std::uint8_t sysr_bit;
};
const LockCase kLockCases[] = {
    {"SYCR0 under the chip lock", SYCR0, CHPLCKR, q::kChipUnlockKey, q::kChipLockValue, 0x80},
    {"SHAR under the network lock", SHAR, NETLCKR, q::kNetUnlockKey, q::kNetLockValue, 0x40},
    {"SIPR under the network lock", SIPR, NETLCKR, q::kNetUnlockKey, q::kNetLockValue, 0x40},
    {"LLAR under the network lock", LLAR, NETLCKR, q::kNetUnlockKey, q::kNetLockValue, 0x40},
    {"PHYCR1 under the PHY lock", PHYCR1, PHYLCKR, q::kPhyUnlockKey, q::kPhyLockValue, 0x20},
};

TEST_F(ModelTest, LockedWritesAreDroppedCountedAndRecorded) {
  for (const LockCase& c : kLockCases) {
    SCOPED_TRACE(c.name);
    // The counter keeps growing over the rows, so each row compares against its own starting
    // value.
    const std::uint64_t dropped = model.counters().dropped_locked_writes;
    const std::uint8_t before = read1(c.target);
    // SYCR0's only command is a reset, so a harmless but wrong value is used
    // there: it must not even reach the command decoder.
    write1(c.target, c.target == SYCR0 ? 0x00 : 0x08);
    EXPECT_EQ(read1(c.target), before);
    EXPECT_EQ(model.counters().dropped_locked_writes, dropped + 1);
    // 0x00 is the value that resets the chip once its lock is open, so a count of zero shows that
    // the write was dropped before it was decoded.
    EXPECT_EQ(model.counters().soft_resets, 0u);
    // Collecting the error empties the model's list, so the next row again expects exactly one and
    // TearDown finds none.
    const auto errors = take_errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("lock is engaged"), std::string::npos) << errors[0];
  }
}

TEST_F(ModelTest, UnlockWriteLockSequenceIsClean) {
  EXPECT_EQ(read1(SYSR), 0xE0);
  for (const LockCase& c : kLockCases) {
    // SYCR0 takes no value but the reset command, so writing 0x08 to an unlocked SYCR0 would
    // itself be recorded as an error.
    if (c.target == SYCR0) continue;
    SCOPED_TRACE(c.name);
    write1(c.lock_reg, c.unlock_key);
    EXPECT_EQ(read1(SYSR) & c.sysr_bit, 0);
    write1(c.target, 0x08);
    EXPECT_EQ(read1(c.target), 0x08);
    write1(c.lock_reg, c.lock_value);
    EXPECT_EQ(read1(SYSR) & c.sysr_bit, c.sysr_bit);
  }
  EXPECT_EQ(model.counters().dropped_locked_writes, 0u);
}

TEST_F(ModelTest, WrongLockByteChangesNothing) {
  for (const std::uint32_t reg : {CHPLCKR, NETLCKR, PHYLCKR}) {
    // 0x00 is neither key nor lock value for any of the three registers, so the locks stay as they
    // were and each write leaves one error.
    write1(reg, 0x00);
    EXPECT_EQ(read1(SYSR), 0xE0);
    EXPECT_EQ(take_errors().size(), 1u);
  }
}

TEST_F(ModelTest, SoftResetReturnsRegistersButLeavesThePhy) {
  // Each register is first moved off its reset value; otherwise the checks after the reset would
  // prove nothing.
  configure();
  write16(RTR, 500);
  write1(RCR, 2);
  write1(IMR, 0x17);
  write1(sreg(3, Sn_TTLR), 9);
  write1(sreg(0, Sn_TX_BSR), 4);
  open_udp(0, 68);
  // Power the PHY's auto-negotiation off through the management bus.
  write1(PHYRAR, 0);
  // PHYDIR takes the low byte first, so this is 0x2100: the default 0x3100 without its
  // auto-negotiation bit 0x1000.
  write(PHYDIR, {0x00, 0x21});
  write1(PHYACR, 0x01);
  clock.advance(5us);
  // SYCR0 is under the chip lock, so without the key the reset command would be dropped.
  write1(CHPLCKR, q::kChipUnlockKey);
  write1(SYCR0, 0x00);

  EXPECT_EQ(model.counters().soft_resets, 1u);
  EXPECT_EQ(read1(SYCR0), 0x80);
  // The reset also closes the chip and network locks that were opened above.
  EXPECT_EQ(read1(SYSR), 0xE0);
  EXPECT_EQ(read(SHAR, 6), Bytes(6, 0));
  EXPECT_EQ(read(SIPR, 4), Bytes(4, 0));
  EXPECT_EQ(read16(RTR), 2000);
  EXPECT_EQ(read1(RCR), 8);
  EXPECT_EQ(read1(IMR), 0);
  EXPECT_EQ(read1(sreg(3, Sn_TTLR)), 0x80);
  EXPECT_EQ(read1(sreg(0, Sn_TX_BSR)), 2);
  EXPECT_EQ(read1(sreg(0, Sn_SR)), 0x00);
  EXPECT_EQ(read16(sreg(0, Sn_TX_FSR)), 2048);
  EXPECT_EQ(model.peek(PHYSR) & 0x01, 0x01) << "link lost by a soft reset";
  write1(PHYRAR, 0);
  write1(PHYACR, 0x02);
  clock.advance(5us);
  // Still the 0x2100 written before the reset, so the PHY kept its own register.
  EXPECT_EQ(read(PHYDOR, 2), (Bytes{0x00, 0x21}));

  model.set_reset_pin(false);
  model.set_reset_pin(true);
  write1(PHYRAR, 0);
  write1(PHYACR, 0x02);
  clock.advance(5us);
  EXPECT_EQ(read(PHYDOR, 2), (Bytes{0x00, 0x31})) << "the reset pin resets the PHY too";
  EXPECT_EQ(model.counters().hard_resets, 1u);
}

TEST_F(ModelTest, PhyAccessTakesFiveMicroseconds) {
  write1(PHYRAR, 1);
  write1(PHYACR, 0x02);
  // Stopping 1 ns short and then stepping 1 ns pins the end of the access to exactly 5 us.
  clock.advance(4999ns);
  EXPECT_EQ(read1(PHYACR), 0x02);
  clock.advance(1ns);
  EXPECT_EQ(read1(PHYACR), 0x00);
  // Low byte first: BMSR with link and auto-negotiation complete.
  EXPECT_EQ(read(PHYDOR, 2), (Bytes{0x2D, 0x78}));
}

TEST_F(ModelTest, BmcrResetSelfClearsAfterOneHundredMicroseconds) {
  // Each call spends 5 us of virtual time on the management read, which the timing below has to
  // allow for.
  auto bmcr = [&] {
    write1(PHYRAR, 0);
    write1(PHYACR, 0x02);
    clock.advance(5us);
    const Bytes v = read(PHYDOR, 2);
    return static_cast<std::uint16_t>(v[0] | (v[1] << 8));
  };
  write1(PHYRAR, 0);
  write(PHYDIR, {0x00, 0x81});  // reset, 10 Mbit/s, full duplex
  write1(PHYACR, 0x01);
  // The write reaches the PHY only when its 5 us access ends, and the 100 us of the reset count
  // from there.
  const Nanos written = clock.now() + 5us;
  clock.advance(5us);
  // Not the 0x8100 that was written: the PHY shows its defaults, 0x3100, together with the reset
  // bit 0x8000.
  EXPECT_EQ(bmcr(), 0xB100);
  EXPECT_EQ(read1(PHYSR) & 0x01, 0) << "no link while the PHY resets";
  // The read itself takes 5 us, so starting it 5 us and 1 ns early makes it finish 1 ns before the
  // reset ends.
  clock.advance_to(written + 100us - 5us - 1ns);
  EXPECT_EQ(bmcr(), 0xB100);
  clock.advance_to(written + 100us);
  EXPECT_EQ(bmcr(), 0x3100);
}

TEST_F(ModelTest, PhyStatusFollowsLinkPowerAndMode) {
  using lanrise::sim::Q8610Model;
  struct Case {
    const char* name;
    std::function<void(Q8610Model&)> set;
    std::uint8_t physr;
    std::uint16_t bmsr;
  };
  // 0x782D and 0x7809 differ in 0x20 and 0x04, auto-negotiation complete and link up, so every row
  // without a link reads 0x7809. The link due in 1 ms is still down, because the row takes only 5
  // us.
  const Case cases[] = {
      {"100 full", [](Q8610Model&) {}, 0x01, 0x782D},
      {"10 half",
       [](Q8610Model& m) { m.set_phy_mode(lanrise::sim::PhySpeed::mbps10, lanrise::sim::PhyDuplex::half); },
       0x07, 0x782D},
      {"no cable", [](Q8610Model& m) { m.set_link(false); }, 0x00, 0x7809},
      {"link only later", [&](Q8610Model& m) { m.set_link_up_at(clock.now() + 1ms); }, 0x00, 0x7809},
      {"PHYCR1 power down", [](Q8610Model& m) { m.poke(PHYCR1, 0x20); }, 0x00, 0x7809},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row has its own model without a segment, so settings do not carry over. TearDown looks
    // only at the fixture's model, hence the error check at the end of the row.
    Q8610Model m{clock, nullptr};
    c.set(m);
    Bytes out(1);
    m.bus_read(frame(PHYSR, true), out);
    EXPECT_EQ(out[0], c.physr);
    m.bus_write(frame(PHYRAR, false), Bytes{1});
    m.bus_write(frame(PHYACR, false), Bytes{0x02});
    clock.advance(5us);
    Bytes v(2);
    m.bus_read(frame(PHYDOR, true), v);
    EXPECT_EQ(v[0] | (v[1] << 8), c.bmsr);
    EXPECT_TRUE(m.protocol_errors().empty());
  }
  lanrise::sim::Q8610Model late{clock, nullptr};
  late.set_link_up_at(clock.now() + 1ms);
  clock.advance(1ms);
  EXPECT_EQ(late.peek(PHYSR), 0x01) << "link due at its time";
}

TEST_F(ModelTest, TickCounterCountsHundredMicrosecondsFromItsRestart) {
  clock.advance(1ms);
  write1(TCNTRCLR, 0xFF);
  clock.advance(1250us);
  // 1250 us hold twelve full ticks of 100 us. Had the first millisecond still counted, the value
  // would be 22.
  EXPECT_EQ(read16(TCNTR), 12);
}

}  // namespace
}  // namespace model_test
