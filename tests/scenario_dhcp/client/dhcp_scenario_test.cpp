// The socket layer and the DHCP client over the whole path, in-process and in
// virtual time: the firmware's board hooks, the simulated HSPI controller, the
// Q8610 model and a segment with a DHCP server and simulated hosts.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

#include "Sim/world/world.h"
#include "dhcp.h"
#include "dhcp_internal.h"
#include "kel_interface.h"
#include "kel_platform.h"
#include "kelchip_conf.h"
#include "mh245x_kit.h"
#include "q8610.h"
#include "socket.h"
#include "tests/support/firmware_bringup.h"

namespace {

using namespace std::chrono_literals;
using lanrise::host::Mcu;
using lanrise::host::Nanos;
using lanrise::sim::DhcpMessageRecord;
using lanrise::sim::Ip4;
using lanrise::sim::WorldConfig;

constexpr std::array<uint8_t, 6> kNodeMac = lanrise::testing::kNodeMac;
constexpr Ip4 kNodeIp = {192, 168, 1, 50};

int8_t close_socket(uint8_t sn) { return close(sn); }

double seconds(Nanos t) { return std::chrono::duration<double>(t).count(); }

// One simulated node: the world with its run control off, and the firmware's
// own bring-up calls (pins, bus, tick, hooks, reset pulse, 2 KB socket
// buffers, the network record).
class Node {
 public:
  explicit Node(WorldConfig c, bool static_address = false) : world_(quiet(std::move(c))) {
    lanrise::testing::bring_up_firmware(static_address
                                            ? lanrise::testing::static_record(kNodeIp, lanrise::sim::kSubnetMask, kNodeMac)
                                            : lanrise::testing::dhcp_record(kNodeMac));
  }
  ~Node() {
    if (started_) {
      DHCP_stop();
      kel_delete_timer(DHCP_time_handler);
    }
  }

  lanrise::sim::World& world() { return world_; }
  lanrise::sim::DhcpServer& server() { return *world_.dhcp_server(); }
  Nanos now() { return world_.clock().now(); }

  void start() {
    kel_add_timer(DHCP_time_handler, 1000);
    DHCP_init(0, buf_.data());
    started_ = true;
    started_at_ = now();
  }
  void stop() {
    DHCP_stop();
    kel_delete_timer(DHCP_time_handler);
    started_ = false;
  }
  Nanos started_at() const { return started_at_; }

  // The application's back-to-back polling; between two calls the loop
  // sleeps to the next interrupt, which keeps long waits cheap and changes
  // nothing the client can see (its timers count whole seconds).
  uint8_t run(const std::function<bool(uint8_t)>& done, Nanos budget) {
    const Nanos end = now() + budget;
    uint8_t r = DHCP_RUNNING;
    while (now() < end) {
      r = DHCP_run();
      results.push_back({now(), r});
      if (done(r)) break;
      __WFI();
    }
    return r;
  }
  uint8_t run_until_settled(Nanos budget = 120s) {
    return run([](uint8_t r) { return r == DHCP_IP_LEASED || r == DHCP_FAILED; }, budget);
  }

  std::vector<DhcpMessageRecord> client_messages(int type) {
    std::vector<DhcpMessageRecord> out;
    for (const auto& m : server().messages())
      if (!m.from_server && m.type == type) out.push_back(m);
    return out;
  }
  Ip4 controller_ip() {
    Ip4 ip{};
    getSIPR(ip.data());
    return ip;
  }
  void expect_clean() {
    for (const auto& e : world_.model().protocol_errors()) ADD_FAILURE() << "model protocol error: " << e.what;
    for (const auto& v : Mcu::instance().wire_violations()) ADD_FAILURE() << "wire violation: " << v.what;
  }

  struct Result {
    Nanos when;
    uint8_t value;
  };
  std::vector<Result> results;

 private:
  static WorldConfig quiet(WorldConfig c) {
    c.run_control = false;
    c.echo_console = false;
    return c;
  }
  lanrise::sim::World world_;
  alignas(8) std::array<uint8_t, DHCP_BUFFER_SIZE> buf_{};
  bool started_ = false;
  Nanos started_at_{0};
};

WorldConfig with_server(std::function<void(WorldConfig&)> tweak = {}) {
  WorldConfig c;
  c.dhcp_server = true;
  if (tweak) tweak(c);
  return c;
}

// ------------------------------------------------------------ socket layer

TEST(SocketScenario, UdpRoundTripCarriesSourceAddressAndPort) {
  Node node(WorldConfig{}, true);
  node.world().pinger().set_udp_echo(7);
  ASSERT_EQ(socket(1, Sn_MR_UDP, 40000, 0), 1);
  Ip4 dst = lanrise::sim::kPingerIp;
  std::vector<uint8_t> data(300);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13);
  ASSERT_EQ(sendto_Q8x10(1, data.data(), 300, dst.data(), 7, 4), 300);

