/*
 * Checks the simulated HSPI controller from both ends: the kitseq helpers drive it as a bus driver
 * would, while a RecordingDevice keeps what arrives at the far side. The tests compare frame
 * contents, clock counts, simulated times and the list of wire violations. A frame begins with a
 * configuration call made while the controller is disabled, continues with the pushed entries, and
 * is over once the controller is idle. A table of faulty sequences then has to leave given texts
 * in the violation list, and well-formed frames in single, dual and quad format have to leave
 * none.
 */
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <numeric>
#include <sstream>
#include <string>

#include "kit_frames.h"

using lanrise::host::Lanes;
using lanrise::host::Mcu;
using lanrise::host::Nanos;
using namespace kitseq;

namespace {

class Hspi : public ::testing::Test {
 protected:
  // Mcu::instance() is shared by all tests in the program, so each one starts and ends with a
  // reset; otherwise time, counters and violations would run on from one test into the next.
  void SetUp() override {
    mcu().power_on_reset();
    SystemInit();
    mcu().attach_bus_device(&dev);
    bus_setup();
  }
  void TearDown() override { mcu().power_on_reset(); }
  static Mcu& mcu() { return Mcu::instance(); }
  static Nanos now() { return mcu().clock().now(); }
  // Joins the recorded texts, one per line, so that a comparison that fails prints what the
  // controller objected to.
  std::string violations() const {
    std::string all;
    for (const auto& v : mcu().wire_violations()) all += v.what + "\n";
    return all;
  }
  // The shared Mcu is handed this member's address, so the device has to outlive all bus activity
  // of the test.
  RecordingDevice dev;
};

// Time of the frame on the wire, from its first clock to its last: the first
// push of a frame goes out at once, and the frame's end is its last activity.
struct Timed {
  Nanos start;
  Nanos end;
};

// With the divider of 16 from bus_setup(), 150 MHz gives 9.375 MHz, or 320/3 ns per clock. The
// times expected in the following tests are built on that figure.
TEST_F(Hspi, InputClockIsHclkAndTheBusRunsAtOneSixteenth) {
  EXPECT_EQ(mcu().hspi_input_clock_hz(), 150'000'000u);
}

TEST_F(Hspi, DualWriteSendsTurnaroundThenExactlyTheDataBytes) {
  const std::array<uint8_t, 3> data{0x11, 0x22, 0x33};
  // The turnaround byte costs 4 clocks on the bus but is not payload: 8 + 8 + 4 + 12 = 32 bus
  // clocks against 12 payload clocks, and the device sees three bytes, not four.
  lanes_write(false, 0x61, 0x1234, data);
  ASSERT_EQ(dev.writes.size(), 1u);
  const auto& f = dev.writes[0];
  EXPECT_EQ(f.info.lanes, Lanes::dual);
  EXPECT_FALSE(f.info.host_reads);
  EXPECT_EQ(f.info.opcode, 0x61);
  EXPECT_EQ(f.info.address, 0x1234);
  EXPECT_EQ(f.data, std::vector<uint8_t>(data.begin(), data.end()));
  EXPECT_TRUE(dev.reads.empty());
  const auto s = mcu().hspi_stats();
  EXPECT_EQ(s.frames, 1u);
  EXPECT_EQ(s.data_bytes, 3u);
  EXPECT_EQ(s.bus_clocks, 8u + 8u + 4u + 4u * 3u);
  EXPECT_EQ(s.payload_clocks, 12u);
  EXPECT_EQ(violations(), "");
}

TEST_F(Hspi, DualSingleByteReadTakes24ClocksOf106nsAndAThird) {
  configure(lanes_def(false, true, 1), false);
  const Nanos t0 = now();
  // Sent without push(), whose flag poll could move the clock between t0 and the start of the
  // frame and spoil the exact times below.
  HSPI_SendData(0x40);
  HSPI_SendData(0x0001);
  // The poll inside pull() has to end exactly when the byte is complete, not at some later polling
  // step: 24 clocks * 320/3 ns = 2560 ns.
  const uint8_t got = pull();
  // The byte is complete after opcode 8 + address 8 + wait 4 + data 4 clocks.
  EXPECT_EQ(now() - t0, Nanos(2560));
  wait_idle();
  EXPECT_EQ(got, dev.pattern[1]);
  EXPECT_EQ(mcu().last_activity() - t0, Nanos(2560));
  const auto s = mcu().hspi_stats();
  EXPECT_EQ(s.bus_clocks, 24u);
  EXPECT_EQ(s.payload_clocks, 4u);
  EXPECT_EQ(s.data_bytes, 1u);
  ASSERT_EQ(dev.reads.size(), 1u);
  EXPECT_TRUE(dev.reads[0].info.host_reads);
  // The device is asked at the start of the data phase, after the wait cycles.
  EXPECT_EQ(dev.reads[0].when - t0, Nanos(2133));  // 20 clocks
  EXPECT_EQ(violations(), "");
}

TEST_F(Hspi, DualReadGivesExactlyTheRequestedBytesAfterFourWaitClocks) {
  std::array<uint8_t, 5> buf{};
  lanes_read(false, 0x43, 0x0010, buf);
  ASSERT_EQ(dev.reads.size(), 1u);
  EXPECT_EQ(dev.reads[0].data.size(), 5u);
  // Address 0x10 is a multiple of the pattern's 8 bytes, so the five bytes are pattern[0] to
  // pattern[4].
  for (std::size_t i = 0; i < buf.size(); ++i) EXPECT_EQ(buf[i], dev.pattern[(0x10 + i) % 8]) << i;
  EXPECT_EQ(mcu().hspi_stats().bus_clocks, 8u + 8u + 4u + 4u * 5u);
  // Nothing is left over in the receive FIFO.
  EXPECT_EQ(HSPI_GetFlagStatus(HSPI_FLAG_RX_FIFO_NOT_EMPTY), RESET);
  EXPECT_EQ(violations(), "");
}

TEST_F(Hspi, LongDualWriteKeepsExactTimeAcrossTheWholeFrame) {
  std::vector<uint8_t> data(2048);
  // The values wrap after 255, so the 2048 bytes are eight runs of 0 to 255, and a lost or doubled
  // byte shifts the rest.
  std::iota(data.begin(), data.end(), 0);
  configure(lanes_def(false, false, 2048), false);
  const Nanos t0 = now();
  HSPI_SendData(0x62);
  push(0x0000);
  push(0x00);
  // The frame is far longer than the transmit FIFO, so each byte has to wait for room, and the
  // waiting must leave no gap on the wire.
  for (auto b : data) push(b);
  wait_idle();
  const std::uint64_t clocks = 8 + 8 + 4 + 4 * 2048;
  EXPECT_EQ(mcu().hspi_stats().bus_clocks, clocks);
  EXPECT_EQ(mcu().hspi_stats().payload_clocks, 4u * 2048u);
  // 8212 clocks of 320/3 ns: 875946.67 ns, rounded once, not once per entry.
  EXPECT_EQ(mcu().last_activity() - t0, Nanos(clocks * 320 / 3));
  ASSERT_EQ(dev.writes.size(), 1u);
  EXPECT_EQ(dev.writes[0].data, data);
  // A write reaches the device as a whole, at the end of its last clock.
  EXPECT_EQ(dev.writes[0].when, mcu().last_activity());
  EXPECT_EQ(violations(), "");
}

TEST_F(Hspi, TransmitFifoHoldsThirtyTwoEntriesAndDrainsAtWireSpeed) {
  configure(lanes_def(false, false, 40), false);
  HSPI_SendData(0x60);  // goes straight onto the wire
  HSPI_SendData(0x0000);
  // The address and these 31 zeros make the 32 waiting entries; the opcode no longer counts, as it
  // is already being clocked out.
  for (int i = 0; i < 31; ++i) HSPI_SendData(0);
  const Nanos t = now();
  // 32 waiting: the not-full poll lasts until the oldest, the address, starts
  // once the opcode's 8 clocks are out.
  EXPECT_EQ(HSPI_GetFlagStatus(HSPI_FLAG_TX_FIFO_NOT_FULL), SET);
  EXPECT_EQ(now() - t, Nanos(8 * 320 / 3));
  // Short of its entries the frame stays busy; the poll only costs its time.
  const Nanos before = now();
  // The frame was configured for 43 entries, namely opcode, address, turnaround and 40 data bytes,
  // but only 33 were pushed.
  EXPECT_EQ(HSPI_GetFlagStatus(HSPI_FLAG_BUSY), SET);
  EXPECT_EQ(now() - before, lanrise::host::kFlagPollCost);
  EXPECT_EQ(violations(), "");
}

TEST_F(Hspi, SingleReadExchangesHeaderAndKeepsOnlyTheDataBytes) {
  std::array<uint8_t, 3> buf{};
  // Each push also clocks a byte in, so the result holds 4 header bytes and 3 data bytes, 56
  // clocks in all. The device drives nothing during the header, which therefore reads 0xFF.
  const auto all = single_read(0x05, 0x0102, buf);
  ASSERT_EQ(all.size(), 7u);
  EXPECT_EQ(all[0], 0xFF);
  EXPECT_EQ(all[3], 0xFF);
  // 0x102 is 258, and 258 % 8 = 2, so the data starts at pattern[2].
  EXPECT_EQ(buf[0], dev.pattern[0x102 % 8]);
  EXPECT_EQ(buf[2], dev.pattern[(0x102 + 2) % 8]);
  ASSERT_EQ(dev.reads.size(), 1u);
  EXPECT_EQ(dev.reads[0].info.lanes, Lanes::single);
  EXPECT_TRUE(dev.reads[0].info.host_reads);
  EXPECT_EQ(dev.reads[0].info.opcode, 0x05);
  EXPECT_EQ(dev.reads[0].info.address, 0x0102);
  EXPECT_EQ(dev.reads[0].data.size(), 3u);
  const auto s = mcu().hspi_stats();
  EXPECT_EQ(s.bus_clocks, 8u * 7u);
  EXPECT_EQ(s.payload_clocks, 8u * 3u);
  EXPECT_EQ(s.data_bytes, 3u);
  EXPECT_EQ(violations(), "");
}

TEST_F(Hspi, SingleWriteTakesDirectionFromOpcodeBitFive) {
  const std::array<uint8_t, 2> data{0xDE, 0xAD};
  // 0xE9 is binary 1110 1001: bit 5 is set, which makes it a write. Address 0xFFFE also shows that
  // both address bytes arrive in the right order.
  single_write(0xE9, 0xFFFE, data);  // lane bits 11 also clock single-lane
  ASSERT_EQ(dev.writes.size(), 1u);
  EXPECT_EQ(dev.writes[0].info.lanes, Lanes::single);
  EXPECT_FALSE(dev.writes[0].info.host_reads);
  EXPECT_EQ(dev.writes[0].info.address, 0xFFFE);
  EXPECT_EQ(dev.writes[0].data, std::vector<uint8_t>(data.begin(), data.end()));
  EXPECT_EQ(violations(), "");
}

TEST_F(Hspi, QuadFramesClockAddressAndDataOnFourLines) {
  const std::array<uint8_t, 4> data{1, 2, 3, 4};
  lanes_write(true, 0xA5, 0x0200, data);
  std::array<uint8_t, 4> buf{};
  // 0xA5 and 0x85 share the lane bits 10 for quad and differ in bit 5, which is set for the write
  // and clear for the read.
  lanes_read(true, 0x85, 0x0200, buf);
  ASSERT_EQ(dev.writes.size(), 1u);
  ASSERT_EQ(dev.reads.size(), 1u);
  EXPECT_EQ(dev.writes[0].info.lanes, Lanes::quad);
  EXPECT_EQ(dev.writes[0].data, std::vector<uint8_t>(data.begin(), data.end()));
  EXPECT_EQ(dev.reads[0].info.lanes, Lanes::quad);
  EXPECT_EQ(buf[0], dev.pattern[0]);
  const auto s = mcu().hspi_stats();
  // write: 8 + 4 + 2 turnaround + 2 per byte; read: 8 + 4 + 2 wait + 2 per byte
  EXPECT_EQ(s.bus_clocks, 2u * (8u + 4u + 2u + 2u * 4u));
  EXPECT_EQ(s.payload_clocks, 2u * 2u * 4u);
  EXPECT_EQ(violations(), "");
}

TEST_F(Hspi, ReadsWithoutADeviceSeeTheLinesHigh) {
  mcu().attach_bus_device(nullptr);
  std::array<uint8_t, 2> buf{};
  lanes_read(false, 0x40, 0, buf);
  EXPECT_EQ(buf[0], 0xFF);
  EXPECT_EQ(buf[1], 0xFF);
  std::array<uint8_t, 1> one{};
  single_read(0x00, 0, one);
  EXPECT_EQ(one[0], 0xFF);
}

TEST_F(Hspi, TraceWritesOneLinePerFrameWithStartTimeAndData) {
  std::ostringstream out;
  mcu().set_bus_trace(&out);
  // With a two-byte pattern, address 1 picks pattern[1], the 10 at the end of the first trace
  // line.
  dev.pattern = {0x00, 0x10};
  configure(lanes_def(false, true, 1), false);
  const Nanos t0 = now();
  HSPI_SendData(0x40);
  HSPI_SendData(0x0001);
  pull();
  wait_idle();
  configure(lanes_def(false, false, 2), false);
  const Nanos t1 = now();
  HSPI_SendData(0x60);
  HSPI_SendData(0x0010);
  HSPI_SendData(0);
  HSPI_SendData(0xAB);
  HSPI_SendData(0xCD);
  wait_idle();
  // A read of length 0 is still a frame: it gets its own trace line, which ends after len=0
  // without a trailing space.
  configure(lanes_def(false, true, 0), false);
  const Nanos t2 = now();
  HSPI_SendData(0x40);
  HSPI_SendData(0x2000);
  wait_idle();
  EXPECT_EQ(out.str(), "t=" + std::to_string(t0.count()) + " R op=40 addr=0001 len=1 10\n" +
                           "t=" + std::to_string(t1.count()) + " W op=60 addr=0010 len=2 ab cd\n" +
                           "t=" + std::to_string(t2.count()) + " R op=40 addr=2000 len=0\n");
}

// ---------------------------------------------------------------- wire checks
struct BadSequence {
  const char* name;
  std::function<void(RecordingDevice&)> run;
  const char* expected;  // fragment of the recorded violation
};

// Takes 32-bit entries as they are, so a test can push values that lanes_write() could not
// express. `len` counts data bytes only: a full frame needs len + 3 entries, and with fewer
// wait_idle() would report a failure of its own.
void dual_write_raw(std::initializer_list<uint32_t> entries, uint32_t len) {
  configure(lanes_def(false, false, len), false);
  for (auto e : entries) push(e);
  wait_idle();
}

const BadSequence kBad[] = {
    {"config_while_enabled",
     [](RecordingDevice&) {
       // Nothing here enables the controller; the case relies on it being enabled already once the
       // fixture's set-up is done.
       auto d = lanes_def(false, true, 1);
       HSPI_DualSPI_Config(&d);
     },
     "while the controller is enabled"},
    {"standard_config_while_enabled",
     [](RecordingDevice&) {
       HSPI_StandardSpiDef d{0, HSPI_SandardSPI_TxRx, 5, 5};
       HSPI_StandardSPI_Config(&d);
     },
     "while the controller is enabled"},
    {"push_while_disabled",
     [](RecordingDevice&) {
       HSPI_Cmd(DISABLE);
       HSPI_SendData(0x40);
     },
     "pushed while the controller is disabled"},
    {"too_many_entries",
     [](RecordingDevice&) {
       // A dual read takes just two entries, opcode and address. Its wait clocks come from
       // Wait_Cycles, so the 0x00 is a third entry that has no place.
       configure(lanes_def(false, true, 1), false);
       push(0x40);
       push(0x0000);
       push(0x00);
     },
     "more entries than the frame configuration allows"},
    {"second_frame_without_reconfiguring",
     [](RecordingDevice&) {
       // The four entries complete the frame for one data byte. The next opcode needs a new
       // configure() first, even though the controller is idle.
       dual_write_raw({0x60, 0x0000, 0x00, 0x01}, 1);
       push(0x60);
     },
     "more entries than the frame configuration allows"},
    {"too_few_entries",
     [](RecordingDevice&) {
       // Two data bytes need 2 + 3 = 5 entries: opcode, address, turnaround and data. The second
       // data byte is left out.
       configure(lanes_def(false, false, 2), false);
       push(0x60);
       push(0x0000);
       push(0x00);
       push(0x01);
       HSPI_Cmd(DISABLE);
     },
     "frame cut short: controller disabled after 4 of 5 entries"},
    {"disabled_while_clocking",
     [](RecordingDevice&) {
       // All entries this read needs are pushed, but its 8 + 8 + 4 + 32 = 52 clocks have hardly
       // begun when the controller is disabled.
       configure(lanes_def(false, true, 8), false);
       HSPI_SendData(0x40);
       HSPI_SendData(0x0000);
       HSPI_Cmd(DISABLE);
     },
     "still on the wire"},
    {"dual_write_turnaround_not_zero", [](RecordingDevice&) { dual_write_raw({0x60, 0x0000, 0x55, 0x01}, 1); },
     "turnaround entry of a dual write is 0x55 instead of 0x00"},
    {"quad_write_turnaround_not_zero",
     [](RecordingDevice&) {
       const std::array<uint8_t, 1> d{7};
       lanes_write(true, 0xA0, 0, d, 0xFF);
     },
     "turnaround entry of a quad write is 0xFF"},
    {"single_read_turnaround_not_ff",
     [](RecordingDevice&) {
       std::array<uint8_t, 1> b{};
       single_read(0x00, 0, b, 0x00);
     },
     "single-lane read: turnaround byte is 0x00 instead of 0xFF"},
    {"single_read_data_push_not_ff",
     [](RecordingDevice&) {
       std::array<uint8_t, 2> b{};
       single_read(0x00, 0, b, 0xFF, 0x00);
     },
     "single-lane read: data-phase push 0x00 instead of 0xFF"},
    {"single_write_turnaround_not_zero",
     [](RecordingDevice&) {
       const std::array<uint8_t, 1> d{1};
       single_write(0x20, 0, d, 0xFF);
     },
     "single-lane write: turnaround byte is 0xFF instead of 0x00"},
    {"instruction_len_not_8",
     [](RecordingDevice&) {
       // In this case and the three after it the configuration alone has to be recorded; no entry
       // is pushed.
       auto d = lanes_def(false, true, 1);
       d.Instruction_Len = 1;
       configure(d, false);
     },
     "instruction length is not 8 bits"},
    {"address_len_not_16",
     [](RecordingDevice&) {
       auto d = lanes_def(false, false, 1);
       d.Address_Len = 6;
       configure(d, false);
     },
     "address length is not 16 bits"},
    {"dual_read_wait_not_4",
     [](RecordingDevice&) {
       auto d = lanes_def(false, true, 1);
       d.Wait_Cycles = 2;
       configure(d, false);
     },
     "dual read with 2 wait cycles instead of 4"},
    {"quad_read_wait_not_2",
     [](RecordingDevice&) {
       auto d = lanes_def(true, true, 1);
       d.Wait_Cycles = 4;
       configure(d, true);
     },
     "quad read with 4 wait cycles instead of 2"},
    {"receive_on_empty_fifo",
     [](RecordingDevice&) {
       configure(lanes_def(false, true, 1), false);
       push(0x40);
       push(0x0000);
       HSPI_ReceiveData();  // the byte is still on the wire
     },
     "ReceiveData on an empty receive FIFO"},
    {"receive_fifo_overflow",
     [](RecordingDevice&) {
       // Nothing pulls while the 40 bytes come in, so they pile up in the receive FIFO. The frame
       // must still come to its end, or wait_idle() adds a failure.
       configure(lanes_def(false, true, 40), false);
       push(0x40);
       push(0x0000);
       wait_idle();
     },
     "receive FIFO overflow"},
    {"address_above_16_bits", [](RecordingDevice&) { dual_write_raw({0x60, 0x10000, 0x00, 0x01}, 1); }, "address entry 0x10000 above 0xFFFF"},
    {"data_above_8_bits", [](RecordingDevice&) { dual_write_raw({0x60, 0x0000, 0x00, 0x100}, 1); }, "data entry 0x100 above 0xFF"},
    {"single_lane_opcode_in_dual_frame", [](RecordingDevice&) { dual_write_raw({0x20, 0x0000, 0x00, 0x01}, 1); },
     "lane bits ask for a single frame, clocked as dual"},
    {"dual_opcode_in_quad_frame",
     [](RecordingDevice&) {
       // 0x60 has 01 in its top two bits, which stands for dual; quad would be 10, as in 0xA0.
       const std::array<uint8_t, 1> d{1};
       lanes_write(true, 0x60, 0, d);
     },
     "lane bits ask for a dual frame, clocked as quad"},
    {"quad_opcode_in_single_frame",
     [](RecordingDevice&) {
       std::array<uint8_t, 1> b{};
       single_read(0x80, 0, b);
     },
     "lane bits ask for a quad frame, clocked as single"},
};

// GoogleTest finds this overload by the argument's type and prints the case name with it; without
// it a failing case would be shown as raw bytes.
void PrintTo(const BadSequence& b, std::ostream* os) { *os << b.name; }

class HspiBadSequence : public Hspi, public ::testing::WithParamInterface<BadSequence> {};

TEST_P(HspiBadSequence, IsRecordedAsAViolation) {
  GetParam().run(dev);
  // Looks for the fragment anywhere in the list, so a sequence may record further violations
  // without failing.
  EXPECT_NE(violations().find(GetParam().expected), std::string::npos) << "recorded:\n" << violations();
}

// Each case name becomes part of a test name, so it has to be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Table, HspiBadSequence, ::testing::ValuesIn(kBad), [](const auto& info) { return std::string(info.param.name); });

TEST_F(Hspi, ViolationCarriesTheTimeItHappened) {
  // The comparison with exactly 5000 ns also requires that the fixture's set-up takes no simulated
  // time, and the count of one that disabling an idle controller is no violation.
  mcu().clock().advance(Nanos(5000));
  HSPI_Cmd(DISABLE);
  HSPI_SendData(1);
  ASSERT_EQ(mcu().wire_violations().size(), 1u);
  EXPECT_EQ(mcu().wire_violations()[0].when, Nanos(5000));
}

TEST_F(Hspi, WriteCutShortNeverReachesTheDevice) {
  configure(lanes_def(false, false, 3), false);
  push(0x60);
  push(0x0000);
  push(0x00);
  push(0x01);
  HSPI_Cmd(DISABLE);
  // The full frame would take 32 clocks, about 3.4 us, so after 1 ms a late delivery would have
  // shown up.
  mcu().clock().advance(Nanos(1'000'000));
  EXPECT_TRUE(dev.writes.empty());
  EXPECT_EQ(mcu().hspi_stats().frames, 0u);
}

TEST_F(Hspi, WellFormedFramesInEveryFormatRecordNothing) {
  std::array<uint8_t, 3> buf{};
  const std::array<uint8_t, 3> data{9, 8, 7};
  lanes_read(false, 0x41, 0x0003, buf);
  lanes_write(false, 0x61, 0x0003, data);
  lanes_read(true, 0x81, 0x0003, buf);
  lanes_write(true, 0xA1, 0x0003, data);
  single_read(0x01, 0x0003, buf);
  single_write(0x21, 0x0003, data);
  // Opcode 0xC1 has lane bits 11 and bit 5 clear, a second valid form of the single-lane read
  // beside 0x01.
  single_read(0xC1, 0x0003, buf);
  EXPECT_EQ(violations(), "");
  EXPECT_EQ(mcu().hspi_stats().frames, 7u);
  EXPECT_EQ(dev.reads.size() + dev.writes.size(), 7u);
}

}  // namespace
