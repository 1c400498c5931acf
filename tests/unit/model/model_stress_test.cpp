// The controller model's stressed timings: every duration the contract
// leaves open drawn from a range under a seed, and what that does to the
// registers a driver polls.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <vector>

#include "Sim/q8610/q8610_timing.h"
#include "tests/unit/model/model_fixture.h"

namespace model_test {
namespace {

using lanrise::sim::q8610impl::Timings;

TEST(StressTimings, UnseededAreTheFixedValuesAndASeedNamesOneSequenceWithinTheRanges) {
  Timings fixed;
  EXPECT_FALSE(fixed.stressed());
  EXPECT_EQ(fixed.command(), Timings::kCommand);
  EXPECT_EQ(fixed.phy_access(), Timings::kPhyAccess);
  EXPECT_EQ(fixed.phy_reset(), Timings::kPhyReset);
  EXPECT_EQ(fixed.soft_reset(), Nanos{0});
  EXPECT_EQ(fixed.status_lag(), Nanos{0});
  EXPECT_EQ(fixed.send_ok_extra(), Nanos{0});
  EXPECT_EQ(fixed.rx_show(), Nanos{0});
  EXPECT_FALSE(fixed.rx_torn());

  auto draws = [](std::uint64_t seed) {
    Timings t;
    t.set_seed(seed);
    std::vector<Nanos> v;
    for (int i = 0; i < 200; ++i) v.push_back(t.command());
    return v;
  };
  EXPECT_EQ(draws(7), draws(7));
  EXPECT_NE(draws(7), draws(8));
  const auto v = draws(7);
  EXPECT_EQ(*std::min_element(v.begin(), v.end()), Timings::kCommandMin) << "the short end is drawn";
  EXPECT_EQ(*std::max_element(v.begin(), v.end()), Timings::kCommandMax) << "the long end is drawn";
  EXPECT_GT(std::set<Nanos>(v.begin(), v.end()).size(), 10u) << "and values between";

  Timings t;
  t.set_seed(3);
  int torn = 0;
  for (int i = 0; i < 100; ++i) {
    const Nanos p = t.phy_access(), r = t.phy_reset(), s = t.soft_reset(), lag = t.status_lag();
    const Nanos ok = t.send_ok_extra(), show = t.rx_show();
    EXPECT_TRUE(p >= Timings::kPhyAccessMin && p <= Timings::kPhyAccessMax);
    EXPECT_TRUE(r >= Timings::kPhyResetMin && r <= Timings::kPhyResetMax);
    EXPECT_TRUE(s >= Nanos{0} && s <= Timings::kSoftResetMax);
    EXPECT_TRUE(lag >= Nanos{0} && lag <= Timings::kStatusLagMax);
    EXPECT_TRUE(ok >= Nanos{0} && ok <= Timings::kSendOkExtraMax);
    EXPECT_TRUE(show >= Nanos{0} && show <= Timings::kRxShowMax);
    torn += t.rx_torn();
  }
  EXPECT_GT(torn, 20);
  EXPECT_LT(torn, 80);
}

// A fixture whose model runs stressed under the seed given, driven as the
// socket layer drives it: every command polled on Sn_CR until taken, and the
// status after OPEN and CLOSE polled on Sn_SR.
class StressedModel : public ModelTest {
 public:
  void stress(std::uint64_t seed) { model.set_timing_stress(seed); }
  void issue(int n, std::uint8_t cmd) {
    write1(sreg(n, Sn_CR), cmd);
    while (read1(sreg(n, Sn_CR)) != 0) clock.advance(100ns);
  }
  void open(int n, std::uint16_t port) {
    write1(sreg(n, Sn_MR), 0x02);
    write16(sreg(n, Sn_PORTR), port);
    issue(n, 0x01);
    while (read1(sreg(n, Sn_SR)) != 0x22) clock.advance(100ns);
  }
  void close_socket(int n) {
    issue(n, 0x10);
    while (read1(sreg(n, Sn_SR)) != 0x00) clock.advance(100ns);
  }
  // Reads Sn_RX_RSR as the driver does, high byte then low byte.
  std::uint16_t rsr(int n) { return read16(sreg(n, Sn_RX_RSR)); }
};

TEST_F(StressedModel, CommandsAreTakenLaterButWithinTenFrames) {
  Nanos longest{0};
  for (std::uint64_t seed = 1; seed <= 8; ++seed) {
    stress(seed);
    write1(sreg(0, Sn_MR), 0x02);
    write16(sreg(0, Sn_PORTR), 68);
    const Nanos t0 = clock.now();
    issue(0, 0x01);
    longest = std::max(longest, clock.now() - t0);
    // The status may trail the command; the socket layer polls for it.
    while (read1(sreg(0, Sn_SR)) != 0x22) clock.advance(100ns);
    close_socket(0);
  }
  EXPECT_GT(longest, 3us) << "longer than one one-byte frame at the board's bus clock";
  EXPECT_LE(longest, Timings::kCommandMax + 100ns);
}

// A datagram shows in Sn_RX_RSR some time after it is stored; a torn one
// shows between the two byte reads of one reading, so that reading is a mix
// of two values and only a second, agreeing reading can be trusted.
TEST_F(StressedModel, DatagramsShowLateAndSomeBetweenTheTwoBytesOfAReading) {
  configure();
  const Bytes payload(548, 0x5A);
  const std::uint16_t whole = 8 + 548;
  int torn = 0, late = 0;
  for (std::uint64_t seed = 1; seed <= 16; ++seed) {
    stress(seed);
    open(0, 68);
    peer.send(udp_frame(kNodeMac, kPeerMac, {192, 168, 1, 1}, kNodeIp, 67, 68, payload));
    // Let the frame cross the wire: from here the model holds it.
    clock.advance(lanrise::sim::Segment::wire_time(14 + 20 + 8 + 548) + 1us);
    bool shown_at_once = true;
    for (;;) {
      const std::uint16_t r = rsr(0);
      if (r == whole) break;
      shown_at_once = false;
      if (r != 0) {
        // High byte from before the datagram showed, low byte from after.
        EXPECT_EQ(r, whole & 0xFF);
        ++torn;
      }
      clock.advance(1us);
    }
    late += !shown_at_once;
    EXPECT_EQ(rsr(0), whole) << "the next reading agrees";
    close_socket(0);
  }
  EXPECT_GT(torn, 0);
  EXPECT_GT(late, 0);
  EXPECT_TRUE(take_errors().empty());
}

TEST_F(StressedModel, SocketsBelongToASoftResetForAShortWhileAndTheCommonBlockNotAtAll) {
  int flagged = 0;
  for (std::uint64_t seed = 1; seed <= 16; ++seed) {
    stress(seed);
    write1(CHPLCKR, lanrise::sim::q8610::kChipUnlockKey);
    write1(SYCR0, 0x00);
    // The common block is ready at once: the driver restores the address
    // registers right after the reset.
    write1(NETLCKR, lanrise::sim::q8610::kNetUnlockKey);
    write(SHAR, Bytes(kNodeMac.begin(), kNodeMac.end()));
    EXPECT_TRUE(take_errors().empty());
    read1(sreg(4, Sn_SR));
    const auto errors = take_errors();
    if (!errors.empty()) {
      ++flagged;
      EXPECT_NE(errors[0].find("before the soft reset has finished with the sockets"), std::string::npos) << errors[0];
    }
    clock.advance(Timings::kSoftResetMax);
    read1(sreg(4, Sn_SR));
    EXPECT_TRUE(take_errors().empty()) << "over within " << Timings::kSoftResetMax.count() << " ns";
  }
  EXPECT_GT(flagged, 0);
}

TEST_F(StressedModel, SendOkMayTrailTheFrameOnTheWire) {
  configure();
  Nanos longest{0};
  for (std::uint64_t seed = 1; seed <= 8; ++seed) {
    stress(seed);
    open(1, 5000);
    const std::size_t before = peer.frames.size();
    write(sreg(1, Sn_DIPR), {255, 255, 255, 255});
    write16(sreg(1, Sn_DPORTR), 67);
    queue_tx(1, Bytes(300, 1));
    issue(1, 0x20);
    const Nanos sent = clock.now();
    while ((read1(sreg(1, Sn_IR)) & 0x10) == 0) clock.advance(1us);
    EXPECT_EQ(peer.frames.size(), before + 1);
    longest = std::max(longest, clock.now() - sent);
    write1(sreg(1, Sn_IRCLR), 0x10);
    close_socket(1);
  }
  EXPECT_GT(longest, lanrise::sim::Segment::wire_time(14 + 20 + 8 + 300) + 50us);
  EXPECT_LE(longest, lanrise::sim::Segment::wire_time(14 + 20 + 8 + 300) + Timings::kSendOkExtraMax + 2us);
}

}  // namespace
}  // namespace model_test