  std::array<uint8_t, 2048> buf{};
  std::array<uint8_t, 4> from{};
  uint16_t port = 0;
  uint8_t alen = 0;
  const int32_t n = recvfrom_Q8x10(1, buf.data(), buf.size(), from.data(), &port, &alen);
  ASSERT_EQ(n, 300);
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 300), data);
  EXPECT_EQ(from, dst);
  EXPECT_EQ(port, 7);
  EXPECT_EQ(alen, 4);
  const auto& got = node.world().pinger().received_udp();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].src_ip, kNodeIp);
  EXPECT_EQ(got[0].src_port, 40000);
  EXPECT_EQ(close_socket(1), SOCK_SUCCESS);
  node.expect_clean();
}

TEST(SocketScenario, UnansweredDestinationTimesOutAfterTheRetries) {
  Node node(WorldConfig{}, true);
  ASSERT_EQ(socket(1, Sn_MR_UDP, 40001, 0), 1);
  Ip4 nobody = {192, 168, 1, 222};
  uint8_t data[17] = {};
  const Nanos t0 = node.now();
  EXPECT_EQ(sendto_Q8x10(1, data, sizeof data, nobody.data(), 5000, 4), SOCKERR_SENDTIMEOUT);
  EXPECT_GT(node.now() - t0, 1ms) << "the model resolves with retries before giving up";
  // The socket stays usable.
  node.world().pinger().set_udp_echo(9);
  Ip4 dst = lanrise::sim::kPingerIp;
  EXPECT_EQ(sendto_Q8x10(1, data, sizeof data, dst.data(), 9, 4), 17);
  node.expect_clean();
}

TEST(SocketScenario, BusCostOfA548AndA2048ByteSend) {
  Node node(WorldConfig{}, true);
  ASSERT_EQ(socket(1, Sn_MR_UDP, 40002, 0), 1);
  Ip4 dst = lanrise::sim::kPingerIp;
  std::vector<uint8_t> data(2048, 0x5A);
  // First send resolves the destination; measure the ones after it.
  ASSERT_EQ(sendto_Q8x10(1, data.data(), 548, dst.data(), 9, 4), 548);
  for (uint16_t len : {uint16_t{548}, uint16_t{2048}}) {
    const auto before = Mcu::instance().hspi_stats();
    ASSERT_EQ(sendto_Q8x10(1, data.data(), len, dst.data(), 9, 4), len);
    const auto after = Mcu::instance().hspi_stats();
    const auto clocks = after.bus_clocks - before.bus_clocks;
    const auto payload = after.payload_clocks - before.payload_clocks;
    const auto frames = after.frames - before.frames;
    std::printf("[figure] sendto_Q8x10 of %u bytes: %llu frames, %llu bus clocks, %llu data-phase clocks (%.1f%%)\n",
                len, static_cast<unsigned long long>(frames), static_cast<unsigned long long>(clocks),
                static_cast<unsigned long long>(payload), 100.0 * static_cast<double>(payload) / static_cast<double>(clocks));
    ::testing::Test::RecordProperty("bus_clocks_" + std::to_string(len), std::to_string(clocks));
    // Dual lane: four clocks per payload byte at least.
    EXPECT_GE(payload, 4ull * len);
    EXPECT_LT(clocks, 8ull * len + 4000);
  }
  node.expect_clean();
}

// ------------------------------------------------------------ DHCP client

TEST(DhcpScenario, LeaseIsBoundAndAppliedAndTheSocketClosedAfterStop) {
  Node node(with_server());
  node.start();
  ASSERT_EQ(node.run_until_settled(), DHCP_IP_LEASED);
  const Nanos took = node.now() - node.started_at();
  std::printf("[figure] DHCP_init to lease: %.6f s virtual\n", seconds(took));
  EXPECT_LT(took, 1s);

  const Ip4 leased = {192, 168, 1, 100};
  EXPECT_EQ(node.controller_ip(), leased);
  Ip4 ip{}, gw{}, sn{}, dnsv{};
  getIPfromDHCP(ip.data());
  getGWfromDHCP(gw.data());
  getSNfromDHCP(sn.data());
  getDNSfromDHCP(dnsv.data());
  EXPECT_EQ(ip, leased);
  EXPECT_EQ(gw, (Ip4{192, 168, 1, 1}));
  EXPECT_EQ(sn, (Ip4{255, 255, 255, 0}));
  EXPECT_EQ(dnsv, (Ip4{192, 168, 1, 1}));
  EXPECT_EQ(node.server().bound_address(kNodeMac), leased);
  EXPECT_EQ(node.client_messages(DHCP_DISCOVER).size(), 1u);
  EXPECT_EQ(node.client_messages(DHCP_REQUEST).size(), 1u);
  for (const auto& m : node.server().messages())
    if (!m.from_server) EXPECT_EQ(m.bytes.size(), 548u);

  node.stop();
  EXPECT_EQ(getSn_SR(0), SOCK_CLOSED);
  EXPECT_EQ(DHCP_run(), DHCP_STOPPED);
  node.expect_clean();
}

