// Millisecond timer list and delay, driven by the simulated SysTick.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "Platform/host/host_mcu.h"
#include "kel_interface.h"
#include "kel_platform.h"

using lanrise::host::Mcu;
using namespace std::chrono_literals;

namespace {

// Registers small callbacks with the timer list and lets simulated milliseconds pass through
// kel_user_delay_ms, which drives the ticks that fire them. The letter callbacks append to one
// shared string, so its text shows the firing order, and the counting callbacks show how often a
// period elapsed. SetUp enables the tick interrupt before a test adds timers and clears the shared
// results.
std::string calls;
void fa() { calls += 'a'; }
void fb() { calls += 'b'; }
void fc() { calls += 'c'; }
int na, nb, nc;
void count_a() { ++na; }
void count_b() { ++nb; }
void count_c() { ++nc; }

class Timers : public ::testing::Test {
 protected:
  void SetUp() override {
    Mcu::instance().power_on_reset();
    SystemInit();
    kel_tim_irq_enable();
    calls.clear();
    na = nb = nc = 0;
  }
  void TearDown() override {
    for (void (*f)() : {fa, fb, fc, count_a, count_b, count_c}) {
      // One delete removes one node, so a function registered twice needs two calls. Deletes
      // beyond that change nothing.
      for (int i = 0; i < 4; ++i) kel_delete_timer(f);
    }
  }
  static void tick() { kel_user_delay_ms(1); }
};

TEST_F(Timers, PeriodsOneTwoThreeOverSixTicks) {
  kel_add_timer(count_a, 1);
  kel_add_timer(count_b, 2);
  kel_add_timer(count_c, 3);
  // Six ticks divided by the periods 1, 2 and 3 give 6, 3 and 2 calls.
  kel_user_delay_ms(6);
  EXPECT_EQ(na, 6);
  EXPECT_EQ(nb, 3);
  EXPECT_EQ(nc, 2);
}

TEST_F(Timers, PeriodZeroFiresEveryTick) {
  kel_add_timer(count_a, 0);
  kel_user_delay_ms(4);
  EXPECT_EQ(na, 4);
}

TEST_F(Timers, ThousandMillisecondTimerFiresOnTheThousandthTickAndStopsWhenDeleted) {
  kel_add_timer(count_a, 1000);
  kel_user_delay_ms(999);
  EXPECT_EQ(na, 0);
  kel_user_delay_ms(1);
  EXPECT_EQ(na, 1);
  kel_user_delay_ms(1000);
  EXPECT_EQ(na, 2);
  kel_delete_timer(count_a);
  kel_user_delay_ms(3000);
  EXPECT_EQ(na, 2);
}

TEST_F(Timers, DuplicateFunctionsAreTwoNodesAndOneDeleteRemovesOne) {
  kel_add_timer(fa, 1);
  kel_add_timer(fa, 1);
  tick();
  EXPECT_EQ(calls, "aa");
  kel_delete_timer(fa);
  tick();
  EXPECT_EQ(calls, "aaa");
  kel_delete_timer(fa);
  kel_delete_timer(fa);  // not registered any more: no change
  tick();
  EXPECT_EQ(calls, "aaa");
}

TEST_F(Timers, DeletingHeadMiddleOrTailKeepsTheOthersInOrder) {
  struct Case {
    void (*victim)();
    const char* remaining;
    const char* readded;
  };
  const Case cases[] = {{fa, "bc", "bca"}, {fb, "ac", "acb"}, {fc, "ab", "abc"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.remaining);
    kel_add_timer(fa, 1);
    kel_add_timer(fb, 1);
    kel_add_timer(fc, 1);
    kel_delete_timer(c.victim);
    calls.clear();
    tick();
    EXPECT_EQ(calls, c.remaining);
    // Re-adding after a delete goes to the tail.
    kel_add_timer(c.victim, 1);
    calls.clear();
    tick();
    EXPECT_EQ(calls, c.readded);
    // The next row registers the same three functions again. Nodes left over from this row would
    // add extra letters to its result.
    for (void (*f)() : {fa, fb, fc}) kel_delete_timer(f);
  }
}

TEST_F(Timers, DelayZeroReturnsAtOnceAndDelayThousandTakesUpToOneSecond) {
  auto& clock = Mcu::instance().clock();
  auto t0 = clock.now();
  kel_user_delay_ms(0);
  EXPECT_EQ(clock.now(), t0);

  // Start between two ticks.
  clock.advance(300us);
  t0 = clock.now();
  kel_user_delay_ms(1000);
  auto waited = clock.now() - t0;
  // The delay starts 300 us into a tick, so the first tick comes after 700 us and the thousandth
  // after 999.7 ms.
  EXPECT_GE(waited, 999ms);
  EXPECT_LE(waited, 1000ms);
}

}  // namespace
