// The node after its ping line, in virtual time and in-process: the
// firmware's own network_init and idle loop (network_upkeep after every
// tick) on the simulated node, against the simulated server and link. What
// the node prints, which address the controller holds, and when the client's
// messages go out.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Platform/host/host_mcu.h"
#include "Sim/net/packet.h"
#include "Sim/world/world.h"
#include "dhcp.h"
#include "dhcp_internal.h"
#include "kel_interface.h"
#include "kel_platform.h"
#include "q8610.h"
#include "tests/support/node_test.h"

namespace lanrise::testing {
namespace {

using host::Nanos;

namespace d = sim::dhcp;
using sim::Bytes;
using Ip = std::array<std::uint8_t, 4>;

constexpr Ip kPoolFirst{192, 168, 1, 100};
constexpr Ip kStaticIp{192, 168, 1, 50};
constexpr Ip kMovedIp{192, 168, 1, 150};

const std::string kBar(100, '=');

std::string block(const char* kind, const Ip& ip, const Ip& mask, const Ip& gw, const Ip& dns) {
  auto dotted = [](const Ip& a) {
    return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." + std::to_string(a[3]);
  };
  char mac[32];
  std::snprintf(mac, sizeof mac, "%02X:%02X:%02X:%02X:%02X:%02X", kNodeMac[0], kNodeMac[1], kNodeMac[2], kNodeMac[3],
                kNodeMac[4], kNodeMac[5]);
  return kBar + "\r\n Q8610 network configuration : " + kind + "\r\n\r\n MAC         : " + mac +
         "\r\n IP          : " + dotted(ip) + "\r\n Subnet Mask : " + dotted(mask) + "\r\n Gateway     : " + dotted(gw) +
         "\r\n DNS         : " + dotted(dns) + "\r\n" + kBar + "\r\n\r\n" + "please try ping " + dotted(ip) + "\r\n";
}
// The record's static settings, and the simulated server's lease.
std::string static_block() { return block("static", kStaticIp, {255, 255, 255, 0}, {192, 168, 1, 1}, {8, 8, 8, 8}); }
std::string lease_block(const Ip& ip = kPoolFirst) {
  return block("DHCP", ip, {255, 255, 255, 0}, {192, 168, 1, 1}, {192, 168, 1, 1});
}
const std::string kLinkLines =
    "PHY link\r\nThe current Mbtis speed : 100Mbps\r\nThe current Duplex Mode : Full-Duplex\r\n";

// A record as the board's, asking for DHCP or not.
kel_NetInfo board_record(bool dhcp) {
  kel_NetInfo r = static_record(kStaticIp, {255, 255, 255, 0});
  r.gw[0] = 192, r.gw[1] = 168, r.gw[2] = 1, r.gw[3] = 1;
  r.dns[0] = r.dns[1] = r.dns[2] = r.dns[3] = 8;
  if (dhcp) r.dhcp = NETINFO_DHCP;
  return r;
}

// The firmware's printf reaches the simulated USART while it runs; the
// test's own output (gtest's reports among it) stays on the real stdout.
struct FirmwareConsole {
  FirmwareConsole() { host::Mcu::instance().redirect_stdout(kel_console_fputc); }
  ~FirmwareConsole() {
    std::fflush(stdout);
    host::Mcu::instance().redirect_stdout(nullptr);
  }
};

// The firmware on a node from network_init on, as user_run runs it: set-up
// and report, the ping line, then the idle loop.
class FirmwareNode {
 public:
  FirmwareNode(SimNode& node, bool dhcp) : node_(node), record_(board_record(dhcp)) {
    debug_usart_init(115200);
    FirmwareConsole console;
    network_init(node_.buffer().data(), &record_);
    print_ping_invitation();
    boot_end_ = world().transcript().size();
    booted_at_ = now();
    network_upkeep_start();
  }
  ~FirmwareNode() { network_upkeep_stop(); }

  sim::World& world() { return node_.world(); }
  sim::DhcpServer& server() { return node_.server(); }
  Nanos now() { return node_.now(); }
  Nanos booted_at() const { return booted_at_; }
  const std::string& boot() { return world().transcript(); }
  std::string after_ping_line() { return world().transcript().substr(boot_end_); }

  void run_for(Nanos span) {
    FirmwareConsole console;
    const Nanos end = now() + span;
    while (now() < end) step();
  }
  // Runs until `done` holds, at most `budget`; whether it came to hold.
  bool run_until(const std::function<bool()>& done, Nanos budget) {
    FirmwareConsole console;
    const Nanos end = now() + budget;
    while (now() < end) {
      step();
      if (done()) return true;
    }
    return false;
  }
  // Runs until `text` is printed after the ping line; the time it was.
  std::optional<Nanos> run_until_printed(const std::string& text, Nanos budget) {
    FirmwareConsole console;
    const Nanos end = now() + budget;
    while (now() < end) {
      step();
      if (after_ping_line().find(text) != std::string::npos) return now();
    }
    return std::nullopt;
  }