TEST(DhcpScenario, WithoutAnAnswerThreeDiscoversThenFailure) {
  Node node(with_server([](WorldConfig& c) { c.dhcp_loss = 1.0; }));
  node.start();
  ASSERT_EQ(node.run_until_settled(), DHCP_FAILED);
  const Nanos took = node.now() - node.started_at();
  std::printf("[figure] no answer: DHCP_FAILED after %.3f s virtual\n", seconds(took));
  EXPECT_EQ(node.server().messages_lost(), 3u);
  EXPECT_GT(took, 21s);
  EXPECT_LT(took, 23s);
  EXPECT_EQ(node.controller_ip(), (Ip4{0, 0, 0, 0}));
  node.expect_clean();
}

TEST(DhcpScenario, NakSendsTheClientBackToDiscovery) {
  Node node(with_server([](WorldConfig& c) { c.dhcp_nak = true; }));
  node.start();
  node.run([](uint8_t r) { return r == DHCP_IP_LEASED; }, 30s);
  const auto discovers = node.client_messages(DHCP_DISCOVER);
  ASSERT_GE(discovers.size(), 2u);
  const auto requests = node.client_messages(DHCP_REQUEST);
  ASSERT_GE(requests.size(), 1u);
  // No DISCOVER right on the NAK: the next is the timer's, about 11 s later.
  const Nanos gap = discovers[1].when - requests[0].when;
  EXPECT_GT(gap, 10s);
  EXPECT_LT(gap, 12s);
  EXPECT_EQ(node.controller_ip(), (Ip4{0, 0, 0, 0}));
  node.expect_clean();
}

TEST(DhcpScenario, ConflictingOfferIsDeclinedAndAnotherAddressBound) {
  Node node(with_server([](WorldConfig& c) { c.dhcp_conflict = true; }));
  const auto resets_before = node.world().model().counters().soft_resets;
  node.start();
  ASSERT_EQ(node.run_until_settled(), DHCP_IP_LEASED);
  const Ip4 held = node.server().config().pool_first;
  const auto declines = node.client_messages(DHCP_DECLINE);
  ASSERT_EQ(declines.size(), 1u);
  EXPECT_EQ((Ip4{declines[0].bytes[254], declines[0].bytes[255], declines[0].bytes[256], declines[0].bytes[257]}), held)
      << "option 50 names the declined address";
  const auto discovers = node.client_messages(DHCP_DISCOVER);
  ASSERT_EQ(discovers.size(), 2u);
  const Nanos pause = discovers[1].when - declines[0].when;
  EXPECT_GE(pause, 1s);
  EXPECT_LE(pause, 2s + 100ms);
  EXPECT_NE(node.controller_ip(), held);
  EXPECT_NE(node.controller_ip(), (Ip4{0, 0, 0, 0}));
  EXPECT_EQ(node.world().model().counters().soft_resets - resets_before, 1u);
  uint8_t shar[6];
  getSHAR(shar);
  EXPECT_EQ(std::vector<uint8_t>(shar, shar + 6), std::vector<uint8_t>(kNodeMac.begin(), kNodeMac.end()));
  node.expect_clean();
}

TEST(DhcpScenario, RenewalWithTheSameAddressKeepsTheLease) {
  Node node(with_server([](WorldConfig& c) { c.dhcp_lease_s = 20; }));
  node.start();
  ASSERT_EQ(node.run_until_settled(), DHCP_IP_LEASED);
  const Nanos bound = node.now();
  node.run([](uint8_t) { return false; }, 15s);
  const auto requests = node.client_messages(DHCP_REQUEST);
  ASSERT_EQ(requests.size(), 2u);
  const Nanos renew_at = requests[1].when - bound;
  EXPECT_GT(renew_at, 10s);
  EXPECT_LT(renew_at, 12s);
  EXPECT_EQ(requests[1].bytes[10], 0x00) << "renewal is unicast";
  EXPECT_EQ((Ip4{requests[1].bytes[12], requests[1].bytes[13], requests[1].bytes[14], requests[1].bytes[15]}),
            (Ip4{192, 168, 1, 100}));
  for (const auto& r : node.results) EXPECT_NE(r.value, DHCP_IP_CHANGED);
  EXPECT_EQ(dhcp_state, STATE_DHCP_LEASED);
  EXPECT_EQ(node.controller_ip(), (Ip4{192, 168, 1, 100}));
  node.expect_clean();
}

