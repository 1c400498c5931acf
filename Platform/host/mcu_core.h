// Internal to the host platform: the state behind Mcu and the kit calls.
// Nothing outside Platform/host includes this.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "Platform/host/host_mcu.h"
#include "mh245x_kit.h"

namespace lanrise::host::detail {

class McuCore;

// The HSPI controller. Entries leave the transmit FIFO at wire speed; every
// entry's wire slot is fixed when it is pushed, so the flags at any instant
// (and the instant a flag will change) follow from the recorded timeline.
class HspiModel {
 public:
  // HCLK: the 300 MHz system clock through the AHB divider of 2. The HSPI sits
  // on the AHB bus like the other high-speed peripherals and takes its kernel
  // clock from there, not from the slower APB.
  static constexpr std::uint64_t kInputClockHz = 150'000'000;
  static constexpr std::size_t kFifoDepth = 32;

  explicit HspiModel(McuCore& core) : core_(core) {}

  void reset();
  static void struct_init(HSPI_InitTypeDef& init);
  void init(const HSPI_InitTypeDef& init);
  void it_config(std::uint32_t it, bool on);
  void cmd(bool enable);
  void standard_config(const HSPI_StandardSpiDef& def);
  void lanes_config(const HSPI_DualSpiDef& def, Lanes lanes);
  void send(std::uint32_t data);
  std::uint32_t receive();
  FlagStatus flag_status(std::uint32_t flag);

  BusDevice* device = nullptr;
  std::ostream* trace = nullptr;
  HspiStats stats;
  std::vector<WireViolation> violations;

 private:
  struct FrameConfig {
    bool configured = false;
    Lanes lanes = Lanes::single;
    bool reads = false;  // dual and quad: from Transfer_Mode; single: from the opcode
    std::uint32_t wait = 0;
    std::uint32_t rx_n = 0;
    std::uint32_t tx_n = 0;
  };
  struct RxEntry {
    Nanos arrival;
    int data_index;        // >= 0: byte of the device's read data
    std::uint8_t literal;  // otherwise what the idle input line gives
  };
  struct Frame {
    bool started = false;
    bool all_in = false;  // every configured entry pushed, so `end` is known
    bool done = false;
    bool read_done = false;
    bool overflow_reported = false;
    FrameConfig cfg;
    std::size_t expected_tx = 0;
    std::size_t pushed = 0;
    Nanos start{0};
    Nanos end{0};
    // Clocks run back to back from seg_start while the FIFO keeps up; a push
    // after the wire went idle starts a new segment.
    Nanos seg_start{0};
    std::uint64_t seg_clock = 0;
    Nanos wire_end{0};
    std::uint64_t clocks = 0;
    std::uint8_t opcode = 0;
    std::uint16_t address = 0;
    bool host_reads = false;
    std::vector<std::uint8_t> data;
    std::vector<VirtualClock::EventId> events;
  };

  Nanos now() const;
  void violation(std::string what);
  void violation_at(Nanos when, std::string what);
  Nanos clocks_to_ns(std::uint64_t clocks) const;
  // Books `clocks` bus clocks for an entry available from `ready`; returns its start.
  Nanos schedule(std::uint64_t clocks, Nanos ready);
  Nanos clock_offset(std::uint64_t clocks) const;  // time `clocks` after the last booked clock
  std::size_t tx_fifo_level(Nanos t);
  std::size_t rx_arrived(Nanos t) const;
  bool flag_at(std::uint32_t flag, Nanos t);
  std::optional<Nanos> flag_change(std::uint32_t flag, Nanos t);
  void check_rx_overflow();
  void begin_frame();
  void push_lanes(std::uint32_t data);
  void push_single(std::uint32_t data);
  void check_opcode(std::uint8_t opcode);
  void do_bus_read();
  void complete_frame();
  void abort_frame();
  BusFrameInfo info() const;
  std::size_t data_len() const;
  unsigned clocks_per_byte() const;

  McuCore& core_;
  bool enabled_ = false;
  HSPI_InitTypeDef setup_{};
  std::uint32_t it_mask_ = 0;
  FrameConfig cfg_;
  Frame frame_;
  std::deque<Nanos> tx_starts_;  // wire start of each entry still in the FIFO
  std::deque<RxEntry> rx_;       // scheduled receive entries, oldest first
};

struct SysTickUnit {
  bool running = false;
  bool reload_pending = false;
  bool countflag = false;
  Nanos origin{0};
  std::uint64_t index = 0;  // boundaries since origin
  std::uint64_t period_cycles = 0;
  std::uint64_t hz = kCoreClockHz;
  std::uint8_t priority_byte = 0;

  Nanos boundary(std::uint64_t k) const;
  Nanos next_boundary() const { return boundary(index + 1); }
};

struct UsartUnit {
  std::uint32_t baud = 0;
  bool enabled = false;
  Nanos tx_end{0};
  std::uint64_t remainder = 0;  // of 10e9 / baud, carried so character times stay exact
};

class McuCore {
 public:
  McuCore() : hspi(*this) {}

  VirtualClock clock;
  HspiModel hspi;
  SysTickUnit systick;
  UsartUnit usart;
  Nanos last_activity{0};

  std::function<void(std::uint8_t)> console_hook;
  std::function<void(const PinChange&)> pin_hook;
  std::function<void()> advance_hook;

  Nanos now() const { return clock.now(); }
  // Moves virtual time to `target` as the firmware's platform call would see
  // it: world events on the way, the tick interrupt at each boundary, the
  // harness hook after each step.
  void advance_to(Nanos target);
  void advance(Nanos by) { advance_to(clock.now() + by); }
  // A status poll: costs kFlagPollCost, or lasts until `ready` if later.
  void poll_until(std::optional<Nanos> ready);
  void note_activity(Nanos t) {
    if (t > last_activity) last_activity = t;
  }

  void power_on_reset();

  // Register proxies.
  void reg_write(kit_reg32* reg, std::uint32_t v);
  std::uint32_t reg_read(const kit_reg32* reg);
  void gpio_init(GPIO_TypeDef* port, const GPIO_InitTypeDef& init);
  void gpio_af(GPIO_TypeDef* port, std::uint16_t source, std::uint8_t af);
  bool pin_level(char port, int pin) const;

  void systick_start();
  void usart_send(std::uint8_t byte);

  void redirect_stdout(int (*hook)(int, FILE*));
  void restore_stdout();

 private:
  void deliver_tick();
  void set_odr(int port, std::uint32_t odr);
  void notify_advance();

  bool in_isr_ = false;
  bool in_advance_hook_ = false;
  int (*char_hook_)(int, FILE*) = nullptr;
  FILE* cookie_stream_ = nullptr;
  FILE* saved_stdout_ = nullptr;
  static ssize_t cookie_write(void* cookie, const char* buf, std::size_t size);
};

McuCore& core();

}  // namespace lanrise::host::detail
