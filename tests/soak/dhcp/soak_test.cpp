// Seven virtual days of a 60-second lease: about twenty thousand renewals,
// answered, NAKed, answered with another address or lost on a seeded
// schedule. Every renewal must leave at the tick the client's rule names
// (floor(lease/2) + 1 ticks after binding), and at the end the timer list,
// the socket and the client must look as they did after the first lease.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <random>

#include "client_fixture.h"

namespace lanrise::testing {
namespace {

namespace d = sim::dhcp;
using sim::Bytes;

constexpr std::uint32_t kLease = 60;
constexpr Nanos kSoak = std::chrono::hours(24 * 7);

enum class Fate { answered, naked, moved, lost };

struct Counts {
  int answered = 0, naked = 0, moved = 0, lost = 0;
};

TEST(Soak, SevenDaysOfOneMinuteLeases) {
  const auto wall_start = std::chrono::steady_clock::now();
  sim::WorldConfig config;
  config.dhcp_server = true;
  config.dhcp_lease_s = kLease;
  ClientNode n(config);

  // Renewal replies only (the ACK of a REQUEST that carried ciaddr); the
  // first binding of every round is left alone so the run never starves.
  std::mt19937_64 rng(20240607);
  Counts counts;
  n.server().config().mutate_reply = [&](Bytes& p) {
    auto v = d::MessageView::parse(p);
    if (!v || v->message_type() != d::kAck || v->ciaddr() == sim::kZeroIp) return;
    const auto draw = rng() % 100;
    const Fate fate = draw < 80 ? Fate::answered : draw < 88 ? Fate::naked : draw < 94 ? Fate::moved : Fate::lost;
    switch (fate) {
      case Fate::answered: ++counts.answered; return;
      case Fate::naked:
        ++counts.naked;
        p[d::kOffOptions + 2] = d::kNak;  // the message type is the first option the server writes
        return;
      case Fate::moved:
        ++counts.moved;
        p[d::kOffYiaddr + 3] = static_cast<std::uint8_t>(150 + rng() % 50);
        n.server().forget_leases();  // so the next renewal of the moved address is refused
        return;
      case Fate::lost:
        ++counts.lost;
        p[d::kOffOp] = d::kBootRequest;  // dropped by the client as no reply
        return;
    }
  };

  n.start();
  ASSERT_EQ(DHCP_IP_LEASED, n.run_until_lease_or_failure(30s));
  const std::size_t timer_calls_at_first_lease = tick_times().size();
  const Nanos first_lease_at = n.now();
  ASSERT_EQ(SOCK_UDP, getSn_SR(0));

  // Bound and not yet due, the client does nothing but count ticks; the loop
  // then only sleeps from tick to tick and calls DHCP_run once per second, at
  // the first moment a call could start the renewal.
  Nanos bound_at = n.now();
  std::uint32_t last_tick_seen = dhcp_tick_1s;
  int renewals = 0, late = 0, changed = 0;
  const Nanos end = first_lease_at + kSoak;
  while (n.now() < end) {
    const bool idle = dhcp_state == STATE_DHCP_LEASED && dhcp_lease_time != 0xFFFFFFFFu &&
                      dhcp_tick_1s <= (dhcp_lease_time >> 1);
    if (idle && dhcp_tick_1s == last_tick_seen) {
      __WFI();
      continue;
    }
    last_tick_seen = dhcp_tick_1s;
    keep_fast_arp(n.world().model());
    const int from = dhcp_state;
    const std::uint8_t r = DHCP_run();
    if (r == DHCP_IP_CHANGED) ++changed;
    if (from != STATE_DHCP_LEASED && dhcp_state == STATE_DHCP_LEASED) bound_at = n.now();
    if (r == DHCP_IP_CHANGED) bound_at = n.now();
    if (from == STATE_DHCP_LEASED && dhcp_state == STATE_DHCP_REREQUEST) {
      ++renewals;
      // The tick that made the renewal due: the (lease/2 + 1)-th after binding.
      const auto& t = tick_times();
      auto first_after = std::upper_bound(t.begin(), t.end(), bound_at);
      const std::size_t due_index = static_cast<std::size_t>(first_after - t.begin()) + (kLease / 2);
      if (due_index >= t.size() || n.now() < t[due_index] || n.now() > t[due_index] + 1ms) ++late;
    }
    if (!idle) __WFI();
  }
  // Finish the round in flight so the end state is a bound client.
  n.run([](std::uint8_t) { return dhcp_state == STATE_DHCP_LEASED; }, 60s);

  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
  std::printf("soak: %d renewals (%d answered, %d NAKed, %d moved, %d lost), %d address changes, wall %.1f s\n",
              renewals, counts.answered, counts.naked, counts.moved, counts.lost, changed, wall);

  EXPECT_EQ(0, late) << "renewals that did not leave at the tick the lease rule gives";
  EXPECT_GT(renewals, 15000);
  EXPECT_GT(counts.naked, 0);
  EXPECT_GT(counts.moved, 0);
  EXPECT_GT(counts.lost, 0);

  // One timer node, firing once a second all along: two nodes would double
  // the calls, a lost one would stop them.
  const auto& t = tick_times();
  const auto expected_calls = static_cast<std::size_t>((n.now() - first_lease_at) / 1s);
  EXPECT_NEAR(static_cast<double>(t.size() - timer_calls_at_first_lease), static_cast<double>(expected_calls), 1.0);
  for (std::size_t i = 1; i < t.size(); ++i)
    if (t[i] - t[i - 1] != 1000ms) {
      ADD_FAILURE() << "timer period broke at call " << i;
      break;
    }
  EXPECT_EQ(STATE_DHCP_LEASED, dhcp_state);
  EXPECT_EQ(SOCK_UDP, getSn_SR(0));
  EXPECT_EQ(ip_of(getIPfromDHCP), n.controller_ip());
  EXPECT_EQ(0, sock_pack_info[0] & SOCK_PACK_PARTIAL);
  n.expect_clean_controller();
}

}  // namespace
}  // namespace lanrise::testing
