/*
 * Backs the kit's registers and peripheral calls with a simulated microcontroller that lives on
 * virtual time. A register access or kit call from the firmware lands in the single McuCore, which
 * updates the register blocks and moves the clock where the call costs time. On the way it runs
 * the bus frame's device calls and the clock's events in order, delivers SysTick at its boundaries
 * and then notifies the harness. Mcu is the harness's door to the same core; the register blocks
 * sit at file scope, so a reset has to clear them as well as the core's members.
 */
#include "Platform/host/host_mcu.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "Platform/host/mcu_core.h"
#include "mh245x_kit.h"

// ---------------------------------------------------------------- register blocks
namespace {
// The order matches g_gpio: an index found in one is used in the other, so index 1 is port C in
// both.
constexpr std::array<char, 3> kPortNames{'A', 'C', 'I'};
GPIO_TypeDef g_gpio[3];
SysTick_Type g_systick;
}  // namespace

struct USART_TypeDef {
  int unused;
};
namespace {
USART_TypeDef g_usart1{};
}  // namespace

GPIO_TypeDef* const GPIOA = &g_gpio[0];
GPIO_TypeDef* const GPIOC = &g_gpio[1];
GPIO_TypeDef* const GPIOI = &g_gpio[2];
SysTick_Type* const SysTick = &g_systick;
USART_TypeDef* const USART1 = &g_usart1;

uint32_t SystemCoreClock = 0;

// The board module supplies the real handler; a program without one (most
// unit tests) still links and simply ignores the tick.
extern "C" __attribute__((weak)) void SysTick_Handler(void) {}

// Trapping the assignment is what gives a register write its side effects. The core's own code
// uses raw to get past this.
kit_reg32& kit_reg32::operator=(uint32_t v) {
  lanrise::host::detail::core().reg_write(this, v);
  return *this;
}

kit_reg32::operator uint32_t() const { return lanrise::host::detail::core().reg_read(this); }

