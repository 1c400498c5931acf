// What the node does after its ping line: it keeps its lease (renewals at the
// client's own ticks), gives up an address the server took back or let run
// out, takes a new one, and follows its link. Each case runs the whole
// firmware in lanrise-sim as its own process, in virtual time; the capture is
// read back to see what went on the wire and when.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "Sim/net/packet.h"
#include "User/config/lanrise_config.h"
#include "tests/scenario/subprocess.h"

namespace {

namespace fs = std::filesystem;
namespace d = lanrise::sim::dhcp;
using lanrise::sim::Ip4;
using lanrise::test::RunResult;

// ---------------------------------------------------------------- expected console texts

const std::string kBanner = "\r\nMH2457 Q8610 QSPI example start\r\n";
const std::string kExampleLine = "Q8610 Lanrise example\r\n";
const std::string kSeparator = std::string(100, '=') + "\r\n";
const std::string kLinkLines =
    "PHY link\r\n"
    "The current Mbtis speed : 100Mbps\r\n"
    "The current Duplex Mode : Full-Duplex\r\n";
const std::string kLinkLost = "PHY no link\r\n";

std::string node_mac_text() {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02X:%02X:%02X:12:22:12", LANRISE_OUI_0, LANRISE_OUI_1, LANRISE_OUI_2);
  return buf;
}

// The configuration block and the ping line, for a lease from the simulated
// server (its router and DNS are 192.168.1.1) or for the built-in record.
std::string block(const std::string& mode, const std::string& ip) {
  const bool dhcp = mode == "DHCP";
  return kSeparator + " Q8610 network configuration : " + mode + "\r\n\r\n" +
         " MAC         : " + node_mac_text() + "\r\n" +
         " IP          : " + ip + "\r\n" +
         " Subnet Mask : 255.255.255.0\r\n" +
         " Gateway     : 192.168.1.1\r\n" +
         " DNS         : " + (dhcp ? "192.168.1.1" : "8.8.8.8") + "\r\n" +
         kSeparator + "\r\n" + "please try ping " + ip + "\r\n";
}
std::string lease_block(const std::string& ip) { return block("DHCP", ip); }
const std::string kStaticBlock = block("static", "192.168.1.50");

const std::string kStaticBoot = kBanner + kExampleLine + kLinkLines + kStaticBlock;
std::string dhcp_boot(const std::string& ip = "192.168.1.100") {
  return kBanner + kExampleLine + kLinkLines + "DHCP running\r\nDHCP success!\r\n" + lease_block(ip);
}
// What the node prints when it leaves its lease, and when it has a new one.
const std::string kFallback = "DHCP fail!\r\n" + kStaticBlock;
std::string new_lease(const std::string& ip = "192.168.1.100") { return "DHCP success!\r\n" + lease_block(ip); }

// The simulated server's pool starts at .100; a move takes the next address.
constexpr Ip4 kLeased{192, 168, 1, 100};
constexpr Ip4 kMoved{192, 168, 1, 101};
constexpr Ip4 kServer{192, 168, 1, 1};
// A lease is bound after its ACK and the conflict probe (0.8 s); its block and
// ping line (about 600 characters, 52 ms of console) follow at once.
constexpr double kAnnounceWithin = 0.8 + 0.2;

// ---------------------------------------------------------------- the capture

double seconds_of(std::chrono::microseconds t) { return static_cast<double>(t.count()) / 1e6; }

struct WireDhcp {
  std::chrono::microseconds when;
  bool from_node;
  int type;
  std::uint32_t xid;
  Ip4 ip_src, ip_dst, ciaddr, yiaddr;
};

struct WireArp {
  std::chrono::microseconds when;
  std::uint16_t op;
  Ip4 sender, target;
};

struct Capture {
  std::vector<WireDhcp> dhcp;
  std::vector<WireArp> arp;
  bool ok = false;
};

std::uint32_t le32(const std::string& s, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 3])) << 24;
}

