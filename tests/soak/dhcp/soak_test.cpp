// Seven virtual days of a 60-second lease, at client level: about nineteen
// thousand renewals, answered, NAKed, answered with another address or lost
// on a seeded schedule.
//
// Time is driven the way the board drives it, minus the interrupt: SysTick
// stays off, the client's one-second tick is registered with the timer list
// as the application registers it, and the test delivers every millisecond
// tick itself by calling kel_timer_handler once per millisecond of virtual
// time, with the clock moved to that millisecond first so the controller
// model and the segment run their events in step. While the client is bound
// and not yet due, DHCP_run is called once a second, right after the tick that
// advanced its counter (nothing the client reacts to can happen in between);
// from the due second until it is bound again it is called every millisecond,
// so every send the client makes is timed to the tick.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "Platform/host/host_mcu.h"
#include "Sim/net/packet.h"
#include "Sim/world/world.h"
#include "dhcp.h"
#include "dhcp_internal.h"
#include "kel_interface.h"
#include "kel_platform.h"
#include "kelchip_conf.h"
#include "mh245x_kit.h"
#include "q8610.h"
#include "socket.h"
#include "tests/support/fast_arp.h"
#include "tests/support/firmware_bringup.h"

namespace lanrise::testing {
namespace {

using namespace std::chrono_literals;
using host::Nanos;
using sim::Bytes;
namespace d = sim::dhcp;

constexpr std::uint32_t kLease = 60;
constexpr Nanos kSoak = std::chrono::hours(24 * 7);
constexpr std::int64_t kPeriod = 1000;                    // ticks per firing of the client's tick
constexpr std::int64_t kRenewFirings = kLease / 2 + 1;    // counter must pass half the lease
constexpr std::int64_t kRetryFirings = DHCP_WAIT_TIME + 1;  // retransmission once the counter passes the wait
// A reply on the simulated wire lands well inside the millisecond its request
// left in; allow a little slack so the check is about the client, not the
// segment's latency.
constexpr std::int64_t kReplyTicks = 3;

constexpr std::array<std::uint8_t, 6> kNodeMac = lanrise::testing::kNodeMac;

// The bring-up without starting SysTick: this test delivers the ticks itself.
void bring_up_without_tick() { lanrise::testing::bring_up_firmware(lanrise::testing::dhcp_record(kNodeMac), false); }

// The 1 ms tick, delivered by hand. Tick k belongs to the millisecond
// boundary origin + k ms. A DHCP_run call that itself crosses a boundary (the
// conflict probe polls the bus for about a millisecond) has that tick
// delivered when it returns, as an interrupt held off for the length of the
// call would be.
class Ticks {
 public:
  explicit Ticks(host::VirtualClock& clock) : clock_(clock) {
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(clock.now());
    origin_ = Nanos(ms);
  }
  std::int64_t count() const { return count_; }
  Nanos time_of(std::int64_t k) const { return origin_ + std::chrono::milliseconds(k); }

  // Delivers every tick up to tick `last`. The clock is moved to a tick's
  // millisecond before that tick only where an event of the model or the
  // network falls due by then, so events and ticks interleave exactly as in a
  // walk millisecond by millisecond; in between nothing reads the clock (the
  // timer functions only count), and a bound second costs one clock advance
  // instead of a thousand.
  void run_through(std::int64_t last) {
    auto due = clock_.next_event();
    while (count_ < last) {
      const Nanos t = time_of(count_ + 1);
      if (due && *due <= t) {
        clock_.advance_to(t);
        due = clock_.next_event();
      }
      ++count_;
      kel_timer_handler();
    }
    if (clock_.now() < time_of(last)) clock_.advance_to(time_of(last));
  }
  // One millisecond: the ticks a call crossed, or else the next one.
  void step() {
    const auto passed = static_cast<std::int64_t>((clock_.now() - origin_) / std::chrono::milliseconds(1));
    run_through(std::max(count_ + 1, passed));
  }

