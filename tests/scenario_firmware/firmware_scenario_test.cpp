// Whole-firmware runs in virtual time: the firmware's own main from the MCU's
// reset, against the controller model and the simulated network, checked byte
// for byte on the console, on the built-in record the firmware leaves behind,
// and on the model's and the wire's records of mistakes. Each scenario runs
// with the model's fixed timing and under a few stress seeds, which draw
// every duration the controller contract leaves open from a wide range.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "kelchip_conf.h"
#include "tests/scenario_firmware/firmware_run.h"
#include "tests/support/console_text.h"

namespace {

using namespace std::chrono_literals;
using lanrise::host::Nanos;
using lanrise::testing::FirmwareRunConfig;
using lanrise::testing::FirmwareRunResult;
namespace console = lanrise::testing::console;
using Ip = std::array<std::uint8_t, 4>;

constexpr Ip kRecordIp{192, 168, 1, 50};

double seconds(Nanos t) { return std::chrono::duration<double>(t).count(); }

void expect_clean(const FirmwareRunResult& r) {
  for (const auto& e : r.protocol_errors) ADD_FAILURE() << "model protocol error: " << e;
  for (const auto& v : r.wire_violations) ADD_FAILURE() << "wire violation: " << v;
}

struct Scenario {
  const char* name;
  bool dhcp;
  std::function<void(lanrise::sim::WorldConfig&)> world;
  std::string console;
  // The built-in record afterwards: a lease leaves it as it was, a failure
  // switches it to static; its own addresses are never touched.
  std::uint8_t record_dhcp;
  std::uint8_t record_ipmode;
  // When the ping line comes, in virtual seconds from power-on.
  double ping_line_from, ping_line_to;
  // A lease bound at start-up is kept after the ping line: the client's timer
  // stays. Otherwise the client is stopped and its timer gone.
  bool keeps_lease;
};

// Parameter values print by name in test output.
void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

void with_server(lanrise::sim::WorldConfig& c) { c.dhcp_server = true; }

const Scenario kScenarios[] = {
    {"StaticRecord", false, {}, console::static_boot(), NETINFO_STATIC, NETINFO_STATIC_V4, 2.0, 3.0, false},
    {"Lease", true, with_server, console::dhcp_boot(true, console::lease("192.168.1.100")), NETINFO_DHCP,
     NETINFO_DHCP_V4, 2.5, 4.0, true},
    // The holder answers the probe for .100: declined, then .101 is bound.
    {"ConflictingOffer", true,
     [](lanrise::sim::WorldConfig& c) {
       c.dhcp_server = true;
       c.dhcp_conflict = true;
     },
     console::dhcp_boot(true, console::lease("192.168.1.101")), NETINFO_DHCP, NETINFO_DHCP_V4, 4.0, 7.0, true},
    // Three unanswered DISCOVERs, then the client gives up after about 22 s
    // and the record's own settings are applied again.
    {"NoServer", true, {}, console::dhcp_boot(false, console::kStaticRecord), NETINFO_STATIC, NETINFO_STATIC_V4,
     23.0, 26.0, false},
};

// No seed: the model's fixed timing, the one every transcript was made with.
const std::optional<std::uint64_t> kTimings[] = {std::nullopt, 1, 2, 3};

class FirmwareRun : public ::testing::TestWithParam<std::tuple<Scenario, std::optional<std::uint64_t>>> {};

TEST_P(FirmwareRun, ConsoleRecordAndPingAsExpected) {
  const auto& [s, seed] = GetParam();
  FirmwareRunConfig config;
  config.dhcp = s.dhcp;
  if (s.world) s.world(config.world);
  config.world.model_stress_seed = seed;
  config.pings = 1;
  // Past the latest ping line, the idle time and the ping: a run that gets
  // there has failed already.
  config.limit = std::chrono::duration_cast<Nanos>(std::chrono::duration<double>(s.ping_line_to + 10.0));
  const FirmwareRunResult r = lanrise::testing::run_whole_firmware(config);
  ASSERT_EQ(r.failure, "");
  EXPECT_TRUE(r.ended_idle) << "the run reached its time limit at " << seconds(r.end) << " s";
  EXPECT_EQ(r.console, s.console);
  EXPECT_EQ(r.record_dhcp, s.record_dhcp);
  EXPECT_EQ(r.record_ipmode, s.record_ipmode);
  EXPECT_EQ(r.record_ip, kRecordIp);
  ASSERT_TRUE(r.ping_line_at);
  EXPECT_GE(seconds(*r.ping_line_at), s.ping_line_from);
  EXPECT_LE(seconds(*r.ping_line_at), s.ping_line_to);
  EXPECT_EQ(r.ping_replies, 1) << "the node answers at the address it printed";
  // Socket 0 is closed at the end of start-up whatever the outcome; a kept
  // lease opens it again only at its renewal, long after this run.
  EXPECT_EQ(r.socket0_status, 0x00) << "SOCK_CLOSED";
  if (s.keeps_lease) {
    EXPECT_GT(r.dhcp_ticks_after_ping_line, 0) << "the client's timer runs on";
  } else {
    EXPECT_EQ(r.dhcp_ticks_after_ping_line, 0) << "the client's timer is gone";
  }
  expect_clean(r);
}

// A short lease from the server: the node renews it at half its time with a
// unicast REQUEST, again and again, and prints nothing more while the address
// stays the same. The run ends at its limit, past the second renewal.
constexpr std::uint32_t kShortLeaseS = 20;
constexpr int kDhcpRequest = 3, kDhcpAck = 5, kDhcpNak = 6;

class FirmwareRenewal : public ::testing::TestWithParam<std::optional<std::uint64_t>> {};

TEST_P(FirmwareRenewal, ShortLeaseRenewedTwiceWithoutAWord) {
  FirmwareRunConfig config;
  config.dhcp = true;
  config.world.dhcp_server = true;
  config.world.dhcp_lease_s = kShortLeaseS;
  config.world.model_stress_seed = GetParam();
  // Bound by about 4 s; renewals after 10 s and 20 s of the lease, each
  // restarting the count. The run is over at the limit, not when idle.
  config.limit = 4s + std::chrono::seconds(kShortLeaseS) * 5 / 4;
  config.idle = config.limit;
  const FirmwareRunResult r = lanrise::testing::run_whole_firmware(config);
  ASSERT_EQ(r.failure, "");
  EXPECT_FALSE(r.ended_idle);
  EXPECT_EQ(r.console, console::dhcp_boot(true, console::lease("192.168.1.100"))) << "nothing after the ping line";
  ASSERT_TRUE(r.ping_line_at);
  EXPECT_LE(seconds(*r.ping_line_at), 4.0);
  EXPECT_EQ(r.record_dhcp, NETINFO_DHCP);
  EXPECT_GT(r.dhcp_ticks_after_ping_line, 0);
  int requests = 0, acks = 0, naks = 0;
  for (int t : r.dhcp_types) {
    requests += t == kDhcpRequest;
    acks += t == kDhcpAck;
    naks += t == kDhcpNak;
  }
  // One REQUEST and one ACK to bind, then one of each per renewal.
  EXPECT_GE(requests, 3);
  EXPECT_GE(acks, 3) << "two renewals acknowledged";
  EXPECT_EQ(acks, requests) << "every REQUEST answered";
  EXPECT_EQ(naks, 0);
  expect_clean(r);
}

std::string timing_name(const std::optional<std::uint64_t>& seed) {
  return seed ? "stress" + std::to_string(*seed) : std::string("fixed");
}

INSTANTIATE_TEST_SUITE_P(Scenarios, FirmwareRenewal, ::testing::ValuesIn(kTimings),
                         [](const auto& info) { return timing_name(info.param); });

INSTANTIATE_TEST_SUITE_P(Scenarios, FirmwareRun, ::testing::Combine(::testing::ValuesIn(kScenarios), ::testing::ValuesIn(kTimings)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" + timing_name(std::get<1>(info.param));
                         });

}  // namespace