// The simulator writes classic little-endian pcap with microsecond stamps.
Capture read_capture(const fs::path& path) {
  Capture c;
  std::ifstream in(path, std::ios::binary);
  const std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (s.size() < 24 || le32(s, 0) != 0xa1b2c3d4u) return c;
  for (std::size_t at = 24; at + 16 <= s.size();) {
    const std::chrono::microseconds when{static_cast<std::int64_t>(le32(s, at)) * 1'000'000 + le32(s, at + 4)};
    const std::size_t len = le32(s, at + 8);
    if (at + 16 + len > s.size()) return c;
    const lanrise::sim::ByteView frame(reinterpret_cast<const std::uint8_t*>(s.data()) + at + 16, len);
    at += 16 + len;
    if (auto u = lanrise::sim::parse_udp_frame(frame)) {
      const bool from_node = u->udp.src_port == d::kClientPort && u->udp.dst_port == d::kServerPort;
      const bool to_node = u->udp.src_port == d::kServerPort && u->udp.dst_port == d::kClientPort;
      if (!from_node && !to_node) continue;
      if (auto m = d::MessageView::parse(u->udp.payload))
        c.dhcp.push_back({when, from_node, m->message_type(), m->xid(), u->ip.src, u->ip.dst, m->ciaddr(), m->yiaddr()});
    } else if (auto e = lanrise::sim::parse_ethernet(frame); e && e->ethertype == lanrise::sim::kEtherTypeArp) {
      if (auto a = lanrise::sim::parse_arp(e->payload)) c.arp.push_back({when, a->op, a->sender_ip, a->target_ip});
    }
  }
  c.ok = true;
  return c;
}

// A renewal as the node sent it: its first REQUEST with ciaddr set, and the
// server's answer to that transaction.
struct Renewal {
  std::chrono::microseconds sent;
  int copies = 0;
  Ip4 from;
  std::optional<WireDhcp> answer;
};

std::vector<Renewal> renewals(const Capture& c) {
  std::vector<Renewal> out;
  std::vector<std::uint32_t> xids;
  for (const auto& m : c.dhcp) {
    auto it = std::find(xids.begin(), xids.end(), m.xid);
    if (m.from_node && m.type == d::kRequest && m.ciaddr != lanrise::sim::kZeroIp) {
      if (it == xids.end()) {
        xids.push_back(m.xid);
        out.push_back({m.when, 1, m.ip_src, std::nullopt});
      } else {
        ++out[static_cast<std::size_t>(it - xids.begin())].copies;
      }
    } else if (!m.from_node && it != xids.end()) {
      auto& r = out[static_cast<std::size_t>(it - xids.begin())];
      if (!r.answer) r.answer = m;
    }
  }
  return out;
}

std::optional<WireDhcp> first(const Capture& c, bool from_node, int type, std::chrono::microseconds after = {}) {
  for (const auto& m : c.dhcp)
    if (m.from_node == from_node && m.type == type && m.when >= after) return m;
  return std::nullopt;
}

// ---------------------------------------------------------------- running the node

// The rest of the summary line "lanrise-sim: <key>...", or nullopt.
std::optional<std::string> summary(const RunResult& r, const std::string& key) {
  std::istringstream in(r.err);
  const std::string prefix = "lanrise-sim: " + key;
  for (std::string line; std::getline(in, line);)
    if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
  return std::nullopt;
}

std::vector<std::string> summary_all(const RunResult& r, const std::string& key) {
  std::vector<std::string> out;
  std::istringstream in(r.err);
  const std::string prefix = "lanrise-sim: " + key;
  for (std::string line; std::getline(in, line);)
    if (line.rfind(prefix, 0) == 0) out.push_back(line.substr(prefix.size()));
  return out;
}

double seconds(const std::optional<std::string>& value) { return value ? std::stod(*value) : -1.0; }

struct NodeRun {
  RunResult r;
  Capture capture;
};

// One run of the node with its capture in a directory of the test's own.
class LeaseScenario : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::temp_directory_path() /
           ("lanrise-lease-" + std::to_string(::getpid()) + "-" + info->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  NodeRun run(std::vector<std::string> args, std::chrono::seconds wall = std::chrono::seconds(300)) {
    const fs::path pcap = dir_ / "node.pcap";
    args.insert(args.end(), {"--pcap", pcap.string()});
    NodeRun n{lanrise::test::run_program(LANRISE_SIM_PATH, args, wall), {}};
    n.capture = read_capture(pcap);
    EXPECT_FALSE(n.r.timed_out) << n.r.err;
    EXPECT_TRUE(n.capture.ok) << "capture unreadable";
    EXPECT_EQ(summary(n.r, "protocol errors "), "0") << n.r.err;
    EXPECT_EQ(summary(n.r, "wire violations "), "0") << n.r.err;
    return n;
  }

  fs::path dir_;
};

