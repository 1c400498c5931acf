// Internal to the host platform: the state behind Mcu and the kit calls.
// Nothing outside Platform/host includes this.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <span>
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
  // The longest data phase the device takes, plus what the FIFO can add.
  static constexpr std::size_t kDataCapacity = 4096 + kFifoDepth;

  explicit HspiModel(McuCore& core);

  void reset();
  static void struct_init(HSPI_InitTypeDef& init);
  void init(const HSPI_InitTypeDef& init);
  void it_config(std::uint32_t it, bool on);
  void cmd(bool enable);
  void standard_config(const HSPI_StandardSpiDef& def);
  void lanes_config(const HSPI_DualSpiDef& def, Lanes lanes);
  [[gnu::always_inline]] inline void send(std::uint32_t data);
  std::uint32_t receive();
  FlagStatus flag_status(std::uint32_t flag);

  // The device calls of the frame on the wire (bus_read at the start of the
  // data phase, bus_write or the trace at the frame's end) are not clock
  // events: McuCore::advance_to makes them when the clock passes their time,
  // in their place among the clock's events.
  bool call_due_by(Nanos t) const { return calls_ != 0 && call_when() <= t; }
  Nanos call_when() const { return (calls_ & kReadCall) ? read_at_ : frame_.end; }
  VirtualClock::EventId call_order() const { return (calls_ & kReadCall) ? read_order_ : end_order_; }
  void run_call();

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
    // What the fields above make of a frame, worked out once per configuration.
    std::size_t expected_tx = 0;  // entries the host pushes
    std::size_t len = 0;          // bytes of the data phase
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
    std::size_t pushed = 0;
    Nanos start{0};
    Nanos end{0};
    // Clocks run back to back from seg_start while the FIFO keeps up; a push
    // after the wire went idle starts a new segment.
    Nanos seg_start{0};
    std::uint64_t seg_clock = 0;
    Nanos wire_end{0};
    std::uint64_t clocks = 0;
    // What the device is told of the frame, kept in the form it is handed over.
    BusFrameInfo wire{Lanes::single, false, 0, 0};
  };
  static constexpr unsigned kReadCall = 1;
  static constexpr unsigned kEndCall = 2;

  Nanos now() const;
  void violation(std::string what);
  void violation_at(Nanos when, std::string what);
  // The segments of the frames the driver makes are short: their offsets
  // come from a table filled when the clock divider is set.
  Nanos clocks_to_ns(std::uint64_t clocks) const {
    return Nanos(static_cast<std::int64_t>(clocks < kClockTable ? clock_ns_[clocks] : clocks_to_ns_slow(clocks)));
  }
  std::uint64_t clocks_to_ns_slow(std::uint64_t clocks) const;
  void set_clock_period(std::uint64_t ns_per_3_clocks);
  // Books `clocks` bus clocks for an entry available from `ready`; returns its start.
  Nanos schedule(std::uint64_t clocks, Nanos ready);
  Nanos clock_offset(std::uint64_t clocks) const;  // time `clocks` after the last booked clock
  std::size_t tx_fifo_level(Nanos t);
  std::size_t rx_count() const { return rx_held_; }
  bool flag_at(std::uint32_t flag, Nanos t);
  // The end of every status poll: the clock moves to `until`, the flag is read there.
  [[gnu::always_inline]] inline FlagStatus poll_end(std::uint32_t flag, Nanos until);
  [[gnu::noinline]] FlagStatus poll_other(std::uint32_t flag, Nanos until);
  // Every call into the controller first looks for an overflow that has
  // happened by now; the instant it happens is kept with the FIFO, so that
  // the look is one comparison.
  void check_rx_overflow() {
    if (now() >= overflow_at_) [[unlikely]]
      report_rx_overflow();
  }
  // After any change to the receive FIFO or to the frame's overflow report:
  // the arrival of the 33rd unread entry, when one is scheduled and this
  // frame has not reported its overflow yet; never otherwise.
  void note_rx_level() {
    overflow_at_ = Nanos::max();
    if (rx_count() > kFifoDepth && !frame_.overflow_reported) [[unlikely]]
      overflow_at_ = rx_[rx_head_ + kFifoDepth].arrival;
  }
  void report_rx_overflow();
  void book_read_call(Nanos when);
  void book_end_call();
  [[gnu::always_inline]] inline void begin_frame();
  void restart_frame();
  [[gnu::always_inline]] inline void push_lanes(std::uint32_t data);
  void push_single(std::uint32_t data);
  void check_opcode(std::uint8_t opcode);
  // The messages of the mistakes, kept off the paths that find none.
  [[gnu::cold, gnu::noinline]] void report(const char* what);
  [[gnu::cold, gnu::noinline]] void report_entry(const char* before, std::uint32_t value, int digits, const char* after);
  [[gnu::cold, gnu::noinline]] void report_too_many();
  [[gnu::cold, gnu::noinline]] void report_turnaround(std::uint8_t byte);
  [[gnu::cold, gnu::noinline]] void report_opcode_lanes(std::uint8_t opcode, Lanes asked);
  [[gnu::cold, gnu::noinline]] void report_opcode_direction(std::uint8_t opcode);
  // The rules of a dual or quad configuration, one bit each.
  static constexpr unsigned kBadLineMode = 1, kBadInstructionLen = 2, kBadAddressLen = 4, kBadTransferMode = 8, kBadWaitCycles = 16;
  static constexpr std::uint32_t lanes_wait_cycles(Lanes lanes) { return lanes == Lanes::dual ? 4 : 2; }
  [[gnu::cold, gnu::noinline]] void report_config_while_enabled(const char* format);
  [[gnu::cold, gnu::noinline]] void report_lanes_config(const HSPI_DualSpiDef& def, Lanes lanes, unsigned broken);
  [[gnu::noinline]] void do_bus_read();
  void complete_frame();
  void abort_frame();
  void write_trace_line();
  void clear_fifos();
  const BusFrameInfo& info() const { return frame_.wire; }
  static void shape(FrameConfig& c);
  unsigned clocks_per_byte() const;

  McuCore& core_;
  bool enabled_ = false;
  HSPI_InitTypeDef setup_{};
  std::uint64_t ns_per_3_clocks_ = 0;  // the bus clock period times three, whole nanoseconds
  static constexpr std::size_t kClockTable = 64;
  std::uint64_t clock_ns_[kClockTable] = {};
  std::uint32_t it_mask_ = 0;
  FrameConfig cfg_;
  Frame frame_;
  // The frame's data phase: what the host wrote, or what the device gave, in
  // the first data_n_ bytes. The storage only grows, so that the steady state
  // neither allocates nor asks the vector for its size.
  std::vector<std::uint8_t> data_;
  std::size_t data_n_ = 0;
  void clear_data() { data_n_ = 0; }
  void append_data(std::uint8_t byte) {
    if (data_n_ == data_.size()) [[unlikely]]
      data_.resize(2 * data_.size());
    data_[data_n_++] = byte;
  }
  std::span<std::uint8_t> data() { return {data_.data(), data_n_}; }
  // FIFOs as vectors read from a head index, emptied in one step when drained,
  // so that the steady state allocates nothing.
  std::vector<Nanos> tx_starts_;  // wire start of each entry still in the FIFO
  std::size_t tx_head_ = 0;
  // tx_starts_.size() - tx_head_, kept as the entries come and go: the polls
  // and pushes of every frame ask it, and it is then one read.
  std::size_t tx_held_ = 0;
  std::vector<RxEntry> rx_;       // scheduled receive entries, oldest first
  std::size_t rx_head_ = 0;
  std::size_t rx_held_ = 0;  // rx_.size() - rx_head_, kept like tx_held_
  Nanos overflow_at_ = Nanos::max();  // see note_rx_level
  unsigned calls_ = 0;  // kReadCall, kEndCall: device calls still to make
  Nanos read_at_{0};
  VirtualClock::EventId read_order_ = 0;
  VirtualClock::EventId end_order_ = 0;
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
  // boundary(index) and boundary(index + 1), kept as the index moves so that
  // the tick path divides nothing: a period is step_ns whole nanoseconds and
  // step_rem / hz of one, the fraction carried in next_rem.
  Nanos last{0};
  Nanos next{0};
  std::uint64_t next_rem = 0;
  std::uint64_t step_ns = 0;
  std::uint64_t step_rem = 0;

  Nanos boundary(std::uint64_t k) const;
  Nanos next_boundary() const { return next; }
  // Sets origin, index 0 and the period, and the cached boundaries with them.
  void restart(Nanos at, std::uint64_t cycles);
  void step() {
    ++index;
    last = next;
    next_rem += step_rem;
    std::uint64_t ns = step_ns;
    if (next_rem >= hz) {
      next_rem -= hz;
      ++ns;
    }
    next += Nanos(static_cast<std::int64_t>(ns));
  }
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
  McuCore(const McuCore&) = delete;
  McuCore& operator=(const McuCore&) = delete;

  VirtualClock clock;
  HspiModel hspi;
  SysTickUnit systick;
  UsartUnit usart;
  Nanos last_activity{0};

  std::function<void(std::uint8_t)> console_hook;
  std::function<void(const PinChange&)> pin_hook;
  std::function<void()> advance_hook;  // set through set_advance_hook

  Nanos now() const { return clock.now(); }
  // Moves virtual time to `target` as the firmware's platform call would see
  // it: world events on the way, the tick interrupt at each boundary, the
  // harness hook after each step.
  void advance_to(Nanos target) {
    if (target < clock.now()) target = clock.now();
    // Most calls cross nothing: no tick boundary, no event, no device call,
    // no instant the harness asked to look at.
    if (target < due_ && clock.quiet_through(target)) [[likely]] {
      clock.move_quietly(target);
      return;
    }
    advance_with_work(target);
  }
  void advance(Nanos by) { advance_to(clock.now() + by); }
  // A status poll: costs kFlagPollCost, or lasts until `ready` if later.
  void poll_until(std::optional<Nanos> ready) {
    Nanos target = clock.now() + kFlagPollCost;
    if (ready && *ready > target) target = *ready;
    advance_to(target);
  }
  void note_activity(Nanos t) {
    if (t > last_activity) last_activity = t;
  }

  // due_ is never later than the earliest instant at which an advance must do
  // more than move the clock: a tick boundary, a device call, the harness's
  // deadline. Whatever makes one of them earlier lowers or recomputes it.
  void refresh_due() {
    Nanos d = advance_hook ? hook_deadline_ : Nanos::max();
    if (systick.running && !in_isr_ && systick.next < d) d = systick.next;
    if (hspi.call_due_by(d)) d = hspi.call_when();
    due_ = d;
  }
  void lower_due(Nanos t) {
    if (t < due_) due_ = t;
  }
  void set_advance_hook(std::function<void()> hook) {
    advance_hook = std::move(hook);
    hook_deadline_ = Nanos::min();
    refresh_due();
  }
  void set_advance_deadline(Nanos t) {
    hook_deadline_ = t;
    refresh_due();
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
  [[gnu::noinline]] void advance_with_work(Nanos target);
  void advance_stepwise(Nanos target);
  void run_world_to(Nanos t);
  void deliver_tick();
  void set_odr(int port, std::uint32_t odr);
  void notify_advance() {
    if (advance_hook && !in_advance_hook_ && clock.now() >= hook_deadline_) {
      in_advance_hook_ = true;
      advance_hook();
      in_advance_hook_ = false;
    }
  }

  Nanos due_ = Nanos::min();
  // The harness hook has said its answer cannot change before this instant.
  Nanos hook_deadline_ = Nanos::min();
  bool in_isr_ = false;
  bool in_advance_hook_ = false;
  int (*char_hook_)(int, FILE*) = nullptr;
  FILE* cookie_stream_ = nullptr;
  FILE* saved_stdout_ = nullptr;
  static ssize_t cookie_write(void* cookie, const char* buf, std::size_t size);
};

// Set by the one Mcu; every kit call goes through here.
extern McuCore* g_core;
McuCore& core_first_use();
inline McuCore& core() {
  if (g_core == nullptr) [[unlikely]]
    return core_first_use();
  return *g_core;
}

}  // namespace lanrise::host::detail
