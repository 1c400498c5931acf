// Driver calls that only the controller itself can judge, over the whole
// path: the firmware's driver, the board hooks, the simulated HSPI and the
// Q8610 model, in virtual time.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/scenario_driver/node_fixture.h"

namespace {

using namespace std::chrono_literals;
using lanrise::host::Mcu;
using lanrise::host::Nanos;

using DriverPath = lanrise::testing::DriverNodeTest;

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

// The socket layer's own sequences under the stressed model: every command
// waited for on Sn_CR, every OPEN and CLOSE on Sn_SR, every reading of a
// pointer register until it agrees. Reopening an open socket closes it
// first, so a close that did not wait for its status would be caught here.
class StressedSockets : public DriverPath, public ::testing::WithParamInterface<std::uint64_t> {};

TEST_P(StressedSockets, OpenEchoReopenAndCloseRecordNoMistake) {
  world().model().set_timing_stress(GetParam());
  world().pinger().set_udp_echo(7);
  uint8_t peer[4] = {192, 168, 1, 10};
  std::vector<uint8_t> data(600);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 11);
  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(socket(2, Sn_MR_UDP, 40000, 0), 2);  // reopens the socket of the round before
    ASSERT_EQ(sendto_Q8x10(2, data.data(), static_cast<uint16_t>(data.size()), peer, 7, 4), 600);
    ASSERT_TRUE(wait_for(2, 8 + data.size()));
    std::vector<uint8_t> buf(2048);
    uint8_t from[4] = {};
    uint16_t port = 0;
    uint8_t alen = 0;
    ASSERT_EQ(recvfrom_Q8x10(2, buf.data(), getSn_RX_RSR(2), from, &port, &alen), 600);
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 600), data);
    EXPECT_EQ(port, 7);
  }
  EXPECT_EQ(close(uint8_t{2}), SOCK_SUCCESS);  // the socket layer's, not the C library's
  EXPECT_EQ(getSn_SR(2), SOCK_CLOSED);
}

INSTANTIATE_TEST_SUITE_P(Seeds, StressedSockets, ::testing::Range<std::uint64_t>(1, 9),
                         [](const auto& info) { return "seed" + std::to_string(info.param); });

// The PHY calls under the stressed model: every management access waited
// for on PHYACR, the reset polled on BMCR until its bit clears (up to half a
// second), no PHY register written while the PHY is still in its reset.
class StressedPhy : public DriverPath, public ::testing::WithParamInterface<std::uint64_t> {};

TEST_P(StressedPhy, ResetConfigureAndPowerCycleRecordNoMistake) {
  world().model().set_timing_stress(GetParam());
  uint8_t phy_lock = SYS_PHY_LOCK;
  ASSERT_EQ(ctlkelchip(CW_SYS_UNLOCK, &phy_lock), 0);  // PHYCR1 sits behind the PHY lock
  EXPECT_EQ(ctlkelchip(CW_RESET_PHY, nullptr), 0);
  EXPECT_EQ(kelphy_getphylink(), PHY_LINK_ON) << "the reset is over once its bit has cleared";

  kel_PhyConf manual{PHY_CONFBY_SW, PHY_MODE_MANUAL, PHY_SPEED_10, PHY_DUPLEX_FULL};
  kelphy_setphyconf(&manual);
  kel_PhyConf got{};
  kelphy_getphyconf(&got);
  EXPECT_EQ(got.mode, PHY_MODE_MANUAL);
  EXPECT_EQ(got.speed, PHY_SPEED_10);
  EXPECT_EQ(got.duplex, PHY_DUPLEX_FULL);
  EXPECT_EQ(KELCHIP_READ(_PHYSR_) & (PHYSR_SPD_10M | PHYSR_DPX_HALF), PHYSR_SPD_10M);

  kelphy_setphypmode(PHY_POWER_DOWN);
  EXPECT_EQ(kelphy_getphypmode(), PHY_POWER_DOWN);
  EXPECT_EQ(kelphy_getphylink(), PHY_LINK_OFF);
  kelphy_setphypmode(PHY_POWER_NORM);
  EXPECT_EQ(kelphy_getphylink(), PHY_LINK_ON);

  kel_PhyConf autonego{PHY_CONFBY_SW, PHY_MODE_AUTONEGO, PHY_SPEED_100, PHY_DUPLEX_FULL};
  kelphy_setphyconf(&autonego);
  kelphy_getphyconf(&got);
  EXPECT_EQ(got.mode, PHY_MODE_AUTONEGO);
  EXPECT_EQ(ctlkelchip(CW_SYS_LOCK, &phy_lock), 0);
}

INSTANTIATE_TEST_SUITE_P(Seeds, StressedPhy, ::testing::Range<std::uint64_t>(1, 5),
                         [](const auto& info) { return "seed" + std::to_string(info.param); });

}  // namespace