// The client's one-second timer keeps its phase for the whole run; a bound
// lease is renewed at the first DHCP_run after the tick that takes the count
// past half the lease, and the idle loop runs DHCP_run within this much of a
// tick.
constexpr auto kCallLatency = std::chrono::milliseconds(10);

// ---------------------------------------------------------------- a day of short leases

TEST_F(LeaseScenario, DayOfSixtySecondLeasesIsRenewedAtEveryThirtyFirstTick) {
  const NodeRun n = run({"--dhcp", "--dhcp-lease", "60", "--max-ms", "86400000"}, std::chrono::seconds(540));
  const RunResult& r = n.r;
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(summary(r, "run ended by "), "max-ms");
  // Nothing after the ping line for the whole day.
  EXPECT_EQ(r.out, dhcp_boot()) << r.err;

  const auto ack = first(n.capture, false, d::kAck);
  ASSERT_TRUE(ack);
  const auto all = renewals(n.capture);
  // 60 s lease: floor(60 / 2) + 1 = 31 ticks from each ACK to the next renewal.
  const auto period = std::chrono::seconds(31);
  ASSERT_GE(all.size(), 2780u) << r.err;
  EXPECT_LE(all.size(), 2788u) << r.err;

  // The first renewal: 31 ticks after the binding, which follows the ACK by
  // the conflict probe (0.8 s).
  const double first_gap = seconds_of(all.front().sent - ack->when);
  EXPECT_GT(first_gap, 30.8) << first_gap;
  EXPECT_LT(first_gap, 31.9) << first_gap;

  int late = 0, off_phase = 0, retransmitted = 0, not_acked = 0, moved = 0;
  for (std::size_t i = 0; i < all.size(); ++i) {
    const Renewal& k = all[i];
    if (k.copies != 1) ++retransmitted;
    if (k.from != kLeased) ++moved;
    if (i + 1 < all.size() && (!k.answer || k.answer->type != d::kAck)) ++not_acked;
    if (k.answer && k.answer->yiaddr != kLeased) ++moved;
    if (i == 0) continue;
    // Every renewal on the same tick phase as the first, 31 ticks after the one before.
    const auto gap = k.sent - all[i - 1].sent;
    if (gap < period - kCallLatency || gap > period + kCallLatency) {
      if (late++ < 5) ADD_FAILURE() << "renewal " << i << " at " << seconds_of(k.sent) << " s, " << seconds_of(gap)
                                    << " s after the one before";
    }
    const auto phase = (k.sent - all.front().sent) % std::chrono::seconds(1);
    if (phase > kCallLatency && phase < std::chrono::seconds(1) - kCallLatency) ++off_phase;
  }
  EXPECT_EQ(late, 0);
  EXPECT_EQ(off_phase, 0);
  EXPECT_EQ(retransmitted, 0);
  EXPECT_EQ(not_acked, 0);
  EXPECT_EQ(moved, 0);
  // No rediscovery, no other message: one DISCOVER for the whole day.
  EXPECT_EQ(std::count_if(n.capture.dhcp.begin(), n.capture.dhcp.end(),
                          [](const WireDhcp& m) { return m.from_node && m.type == d::kDiscover; }),
            1);

  EXPECT_EQ(summary(r, "renewals "), std::to_string(all.size()) + " (ACK " +
                                         std::to_string(all.back().answer ? all.size() : all.size() - 1) +
                                         ", NAK 0, unanswered " + (all.back().answer ? "0" : "1") + ")")
      << r.err;
  EXPECT_EQ(summary(r, "address changes "), "0");
  EXPECT_EQ(summary(r, "fallbacks to static "), "0");
  EXPECT_EQ(summary(r, "link changes "), "0 (lost 0, regained 0)");
}

// ---------------------------------------------------------------- the server moves the node