 private:
  host::VirtualClock& clock_;
  Nanos origin_{0};
  std::int64_t count_ = 0;
};

// What the schedule does to one renewal. `refused` is not drawn: it is the
// server's own NAK for the renewal after a move, since the server still holds
// the address it leased and not the one the client was moved to.
enum class Fate { answered, naked, moved, refused, lost_once, lost_all };
constexpr std::array<const char*, 6> kFateName{"answered", "naked", "moved", "refused", "lost once", "lost all"};

// What the client did, seen from its state and retry count around each call.
enum class Step { renew, retransmit, renewed, changed, nak, escalate, rediscover, offer, bound };
constexpr std::array<const char*, 9> kStepName{"renew",  "retransmit", "renewed", "changed", "nak",
                                               "escalate", "rediscover", "offer",   "bound"};

struct Event {
  Step step;
  std::int64_t tick;
};

struct Round {
  int index = 0;
  Fate fate = Fate::answered;
  std::int64_t bound_tick = 0;  // start of the call that bound the lease being renewed
  std::vector<Event> events;
  int replies = 0;  // renewal replies the server sent in this round
  std::array<std::uint8_t, 4> moved_to{};
};

std::string describe(const Round& r) {
  std::string s = "round " + std::to_string(r.index) + " (" + kFateName[static_cast<int>(r.fate)] +
                  ", bound at tick " + std::to_string(r.bound_tick) + "):";
  for (const auto& e : r.events) s += std::string(" ") + kStepName[static_cast<int>(e.step)] + "@" + std::to_string(e.tick);
  return s;
}

class Soak {
 public:
  Soak() : world_(config()) {
    bring_up_without_tick();
    keep_fast_arp(world_.model());
    buf_.fill(0xEE);
  }
  ~Soak() {
    DHCP_stop();
    if (timer_added_) kel_delete_timer(DHCP_time_handler);
  }

  sim::World& world() { return world_; }
  sim::DhcpServer& server() { return *world_.dhcp_server(); }
  Ticks& ticks() { return *ticks_; }

  void start() {
    ticks_.emplace(world_.clock());
    timer_added_at_ = ticks_->count();
    kel_add_timer(DHCP_time_handler, kPeriod);
    timer_added_ = true;
    DHCP_init(0, buf_.data());
    last_tick_1s_ = dhcp_tick_1s;
    last_seen_tick_ = ticks_->count();
    server().config().mutate_reply = [this](Bytes& p) { on_reply(p); };
  }

  std::int64_t firings_through(std::int64_t k) const { return k <= timer_added_at_ ? 0 : (k - timer_added_at_) / kPeriod; }
  // The n-th firing (n >= 1) of the client's tick after tick k.
  std::int64_t nth_firing_after(std::int64_t k, std::int64_t n) const {
    const std::int64_t first = timer_added_at_ + ((k - timer_added_at_) / kPeriod + 1) * kPeriod;
    return first + (n - 1) * kPeriod;
  }

  // The counter may only move by the firings delivered since the last look
  // (or be zeroed by the client inside a call): one node, every 1000 ticks.
  void expect_counter_followed() {
    const std::int64_t ticks_before = last_seen_tick_;
    const auto fired = static_cast<std::uint32_t>(firings_through(ticks_->count()) - firings_through(ticks_before));
    if (dhcp_tick_1s != last_tick_1s_ + fired && counter_faults_++ < 5)
      ADD_FAILURE() << "the one-second counter went from " << last_tick_1s_ << " to " << dhcp_tick_1s << " over ticks "
                    << ticks_before << ".." << ticks_->count() << " with " << fired << " firings";
    last_tick_1s_ = dhcp_tick_1s;
    last_seen_tick_ = ticks_->count();
  }

