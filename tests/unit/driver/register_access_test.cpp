// Frames formed by the four access operations and the hook registration.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "kelchip_conf.h"
#include "spy_chip.h"

using spy::Event;
using spy::Kind;

namespace {

// The critical section is the outer pair and chip select the inner one, so the chip is released
// before the critical section ends.
std::vector<Event> bracketed(Event xfer) {
  return {Event{Kind::enter}, Event{Kind::select}, std::move(xfer), Event{Kind::deselect}, Event{Kind::exit}};
}

struct FrameCase {
  std::string name;
  // Deferred, so that the access runs only once a spy is attached for its own case.
  std::function<void()> op;
  Event expected;
};

// The opcode is the block number from the low address bits combined with 0x40 for a read or 0x60
// for a write: socket 7's RX block is 0x1F, so reading it gives 0x5F. In the wrap case the offset
// goes from 0xFFFF to 0x0000 and the opcode stays 0x49, since the overflow does not reach the
// block bits.
TEST(RegisterAccess, EachOperationIsOneBracketedFrameWithOpcodeAndAddress) {
  // Static storage lets the lambdas use the buffer without capturing it.
  static uint8_t buf3[3] = {1, 2, 3};
  const FrameCase cases[] = {
      {"read SYSR", [] { (void)KELCHIP_READ(_SYSR_); }, {Kind::read, 0x40, 0x2000, {0x00}, 1}},
      {"write Sn_CR(3)", [] { KELCHIP_WRITE(_Sn_CR_(3), Sn_CR_OPEN); }, {Kind::write, 0x6D, 0x0010, {0x01}, 1}},
      {"read RX buffer of socket 7 at 0xFFFF",
       [] { (void)KELCHIP_READ((0xFFFFu << 8) + KELCHIP_RXBUF_BLOCK(7)); },
       {Kind::read, 0x5F, 0xFFFF, {0x00}, 1}},
      {"offset increment wraps inside the block",
       [] { (void)KELCHIP_READ(KELCHIP_OFFSET_INC((0xFFFFu << 8) + KELCHIP_SREG_BLOCK(2), 1)); },
       {Kind::read, 0x49, 0x0000, {0x00}, 1}},
      {"write buffer to SIPR", [] { KELCHIP_WRITE_BUF(_SIPR_, buf3, 3); }, {Kind::write, 0x60, 0x4138, {1, 2, 3}, 3}},
      {"read buffer from TX buffer of socket 1",
       [] {
         uint8_t b[2];
         KELCHIP_READ_BUF((0x1234u << 8) + KELCHIP_TXBUF_BLOCK(1), b, 2);
       },
       {Kind::read, 0x46, 0x1234, {0, 0}, 2}},
      {"zero-length read buffer still brackets",
       [] { KELCHIP_READ_BUF(_SHAR_, buf3, 0); },
       {Kind::read, 0x40, 0x4120, {}, 0}},
      {"zero-length write buffer still brackets",
       [] { KELCHIP_WRITE_BUF(_Sn_DIPR_(0), buf3, 0); },
       {Kind::write, 0x61, 0x0120, {}, 0}},
  };
  for (const FrameCase& c : cases) {
    SCOPED_TRACE(c.name);
    spy::Chip chip;
    chip.attach();
    c.op();
    EXPECT_EQ(chip.events(), bracketed(c.expected));
  }
}

TEST(RegisterAccess, ReadReturnsTheByteTheHookStores) {
  spy::Chip chip;
  chip.attach();
  chip.set(_RTL_, 0x11);
  EXPECT_EQ(KELCHIP_READ(_RTL_), 0x11);
}

// Tests that register hooks of their own put the driver's defaults back.
class Registration : public ::testing::Test {
 protected:
  // Runs after the test body, when a Chip local to it is already gone. Tests without a Chip depend
  // on this, or their empty hooks would stay installed for later tests.
  void TearDown() override {
    reg_kelchip_cris_cbfunc(nullptr, nullptr);
    reg_kelchip_cs_cbfunc(nullptr, nullptr);
    reg_kelchip_qspi_cbfunc(nullptr, nullptr);
  }
};

TEST_F(Registration, DefaultReadHookLeavesResultZeroAndBufferUnchanged) {
  reg_kelchip_cris_cbfunc(nullptr, nullptr);
  reg_kelchip_cs_cbfunc(nullptr, nullptr);
  reg_kelchip_qspi_cbfunc(nullptr, nullptr);
  EXPECT_EQ(KELCHIP_READ(_RTL_), 0);
  // Nonzero contents show that the default read hook stores nothing, not even zeros.
  uint8_t buf[4] = {9, 8, 7, 6};
  KELCHIP_READ_BUF(_SIPR_, buf, 4);
  EXPECT_EQ(buf[0], 9);
  EXPECT_EQ(buf[3], 6);
}

void noop() {}
void noop_rw(uint8_t, uint16_t, uint8_t*, uint16_t) {}

// Hooks are replaced in pairs, so a null on either side drops the valid partner too. The null
// comes second for the critical section and first for chip select. The final registration shows
// that two valid pointers are both kept.
TEST_F(Registration, OneNullPointerInstallsBothDefaults) {
  reg_kelchip_cris_cbfunc(noop, nullptr);
  EXPECT_EQ(KELCHIP.CRIS._enter, &kelchip_cris_enter);
  EXPECT_EQ(KELCHIP.CRIS._exit, &kelchip_cris_exit);
  reg_kelchip_cris_cbfunc(nullptr, noop);
  EXPECT_EQ(KELCHIP.CRIS._enter, &kelchip_cris_enter);

  reg_kelchip_cs_cbfunc(nullptr, noop);
  EXPECT_EQ(KELCHIP.CS._select, &kelchip_cs_select);
  EXPECT_EQ(KELCHIP.CS._deselect, &kelchip_cs_deselect);

  reg_kelchip_qspi_cbfunc(noop_rw, nullptr);
  EXPECT_EQ(KELCHIP.IF.QSPI_IF._read_qspi, &kelchip_qspi_read);
  EXPECT_EQ(KELCHIP.IF.QSPI_IF._write_qspi, &kelchip_qspi_write);

  reg_kelchip_qspi_cbfunc(noop_rw, noop_rw);
  EXPECT_EQ(KELCHIP.IF.QSPI_IF._read_qspi, &noop_rw);
  EXPECT_EQ(KELCHIP.IF.QSPI_IF._write_qspi, &noop_rw);
}

TEST_F(Registration, SpyLosesTrafficOnceDefaultsAreBack) {
  spy::Chip chip;
  chip.attach();
  // Only the bus hooks are replaced. The critical section and select hooks still log to the spy,
  // so the check looks for write events and not for an empty log.
  reg_kelchip_qspi_cbfunc(nullptr, nullptr);
  KELCHIP_WRITE(_SYCR0_, 0);
  for (const Event& e : chip.events()) EXPECT_NE(e.kind, Kind::write);
}

// The record as the image starts with it. Any hook registration overwrites
// the bus view of the interface union, so it is looked at in a fresh process.
TEST(Record, InitialValues) {
  // The checks are folded into one boolean because that is what the callback returns. No Chip may
  // be created here: even its destructor registers bus hooks and so overwrites the union.
  spy::expect_in_fresh_process([] {
    bool ok = KELCHIP.if_mode == 0x0240;
    ok = ok && std::string(reinterpret_cast<const char*>(KELCHIP.id)) == "Q8610";
    // The name takes five bytes and the remaining three must be zero; the first of them also ends
    // the string built above.
    for (int i = 5; i < 8; ++i) ok = ok && KELCHIP.id[i] == 0;
    ok = ok && KELCHIP.IF.BUS._read_data == &kelchip_bus_readdata;
    return ok && KELCHIP.IF.BUS._write_data == &kelchip_bus_writedata;
  });
}

}  // namespace