TEST_F(LeaseScenario, AddressMovedAtARenewalIsAnnouncedAndTheOldOneGivenUp) {
  const NodeRun n = run({"--dhcp", "--dhcp-lease", "60", "--dhcp-move-renewal", "2", "--ping", "3"});
  const RunResult& r = n.r;
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, dhcp_boot() + lease_block("192.168.1.101")) << r.err;

  const auto all = renewals(n.capture);
  ASSERT_GE(all.size(), 2u);
  ASSERT_TRUE(all[1].answer);
  EXPECT_EQ(all[1].answer->type, d::kAck);
  EXPECT_EQ(all[1].answer->yiaddr, kMoved);
  EXPECT_EQ(summary(r, "address changes "), "1") << r.err;
  EXPECT_EQ(summary_all(r, "address change at ").size(), 1u) << r.err;
  const double changed = seconds(summary(r, "address change at "));
  EXPECT_GT(changed, seconds_of(all[1].answer->when));
  EXPECT_LT(changed, seconds_of(all[1].answer->when) + 0.2) << r.err;

  // The pinger reaches the new address; a fresh host asking for the old one
  // gets no ARP reply from anyone.
  EXPECT_EQ(summary(r, "ping replies "), "3/3") << r.err;
  EXPECT_EQ(summary(r, "earlier address "), "192.168.1.100 no longer answered") << r.err;
  int asked = 0;
  for (const auto& a : n.capture.arp) {
    if (a.when < all[1].answer->when) continue;
    if (a.op == lanrise::sim::kArpRequest && a.target == kLeased) ++asked;
    EXPECT_FALSE(a.op == lanrise::sim::kArpReply && a.sender == kLeased)
        << "ARP reply for the old address at " << seconds_of(a.when) << " s";
  }
  EXPECT_EQ(asked, 3);
  // Later renewals come from the new address.
  for (std::size_t i = 2; i < all.size(); ++i) EXPECT_EQ(all[i].from, kMoved) << i;
}

// ---------------------------------------------------------------- the server takes the address back

TEST_F(LeaseScenario, NakedRenewalFallsBackToStaticThenLeasesAgain) {
  const NodeRun n = run({"--dhcp", "--dhcp-lease", "60", "--dhcp-nak-renewal", "1", "--ping", "2"});
  const RunResult& r = n.r;
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, dhcp_boot() + kFallback + new_lease()) << r.err;

  const auto all = renewals(n.capture);
  ASSERT_GE(all.size(), 1u);
  ASSERT_TRUE(all[0].answer);
  EXPECT_EQ(all[0].answer->type, d::kNak);
  // The node leaves the address at once: the static block is out within the
  // time its console takes to print it.
  const auto changes = summary_all(r, "address change at ");
  ASSERT_EQ(changes.size(), 2u) << r.err;
  EXPECT_NE(changes[0].find("to 192.168.1.50"), std::string::npos);
  EXPECT_NE(changes[1].find("to 192.168.1.100"), std::string::npos);
  const double nak = seconds_of(all[0].answer->when);
  EXPECT_GT(std::stod(changes[0]), nak);
  EXPECT_LT(std::stod(changes[0]), nak + 0.2) << r.err;
  // ... and discovers again. The new lease is announced as soon as it is
  // bound: after its ACK and the conflict probe (0.8 s), not at its first
  // renewal half a lease later.
  const auto rediscover = first(n.capture, true, d::kDiscover, all[0].answer->when);
  ASSERT_TRUE(rediscover);
  const auto again = first(n.capture, false, d::kAck, rediscover->when);
  ASSERT_TRUE(again);
  EXPECT_GT(std::stod(changes[1]), seconds_of(again->when) + 0.8);
  EXPECT_LT(std::stod(changes[1]), seconds_of(again->when) + kAnnounceWithin) << r.err;
  EXPECT_EQ(summary(r, "renewals "), "1 (ACK 0, NAK 1, unanswered 0)") << r.err;
  EXPECT_EQ(summary(r, "fallbacks to static "), "1");
  EXPECT_EQ(summary(r, "ping replies "), "2/2") << r.err;
  EXPECT_EQ(summary(r, "earlier address "), "192.168.1.50 no longer answered") << r.err;
}

// ---------------------------------------------------------------- the server is gone for longer than the lease