  Ip controller_ip() { return node_.controller_ip(); }
  // Renewal REQUESTs (ciaddr set) the server saw, with their times.
  std::vector<Nanos> renewals() {
    std::vector<Nanos> t;
    for (const auto& m : server().messages())
      if (!m.from_server && m.type == DHCP_REQUEST && d::MessageView::parse(m.bytes)->ciaddr() != sim::kZeroIp)
        t.push_back(m.when);
    return t;
  }
  std::vector<Nanos> acks() {
    std::vector<Nanos> t;
    for (const auto& m : server().messages())
      if (m.from_server && m.type == DHCP_ACK) t.push_back(m.when);
    return t;
  }
 private:
  void step() {
    __WFI();
    network_upkeep();
  }

  SimNode& node_;
  kel_NetInfo record_;
  std::size_t boot_end_ = 0;
  Nanos booted_at_{0};
};

// The node's teardown checks (no protocol error, no wire violation, no DHCP
// timer left) run once the upkeep is stopped.
class UpkeepTest : public NodeTest {
 protected:
  FirmwareNode& boot(bool dhcp, std::uint32_t lease_s = 3600) {
    sim::WorldConfig c;
    c.dhcp_server = dhcp;
    c.dhcp_lease_s = lease_s;
    NodeOptions o;
    o.record = board_record(dhcp);
    o.fast_arp = true;
    firmware_.reset();
    firmware_.emplace(start_node(c, o), dhcp);
    return *firmware_;
  }
  void TearDown() override {
    firmware_.reset();
    NodeTest::TearDown();
  }

