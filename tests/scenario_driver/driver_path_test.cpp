// Driver calls that only the controller itself can judge, over the whole
// path: the firmware's driver, the board hooks, the simulated HSPI and the
// Q8610 model, in virtual time.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

#include "tests/scenario_driver/node_fixture.h"

namespace {

using namespace std::chrono_literals;
using lanrise::host::Mcu;
using lanrise::host::Nanos;

using DriverPath = lanrise::testing::NodeTest;

// The chip's tick counts 100 us; ten counts make a millisecond, and each
// millisecond restarts the counter, so the delay overshoots by no more than
// the bus time of one restart and one final reading per millisecond.
TEST_F(DriverPath, ChipTickDelayLastsTheMillisecondsAskedAndZeroTouchesNothing) {
  for (uint32_t ms : {1u, 3u, 10u}) {
    const Nanos t0 = now();
    kel_delay_ms(ms);
    const Nanos took = now() - t0;
    EXPECT_GE(took, std::chrono::milliseconds(ms)) << ms << " ms";
    EXPECT_LE(took, ms * (1ms + 10us)) << ms << " ms";
  }
  const auto frames = Mcu::instance().hspi_stats().frames;
  kel_delay_ms(0);
  EXPECT_EQ(Mcu::instance().hspi_stats().frames, frames);
}

}  // namespace