TEST_F(LeaseScenario, ServerDownPastTheLeaseHoldsTheAddressUntilExpiryThenLeasesAgain) {
  // Down from 10 s to 130 s: the node binds at about 3 s, tries to renew at
  // about 34 s, and its lease runs out at about 63 s.
  const NodeRun n = run({"--dhcp", "--dhcp-lease", "60", "--dhcp-server-down-ms", "10000:120000", "--ping", "2"});
  const RunResult& r = n.r;
  EXPECT_EQ(r.exit_status, 0) << r.err;
  // A failed rediscovery while the lease holds prints nothing.
  EXPECT_EQ(r.out, dhcp_boot() + kFallback + new_lease()) << r.err;

  // The server's host is gone, so the renewal due at tick 31 after binding
  // never leaves the node: its controller asks for the server's address and
  // nobody answers. The lease ends at tick 60, and the node leaves the
  // address on that tick (its static block then takes about 40 ms).
  const auto ack = first(n.capture, false, d::kAck);
  ASSERT_TRUE(ack);
  std::optional<std::chrono::microseconds> renewal_tick;
  for (const auto& a : n.capture.arp)
    if (a.when > ack->when + std::chrono::seconds(1) && a.op == lanrise::sim::kArpRequest && a.sender == kLeased &&
        a.target == kServer) {
      renewal_tick = a.when;
      break;
    }
  ASSERT_TRUE(renewal_tick);
  EXPECT_GT(seconds_of(*renewal_tick - ack->when), 30.8);
  EXPECT_LT(seconds_of(*renewal_tick - ack->when), 31.9);
  const auto changes = summary_all(r, "address change at ");
  ASSERT_EQ(changes.size(), 2u) << r.err;
  const double expiry = seconds_of(*renewal_tick) + 29.0;
  EXPECT_GE(std::stod(changes[0]), expiry) << r.err;
  EXPECT_LT(std::stod(changes[0]), expiry + 0.2) << r.err;
  EXPECT_NE(changes[0].find("to 192.168.1.50"), std::string::npos);
  // Until then the node held its lease: whatever it sent came from it.
  int sent_before_expiry = 0;
  for (const auto& m : n.capture.dhcp) {
    if (!m.from_node || m.when < *renewal_tick || seconds_of(m.when) >= expiry) continue;
    ++sent_before_expiry;
    EXPECT_EQ(m.ip_src, kLeased) << "type " << m.type << " at " << seconds_of(m.when) << " s";
  }
  EXPECT_GT(sent_before_expiry, 0);
  EXPECT_TRUE(std::none_of(n.capture.dhcp.begin(), n.capture.dhcp.end(), [](const WireDhcp& m) {
    return !m.from_node && m.when > std::chrono::seconds(10) && m.when < std::chrono::seconds(130);
  })) << "the server answered while down";
  // Bound again once the server is back, and announced as soon as bound.
  const auto back = first(n.capture, false, d::kAck, std::chrono::seconds(130));
  ASSERT_TRUE(back) << r.err;
  EXPECT_GT(std::stod(changes[1]), seconds_of(back->when) + 0.8);
  EXPECT_LT(std::stod(changes[1]), seconds_of(back->when) + kAnnounceWithin) << r.err;
  EXPECT_NE(changes[1].find("to 192.168.1.100"), std::string::npos);
  EXPECT_EQ(summary(r, "fallbacks to static "), "1");
  EXPECT_EQ(summary(r, "ping replies "), "2/2") << r.err;
  EXPECT_EQ(summary(r, "earlier address "), "192.168.1.50 no longer answered") << r.err;
  EXPECT_NE(summary(r, "dhcp server down 1 time(s), ").value_or("").find("DHCP messages missed"), std::string::npos)
      << r.err;
}

TEST_F(LeaseScenario, ServerDownForLessThanTheLeaseChangesNothing) {
  // Down from 10 s to 50 s: the renewal at about 34 s and its retransmissions
  // go unanswered, the one after the server is back is answered; the lease
  // never runs out.
  const NodeRun n = run({"--dhcp", "--dhcp-lease", "60", "--dhcp-server-down-ms", "10000:40000"});
  const RunResult& r = n.r;
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, dhcp_boot()) << r.err;
  EXPECT_EQ(summary(r, "fallbacks to static "), "0") << r.err;
  EXPECT_EQ(summary(r, "address changes "), "0") << r.err;
  const auto back = first(n.capture, false, d::kAck, std::chrono::seconds(50));
  ASSERT_TRUE(back) << r.err;
  EXPECT_EQ(back->yiaddr, (kLeased));
}

TEST_F(LeaseScenario, TimeLimitThatCutsAScriptShortSaysSo) {
  // The first renewal of a day's lease is half a day away.
  const NodeRun n = run({"--dhcp", "--dhcp-nak-renewal", "1", "--max-ms", "20000"});
  EXPECT_EQ(n.r.exit_status, 0) << n.r.err;
  EXPECT_EQ(n.r.out, dhcp_boot());
  EXPECT_TRUE(summary(n.r, "scripted changes not over when the run ended")) << n.r.err;
}