  // One DHCP_run with the bookkeeping of what the client did.
  std::uint8_t call() {
    keep_fast_arp(world_.model());
    const std::int64_t k = ticks_->count();
    const int from = dhcp_state;
    const int retries = dhcp_retry_count;
    const std::uint8_t r = DHCP_run();
    const int to = dhcp_state;
    ++calls_;
    if (r == DHCP_IP_CHANGED) ++changed_results_;
    observe(k, from, to, retries, r);
    // No tick lands inside a call: the ones it crossed come with the next step.
    last_tick_1s_ = dhcp_tick_1s;
    last_seen_tick_ = k;
    return r;
  }

  // Bound and not yet due: tick to the next firing, then one call.
  void idle_second() {
    ticks_->run_through(nth_firing_after(ticks_->count(), 1));
    expect_counter_followed();
    const std::uint8_t r = call();
    // The renewal step included: a bound client reports the lease it holds.
    if (r != DHCP_IP_LEASED && bad_idle_++ < 5)
      ADD_FAILURE() << "a bound client returned " << int(r) << " at tick " << ticks_->count();
  }
  // Renewing or rediscovering: one call every millisecond...
  void busy_millisecond() {
    ticks_->step();
    expect_counter_followed();
    call();
  }
  // ...except where the client waits on its own timer with nothing on the
  // way to it: no event of the model or the network falls due before the
  // next firing and the socket holds no datagram. Until that firing every
  // call would find no reply and an unchanged counter and do nothing, so the
  // next call is the one right after it, as for a bound client.
  bool quiet_until_next_firing() {
    const auto due = world_.clock().next_event();
    if (due && *due <= ticks_->time_of(nth_firing_after(ticks_->count(), 1))) return false;
    const std::uint32_t rsr = _Sn_RX_RSR_(DHCP_SOCKET);
    return world_.model().peek(rsr) == 0 && world_.model().peek(rsr + 0x100) == 0;
  }
  void waiting_second() {
    ticks_->run_through(nth_firing_after(ticks_->count(), 1));
    expect_counter_followed();
    call();
    ++waiting_seconds_;
  }

  void run(Nanos span) {
    const Nanos end = world_.clock().now() + span;
    busy_millisecond();  // the first DISCOVER goes out at once
    while (world_.clock().now() < end || dhcp_state != STATE_DHCP_LEASED) {
      if (dhcp_state == STATE_DHCP_LEASED)
        idle_second();
      else if (quiet_until_next_firing())
        waiting_second();
      else
        busy_millisecond();
      if (calls_ > 100'000'000) {
        ADD_FAILURE() << "the soak does not come to an end";
        return;
      }
    }
  }

  // The renewals that went out; the last entry is planned for a lease that
  // is not yet due.
  std::size_t renewals() const { return rounds_.empty() ? 0 : rounds_.size() - 1; }
  int changed_results() const { return changed_results_; }
  int unexpected() const { return unexpected_; }
  std::uint64_t calls() const { return calls_; }
  std::uint64_t waiting_seconds() const { return waiting_seconds_; }
  std::int64_t timer_added_at() const { return timer_added_at_; }
  const std::array<int, 6>& planned() const { return planned_; }

 private:
  static sim::WorldConfig config() {
    sim::WorldConfig c;
    c.run_control = false;
    c.echo_console = false;
    c.dhcp_server = true;
    c.dhcp_lease_s = kLease;
    return c;
  }

  Fate draw() {
    if (!rounds_.empty() && rounds_.back().fate == Fate::moved) return Fate::refused;
    const auto v = rng_() % 100;
    return v < 86 ? Fate::answered : v < 89 ? Fate::naked : v < 92 ? Fate::moved : v < 97 ? Fate::lost_once : Fate::lost_all;
  }

  void add(Step s, std::int64_t k) {
    if (in_round_) rounds_.back().events.push_back({s, k});
  }