TEST(DhcpScenario, RenewalWithAChangedAddressReportsTheChangeOnce) {
  Node node(with_server([](WorldConfig& c) { c.dhcp_lease_s = 20; }));
  int acks = 0;
  // The second ACK (the renewal's) hands out another address.
  node.server().config().mutate_reply = [&acks](std::vector<uint8_t>& p) {
    if (p.size() > 242 && p[240] == 53 && p[242] == DHCP_ACK && ++acks == 2) p[19] = 130;
  };
  const auto resets_before = node.world().model().counters().soft_resets;
  node.start();
  ASSERT_EQ(node.run_until_settled(), DHCP_IP_LEASED);
  node.results.clear();
  node.run([](uint8_t) { return false; }, 15s);
  int changed = 0;
  for (const auto& r : node.results) changed += r.value == DHCP_IP_CHANGED;
  EXPECT_EQ(changed, 1);
  EXPECT_EQ(node.results.back().value, DHCP_IP_LEASED);
  EXPECT_EQ(node.controller_ip(), (Ip4{192, 168, 1, 130}));
  EXPECT_EQ(node.world().model().counters().soft_resets - resets_before, 1u);
  node.expect_clean();
}

// Replies spoiled on the way (wrong client hardware address) count as lost.
void lose_nth(std::vector<uint8_t>& p, int type, int& seen, int nth) {
  if (p.size() > 242 && p[242] == type && ++seen == nth) p[33] ^= 0xFF;
}

TEST(DhcpScenario, OfferAfterADiscoverRetransmission) {
  Node node(with_server());
  int offers = 0;
  node.server().config().mutate_reply = [&offers](std::vector<uint8_t>& p) { lose_nth(p, DHCP_OFFER, offers, 1); };
  node.start();
  ASSERT_EQ(node.run_until_settled(), DHCP_IP_LEASED);
  const auto discovers = node.client_messages(DHCP_DISCOVER);
  ASSERT_EQ(discovers.size(), 2u);
  const Nanos gap = discovers[1].when - discovers[0].when;
  EXPECT_GT(gap, 10s);
  EXPECT_LT(gap, 12s);
  EXPECT_EQ(node.client_messages(DHCP_REQUEST).size(), 1u);
  node.expect_clean();
}

TEST(DhcpScenario, LostAcknowledgementsAreCoveredByRequestRetransmission) {
  Node node(with_server());
  int acks = 0;
  node.server().config().mutate_reply = [&acks](std::vector<uint8_t>& p) { lose_nth(p, DHCP_ACK, acks, 1); };
  node.start();
  ASSERT_EQ(node.run_until_settled(), DHCP_IP_LEASED);
  const auto requests = node.client_messages(DHCP_REQUEST);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_GT(requests[1].when - requests[0].when, 10s);
  EXPECT_EQ(requests[1].bytes[10], 0x80) << "still selecting: broadcast";
  EXPECT_EQ(node.client_messages(DHCP_DISCOVER).size(), 1u);
  node.expect_clean();
}

TEST(DhcpScenario, AllAcknowledgementsLostEndInANewDiscoverRound) {
  Node node(with_server());
  node.server().config().mutate_reply = [](std::vector<uint8_t>& p) {
    if (p.size() > 242 && p[242] == DHCP_ACK) p[33] ^= 0xFF;
  };
  node.start();
  node.run([](uint8_t r) { return r == DHCP_IP_LEASED; }, 40s);
  // Three REQUESTs (first and two retransmissions), then discovery again.
  ASSERT_GE(node.client_messages(DHCP_REQUEST).size(), 3u);
  const auto requests = node.client_messages(DHCP_REQUEST);
  const auto discovers = node.client_messages(DHCP_DISCOVER);
  ASSERT_GE(discovers.size(), 2u);
  EXPECT_GT(discovers[1].when, requests[2].when);
  EXPECT_NE(dhcp_state, STATE_DHCP_LEASED);
  node.expect_clean();
}

}  // namespace
