// Device support of the port: clock, time base, delays, the core's SysTick
// and exception priorities, sleep, and the test image's exit on idle.
#include "mh245x_kit.h"
#include "mps2_hw.h"

// The MH2457 runs at 300 MHz; QEMU's mps2-an386 runs its core (and SysTick)
// at 25 MHz. The board's tick reload is SystemCoreClock / 1000 - 1, so a tick
// is 1 ms on either machine as long as this value is the true core clock.
uint32_t SystemCoreClock = 25000000;

namespace {

constexpr uint32_t kCpacr = 0xE000ED88;
constexpr uint32_t kShprBase = 0xE000ED18;  // SHPR1..3: one byte per system exception 4..15
constexpr uint32_t kNvicIprBase = 0xE000E400;

mps2::CmsdkTimer* timer0() { return reinterpret_cast<mps2::CmsdkTimer*>(mps2::kTimer0Base); }

volatile uint8_t* priority_byte(IRQn_Type irq) {
  const int n = static_cast<int>(irq);
  if (n < 0) {
    // System exception number = 16 + n; SHPR byte k holds exception 4 + k,
    // so SysTick (-1, exception 15) is the byte at 0xE000ED23.
    return reinterpret_cast<volatile uint8_t*>(kShprBase + static_cast<uint32_t>(16 + n - 4));
  }
  return reinterpret_cast<volatile uint8_t*>(kNvicIprBase + static_cast<uint32_t>(n));
}

#if defined(LANRISE_TEST_EXIT_ON_IDLE)
// Milliseconds of SysTick time slept without a console byte. Bus messages do
// not count: after the ping line the firmware reads the link and keeps its
// lease over the bus for as long as it runs. The window covers the longest
// silent stage of a boot, the version check's six one-second attempts.
volatile uint32_t idle_ms = 0;
constexpr uint32_t kIdleExitMs = 7000;
#endif

}  // namespace

SysTick_Type* const SysTick = reinterpret_cast<SysTick_Type*>(0xE000E010);

extern "C" void SystemInit(void) {
  // Full access to CP10 and CP11: the image is built for the hardware FPU.
  *reinterpret_cast<volatile uint32_t*>(kCpacr) |= (0xFu << 20);
  __asm volatile("dsb\n isb" ::: "memory");
  mps2::CmsdkTimer* t = timer0();
  t->CTRL = 0;
  t->RELOAD = 0xFFFFFFFFu;
  t->VALUE = 0xFFFFFFFFu;
  t->CTRL = 1;
}

namespace mps2 {

uint32_t cycles_now() { return 0xFFFFFFFFu - timer0()->VALUE; }
uint32_t cycles_per_ms() { return SystemCoreClock / 1000; }

void note_console_activity() {
#if defined(LANRISE_TEST_EXIT_ON_IDLE)
  idle_ms = 0;
#endif
}

[[noreturn]] void semihost_exit(uint32_t status) {
  // SYS_EXIT_EXTENDED with ADP_Stopped_ApplicationExit: QEMU exits with `status`.
  volatile uint32_t block[2] = {0x20026, status};
  register uint32_t r0 __asm("r0") = 0x20;
  register volatile uint32_t* r1 __asm("r1") = block;
  __asm volatile("bkpt 0xab" : : "r"(r0), "r"(r1) : "memory");
  for (;;) {
  }
}

[[noreturn]] void halt(const char* line) {
  CmsdkUart* u = uart(kUart0Base);
  if (u->BAUDDIV < kUartMinBauddiv) u->BAUDDIV = kUartMinBauddiv;
  u->CTRL |= kUartCtrlTxEn;
  for (const char* p = line; *p != '\0'; ++p) {
    while (u->STATE & kUartStateTxFull) {
    }
    u->DATA = static_cast<uint8_t>(*p);
  }
#if defined(LANRISE_TEST_EXIT_ON_IDLE)
  semihost_exit(2);
#else
  __asm volatile("cpsid i" ::: "memory");
  for (;;) {
    __asm volatile("wfi");
  }
#endif
}

}  // namespace mps2

void SystemDelay(uint32_t ms) {
  mps2::gpio_sync();
  const uint32_t start = mps2::cycles_now();
  const uint32_t per_ms = mps2::cycles_per_ms();
  uint32_t waited_ms = 0;
  uint32_t mark = start;
  // Counted a millisecond at a time so that long delays cannot overflow the
  // 32-bit cycle difference.
  while (waited_ms < ms) {
    if (mps2::cycles_now() - mark >= per_ms) {
      mark += per_ms;
      ++waited_ms;
    }
  }
}

void NVIC_SetPriority(IRQn_Type irq, uint32_t priority) {
  *priority_byte(irq) = static_cast<uint8_t>((priority << (8 - __NVIC_PRIO_BITS)) & 0xFFu);
}

uint32_t NVIC_GetPriority(IRQn_Type irq) { return static_cast<uint32_t>(*priority_byte(irq)) >> (8 - __NVIC_PRIO_BITS); }

void __WFI(void) {
  mps2::gpio_sync();
  __asm volatile("wfi" ::: "memory");
#if defined(LANRISE_TEST_EXIT_ON_IDLE)
  // COUNTFLAG says SysTick wrapped since the last read. The firmware calls
  // __WFI only in loops that wait for the tick, so each wake-up is one tick.
  if (SysTick->CTRL & SysTick_CTRL_COUNTFLAG_Msk) {
    if (++idle_ms >= kIdleExitMs) mps2::semihost_exit(0);
  }
#endif
}