namespace lanrise::host {
namespace detail {

McuCore* g_core = nullptr;

// Building the Mcu sets g_core as a side effect, so a kit call works even if the harness has not
// touched Mcu yet.
McuCore& core_first_use() {
  Mcu::instance();
  return *g_core;
}

namespace {

int port_index(const GPIO_TypeDef* port) {
  for (int i = 0; i < 3; ++i)
    if (port == &g_gpio[i]) return i;
  return -1;
}

int port_of(char name) {
  for (int i = 0; i < 3; ++i)
    if (kPortNames[static_cast<std::size_t>(i)] == name) return i;
  return -1;
}

template <typename Block>
bool inside(const void* p, const Block& block) {
  const auto* b = reinterpret_cast<const unsigned char*>(&block);
  const auto* q = static_cast<const unsigned char*>(p);
  return q >= b && q < b + sizeof(Block);
}

// Rounds down. The product needs 128 bits: in 64 it would overflow after about 61 seconds' worth
// of cycles at 300 MHz.
std::uint64_t cycles_to_ns(std::uint64_t cycles, std::uint64_t hz) {
  return static_cast<std::uint64_t>(static_cast<unsigned __int128>(cycles) * 1'000'000'000u / hz);
}
}  // namespace

// ---------------------------------------------------------------- time
void McuCore::run_world_to(Nanos t) {
  // The frame's device calls take their turn among the clock's events exactly
  // where events scheduled at the frame's pushes would have run.
  while (hspi.call_due_by(t)) {
    // The order number, reserved when the call was booked, settles ties between the call and clock
    // events due at the same instant.
    clock.advance_before(hspi.call_when(), hspi.call_order());
    hspi.run_call();
  }
  clock.advance_to(t);
}

void McuCore::advance_with_work(Nanos target) {
  if (!systick.running || in_isr_ || systick.next > target) {
    // No tick on the way: one step of advance_stepwise. The frame's device
    // calls go first while no clock event is due by `target` (advance_before
    // would then only move the clock); run_world_to takes whatever is left,
    // including events a call scheduled.
    while (hspi.call_due_by(target) && clock.quiet_through(target)) {
      // A call whose time has already passed runs at the current instant; the clock is not moved
      // back for it.
      if (hspi.call_when() > clock.now()) clock.move_quietly(hspi.call_when());
      hspi.run_call();
    }
    run_world_to(target);
    notify_advance();
    refresh_due();
    return;
  }
  advance_stepwise(target);
}

void McuCore::advance_stepwise(Nanos target) {
  // Inside the handler the tick is not re-entered; the boundaries that pass
  // are caught up after it returns (deliver_tick).
  do {
    // Each pass goes to the next tick boundary or to the target, whichever is earlier. A boundary
    // exactly at the target still counts, and the body runs once even when the target is now.
    Nanos step = target;
    bool tick = false;
    if (systick.running && !in_isr_) {
      const Nanos next = systick.next_boundary();
      if (next <= step) {
        step = next;
        tick = true;
      }
    }
    run_world_to(step);
    // The tick comes after the device calls and events due by its boundary, so the handler sees
    // their results.
    if (tick) deliver_tick();
    notify_advance();
  } while (clock.now() < target);
  refresh_due();
}

// Counting from the origin keeps rounding from piling up. With 100 cycles at 300 MHz, boundary 3
// is at 1000 ns, while three rounded periods of 333 ns would give 999.
Nanos SysTickUnit::boundary(std::uint64_t k) const {
  return origin + Nanos(static_cast<std::int64_t>(cycles_to_ns(k * period_cycles, hz)));
}

void SysTickUnit::restart(Nanos at, std::uint64_t cycles) {
  origin = at;
  index = 0;
  period_cycles = cycles;
  const auto period = static_cast<unsigned __int128>(cycles) * 1'000'000'000u;
  // The period is kept as whole nanoseconds plus a remainder in units of 1/hz: 100 cycles at 300
  // MHz give 333 and 100,000,000.
  step_ns = static_cast<std::uint64_t>(period / hz);
  step_rem = static_cast<std::uint64_t>(period % hz);
  next = origin;
  next_rem = 0;
  step();  // from boundary 0 to boundary 1
  // No boundary has passed yet, so index and last go back to the origin; a VAL read measures from
  // last.
  index = 0;
  last = origin;
}

void McuCore::systick_start() {
  // The restart below reads LOAD itself, so a reload still waiting for a wrap is taken up here.
  systick.reload_pending = false;
  // SystemCoreClock is 0 until SystemInit runs; the fallback keeps hz from being a zero divisor.
  systick.hz = SystemCoreClock != 0 ? SystemCoreClock : kCoreClockHz;
  // The counter passes through LOAD down to 0, hence the extra cycle: a LOAD of 299,999 is 300,000
  // cycles, or 1 ms at 300 MHz.
  systick.restart(clock.now(), (g_systick.LOAD.raw & SysTick_LOAD_RELOAD_Msk) + 1u);
  // A reload of 0 never wraps: the counter stays at zero and no tick comes.
  systick.running = (g_systick.LOAD.raw & SysTick_LOAD_RELOAD_Msk) != 0;
  refresh_due();
}

void McuCore::deliver_tick() {
  const auto wrap = [this] {
    // A new LOAD takes effect when the counter reloads, not at the write.
    if (systick.reload_pending) {
      // The new period starts at the boundary itself, not at the current time, which may already
      // be later.
      systick.restart(systick.next_boundary(), (g_systick.LOAD.raw & SysTick_LOAD_RELOAD_Msk) + 1u);
      systick.reload_pending = false;
    } else {
      systick.step();
    }
    systick.countflag = true;
  };
  // Wrapping comes before the handler, so the handler finds the following boundary already set.
  // COUNTFLAG is raised even when the interrupt is off, for firmware that polls it.
  wrap();
  if ((g_systick.CTRL.raw & SysTick_CTRL_TICKINT_Msk) != 0) {
    // While this is set, time can still advance inside the handler, but no nested tick is
    // delivered.
    in_isr_ = true;
    SysTick_Handler();
    in_isr_ = false;
    // A handler that ran past further boundaries leaves one interrupt pending,
    // however many boundaries it missed: the exception has a single pending bit.
    if (systick.running && systick.next_boundary() <= clock.now()) {
      while (systick.running && systick.next_boundary() <= clock.now()) wrap();
      // With a 1 ms period and a handler that takes 3.5 ms, three boundaries are wrapped but the
      // handler runs only once more.
      in_isr_ = true;
      SysTick_Handler();
      in_isr_ = false;
    }
  }
  // Advances inside the handler left the boundaries out of due_.
  refresh_due();
}

// ---------------------------------------------------------------- registers
void McuCore::set_odr(int port, std::uint32_t odr) {
  GPIO_TypeDef& g = g_gpio[port];
  const std::uint32_t old = g.ODR.raw;
  odr &= 0xFFFFu;
  // The latch is stored before the hook runs, so a hook that reads an output pin sees the new
  // level.
  g.ODR.raw = odr;
  // Only pins that differ are reported, lowest first: 0x0005 to 0x0006 gives pin 0 low, then pin 1
  // high.
  const std::uint32_t changed = old ^ odr;
  if (changed == 0 || !pin_hook) return;
  for (int pin = 0; pin < 16; ++pin)
    if (changed & (1u << pin)) pin_hook(PinChange{kPortNames[static_cast<std::size_t>(port)], pin, ((odr >> pin) & 1u) != 0});
}

void McuCore::reg_write(kit_reg32* reg, std::uint32_t v) {
  for (int i = 0; i < 3; ++i) {
    GPIO_TypeDef& g = g_gpio[i];
    // A register knows only its own address, so its block is found by address range.
    if (!inside(reg, g)) continue;
    if (reg == &g.BSRR) {
      const std::uint32_t set = v & 0xFFFFu;
      const std::uint32_t clear = (v >> 16) & ~set;  // set wins when both bits are written
      // Writing 0x00030001 over an ODR of 0x0006 sets bit 0 and clears bit 1, leaving 0x0005.
      set_odr(i, (g.ODR.raw | set) & ~clear);
    } else if (reg == &g.ODR) {
      set_odr(i, v);
    } else if (reg != &g.IDR) {
      // Other port registers are plain storage; a write to IDR is dropped.
      reg->raw = v;
    }
    return;
  }
  if (inside(reg, g_systick)) {
    // The write may change when the next tick falls, so the old due_ must not be relied on.
    due_ = Nanos::min();
    if (reg == &g_systick.CTRL) {
      const bool was_on = (g_systick.CTRL.raw & SysTick_CTRL_ENABLE_Msk) != 0;
      g_systick.CTRL.raw = v & (SysTick_CTRL_ENABLE_Msk | SysTick_CTRL_TICKINT_Msk | SysTick_CTRL_CLKSOURCE_Msk);
      const bool on = (v & SysTick_CTRL_ENABLE_Msk) != 0;
      // Only the off-to-on edge starts a period. Rewriting CTRL with ENABLE already set, say to
      // change TICKINT, keeps the current phase.
      if (on && !was_on) systick_start();
      if (!on) systick.running = false;
    } else if (reg == &g_systick.LOAD) {
      g_systick.LOAD.raw = v & SysTick_LOAD_RELOAD_Msk;
      // A running counter finishes its period first. One that is enabled but stopped by a reload
      // of 0 starts at once.
      if (systick.running) systick.reload_pending = true;
      else if (g_systick.CTRL.raw & SysTick_CTRL_ENABLE_Msk) systick_start();
    } else if (reg == &g_systick.VAL) {
      // Any write clears the counter: the next wrap is one whole period away.
      systick.countflag = false;
      if (g_systick.CTRL.raw & SysTick_CTRL_ENABLE_Msk) systick_start();
    }
    return;
  }
  reg->raw = v;
}

std::uint32_t McuCore::reg_read(const kit_reg32* reg) {
  for (int i = 0; i < 3; ++i) {
    const GPIO_TypeDef& g = g_gpio[i];
    if (!inside(reg, g)) continue;
    if (reg == &g.BSRR) return 0;
    if (reg == &g.IDR) {
      // IDR is put together from the pin levels at each read; its raw value is not used.
      std::uint32_t idr = 0;
      for (int pin = 0; pin < 16; ++pin)
        if (pin_level(kPortNames[static_cast<std::size_t>(i)], pin)) idr |= 1u << pin;
      return idr;
    }
    return reg->raw;
  }
  if (reg == &g_systick.CTRL) {
    const std::uint32_t v = g_systick.CTRL.raw | (systick.countflag ? SysTick_CTRL_COUNTFLAG_Msk : 0u);
    systick.countflag = false;  // COUNTFLAG clears on read
    return v;
  }
  if (reg == &g_systick.VAL) {
    if (!systick.running) return 0;
    const Nanos last = systick.last;
    const auto since = static_cast<std::uint64_t>((clock.now() - last).count());
    const auto cycles = static_cast<std::uint64_t>(static_cast<unsigned __int128>(since) * systick.hz / 1'000'000'000u);
    // Counts down from LOAD: 500 ns into a 300,000-cycle period at 300 MHz is 150 cycles, so VAL
    // reads 299,849. It stays at 0 when a boundary has passed but is not yet delivered, as inside
    // a long handler.
    return cycles >= systick.period_cycles ? 0u : static_cast<std::uint32_t>(systick.period_cycles - 1 - cycles);
  }
  return reg->raw;
}

void McuCore::gpio_init(GPIO_TypeDef* port, const GPIO_InitTypeDef& init) {
  if (port_index(port) < 0) return;
  for (unsigned pin = 0; pin < 16; ++pin) {
    // Pins outside the mask keep their settings. Mode, speed and pull take two bits per pin,
    // output type one.
    if ((init.GPIO_Pin & (1u << pin)) == 0) continue;
    const unsigned sh = pin * 2;
    port->MODER.raw = (port->MODER.raw & ~(3u << sh)) | (static_cast<std::uint32_t>(init.GPIO_Mode) << sh);
    port->OSPEEDR.raw = (port->OSPEEDR.raw & ~(3u << sh)) | (static_cast<std::uint32_t>(init.GPIO_Speed) << sh);
    port->PUPDR.raw = (port->PUPDR.raw & ~(3u << sh)) | (static_cast<std::uint32_t>(init.GPIO_PuPd) << sh);
    port->OTYPER.raw = (port->OTYPER.raw & ~(1u << pin)) | (static_cast<std::uint32_t>(init.GPIO_OType) << pin);
  }
}

void McuCore::gpio_af(GPIO_TypeDef* port, std::uint16_t source, std::uint8_t af) {
  if (port_index(port) < 0 || source > 15) return;
  // Each AFR register holds eight pins of four bits: pin 10 is in AFR[1] at shift 8.
  kit_reg32& r = port->AFR[source / 8];
  const unsigned sh = (source % 8u) * 4u;
  r.raw = (r.raw & ~(0xFu << sh)) | (static_cast<std::uint32_t>(af & 0xFu) << sh);
}

bool McuCore::pin_level(char name, int pin) const {
  const int i = port_of(name);
  if (i < 0 || pin < 0 || pin > 15) return false;
  const GPIO_TypeDef& g = g_gpio[i];
  const auto mode = (g.MODER.raw >> (pin * 2)) & 3u;
  if (mode == GPIO_Mode_IN) {
    // Nothing drives the inputs in this simulation: the pull decides.
    return ((g.PUPDR.raw >> (pin * 2)) & 3u) == GPIO_PuPd_UP;
  }
  // Every mode but input reports the output latch.
  return ((g.ODR.raw >> pin) & 1u) != 0;
}

// ---------------------------------------------------------------- console
void McuCore::usart_send(std::uint8_t byte) {
  // A byte sent while another is still going out queues behind it. Sending does not move the
  // clock; polling the flag does.
  const Nanos start = std::max(clock.now(), usart.tx_end);
  std::uint64_t ns = 0;
  if (usart.baud != 0) {
    // A byte takes ten bit times, and the division's remainder carries to the next byte. At 115200
    // baud the first takes 86,805 ns and the second 86,806. A baud rate of 0 costs no time.
    const std::uint64_t total = 10'000'000'000ull + usart.remainder;
    ns = total / usart.baud;
    usart.remainder = total % usart.baud;
  }
  usart.tx_end = start + Nanos(static_cast<std::int64_t>(ns));
  note_activity(usart.tx_end);
  if (console_hook) console_hook(byte);
}

ssize_t McuCore::cookie_write(void* cookie, const char* buf, std::size_t size) {
  auto* self = static_cast<McuCore*>(cookie);
  for (std::size_t i = 0; i < size; ++i)
    if (self->char_hook_) self->char_hook_(static_cast<unsigned char>(buf[i]), self->cookie_stream_);
  // The full size is returned even with no hook set, so stdio does not see a short write.
  return static_cast<ssize_t>(size);
}

void McuCore::redirect_stdout(int (*hook)(int, FILE*)) {
  // Undoing an earlier redirect first keeps the cookie stream from being saved as the original
  // stdout. A null hook therefore just restores it.
  restore_stdout();
  if (hook == nullptr) return;
  cookie_io_functions_t io{};
  io.write = &McuCore::cookie_write;
  FILE* stream = fopencookie(this, "w", io);
  if (stream == nullptr) return;
  // Unbuffered, so each character reaches the USART when printf produces it
  // and costs its time there, not at some later flush.
  setvbuf(stream, nullptr, _IONBF, 0);
  char_hook_ = hook;
  cookie_stream_ = stream;
  // Text still buffered for the real stdout goes out before the switch.
  std::fflush(stdout);
  saved_stdout_ = stdout;
  stdout = stream;
}

void McuCore::restore_stdout() {
  if (cookie_stream_ == nullptr) return;
  // stdout is put back before the stream is closed, so it never points at a closed stream.
  stdout = saved_stdout_;
  std::fclose(cookie_stream_);
  cookie_stream_ = nullptr;
  saved_stdout_ = nullptr;
  char_hook_ = nullptr;
}

// ---------------------------------------------------------------- reset
void McuCore::power_on_reset() {
  // Runs first, while the saved stream and hook are still there to undo.
  restore_stdout();
  clock = VirtualClock{};
  hspi.reset();
  systick = SysTickUnit{};
  usart = UsartUnit{};
  last_activity = Nanos{0};
  console_hook = nullptr;
  pin_hook = nullptr;
  advance_hook = nullptr;
  in_isr_ = false;
  in_advance_hook_ = false;
  hook_deadline_ = Nanos::min();
  due_ = Nanos::min();
  for (auto& g : g_gpio) g = GPIO_TypeDef{};
  g_systick = SysTick_Type{};
  SystemCoreClock = 0;
}

}  // namespace detail

// ---------------------------------------------------------------- Mcu
struct Mcu::Impl : detail::McuCore {};

Mcu& Mcu::instance() {
  static Mcu mcu;
  return mcu;
}

Mcu::Mcu() {
  // Impl is complete before the Mcu constructor ends, so at exit it is destroyed after the Mcu
  // that points to it.
  static Impl impl;
  impl_ = &impl;
  detail::g_core = impl_;
}

VirtualClock& Mcu::clock() { return impl_->clock; }
void Mcu::power_on_reset() { impl_->power_on_reset(); }
// Only the pointer is kept, and power_on_reset clears it, so a device has to be attached again
// after a reset.
void Mcu::attach_bus_device(BusDevice* device) { impl_->hspi.device = device; }
std::uint64_t Mcu::hspi_input_clock_hz() const { return detail::HspiModel::kInputClockHz; }
HspiStats Mcu::hspi_stats() const { return impl_->hspi.stats; }
// This refers to the live list, which grows with the run and is emptied by a reset; hspi_stats
// returns a copy.
const std::vector<WireViolation>& Mcu::wire_violations() const { return impl_->hspi.violations; }
void Mcu::set_bus_trace(std::ostream* out) { impl_->hspi.trace = out; }
void Mcu::on_console_byte(std::function<void(std::uint8_t)> hook) { impl_->console_hook = std::move(hook); }
void Mcu::redirect_stdout(int (*char_hook)(int, FILE*)) { impl_->redirect_stdout(char_hook); }
std::uint32_t Mcu::usart_baud() const { return impl_->usart.baud; }
void Mcu::on_pin_change(std::function<void(const PinChange&)> hook) { impl_->pin_hook = std::move(hook); }
bool Mcu::pin_level(char port, int pin) const { return impl_->pin_level(port, pin); }
// Reads raw on purpose: a read through the register would clear COUNTFLAG under the firmware.
bool Mcu::systick_enabled() const { return (g_systick.CTRL.raw & SysTick_CTRL_ENABLE_Msk) != 0; }
std::uint32_t Mcu::systick_reload() const { return g_systick.LOAD.raw; }
std::uint32_t Mcu::systick_priority() const { return impl_->systick.priority_byte; }
void Mcu::on_advance(std::function<void()> hook) { impl_->set_advance_hook(std::move(hook)); }
void Mcu::set_advance_deadline(Nanos t) { impl_->set_advance_deadline(t); }
Nanos Mcu::last_activity() const { return impl_->last_activity; }

}  // namespace lanrise::host

// ---------------------------------------------------------------- kit calls
using lanrise::host::Nanos;
using lanrise::host::detail::core;

void RCC_AHB1PeriphClockCmd(uint32_t, FunctionalState) {}
void RCC_APB2PeriphClockCmd(uint32_t, FunctionalState) {}
void PeripheralEnable(Peripheral_TypeDef, bool) {}

void GPIO_Init(GPIO_TypeDef* port, GPIO_InitTypeDef* init) {
  if (init != nullptr) core().gpio_init(port, *init);
}

void GPIO_PinAFConfig(GPIO_TypeDef* port, uint16_t pin_source, uint8_t af) { core().gpio_af(port, pin_source, af); }

void USART_Init(USART_TypeDef* usart, USART_InitTypeDef* init) {
  if (usart == USART1 && init != nullptr) core().usart.baud = init->USART_BaudRate;
}

void USART_Cmd(USART_TypeDef* usart, FunctionalState state) {
  if (usart == USART1) core().usart.enabled = state != DISABLE;
}

void USART_SendData(USART_TypeDef* usart, uint16_t data) {
  if (usart == USART1) core().usart_send(static_cast<std::uint8_t>(data & 0xFFu));
}

uint16_t USART_ReceiveData(USART_TypeDef*) { return 0; }

FlagStatus USART_GetFlagStatus(USART_TypeDef* usart, uint16_t flag) {
  auto& c = core();
  if (usart != USART1) return RESET;
  if (flag == USART_FLAG_TXE) {
    // TXE turns when the last queued byte has fully left, so a firmware loop waiting on it pays
    // the transmission time.
    const Nanos end = c.usart.tx_end;
    c.poll_until(end);
    return c.now() >= end ? SET : RESET;
  }
  // No console input in this simulation: RXNE never comes.
  c.poll_until(std::nullopt);
  return RESET;
}

extern "C" void SystemInit(void) { SystemCoreClock = lanrise::host::kCoreClockHz; }

// Goes through the core's advance, so ticks and events inside the delay still happen.
void SystemDelay(uint32_t ms) { core().advance(std::chrono::milliseconds(ms)); }

void NVIC_SetPriority(IRQn_Type irq, uint32_t priority) {
  // The core keeps the __NVIC_PRIO_BITS high bits of the priority byte.
  if (irq == SysTick_IRQn) core().systick.priority_byte = static_cast<std::uint8_t>((priority << (8 - __NVIC_PRIO_BITS)) & 0xFFu);
}

uint32_t NVIC_GetPriority(IRQn_Type irq) {
  return irq == SysTick_IRQn ? static_cast<uint32_t>(core().systick.priority_byte >> (8 - __NVIC_PRIO_BITS)) : 0u;
}

void __WFI(void) {
  auto& c = core();
  if (c.systick.running) {
    // Sleep jumps straight to the next tick, or without SysTick to the next clock event, never
    // backwards.
    c.advance_to(c.systick.next_boundary());
  } else if (const auto next = c.clock.next_event()) {
    c.advance_to(std::max(*next, c.now()));
  } else {
    // With nothing to wait for, time still moves, so an idle loop cannot freeze the clock.
    c.advance(std::chrono::milliseconds(1));
  }
}
