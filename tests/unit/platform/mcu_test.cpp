/*
 * Exercises the host model of the microcontroller in simulated time: core clock, SysTick, waiting
 * for interrupts, the advance hook, the USART1 console, redirected stdout and GPIO pins. The tests
 * write the registers and call the kit functions as firmware would, then compare the simulated
 * clock and the recorded events. The tick handler defined here stores its call times and nesting
 * depth in globals, which the fixture clears before each test. Times can be given as absolute
 * values because a reset puts the clock back to zero.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "Platform/host/host_mcu.h"
#include "mh245x_kit.h"

using lanrise::host::Mcu;
using lanrise::host::Nanos;
using lanrise::host::PinChange;
using namespace std::chrono_literals;

namespace {
std::vector<Nanos> g_tick_times;
int g_depth = 0;
int g_max_depth = 0;
// Lets a test run code inside the tick handler; null means the handler only records.
void (*g_in_handler)() = nullptr;
}  // namespace

// Replaces the platform's do-nothing default, as the board module does.
extern "C" void SysTick_Handler(void) {
  ++g_depth;
  g_max_depth = std::max(g_max_depth, g_depth);
  // Taken before g_in_handler runs, so a callback that delays does not change the recorded entry
  // time.
  g_tick_times.push_back(Mcu::instance().clock().now());
  if (g_in_handler) g_in_handler();
  --g_depth;
}

namespace {

class McuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mcu().power_on_reset();
    g_tick_times.clear();
    g_depth = g_max_depth = 0;
    g_in_handler = nullptr;
  }
  void TearDown() override {
    g_in_handler = nullptr;
    mcu().power_on_reset();
  }
  static Mcu& mcu() { return Mcu::instance(); }
  static Nanos now() { return mcu().clock().now(); }

  // The board's tick set-up, as the core layer's standard sequence does it.
  static void start_tick() {
    // The counter runs from LOAD down to 0, which makes LOAD + 1 cycles: 300,000 at 300 MHz, or 1
    // ms. SystemInit() has to run first, as a SystemCoreClock of 0 would wrap this to 0xFFFFFFFF.
    SysTick->LOAD = SystemCoreClock / 1000 - 1;
    // The lowest priority: with 4 priority bits this is 15, kept in the upper half of the byte as
    // 0xF0.
    NVIC_SetPriority(SysTick_IRQn, (1UL << __NVIC_PRIO_BITS) - 1UL);
    SysTick->VAL = 0;
    SysTick->CTRL = SysTick_CTRL_CLKSOURCE_Msk | SysTick_CTRL_TICKINT_Msk | SysTick_CTRL_ENABLE_Msk;
  }
};

TEST_F(McuTest, SystemInitSetsTheCoreClock) {
  EXPECT_EQ(SystemCoreClock, 0u);
  SystemInit();
  EXPECT_EQ(SystemCoreClock, 300'000'000u);
}

TEST_F(McuTest, TickFiresOncePerMillisecondOnItsBoundaries) {
  SystemInit();
  // Starting off a whole millisecond shows that ticks count from the moment of enabling: they come
  // at 1.25 ms, 2.25 ms and so on.
  mcu().clock().advance(250us);
  start_tick();
  EXPECT_TRUE(mcu().systick_enabled());
  EXPECT_EQ(mcu().systick_reload(), 299'999u);
  EXPECT_EQ(mcu().systick_priority(), 0xF0u);
  EXPECT_EQ(NVIC_GetPriority(SysTick_IRQn), 15u);
  SystemDelay(5);
  ASSERT_EQ(g_tick_times.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(g_tick_times[i], 250us + std::chrono::milliseconds(i + 1)) << i;
  EXPECT_EQ(now(), 5250us);
}

TEST_F(McuTest, DisablingStopsTheTickAndReenablingRestartsItsPhase) {
  SystemInit();
  start_tick();
  SystemDelay(2);
  SysTick->CTRL &= ~static_cast<uint32_t>(SysTick_CTRL_ENABLE_Msk);
  EXPECT_FALSE(mcu().systick_enabled());
  SystemDelay(3);
  EXPECT_EQ(g_tick_times.size(), 2u);
  mcu().clock().advance(400us);  // 5.4 ms
  start_tick();
  SystemDelay(1);
  ASSERT_EQ(g_tick_times.size(), 3u);
  EXPECT_EQ(g_tick_times[2], 6400us);
}

TEST_F(McuTest, CounterWriteClearsThePhase) {
  SystemInit();
  start_tick();
  mcu().clock().advance(700us);
  // A write to VAL restarts the full period, so the tick due at 1 ms moves to 0.7 + 1 = 1.7 ms.
  SysTick->VAL = 0;
  SystemDelay(1);
  ASSERT_EQ(g_tick_times.size(), 1u);
  EXPECT_EQ(g_tick_times[0], 1700us);
}

TEST_F(McuTest, TickWithoutItsInterruptBitNeverCallsTheHandler) {
  SystemInit();
  SysTick->LOAD = 299'999;
  SysTick->CTRL = SysTick_CTRL_CLKSOURCE_Msk | SysTick_CTRL_ENABLE_Msk;
  SystemDelay(3);
  EXPECT_TRUE(g_tick_times.empty());
  // The order of these two checks matters, as the first read is the one that finds the flag set.
  EXPECT_NE(SysTick->CTRL & SysTick_CTRL_COUNTFLAG_Msk, 0u);
  EXPECT_EQ(SysTick->CTRL & SysTick_CTRL_COUNTFLAG_Msk, 0u);  // cleared by the read
}

TEST_F(McuTest, WaitForInterruptJumpsToTheNextTick) {
  SystemInit();
  start_tick();
  mcu().clock().advance(300us);
  __WFI();
  EXPECT_EQ(now(), 1ms);
  ASSERT_EQ(g_tick_times.size(), 1u);
  __WFI();
  EXPECT_EQ(now(), 2ms);
  EXPECT_EQ(g_tick_times.size(), 2u);
}

TEST_F(McuTest, WaitForInterruptWithoutTickGoesToTheNextEventOrOneMillisecond) {
  bool ran = false;
  mcu().clock().at(Nanos(12345), [&] { ran = true; });
  __WFI();
  EXPECT_TRUE(ran);
  EXPECT_EQ(now(), Nanos(12345));
  // With no tick and no event left, the wait still ends, after 1 ms, so an idle loop cannot hang
  // the simulation.
  __WFI();
  EXPECT_EQ(now(), Nanos(12345) + 1ms);
}

TEST_F(McuTest, HandlerIsNeverNestedAndMissedBoundariesPendOnce) {
  SystemInit();
  start_tick();
  // The first handler busy-waits 3 ms, across three boundaries.
  g_in_handler = [] {
    // Cleared first so that only the first tick delays; the later ones would otherwise each run
    // for 3 ms as well.
    g_in_handler = nullptr;
    SystemDelay(3);
  };
  SystemDelay(5);
  EXPECT_EQ(g_max_depth, 1);
  // 1 ms (runs to 4 ms), one pended tick at 4 ms, then 5 ms.
  ASSERT_EQ(g_tick_times.size(), 3u);
  EXPECT_EQ(g_tick_times[0], 1ms);
  EXPECT_EQ(g_tick_times[1], 4ms);
  EXPECT_EQ(g_tick_times[2], 5ms);
}

TEST_F(McuTest, AdvanceHookRunsAfterEachStepAndIsNotReentered) {
  SystemInit();
  start_tick();
  std::vector<Nanos> seen;
  int depth = 0, max_depth = 0;
  mcu().on_advance([&] {
    ++depth;
    max_depth = std::max(max_depth, depth);
    seen.push_back(now());
    // Only the first call advances time. The 1 ms it spends counts towards the outer delay, which
    // is why the test ends at 3 ms and not at 4 ms.
    if (seen.size() == 1) SystemDelay(1);  // a hook that itself advances
    --depth;
  });
  SystemDelay(3);
  EXPECT_EQ(max_depth, 1);
  // One call per step, at each tick boundary; the 2 ms boundary passed inside
  // the hook's own delay, which does not call the hook again.
  EXPECT_EQ(seen, (std::vector<Nanos>{1ms, 3ms}));
  EXPECT_EQ(now(), 3ms);
  EXPECT_EQ(g_tick_times.size(), 3u);
}

TEST_F(McuTest, AdvanceDeadlineSkipsTheHookOnlyForAdvancesEndingBeforeIt) {
  // Each transmitter poll is one advance of kFlagPollCost.
  const Nanos c = lanrise::host::kFlagPollCost;
  auto poll = [] { (void)USART_GetFlagStatus(USART1, USART_FLAG_TXE); };
  std::vector<Nanos> seen;
  mcu().on_advance([&] { seen.push_back(now()); });
  const Nanos t0 = now();
  // Has to follow on_advance(), because setting a hook drops the deadline.
  mcu().set_advance_deadline(t0 + 3 * c);
  for (int i = 0; i < 4; ++i) poll();
  // The first two end before the deadline; the third ends on it.
  EXPECT_EQ(seen, (std::vector<Nanos>{t0 + 3 * c, t0 + 4 * c}));

  // A deadline set from inside the hook holds off the calls that follow it.
  seen.clear();
  mcu().on_advance([&] {
    seen.push_back(now());
    // The first call, at t1 + c, sets the deadline to t1 + 3c. The poll ending at t1 + 2c is
    // skipped and the one ending on the deadline calls the hook again.
    mcu().set_advance_deadline(now() + 2 * c);
  });
  const Nanos t1 = now();
  for (int i = 0; i < 5; ++i) poll();
  EXPECT_EQ(seen, (std::vector<Nanos>{t1 + c, t1 + 3 * c, t1 + 5 * c}));

  // Setting a hook drops the deadline the previous one left.
  mcu().set_advance_deadline(now() + 1000 * c);
  seen.clear();
  mcu().on_advance([&] { seen.push_back(now()); });
  const Nanos t2 = now();
  poll();
  poll();
  EXPECT_EQ(seen, (std::vector<Nanos>{t2 + c, t2 + 2 * c}));
}

TEST_F(McuTest, SystemDelayCostsItsMilliseconds) {
  SystemDelay(103);
  EXPECT_EQ(now(), 103ms);
}

TEST_F(McuTest, ConsoleCharacterTakesTenBitTimesWithTheRemainderCarried) {
  USART_InitTypeDef init{};
  init.USART_BaudRate = 115200;
  USART_Init(USART1, &init);
  USART_Cmd(USART1, ENABLE);
  EXPECT_EQ(mcu().usart_baud(), 115200u);
  std::string got;
  mcu().on_console_byte([&](std::uint8_t b) { got.push_back(static_cast<char>(b)); });
  USART_SendData(USART1, 'A');
  EXPECT_EQ(USART_GetFlagStatus(USART1, USART_FLAG_TXE), SET);
  // Ten bits at 115200 baud take 86805.56 ns, cut to whole nanoseconds. Dropping the fraction for
  // each character would give 781245 ns after nine, so the remainder has to be carried to reach
  // 781250.
  EXPECT_EQ(now(), Nanos(86805));
  EXPECT_EQ(mcu().last_activity(), Nanos(86805));
  for (char c : std::string("BCDEFGHI")) {
    USART_SendData(USART1, static_cast<uint16_t>(c));
    while (USART_GetFlagStatus(USART1, USART_FLAG_TXE) == RESET) {
    }
  }
  // Nine characters are exactly 90 bits at 115200 baud: 781250 ns.
  EXPECT_EQ(now(), Nanos(781250));
  EXPECT_EQ(got, "ABCDEFGHI");
  EXPECT_EQ(USART_GetFlagStatus(USART1, USART_FLAG_RXNE), RESET);
}

TEST_F(McuTest, TransmitterFlagPollCostsTimeEvenWhenSet) {
  const Nanos t = now();
  EXPECT_EQ(USART_GetFlagStatus(USART1, USART_FLAG_TXE), SET);
  EXPECT_EQ(now() - t, lanrise::host::kFlagPollCost);
}

std::vector<int> g_chars;
FILE* g_stream = nullptr;
// Waits for the transmitter after each character, so that printed text costs its wire time on the
// simulated clock.
int board_putc(int ch, FILE* f) {
  g_chars.push_back(ch);
  g_stream = f;
  USART_SendData(USART1, static_cast<uint16_t>(ch & 0xFF));
  while (USART_GetFlagStatus(USART1, USART_FLAG_TXE) == RESET) {
  }
  return ch;
}

TEST_F(McuTest, RedirectedStdoutFeedsEveryByteToTheCharacterHook) {
  USART_InitTypeDef init{};
  init.USART_BaudRate = 115200;
  USART_Init(USART1, &init);
  std::string console;
  mcu().on_console_byte([&](std::uint8_t b) { console.push_back(static_cast<char>(b)); });
  g_chars.clear();
  FILE* const original = stdout;
  mcu().redirect_stdout(&board_putc);
  FILE* const redirected = stdout;
  std::printf("link %d\r\n", 100);
  // Read before the reset below, which sets the clock back.
  const Nanos after = now();
  mcu().power_on_reset();  // puts the C library's stdout back before any check prints
  EXPECT_EQ(stdout, original);
  EXPECT_NE(redirected, original);
  EXPECT_EQ(g_stream, redirected);
  EXPECT_EQ(console, "link 100\r\n");
  EXPECT_EQ(g_chars.size(), 10u);
  EXPECT_GE(after, Nanos(10 * 86805));
}

TEST_F(McuTest, BitSetResetWritesDrivePinsAndReportChanges) {
  GPIO_InitTypeDef init{GPIO_Pin_0, GPIO_Mode_OUT, GPIO_Fast_Speed, GPIO_OType_PP, GPIO_PuPd_UP};
  GPIO_Init(GPIOA, &init);
  std::vector<PinChange> changes;
  // Set after GPIO_Init(), so the list holds only what the three register writes cause.
  mcu().on_pin_change([&](const PinChange& c) { changes.push_back(c); });
  EXPECT_FALSE(mcu().pin_level('A', 0));
  GPIOA->BSRR = GPIO_Pin_0;
  EXPECT_TRUE(mcu().pin_level('A', 0));
  GPIOA->BSRR = GPIO_Pin_0;  // already high: no change to report
  // The upper half of BSRR clears pins and the lower half sets them, so bit 16 drives pin 0 low.
  GPIOA->BSRR = static_cast<uint32_t>(GPIO_Pin_0) << 16;
  EXPECT_FALSE(mcu().pin_level('A', 0));
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].port, 'A');
  EXPECT_EQ(changes[0].pin, 0);
  EXPECT_TRUE(changes[0].level);
  EXPECT_FALSE(changes[1].level);
  EXPECT_EQ(GPIOA->ODR & 1u, 0u);
}

TEST_F(McuTest, InputPinWithPullUpReadsHigh) {
  GPIO_InitTypeDef init{GPIO_Pin_0, GPIO_Mode_IN, GPIO_Fast_Speed, GPIO_OType_PP, GPIO_PuPd_UP};
  GPIO_Init(GPIOC, &init);
  // Nothing drives this pin, so the pull-up alone decides its level.
  EXPECT_TRUE(mcu().pin_level('C', 0));
  EXPECT_EQ(GPIOC->IDR & 1u, 1u);
}

}  // namespace
