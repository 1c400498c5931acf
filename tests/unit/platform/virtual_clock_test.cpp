/*
 * Checks the ordering and time rules of a simulated clock. Each case schedules or cancels lambdas
 * that capture local variables by reference, moves the clock forward, then compares what ran with
 * what now(), pending() or next_event() report. The last case instead measures an advance against
 * the steady wall clock.
 */
#include "Sim/kernel/virtual_clock.h"

#include <gtest/gtest.h>

#include <string>

using lanrise::host::Nanos;
using lanrise::host::VirtualClock;

namespace {

TEST(VirtualClock, EventsRunInTimeOrderThenInSchedulingOrder) {
  VirtualClock c;
  std::string log;
  c.at(Nanos(20), [&] { log += "b"; });
  c.at(Nanos(10), [&] { log += "a"; });
  c.at(Nanos(20), [&] { log += "c"; });
  c.advance_to(Nanos(20));
  EXPECT_EQ(log, "abc");
  EXPECT_EQ(c.now(), Nanos(20));
}

TEST(VirtualClock, EachEventSeesItsOwnTime) {
  VirtualClock c;
  Nanos seen{-1};
  c.at(Nanos(7), [&] { seen = c.now(); });
  c.advance(Nanos(100));
  EXPECT_EQ(seen, Nanos(7));
  EXPECT_EQ(c.now(), Nanos(100));
}

TEST(VirtualClock, CancelledEventNeverRuns) {
  VirtualClock c;
  bool ran = false;
  const auto id = c.at(Nanos(5), [&] { ran = true; });
  EXPECT_EQ(c.pending(), 1u);
  c.cancel(id);
  c.cancel(id);  // a second cancel is harmless
  EXPECT_EQ(c.pending(), 0u);
  c.advance(Nanos(10));
  EXPECT_FALSE(ran);
}

TEST(VirtualClock, EventsScheduledByEventsRunInTheSameAdvanceWhenDue) {
  VirtualClock c;
  std::string log;
  c.at(Nanos(10), [&] {
    log += "a";
    // Counted from the running event's time: 10 + 5 = 15 falls inside the advance to 100, while 10
    // + 500 = 510 stays queued.
    c.after(Nanos(5), [&] { log += "b"; });
    c.after(Nanos(500), [&] { log += "late"; });
  });
  c.advance_to(Nanos(100));
  EXPECT_EQ(log, "ab");
  EXPECT_EQ(c.next_event(), Nanos(510));
}

TEST(VirtualClock, PastEventRunsAtTheNextAdvanceWithoutMovingTimeBack) {
  VirtualClock c;
  c.advance_to(Nanos(50));
  Nanos seen{-1};
  c.at(Nanos(10), [&] { seen = c.now(); });
  // An advance of zero length is enough to run the overdue event.
  c.advance_to(Nanos(50));
  EXPECT_EQ(seen, Nanos(50));
  c.advance_to(Nanos(20));  // never backwards
  EXPECT_EQ(c.now(), Nanos(50));
}

TEST(VirtualClock, RealTimeModeHoldsTheClockToTheWallClock) {
  VirtualClock c;
  c.advance(std::chrono::seconds(3));  // before real time: free
  c.set_realtime(true);
  const auto wall = std::chrono::steady_clock::now();
  c.advance(std::chrono::milliseconds(30));
  // Checks a lower bound alone, as a busy machine may take longer than 30 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - wall, std::chrono::milliseconds(30));
  c.set_realtime(false);
}

}  // namespace