// ---------------------------------------------------------------- the cable pulled for 10 s

struct LinkCase {
  const char* name;
  std::vector<std::string> args;
  std::string boot;
  bool renews;
  friend void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }
};

class LinkPulled : public LeaseScenario, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(LinkPulled, LinesOnLossAndRegainAndForALeaseARenewalAtOnce) {
  std::vector<std::string> args = GetParam().args;
  args.insert(args.end(), {"--link-down-ms", "10000:10000"});
  const NodeRun n = run(args);
  const RunResult& r = n.r;
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, GetParam().boot + kLinkLost + kLinkLines) << r.err;
  EXPECT_EQ(summary(r, "link changes "), "2 (lost 1, regained 1)") << r.err;
  EXPECT_FALSE(summary(r, "scripted changes not over")) << r.err;

  const auto all = renewals(n.capture);
  if (!GetParam().renews) {
    EXPECT_TRUE(n.capture.dhcp.empty());
    return;
  }
  // The link is back at 20 s and read within the second; the renewal follows
  // the three lines (about 10 ms of console) at once, and keeps the lease.
  ASSERT_EQ(all.size(), 1u) << r.err;
  EXPECT_GE(seconds_of(all[0].sent), 20.0);
  EXPECT_LT(seconds_of(all[0].sent), 21.1);
  ASSERT_TRUE(all[0].answer);
  EXPECT_EQ(all[0].answer->type, d::kAck);
  EXPECT_EQ(all[0].answer->yiaddr, (kLeased));
  EXPECT_EQ(summary(r, "address changes "), "0");
  EXPECT_EQ(summary(r, "renewals "), "1 (ACK 1, NAK 0, unanswered 0)") << r.err;
}

INSTANTIATE_TEST_SUITE_P(Modes, LinkPulled,
                         ::testing::Values(LinkCase{"static", {}, kStaticBoot, false},
                                           LinkCase{"lease", {"--dhcp", "--dhcp-lease", "3600"}, dhcp_boot(), true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- the command line

TEST(LeaseCommandLine, HelpDocumentsTheUpkeepOptions) {
  const RunResult r = lanrise::test::run_program(LANRISE_SIM_PATH, {"--help"});
  EXPECT_EQ(r.exit_status, 0);
  for (const char* option : {"--link-down-ms START:LEN", "--dhcp-server-down-ms START:LEN", "--dhcp-nak-renewal N",
                             "--dhcp-move-renewal N"})
    EXPECT_NE(r.out.find(option), std::string::npos) << option;
}

struct BadLine {
  std::vector<std::string> args;
  std::string says;
};

class LeaseUsageError : public ::testing::TestWithParam<BadLine> {};

TEST_P(LeaseUsageError, IsRefusedWithTheOptionNamed) {
  const RunResult r = lanrise::test::run_program(LANRISE_SIM_PATH, GetParam().args);
  EXPECT_EQ(r.exit_status, 2) << r.err;
  EXPECT_TRUE(r.out.empty());
  EXPECT_NE(r.err.find(GetParam().says), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Lines, LeaseUsageError,
    ::testing::Values(BadLine{{"--link-down-ms", "5000"}, "--link-down-ms: expected START:LEN"},
                      BadLine{{"--link-down-ms", "5000:0"}, "--link-down-ms: expected START:LEN"},
                      BadLine{{"--link-down-ms", "-1:100"}, "--link-down-ms: expected START:LEN"},
                      BadLine{{"--link-down-ms", "5000:x"}, "--link-down-ms: expected START:LEN"},
                      BadLine{{"--link-down-ms", "1000:5000", "--link-down-ms", "4000:100"}, "overlaps 1000:5000"},
                      BadLine{{"--dhcp", "--dhcp-server-down-ms", ":5"}, "--dhcp-server-down-ms: expected START:LEN"},
                      BadLine{{"--dhcp-server-down-ms", "1000:5000"}, "needs a DHCP server"},
                      BadLine{{"--dhcp", "--dhcp-server", "none", "--dhcp-nak-renewal", "1"}, "needs a DHCP server"},
                      BadLine{{"--dhcp", "--dhcp-nak-renewal", "0"}, "--dhcp-nak-renewal: expected at least 1"},
                      BadLine{{"--dhcp", "--dhcp-move-renewal", "two"}, "--dhcp-move-renewal: expected"}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

}  // namespace