  void observe(std::int64_t k, int from, int to, int retries, std::uint8_t r) {
    if (from == STATE_DHCP_LEASED && to == STATE_DHCP_REREQUEST) {
      ++planned_[static_cast<int>(rounds_.back().fate)];
      in_round_ = true;
      add(Step::renew, k);
      return;
    }
    if (from == STATE_DHCP_REREQUEST && to == STATE_DHCP_REREQUEST && dhcp_retry_count == retries + 1)
      return add(Step::retransmit, k);
    if (from == STATE_DHCP_DISCOVER && to == STATE_DHCP_DISCOVER && dhcp_retry_count == retries + 1)
      return add(Step::rediscover, k);
    if (from == STATE_DHCP_REREQUEST && to == STATE_DHCP_LEASED) {
      add(r == DHCP_IP_CHANGED ? Step::changed : Step::renewed, k);
      return finish_round(k);
    }
    if (from == STATE_DHCP_REREQUEST && to == STATE_DHCP_DISCOVER)
      return add(r == DHCP_FAILED ? Step::nak : Step::escalate, k);
    if (from == STATE_DHCP_DISCOVER && to == STATE_DHCP_REQUEST) return add(Step::offer, k);
    if (from == STATE_DHCP_REQUEST && to == STATE_DHCP_LEASED) {
      add(Step::bound, k);
      return finish_round(k);
    }
    if (from == STATE_DHCP_INIT && to == STATE_DHCP_DISCOVER && !in_round_) return;  // the first boot
    if (from != to && unexpected_++ < 5)
      ADD_FAILURE() << "unexpected transition " << from << " -> " << to << " (result " << int(r) << ") at tick " << k;
  }

  // A lease is bound: the round that renews it is planned now, because its
  // first reply may come back inside the very call that sends the renewal.
  void finish_round(std::int64_t k) {
    if (in_round_) {
      in_round_ = false;
      check(rounds_.back());
    }
    Round next;
    next.index = static_cast<int>(rounds_.size());
    next.fate = draw();
    next.bound_tick = k;
    rounds_.push_back(next);
  }

  // The steps each fate must produce, each at the tick the client's rules give.
  void check(const Round& r) {
    const auto& e = r.events;
    std::vector<Step> want;
    switch (r.fate) {
      case Fate::answered: want = {Step::renew, Step::renewed}; break;
      case Fate::moved: want = {Step::renew, Step::changed}; break;
      case Fate::naked:
      case Fate::refused: want = {Step::renew, Step::nak, Step::rediscover, Step::offer, Step::bound}; break;
      case Fate::lost_once: want = {Step::renew, Step::retransmit, Step::renewed}; break;
      case Fate::lost_all:
        want = {Step::renew, Step::retransmit, Step::retransmit, Step::escalate, Step::offer, Step::bound};
        break;
    }
    bool ok = e.size() == want.size();
    for (std::size_t i = 0; ok && i < e.size(); ++i) ok = e[i].step == want[i];
    const auto within = [](std::int64_t a, std::int64_t b) { return b > a && b - a <= kReplyTicks; };
    if (ok) {
      ok = e[0].tick == nth_firing_after(r.bound_tick, kRenewFirings);
      switch (r.fate) {
        case Fate::answered:
        case Fate::moved: ok = ok && within(e[0].tick, e[1].tick); break;
        case Fate::naked:
        case Fate::refused:
          ok = ok && within(e[0].tick, e[1].tick) && e[2].tick == nth_firing_after(e[1].tick, kRetryFirings) &&
               within(e[2].tick, e[3].tick) && within(e[3].tick, e[4].tick);
          break;
        case Fate::lost_once:
          ok = ok && e[1].tick == nth_firing_after(e[0].tick, kRetryFirings) && within(e[1].tick, e[2].tick);
          break;
        case Fate::lost_all:
          // The retries are used up at the first call after the second
          // retransmission: a millisecond later, with no time to be answered.
          ok = ok && e[1].tick == nth_firing_after(e[0].tick, kRetryFirings) &&
               e[2].tick == nth_firing_after(e[1].tick, kRetryFirings) && e[3].tick == e[2].tick + 1 &&
               within(e[3].tick, e[4].tick) && within(e[4].tick, e[5].tick);
          break;
      }
    }
    const int expected_replies = r.fate == Fate::lost_once ? 2 : r.fate == Fate::lost_all ? 3 : 1;
    ok = ok && r.replies == expected_replies;
    if (r.fate == Fate::moved) {
      std::array<std::uint8_t, 4> sipr{};
      getSIPR(sipr.data());
      ok = ok && sipr == r.moved_to && ip_now() == r.moved_to;
    } else {
      std::array<std::uint8_t, 4> sipr{};
      getSIPR(sipr.data());
      sim::MacAddress mac{};
      std::copy(kNodeMac.begin(), kNodeMac.end(), mac.begin());
      const auto leased = server().bound_address(mac);
      ok = ok && leased && sipr == *leased && ip_now() == *leased;
    }
    if (!ok && bad_rounds_++ < 10) ADD_FAILURE() << describe(r) << ", " << r.replies << " renewal replies";
  }