 private:
  std::optional<FirmwareNode> firmware_;
};

using namespace std::chrono_literals;

TEST_F(UpkeepTest, RenewalsGoOutAtHalfTheLeaseAndPrintNothing) {
  FirmwareNode& n = boot(true, 60);
  ASSERT_NE(n.boot().find("DHCP success!\r\n"), std::string::npos) << n.boot();
  n.run_for(600s);
  EXPECT_EQ(n.after_ping_line(), "");
  EXPECT_EQ(kPoolFirst, n.controller_ip());
  const auto renewals = n.renewals();
  const auto acks = n.acks();
  ASSERT_GE(renewals.size(), 19u);
  // Each renewal follows the ACK before it by floor(60 / 2) + 1 ticks of the
  // client's one-second timer, whose phase against the ACK is anything up
  // to a second, and goes out within a tick of the timer.
  for (std::size_t i = 0; i < renewals.size(); ++i) {
    const Nanos gap = renewals[i] - acks[i];
    EXPECT_GT(gap, 30s) << "renewal " << i;
    EXPECT_LT(gap, 31s + 2ms) << "renewal " << i;
    if (i > 0) {
      EXPECT_NEAR(std::chrono::duration<double>(renewals[i] - renewals[i - 1]).count(), 31.0, 0.01);
    }
  }
}

// Waiting for a reply, the idle loop calls the client at every tick.
TEST_F(UpkeepTest, RenewalAckIsTakenWithinTwoTicks) {
  FirmwareNode& n = boot(true, 60);
  ASSERT_TRUE(n.run_until([&n] { return !n.renewals().empty(); }, 40s));
  EXPECT_EQ(STATE_DHCP_REREQUEST, dhcp_state);
  const Nanos sent = n.now();
  ASSERT_TRUE(n.run_until([] { return dhcp_state == STATE_DHCP_LEASED; }, 10ms));
  EXPECT_LE(n.now() - sent, 2ms);
  EXPECT_FALSE(DHCP_due()) << "bound again: nothing until the next renewal";
}

TEST_F(UpkeepTest, BoundIdleNodeCostsAtMostTenBusFramesASecond) {
  FirmwareNode& n = boot(true, 86400);
  n.run_for(2s);  // the first link reads, the socket opened again
  const auto before = n.world().model().counters().bus_frames;
  n.run_for(100s);
  const auto frames = n.world().model().counters().bus_frames - before;
  EXPECT_LE(frames, 10u * 100u);
  EXPECT_GE(frames, 100u) << "the link is read once a second";
  EXPECT_EQ(n.after_ping_line(), "");
}

struct LossCase {
  std::string name;
  std::function<void(FirmwareNode&)> act;  // after the boot
  std::string printed;                     // after the ping line, in the end
  Ip holds;                                // the controller's address then
  Nanos run = 120s;
};

void PrintTo(const LossCase& c, std::ostream* os) { *os << c.name; }

class LeaseChanges : public UpkeepTest, public ::testing::WithParamInterface<LossCase> {};

TEST_P(LeaseChanges, AreAppliedAndPrintedAsAtStartUp) {
  const LossCase& c = GetParam();
  FirmwareNode& n = boot(true, 60);
  c.act(n);
  n.run_for(c.run);
  EXPECT_EQ(n.after_ping_line(), c.printed);
  EXPECT_EQ(c.holds, n.controller_ip());
  if (::testing::Test::HasFailure())
    for (const auto& m : n.server().messages())
      std::printf("%.3f %s type %d\n", std::chrono::duration<double>(m.when).count(), m.from_server ? "server" : "client", m.type);
}

std::vector<LossCase> loss_cases() {
  std::vector<LossCase> v;
  // The server restarted without its leases: the renewal at 31 s is NAKed,
  // the next DISCOVER goes out on the client's timer 11 s later.
  v.push_back({"NakedRenewal", [](FirmwareNode& n) { n.server().forget_leases(); },
               "DHCP fail!\r\n" + static_block() + "DHCP success!\r\n" + lease_block(), kPoolFirst, 50s});
  v.push_back({"MovedAtRenewal",
               [](FirmwareNode& n) {
                 n.server().config().mutate_reply = [](Bytes& p) {
                   const auto m = d::MessageView::parse(p);
                   if (m && m->message_type() == DHCP_ACK && m->ciaddr() != sim::kZeroIp)
                     std::copy(kMovedIp.begin(), kMovedIp.end(), p.begin() + d::kOffYiaddr);
                 };
               },
               lease_block(kMovedIp), kMovedIp, 35s});
  // Gone for 100 s from the first second on: the lease runs out unrenewed at
  // 60 s, and the server's first answer after its return binds again.
  v.push_back({"ServerGoneLongerThanTheLease",
               [](FirmwareNode& n) {
                 n.world().clock().after(1s, [&n] { n.server().config().loss = 1.0; });
                 n.world().clock().after(101s, [&n] { n.server().config().loss = 0.0; });
               },
               "DHCP fail!\r\n" + static_block() + "DHCP success!\r\n" + lease_block(), kPoolFirst, 150s});
  // Gone for less than the lease: renewal and rediscovery unanswered for a
  // while, the address kept all along.
  v.push_back({"ServerGoneShorterThanTheLease",
               [](FirmwareNode& n) {
                 n.world().clock().after(1s, [&n] { n.server().config().loss = 1.0; });
                 n.world().clock().after(50s, [&n] { n.server().config().loss = 0.0; });
               },
               "", kPoolFirst, 120s});
  return v;
}

INSTANTIATE_TEST_SUITE_P(Lease, LeaseChanges, ::testing::ValuesIn(loss_cases()),
                         [](const ::testing::TestParamInfo<LossCase>& info) { return info.param.name; });

TEST_F(UpkeepTest, LeaseRunOutFallsBackWithinTheSecondOfExpiry) {
  FirmwareNode& n = boot(true, 60);
  const Nanos bound = n.acks().back();
  n.server().config().loss = 1.0;
  const auto fell_back = n.run_until_printed("DHCP fail!\r\n", 90s);
  ASSERT_TRUE(fell_back);
  // Counted in whole ticks of the client's timer from the binding, which
  // comes after the ACK by the conflict probe's time (under a second).
  EXPECT_GE(*fell_back - bound, 59s);
  EXPECT_LT(*fell_back - bound, 61s);
  EXPECT_EQ(kStaticIp, n.controller_ip());
}

struct LinkCase {
  bool dhcp;
  const char* name;
};

void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }

class LinkPulled : public UpkeepTest, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(LinkPulled, ForTenSecondsPrintsTheLinesAndRenewsInDhcpMode) {
  const bool dhcp = GetParam().dhcp;
  FirmwareNode& n = boot(dhcp, 3600);
  Nanos restored{0};
  n.world().clock().after(5s, [&n] { n.world().model().set_link(false); });
  n.world().clock().after(15s, [&n, &restored] {
    n.world().model().set_link(true);
    restored = n.now();
  });
  n.run_for(30s);
  EXPECT_EQ(n.after_ping_line(), "PHY no link\r\n" + kLinkLines);
  EXPECT_EQ(dhcp ? kPoolFirst : kStaticIp, n.controller_ip());
  if (dhcp) {
    const auto renewals = n.renewals();
    ASSERT_EQ(renewals.size(), 1u) << "one renewal, at once, answered";
    EXPECT_GT(renewals[0], restored);
    // Read once a second, the link's return is seen within one; the three
    // lines take their time on the console before the renewal goes out.
    EXPECT_LT(renewals[0] - restored, 1s + 10ms);
    EXPECT_EQ(n.acks().size(), 2u);
  }
}

INSTANTIATE_TEST_SUITE_P(Mode, LinkPulled, ::testing::Values(LinkCase{true, "Dhcp"}, LinkCase{false, "Static"}),
                         [](const ::testing::TestParamInfo<LinkCase>& info) { return info.param.name; });

}  // namespace
}  // namespace lanrise::testing
