// The board module on the simulated MH2457: quad-SPI frames on the wire,
// reset pulse, SysTick set-up and the console hook.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <numeric>
#include <span>
#include <vector>

#include "Platform/host/host_mcu.h"
#include "kel_platform.h"
#include "kelchip_conf.h"

using lanrise::host::BusFrameInfo;
using lanrise::host::Lanes;
using lanrise::host::Mcu;

namespace {

// Drives the board module on a simulated microcontroller and looks at what leaves it: bus frames,
// pin edges, SysTick registers and console bytes. The fixture attaches a recording device, sets up
// the SPI peripheral and registers the board's callbacks, and its read and write helpers then call
// through the KELCHIP function pointers. The recorder keeps the frames in order, so a test can
// compare address, lanes and data with a table. The pin, tick and console tests work without the
// recorder and begin with their own power-on reset.
struct Frame {
  BusFrameInfo info;
  std::vector<std::uint8_t> data;
};

// Records every frame; reads return the low byte of each address.
class Recorder : public lanrise::host::BusDevice {
 public:
  std::vector<Frame> frames;
  void bus_write(const BusFrameInfo& f, std::span<const std::uint8_t> d) override {
    frames.push_back({f, {d.begin(), d.end()}});
  }
  void bus_read(const BusFrameInfo& f, std::span<std::uint8_t> out) override {
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>((f.address + i) & 0xFF);
    frames.push_back({f, {out.begin(), out.end()}});
  }
};

class Board : public ::testing::Test {
 protected:
  void SetUp() override {
    Mcu::instance().power_on_reset();
    SystemInit();
    // The helpers below go through function pointers in KELCHIP, so kelchip_spi_cb_reg() has to
    // run before a test transfers anything.
    Mcu::instance().attach_bus_device(&dev);
    hspi_init();
    kelchip_spi_cb_reg();
  }
  void TearDown() override {
    EXPECT_TRUE(Mcu::instance().wire_violations().empty())
        << Mcu::instance().wire_violations().front().what;
    // The recorder is a member of the fixture and dies with it, so the simulator, which outlives
    // the test, has to let go of it here.
    Mcu::instance().attach_bus_device(nullptr);
  }
  static void read(std::uint8_t op, std::uint16_t addr, std::uint8_t* buf, std::uint16_t len) {
    KELCHIP.IF.QSPI_IF._read_qspi(op, addr, buf, len);
  }
  static void write(std::uint8_t op, std::uint16_t addr, std::uint8_t* buf, std::uint16_t len) {
    KELCHIP.IF.QSPI_IF._write_qspi(op, addr, buf, len);
  }
  Recorder dev;
};

struct Chunk {
  std::uint16_t addr;
  std::size_t len;
  // Where the chunk starts in the caller's buffer. It keeps growing when the address wraps back to
  // 0.
  std::size_t buf_offset;
};
struct SplitCase {
  const char* name;
  std::uint16_t addr;
  std::size_t len;
  std::vector<Chunk> chunks;
};

// A chunk ends at 4096 bytes or at the top of the 16-bit address space, whichever comes first.
// From 0xFFC0 there are 0x10000 - 0xFFC0 = 64 bytes left, so 100 bytes become 64 at 0xFFC0 and 36
// at 0x0000. The 4096 bytes at 0xF800 fit the payload limit but still split, because 2048 of them
// lie past the top.
const SplitCase kSplits[] = {
    {"5000 B at 0", 0x0000, 5000, {{0x0000, 4096, 0}, {0x1000, 904, 4096}}},
    {"100 B at 0xFFC0", 0xFFC0, 100, {{0xFFC0, 64, 0}, {0x0000, 36, 64}}},
    {"4096 B at 0xF800", 0xF800, 4096, {{0xF800, 2048, 0}, {0x0000, 2048, 2048}}},
    {"1 B at 0xFFFF", 0xFFFF, 1, {{0xFFFF, 1, 0}}},
    {"8192 B at 0x8000", 0x8000, 8192, {{0x8000, 4096, 0}, {0x9000, 4096, 4096}}},
};

TEST_F(Board, WritesSplitAtPayloadLimitAndAddressWrap) {
  for (const SplitCase& c : kSplits) {
    SCOPED_TRACE(c.name);
    // The recorder keeps collecting across rows, so frames of the previous row would spoil the
    // count below.
    dev.frames.clear();
    std::vector<std::uint8_t> buf(c.len);
    // The factor 7 is odd, so 256 neighbouring bytes all differ and a chunk taken from a slightly
    // wrong offset shows up in the data.
    for (std::size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<std::uint8_t>(i * 7 + 3);
    write(0x66, c.addr, buf.data(), static_cast<std::uint16_t>(c.len));
    ASSERT_EQ(dev.frames.size(), c.chunks.size());
    for (std::size_t k = 0; k < c.chunks.size(); ++k) {
      const Frame& f = dev.frames[k];
      EXPECT_EQ(f.info.opcode, 0x66);
      EXPECT_FALSE(f.info.host_reads);
      EXPECT_EQ(f.info.lanes, Lanes::dual);
      EXPECT_EQ(f.info.address, c.chunks[k].addr);
      std::vector<std::uint8_t> expect(buf.begin() + c.chunks[k].buf_offset,
                                       buf.begin() + c.chunks[k].buf_offset + c.chunks[k].len);
      EXPECT_EQ(f.data, expect);
    }
  }
}

TEST_F(Board, ReadsSplitTheSameWayAndFillTheBufferInOrder) {
  for (const SplitCase& c : kSplits) {
    SCOPED_TRACE(c.name);
    dev.frames.clear();
    std::vector<std::uint8_t> buf(c.len, 0xEE);
    read(0x5F, c.addr, buf.data(), static_cast<std::uint16_t>(c.len));
    ASSERT_EQ(dev.frames.size(), c.chunks.size());
    for (std::size_t k = 0; k < c.chunks.size(); ++k) {
      EXPECT_TRUE(dev.frames[k].info.host_reads);
      EXPECT_EQ(dev.frames[k].info.address, c.chunks[k].addr);
      EXPECT_EQ(dev.frames[k].data.size(), c.chunks[k].len);
    }
    for (std::size_t i = 0; i < c.len; ++i) {
      // The formula needs no special case at the wrap: for 0xFFC0 and i = 64 the sum ends in 0x00,
      // which is what the recorder returns for address 0x0000.
      ASSERT_EQ(buf[i], static_cast<std::uint8_t>((c.addr + i) & 0xFF)) << "byte " << i;
    }
  }
}

TEST_F(Board, EmptyOrNullTransfersSendNoFrame) {
  std::uint8_t b = 0;
  read(0x40, 0x2000, &b, 0);
  write(0x60, 0x2000, &b, 0);
  read(0x40, 0x2000, nullptr, 4);
  write(0x60, 0x2000, nullptr, 4);
  EXPECT_TRUE(dev.frames.empty());
  // The simulator's own frame counter is checked as well, so a frame that missed the recorder
  // would still be noticed.
  EXPECT_EQ(Mcu::instance().hspi_stats().frames, 0u);
}

// Dual frames: 8 clocks of opcode, 8 of address, 4 of turnaround (the 0x00
// byte of a write or the wait clocks of a read), 4 per data byte.
TEST_F(Board, DualFramesCarryTheTurnaroundAndExactlyTheData) {
  for (std::uint16_t n : {std::uint16_t{1}, std::uint16_t{6}, std::uint16_t{300}}) {
    SCOPED_TRACE(n);
    std::vector<std::uint8_t> buf(n, 0xA5);
    auto before = Mcu::instance().hspi_stats();
    write(0x60, 0x4120, buf.data(), n);
    auto mid = Mcu::instance().hspi_stats();
    EXPECT_EQ(mid.frames - before.frames, 1u);
    EXPECT_EQ(mid.data_bytes - before.data_bytes, n);
    // The turnaround costs clocks but is not counted as data. With n = 6 the frame takes 20 + 24 =
    // 44 clocks and adds 6 to data_bytes.
    EXPECT_EQ(mid.bus_clocks - before.bus_clocks, 20u + 4u * n);
    read(0x40, 0x4120, buf.data(), n);
    auto after = Mcu::instance().hspi_stats();
    EXPECT_EQ(after.data_bytes - mid.data_bytes, n);
    EXPECT_EQ(after.bus_clocks - mid.bus_clocks, 20u + 4u * n);
  }
}

TEST_F(Board, LaneBitsOfTheOpcodePickTheFrameFormat) {
  struct Case {
    std::uint8_t opcode;
    Lanes lanes;
  };
  // The top two bits decide: 01 is dual and 10 is quad, while 00 and 11 both give a single-lane
  // frame.
  const Case cases[] = {{0x40, Lanes::dual}, {0x80, Lanes::quad}, {0x00, Lanes::single}, {0xC0, Lanes::single}};
  for (const Case& c : cases) {
    for (bool is_read : {true, false}) {
      SCOPED_TRACE(testing::Message() << "opcode " << int(c.opcode) << (is_read ? " read" : " write"));
      dev.frames.clear();
      std::uint8_t buf[3] = {1, 2, 3};
      if (is_read) {
        read(c.opcode, 0x1234, buf, 3);
      } else {
        // Bit 0x20 turns the read opcode into a write and leaves the lane bits alone, for example
        // 0x40 becomes 0x60.
        write(static_cast<std::uint8_t>(c.opcode | 0x20), 0x1234, buf, 3);
      }
      ASSERT_EQ(dev.frames.size(), 1u);
      EXPECT_EQ(dev.frames[0].info.lanes, c.lanes);
      EXPECT_EQ(dev.frames[0].info.host_reads, is_read);
      EXPECT_EQ(dev.frames[0].info.address, 0x1234);
      EXPECT_EQ(dev.frames[0].data.size(), 3u);
      if (is_read) {
        // The recorder answers with the low address byte, so 0x1234 gives 0x34 first and 0x36 for
        // the third byte.
        EXPECT_EQ(buf[0], 0x34);
        EXPECT_EQ(buf[2], 0x36);
      } else {
        EXPECT_EQ(dev.frames[0].data, (std::vector<std::uint8_t>{1, 2, 3}));
      }
    }
  }
}

TEST_F(Board, RegisterAccessThroughTheBoardHooksReachesTheWire) {
  (void)KELCHIP_READ(_SYSR_);
  KELCHIP_WRITE(_Sn_CR_(3), 0x10);
  ASSERT_EQ(dev.frames.size(), 2u);
  EXPECT_EQ(dev.frames[0].info.opcode, 0x40);
  EXPECT_EQ(dev.frames[0].info.address, 0x2000);
  // 0x6D is made up of 0x40 for dual lanes, 0x20 for a write and 0x0D in the low bits.
  EXPECT_EQ(dev.frames[1].info.opcode, 0x6D);
  EXPECT_EQ(dev.frames[1].info.address, 0x0010);
  EXPECT_EQ(dev.frames[1].data, std::vector<std::uint8_t>{0x10});
}

TEST(BoardPins, ResetPulseTiming) {
  using namespace std::chrono_literals;
  Mcu& mcu = Mcu::instance();
  mcu.power_on_reset();
  SystemInit();
  struct Edge {
    lanrise::host::Nanos when;
    bool level;
  };
  std::vector<Edge> edges;
  mcu.on_pin_change([&](const lanrise::host::PinChange& p) {
    if (p.port == 'A' && p.pin == 0) edges.push_back({mcu.clock().now(), p.level});
  });
  kelchip_gpio_init();
  EXPECT_TRUE(mcu.pin_level('A', 0));
  // kelchip_gpio_init() may itself move the pin. Dropping those edges leaves the two that belong
  // to the reset pulse.
  edges.clear();
  auto t0 = mcu.clock().now();
  kelchip_reset();
  auto t_end = mcu.clock().now();
  ASSERT_EQ(edges.size(), 2u);
  EXPECT_FALSE(edges[0].level);
  // The pin stays high for 1 ms, goes low for 2 ms, and the call returns 100 ms after the rising
  // edge. The whole reset therefore blocks for 103 ms.
  EXPECT_EQ(edges[0].when - t0, 1ms);
  EXPECT_TRUE(edges[1].level);
  EXPECT_EQ(edges[1].when - edges[0].when, 2ms);
  EXPECT_EQ(t_end - edges[1].when, 100ms);
  EXPECT_TRUE(mcu.pin_level('A', 0));
}

TEST(BoardTick, SysTickRunsAtOneMillisecondWithTheLowestPriority) {
  Mcu& mcu = Mcu::instance();
  mcu.power_on_reset();
  SystemInit();
  kel_tim_irq_enable();
  // SysTick counts from the reload value down to 0, which takes reload + 1 clocks. A reload of
  // 299999 is 300000 clocks, or 1 ms at 300 MHz.
  EXPECT_EQ(mcu.systick_reload(), 299999u);
  EXPECT_EQ(mcu.systick_priority(), 0xF0u);
  // The low three CTRL bits are enable, interrupt enable and clock source. Disabling the tick
  // clears the enable bit alone, which is why 7 turns into 6 below.
  EXPECT_EQ(static_cast<std::uint32_t>(SysTick->CTRL) & 0x7u, 7u);
  EXPECT_TRUE(mcu.systick_enabled());
  kel_tim_irq_disable();
  EXPECT_FALSE(mcu.systick_enabled());
  EXPECT_EQ(static_cast<std::uint32_t>(SysTick->CTRL) & 0x7u, 6u);
}

TEST(BoardTick, ClockTooSlowForTheReloadFieldLeavesSysTickAlone) {
  Mcu& mcu = Mcu::instance();
  mcu.power_on_reset();
  // Integer division of 999 by 1000 gives 0 ticks, and a reload of 0 - 1 is outside the 24-bit
  // field.
  SystemCoreClock = 999;  // a tick count of 0 does not fit
  kel_tim_irq_enable();
  EXPECT_FALSE(mcu.systick_enabled());
  EXPECT_EQ(mcu.systick_reload(), 0u);
}

TEST(BoardConsole, FputcSendsTheLowByteAndReturnsTheArgument) {
  Mcu& mcu = Mcu::instance();
  mcu.power_on_reset();
  SystemInit();
  debug_usart_init(115200);
  EXPECT_EQ(mcu.usart_baud(), 115200u);
  std::vector<std::uint8_t> sent;
  mcu.on_console_byte([&](std::uint8_t b) { sent.push_back(b); });
  // As with the standard fputc, the int comes back whole, while the wire carries its low byte:
  // 0x141 goes out as 0x41.
  EXPECT_EQ(kel_console_fputc(0x141, stdout), 0x141);
  EXPECT_EQ(kel_console_fputc('\n', stdout), '\n');
  // The newline goes out as the single byte 0x0A, with no carriage return added.
  EXPECT_EQ(sent, (std::vector<std::uint8_t>{0x41, 0x0A}));
}

}  // namespace