  static std::array<std::uint8_t, 4> ip_now() {
    std::array<std::uint8_t, 4> ip{};
    getIPfromDHCP(ip.data());
    return ip;
  }

  // The server's replies while a renewal is in flight, rewritten as the
  // round's fate says. A reply "lost" here carries another hardware address,
  // which the client drops as no reply, the same as one lost on the wire.
  void on_reply(Bytes& p) {
    // Bound or renewing, the client has sent nothing but renewal REQUESTs;
    // the other replies belong to a discovery.
    if (rounds_.empty() || (dhcp_state != STATE_DHCP_LEASED && dhcp_state != STATE_DHCP_REREQUEST)) return;
    Round& r = rounds_.back();
    const auto v = d::MessageView::parse(p);
    const int type = v ? v->message_type() : 0;
    // The OFFER to the DISCOVER that ends a renewal whose retries ran out can
    // come back inside the call that sends it, before the state moves on.
    if (type == d::kOffer) return;
    const int nth = r.replies++;
    const int want = r.fate == Fate::refused ? d::kNak : d::kAck;
    if (type != want) {
      if (unexpected_++ < 5) ADD_FAILURE() << describe(r) << ": renewal reply of type " << type;
      return;
    }
    switch (r.fate) {
      case Fate::answered:
      case Fate::refused: return;
      case Fate::naked: {
        d::MessageBuilder nak(d::kBootReply, d::kNak, v->xid());
        nak.htype(v->htype()).hlen(v->hlen()).chaddr16(v->chaddr()).option_ip(d::kOptServerId, sim::Ip4{192, 168, 1, 1});
        p = nak.build(d::kMinReplySize);
        return;
      }
      case Fate::moved: {
        auto to = v->yiaddr();
        const auto last = static_cast<std::uint8_t>(150 + rng_() % 50);
        to[3] = last == to[3] ? static_cast<std::uint8_t>(last + 1) : last;
        std::memcpy(p.data() + d::kOffYiaddr, to.data(), 4);
        r.moved_to = to;
        return;
      }
      case Fate::lost_once:
        if (nth == 0) p[d::kOffChaddr + 5] ^= 0xFF;
        return;
      case Fate::lost_all: p[d::kOffChaddr + 5] ^= 0xFF; return;
    }
  }

  sim::World world_;
  alignas(8) std::array<std::uint8_t, DHCP_BUFFER_SIZE> buf_{};
  std::optional<Ticks> ticks_;
  std::int64_t timer_added_at_ = 0;
  bool timer_added_ = false;
  std::uint32_t last_tick_1s_ = 0;
  std::int64_t last_seen_tick_ = 0;
  std::mt19937_64 rng_{20240607};
  std::vector<Round> rounds_;
  std::array<int, 6> planned_{};
  bool in_round_ = false;
  std::uint64_t calls_ = 0;
  std::uint64_t waiting_seconds_ = 0;
  int changed_results_ = 0;
  int unexpected_ = 0, bad_rounds_ = 0, bad_idle_ = 0, counter_faults_ = 0;
};

TEST(Soak, SevenDaysOfOneMinuteLeases) {
  const auto wall_start = std::chrono::steady_clock::now();
  Soak s;
  ASSERT_FALSE(host::Mcu::instance().systick_enabled()) << "the soak delivers the ticks itself";
  s.start();
  const Nanos started_at = s.world().clock().now();
  s.run(kSoak);
  const Nanos span = s.world().clock().now() - started_at;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();

  const auto& planned = s.planned();
  std::printf("soak: %.0f virtual s (%.2f days), %lld ticks, %llu DHCP_run calls (%llu of them after a quiet second), %zu renewals:",
              std::chrono::duration<double>(span).count(), std::chrono::duration<double>(span).count() / 86400.0,
              static_cast<long long>(s.ticks().count()), static_cast<unsigned long long>(s.calls()),
              static_cast<unsigned long long>(s.waiting_seconds()), s.renewals());
  for (std::size_t i = 0; i < planned.size(); ++i) std::printf(" %d %s%s", planned[i], kFateName[i], i + 1 < planned.size() ? "," : "");
  std::printf("; wall %.1f s\n", wall);

  EXPECT_GE(span, kSoak);
  EXPECT_EQ(0, s.unexpected());
  // Every kind of renewal happened, and often enough to mean something.
  for (std::size_t i = 0; i < planned.size(); ++i) EXPECT_GT(planned[i], 50) << kFateName[i];
  EXPECT_GT(s.renewals(), 18'000u);

  // The client's own results agree with the schedule: one DHCP_IP_CHANGED per move.
  EXPECT_EQ(planned[static_cast<int>(Fate::moved)], s.changed_results());

  // The wire agrees with the schedule: every renewal REQUEST (ciaddr set) and
  // every DISCOVER the server saw.
  int renew_requests = 0, discovers = 0;
  for (const auto& m : s.server().messages()) {
    if (m.from_server) continue;
    auto v = d::MessageView::parse(m.bytes);
    if (!v) continue;
    if (m.type == d::kRequest && v->ciaddr() != sim::kZeroIp) ++renew_requests;
    if (m.type == d::kDiscover) ++discovers;
  }
  const auto n = [&](Fate f) { return planned[static_cast<int>(f)]; };
  EXPECT_EQ(static_cast<int>(s.renewals()) + n(Fate::lost_once) + 2 * n(Fate::lost_all), renew_requests);
  EXPECT_EQ(1 + n(Fate::naked) + n(Fate::refused) + n(Fate::lost_all), discovers);

  // End state: bound, the socket open, the address the server holds in the
  // controller.
  EXPECT_EQ(STATE_DHCP_LEASED, dhcp_state);
  EXPECT_EQ(SOCK_UDP, getSn_SR(0));
  std::array<std::uint8_t, 4> sipr{}, ip{};
  getSIPR(sipr.data());
  getIPfromDHCP(ip.data());
  EXPECT_EQ(ip, sipr);
  EXPECT_EQ(0, sock_pack_info[0] & SOCK_PACK_PARTIAL);
  for (const auto& e : s.world().model().protocol_errors()) ADD_FAILURE() << "model protocol error: " << e.what;
  for (const auto& v : host::Mcu::instance().wire_violations()) ADD_FAILURE() << "wire violation: " << v.what;

  // The timer list still holds the one node added at the start: it fires on
  // the next whole period, and once it is deleted nothing advances the
  // counter any more (a second node would).
  const std::uint32_t before = dhcp_tick_1s;
  const std::int64_t next = s.nth_firing_after(s.ticks().count(), 1);
  while (s.ticks().count() < next) s.ticks().step();
  EXPECT_EQ(before + 1, dhcp_tick_1s);
  kel_delete_timer(DHCP_time_handler);
  const std::uint32_t after_delete = dhcp_tick_1s;
  for (int i = 0; i < 3 * kPeriod; ++i) s.ticks().step();
  EXPECT_EQ(after_delete, dhcp_tick_1s) << "a second timer node still drives the client's tick";
  kel_add_timer(DHCP_time_handler, kPeriod);  // the clean-up deletes it again
}

}  // namespace
}  // namespace lanrise::testing
