// DHCP client state machine: retransmission timing, binding, conflict,
// renewal and stop, with DHCP_time_handler called by the test and a scripted
// server answering through the fake controller.
#include <algorithm>
#include <deque>
#include <functional>

#include "dhcp_test_support.h"

using namespace dhcptest;

// The pause after a DECLINE sleeps until the next interrupt; here each sleep
// lasts until the next one-second tick.
int wfi_calls = 0;
void __WFI(void) {
  ++wfi_calls;
  DHCP_time_handler();
}

namespace {

// Message type of a message the client sent (option 53 is always first).
uint8_t type_of(const fake::Datagram& d) { return d.payload.size() > 242 ? d.payload[242] : 0; }
bool is_probe(const fake::Datagram& d) { return d.dport == 5000; }

class DhcpRunTest : public DhcpFixture {
 protected:
  void SetUp() override {
    DhcpFixture::SetUp();
    wfi_calls = 0;
    chip.on_send = [this](uint8_t, const fake::Datagram& d) -> uint8_t { return serve(d); };
  }

  // Scripted server: answers DISCOVER with an OFFER and REQUEST with an ACK
  // (or a NAK), unless told to drop; the probe finds a host or times out.
  uint8_t serve(const fake::Datagram& d) {
    if (is_probe(d)) return address_in_use ? Sn_IR_SENDOK : Sn_IR_TIMEOUT;
    const uint8_t t = type_of(d);
    if (t == DHCP_DISCOVER && drop_discovers > 0) {
      --drop_discovers;
      return Sn_IR_SENDOK;
    }
    if (t == DHCP_REQUEST && drop_requests > 0) {
      --drop_requests;
      return Sn_IR_SENDOK;
    }
    if (silent || (t != DHCP_DISCOVER && t != DHCP_REQUEST)) return Sn_IR_SENDOK;
    Reply r;
    r.xid = (static_cast<uint32_t>(d.payload[4]) << 24) | (d.payload[5] << 16) | (d.payload[6] << 8) | d.payload[7];
    r.yiaddr = next_address.empty() ? offered : next_address.front();
    if (t == DHCP_REQUEST && !next_address.empty()) next_address.pop_front();
    const uint8_t reply = t == DHCP_DISCOVER ? DHCP_OFFER : (nak ? DHCP_NAK : DHCP_ACK);
    r.options = std_options(reply, lease);
    chip.push_udp4(0, kServer, DHCP_SERVER_PORT, r.bytes());
    return Sn_IR_SENDOK;
  }

  std::vector<uint8_t> types_sent() {
    std::vector<uint8_t> v;
    for (const auto& d : sent())
      if (!is_probe(d)) v.push_back(type_of(d));
    return v;
  }
  void ticks(int n) {
    for (int i = 0; i < n; ++i) DHCP_time_handler();
  }
  // Runs until a result other than RUNNING, at most `calls` calls.
  uint8_t run_until_settled(int calls = 10) {
    uint8_t r = DHCP_RUNNING;
    for (int i = 0; i < calls && r == DHCP_RUNNING; ++i) r = DHCP_run();
    return r;
  }
  void bind() {
    init();
    ASSERT_EQ(run_until_settled(), DHCP_IP_LEASED);
    ASSERT_EQ(dhcp_state, STATE_DHCP_LEASED);
  }

  bool silent = false;
  bool nak = false;
  bool address_in_use = false;
  int drop_discovers = 0;
  int drop_requests = 0;
  uint32_t lease = 3600;
  Ip offered = {192, 168, 1, 100};
  std::deque<Ip> next_address;
};

TEST_F(DhcpRunTest, WithoutAServerThreeDiscoversElevenTicksApartThenFailure) {
  silent = true;
  init();
  EXPECT_EQ(DHCP_run(), DHCP_RUNNING);
  EXPECT_EQ(chip.sreg_at(0, fake::kSnSR), SOCK_UDP) << "DHCP_run opens the socket on port 68";
  EXPECT_EQ(chip.sreg_at(0, fake::kSnPORTR + 1), 68);
  EXPECT_EQ(types_sent().size(), 1u);

  for (int round = 2; round <= 3; ++round) {
    ticks(10);
    EXPECT_EQ(DHCP_run(), DHCP_RUNNING);
    EXPECT_EQ(types_sent().size(), static_cast<size_t>(round - 1)) << "ten ticks are not enough";
    ticks(1);
    EXPECT_EQ(DHCP_run(), DHCP_RUNNING);
    EXPECT_EQ(types_sent().size(), static_cast<size_t>(round));
  }
  // The last retransmission is not waited for.
  EXPECT_EQ(DHCP_run(), DHCP_FAILED);
  EXPECT_EQ(types_sent(), (std::vector<uint8_t>{DHCP_DISCOVER, DHCP_DISCOVER, DHCP_DISCOVER}));
  EXPECT_EQ(DHCP_run(), DHCP_RUNNING);
  EXPECT_EQ(types_sent().size(), 4u) << "a new round starts at the next call";
}

TEST_F(DhcpRunTest, LeaseIsBoundAfterTheProbeFindsTheAddressFree) {
  chip.reg(0, fake::kRCR) = 8;
  init();
  EXPECT_EQ(DHCP_run(), DHCP_RUNNING);  // DISCOVER
  EXPECT_EQ(DHCP_run(), DHCP_RUNNING);  // OFFER -> REQUEST
  EXPECT_EQ(DHCP_run(), DHCP_RUNNING);  // ACK -> probe -> bound
  EXPECT_EQ(DHCP_run(), DHCP_IP_LEASED);
  EXPECT_EQ(types_sent(), (std::vector<uint8_t>{DHCP_DISCOVER, DHCP_REQUEST}));
  EXPECT_EQ(sent()[1].dip, (Ip{255, 255, 255, 255})) << "the selecting REQUEST is broadcast";

  const auto& probe = sent()[2];
  ASSERT_TRUE(is_probe(probe));
  EXPECT_EQ(std::string(probe.payload.begin(), probe.payload.end()), "CHECK_IP_CONFLICT");
  EXPECT_EQ(probe.dip, offered);
  const auto rcr = chip.writes_to(0, fake::kRCR);
  ASSERT_EQ(rcr.size(), 2u);
  EXPECT_EQ(rcr[0].data[0], 3);
  EXPECT_EQ(rcr[1].data[0], 8) << "retry count restored";

  EXPECT_EQ(chip.common(fake::kSIPR, 4), std::vector<uint8_t>(offered.begin(), offered.end()));
  EXPECT_EQ(chip.common(fake::kSUBR, 4), (std::vector<uint8_t>{255, 255, 255, 0}));
  EXPECT_EQ(chip.common(fake::kGAR, 4), (std::vector<uint8_t>{192, 168, 1, 1}));
  Ip ip, gw, sn, dnsv;
  getIPfromDHCP(ip.data());
  getGWfromDHCP(gw.data());
  getSNfromDHCP(sn.data());
  getDNSfromDHCP(dnsv.data());
  EXPECT_EQ(ip, offered);
  EXPECT_EQ(gw, (Ip{192, 168, 1, 1}));
  EXPECT_EQ(sn, (Ip{255, 255, 255, 0}));
  EXPECT_EQ(dnsv, (Ip{8, 8, 4, 4}));
}

TEST_F(DhcpRunTest, ConflictDeclinesPausesResetsAndStartsOver) {
  address_in_use = true;
  init();
  EXPECT_EQ(DHCP_run(), DHCP_RUNNING);
  EXPECT_EQ(DHCP_run(), DHCP_RUNNING);
  chip.clear_log();
  const size_t before = sent().size();
  EXPECT_EQ(DHCP_run(), DHCP_RUNNING);  // ACK -> probe answered -> DECLINE
  EXPECT_EQ(dhcp_state, STATE_DHCP_INIT);
  ASSERT_EQ(sent().size(), before + 2);
  EXPECT_EQ(type_of(sent().back()), DHCP_DECLINE);
  EXPECT_EQ(wfi_calls, 2) << "paused until two ticks passed, and not longer";

  // Soft reset under the chip lock, then the hardware address put back.
  const auto chp = chip.writes_to(0, fake::kCHPLCKR);
  ASSERT_EQ(chp.size(), 2u);
  EXPECT_EQ(chp[0].data[0], Q8610_CHPLCKR_UNLOCK_KEY);
  EXPECT_EQ(chp[1].data[0], Q8610_CHPLCKR_LOCK_VALUE);
  EXPECT_EQ(chip.writes_to(0, fake::kSYCR0).size(), 1u);
  EXPECT_EQ(chip.writes_to(0, fake::kSHAR).size(), 1u);
  EXPECT_EQ(chip.common(fake::kSIPR, 4), std::vector<uint8_t>(4, 0)) << "the declined address was never applied";

  // The reset closed the socket; the next call reopens it and discovers.
  address_in_use = false;
  offered = {192, 168, 1, 101};
  EXPECT_EQ(DHCP_run(), DHCP_RUNNING);
  EXPECT_EQ(chip.sreg_at(0, fake::kSnSR), SOCK_UDP);
  EXPECT_EQ(type_of(sent().back()), DHCP_DISCOVER);
  EXPECT_EQ(run_until_settled(), DHCP_IP_LEASED);
  EXPECT_EQ(chip.common(fake::kSIPR, 4), (std::vector<uint8_t>{192, 168, 1, 101}));
}

TEST_F(DhcpRunTest, NakSendsTheClientBackToDiscoveryOnTheTimer) {
  nak = true;
  init();
  EXPECT_EQ(DHCP_run(), DHCP_RUNNING);
  EXPECT_EQ(DHCP_run(), DHCP_RUNNING);
  EXPECT_EQ(DHCP_run(), DHCP_RUNNING);  // NAK
  EXPECT_EQ(dhcp_state, STATE_DHCP_DISCOVER);
  EXPECT_EQ(types_sent().size(), 2u) << "nothing is sent on the NAK itself";
  nak = false;
  ticks(10);
  EXPECT_EQ(DHCP_run(), DHCP_RUNNING);
  EXPECT_EQ(types_sent().size(), 2u);
  ticks(1);
  EXPECT_EQ(DHCP_run(), DHCP_RUNNING);
  EXPECT_EQ(types_sent().back(), DHCP_DISCOVER);
  EXPECT_EQ(run_until_settled(), DHCP_IP_LEASED);
}

TEST_F(DhcpRunTest, OfferAfterARetransmissionLeavesTheRequestOneRetry) {
  drop_discovers = 1;
  drop_requests = 10;
  init();
  EXPECT_EQ(DHCP_run(), DHCP_RUNNING);
  ticks(11);
  EXPECT_EQ(DHCP_run(), DHCP_RUNNING);  // second DISCOVER, answered
  EXPECT_EQ(DHCP_run(), DHCP_RUNNING);  // OFFER -> REQUEST
  EXPECT_EQ(dhcp_state, STATE_DHCP_REQUEST);
  EXPECT_EQ(dhcp_retry_count, 1);
  ticks(11);
  EXPECT_EQ(DHCP_run(), DHCP_RUNNING);  // the one REQUEST retransmission
  EXPECT_EQ(DHCP_run(), DHCP_RUNNING);  // retries used up: a new DISCOVER at once
  EXPECT_EQ(types_sent(), (std::vector<uint8_t>{DHCP_DISCOVER, DHCP_DISCOVER, DHCP_REQUEST, DHCP_REQUEST, DHCP_DISCOVER}));
  EXPECT_EQ(dhcp_state, STATE_DHCP_DISCOVER);
}

TEST_F(DhcpRunTest, RenewalStartsOneTickAfterHalfTheLease) {
  struct Case {
    uint32_t lease;
    uint32_t quiet_ticks;  // ticks after binding that still start no renewal
    uint8_t result;        // of the call that sends the renewal
    int8_t state;          // after it
  };
  // A lease of a second or less has run out by the first tick: the renewal
  // still goes out, and the lease is given up in the same call.
  const Case cases[] = {{3600, 1800, DHCP_IP_LEASED, STATE_DHCP_REREQUEST},
                        {7, 3, DHCP_IP_LEASED, STATE_DHCP_REREQUEST},
                        {1, 0, DHCP_FAILED, STATE_DHCP_INIT},
                        {0, 0, DHCP_FAILED, STATE_DHCP_INIT}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lease);
    lease = c.lease;
    bind();
    const size_t before = types_sent().size();
    const uint32_t xid = DHCP_XID;
    ticks(static_cast<int>(c.quiet_ticks));
    EXPECT_FALSE(DHCP_due()) << "nothing to do before the renewal";
    EXPECT_EQ(DHCP_run(), DHCP_IP_LEASED);
    EXPECT_EQ(types_sent().size(), before);
    silent = true;
    ticks(1);
    EXPECT_TRUE(DHCP_due());
    EXPECT_EQ(DHCP_run(), c.result);
    ASSERT_EQ(types_sent().size(), before + 1);
    EXPECT_EQ(types_sent().back(), DHCP_REQUEST);
    EXPECT_EQ(sent().back().dip, kServer) << "renewal is unicast";
    EXPECT_EQ(DHCP_XID, xid + 1);
    EXPECT_EQ(dhcp_state, c.state);
    silent = false;
    DHCP_stop();
  }
}

TEST_F(DhcpRunTest, InfiniteLeaseIsNeverRenewed) {
  lease = INFINITE_LEASETIME;
  bind();
  const size_t before = sent().size();
  for (int i = 0; i < 5; ++i) {
    ticks(100000);
    EXPECT_EQ(DHCP_run(), DHCP_IP_LEASED);
  }
  EXPECT_EQ(sent().size(), before);
}

TEST_F(DhcpRunTest, RenewalWithTheSameAddressKeepsTheLeaseSilently) {
  lease = 10;
  bind();
  ticks(6);
  EXPECT_EQ(DHCP_run(), DHCP_IP_LEASED);  // renewal REQUEST, ACK queued
  chip.clear_log();
  EXPECT_EQ(DHCP_run(), DHCP_IP_LEASED);
  EXPECT_EQ(dhcp_state, STATE_DHCP_LEASED);
  EXPECT_TRUE(chip.writes_to(0, fake::kSYCR0).empty()) << "no update callback";
  EXPECT_TRUE(chip.writes_to(0, fake::kSIPR).empty());
}

TEST_F(DhcpRunTest, RenewalWithAChangedAddressReportsTheChangeOnce) {
  lease = 10;
  next_address = {{192, 168, 1, 100}, {192, 168, 1, 120}};
  bind();
  ticks(6);
  EXPECT_EQ(DHCP_run(), DHCP_IP_LEASED);
  chip.clear_log();
  EXPECT_EQ(DHCP_run(), DHCP_IP_CHANGED);
  EXPECT_EQ(chip.writes_to(0, fake::kSYCR0).size(), 1u) << "soft reset";
  EXPECT_EQ(chip.common(fake::kSIPR, 4), (std::vector<uint8_t>{192, 168, 1, 120}));
  EXPECT_EQ(chip.writes_to(0, fake::kSHAR).size(), 1u) << "hardware address put back";
  EXPECT_EQ(DHCP_run(), DHCP_IP_LEASED);
  EXPECT_EQ(DHCP_run(), DHCP_IP_LEASED);
}

TEST_F(DhcpRunTest, UnansweredRenewalFallsBackToDiscoveryKeepingTheAddress) {
  lease = 100;
  bind();
  silent = true;
  ticks(51);
  EXPECT_EQ(DHCP_run(), DHCP_IP_LEASED);  // renewal REQUEST
  for (int i = 0; i < 2; ++i) {
    ticks(11);
    EXPECT_EQ(DHCP_run(), DHCP_RUNNING);
  }
  EXPECT_EQ(DHCP_run(), DHCP_RUNNING);
  EXPECT_EQ(dhcp_state, STATE_DHCP_DISCOVER);
  auto t = types_sent();
  EXPECT_EQ(std::vector<uint8_t>(t.end() - 4, t.end()),
            (std::vector<uint8_t>{DHCP_REQUEST, DHCP_REQUEST, DHCP_REQUEST, DHCP_DISCOVER}));
  EXPECT_EQ(chip.common(fake::kSIPR, 4), std::vector<uint8_t>(offered.begin(), offered.end()));
}

TEST_F(DhcpRunTest, NakOfARenewalGivesTheAddressUpAtOnce) {
  lease = 100;
  bind();
  nak = true;
  ticks(51);
  EXPECT_EQ(DHCP_run(), DHCP_IP_LEASED);  // renewal REQUEST, NAK queued
  EXPECT_EQ(DHCP_run(), DHCP_FAILED);
  EXPECT_EQ(dhcp_state, STATE_DHCP_DISCOVER);
  EXPECT_EQ(chip.common(fake::kSIPR, 4), std::vector<uint8_t>(4, 0));
  EXPECT_EQ(chip.common(fake::kGAR, 4), std::vector<uint8_t>(4, 0));
  EXPECT_EQ(DHCP_run(), DHCP_RUNNING) << "reported once";

  // Discovery goes on, on the timer, and a new lease is bound as the first was.
  nak = false;
  offered = {192, 168, 1, 130};
  ticks(11);
  EXPECT_EQ(run_until_settled(), DHCP_IP_LEASED);
  EXPECT_EQ(chip.common(fake::kSIPR, 4), (std::vector<uint8_t>{192, 168, 1, 130}));
}

// A server gone after binding: renewal, its retransmissions, then discovery
// rounds, none answered. The lease holds for its full time, through a failed
// rediscovery round, and is given up at the tick that completes it.
TEST_F(DhcpRunTest, LeaseRunningOutUnrenewedIsGivenUpAtItsFullTime) {
  lease = 100;
  bind();
  silent = true;
  const std::vector<uint8_t> bound(offered.begin(), offered.end());
  std::vector<uint32_t> failed_at;
  for (uint32_t t = 1; t <= 130; ++t) {
    ticks(1);
    for (int call = 0; call < 3; ++call)
      if (DHCP_run() == DHCP_FAILED) failed_at.push_back(t);
    EXPECT_EQ(chip.common(fake::kSIPR, 4), t < lease ? bound : std::vector<uint8_t>(4, 0)) << "at tick " << t;
  }
  // Rounds at 73 (fails at 95 under the lease, unreported) and 95 (runs on
  // through the expiry and fails at 117).
  EXPECT_EQ(failed_at, (std::vector<uint32_t>{lease, 117})) << "expiry, then the round under way running out";
  auto t = types_sent();
  EXPECT_GE(std::count(t.begin(), t.end(), DHCP_DISCOVER), 6) << "a failed round before expiry, discovery after it";
}

TEST_F(DhcpRunTest, DueOnlyWhenThereIsWork) {
  EXPECT_TRUE(DHCP_due()) << "program start is INIT: the first DISCOVER is due";
  lease = 100;
  init();
  EXPECT_EQ(DHCP_run(), DHCP_RUNNING);  // DISCOVER
  EXPECT_EQ(DHCP_run(), DHCP_RUNNING);  // OFFER -> REQUEST
  EXPECT_EQ(DHCP_run(), DHCP_RUNNING);  // ACK -> bound
  ASSERT_EQ(dhcp_state, STATE_DHCP_LEASED);
  EXPECT_TRUE(DHCP_due()) << "the new lease is still to be reported";
  EXPECT_EQ(DHCP_run(), DHCP_IP_LEASED);
  EXPECT_FALSE(DHCP_due());
  ticks(50);
  EXPECT_FALSE(DHCP_due()) << "bound, renewal not due";
  ticks(1);
  EXPECT_TRUE(DHCP_due());
  silent = true;
  EXPECT_EQ(DHCP_run(), DHCP_IP_LEASED);
  EXPECT_TRUE(DHCP_due()) << "a renewal reply is awaited";
  DHCP_stop();
  EXPECT_FALSE(DHCP_due());
}

TEST_F(DhcpRunTest, RenewOnRequestInEveryState) {
  struct Case {
    const char* name;
    std::function<void()> reach;
    uint8_t sends;  // what the next call sends at once, 0 for nothing
    int8_t state;   // after it
  };
  const Case cases[] = {
      {"bound", [this] { bind(); }, DHCP_REQUEST, STATE_DHCP_REREQUEST},
      {"renewing, one retransmission made",
       [this] {
         bind();
         silent = true;
         ticks(51);
         DHCP_run();
         ticks(11);
         DHCP_run();
       },
       DHCP_REQUEST, STATE_DHCP_REREQUEST},
      {"rediscovering",
       [this] {
         bind();
         silent = true;
         ticks(51);
         for (int i = 0; i < 2; ++i) {
           DHCP_run();
           ticks(11);
         }
         DHCP_run();
         DHCP_run();
       },
       DHCP_DISCOVER, STATE_DHCP_DISCOVER},
      {"stopped", [] { DHCP_stop(); }, 0, STATE_DHCP_STOP},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lease = 100;
    silent = false;
    init();
    c.reach();
    silent = true;
    const size_t before = types_sent().size();
    const uint32_t xid = DHCP_XID;
    DHCP_renew();
    EXPECT_EQ(DHCP_due(), c.sends != 0);
    DHCP_run();
    EXPECT_EQ(dhcp_state, c.state);
    if (c.sends == 0) {
      EXPECT_EQ(types_sent().size(), before);
      continue;
    }
    ASSERT_EQ(types_sent().size(), before + 1);
    EXPECT_EQ(types_sent().back(), c.sends);
    EXPECT_EQ(dhcp_retry_count, 0) << "all retransmissions ahead";
    if (c.sends == DHCP_REQUEST) {
      EXPECT_EQ(sent().back().dip, kServer);
      EXPECT_EQ(DHCP_XID, xid + 1) << "a renewal of its own";
    }
  }
}

TEST_F(DhcpRunTest, ConflictFoundWhileALeaseIsHeldLeavesTheControllerAlone) {
  lease = 100;
  bind();
  silent = true;
  ticks(51);
  for (int i = 0; i < 2; ++i) {
    DHCP_run();
    ticks(11);
  }
  DHCP_run();
  DHCP_run();
  ASSERT_EQ(dhcp_state, STATE_DHCP_DISCOVER);
  silent = false;
  address_in_use = true;
  offered = {192, 168, 1, 140};
  ticks(11);
  chip.clear_log();
  EXPECT_EQ(run_until_settled(3), DHCP_RUNNING);
  EXPECT_EQ(type_of(sent().back()), DHCP_DECLINE);
  EXPECT_EQ(dhcp_state, STATE_DHCP_INIT);
  EXPECT_TRUE(chip.writes_to(0, fake::kSYCR0).empty()) << "no controller reset under a lease in use";
  EXPECT_EQ(chip.common(fake::kSIPR, 4), (std::vector<uint8_t>{192, 168, 1, 100}));
}

TEST_F(DhcpRunTest, RenewalFirstTakesWhatPiledUpWhileBound) {
  lease = 100;
  bind();
  // Other clients' broadcast replies, taken by nobody while the client slept.
  Reply stray;
  stray.chaddr[5] ^= 0xFF;
  stray.options = std_options(DHCP_ACK);
  for (int i = 0; i < 3; ++i) deliver(stray);
  ticks(51);
  EXPECT_EQ(DHCP_run(), DHCP_IP_LEASED);
  const auto ack_bytes = static_cast<uint16_t>(8 + Reply{}.bytes().size() + std_options(DHCP_ACK).size());
  EXPECT_EQ(chip.rx_pending(0), ack_bytes) << "only the renewal's ACK waits";
  EXPECT_EQ(DHCP_run(), DHCP_IP_LEASED);
  EXPECT_EQ(dhcp_state, STATE_DHCP_LEASED);
}

TEST_F(DhcpRunTest, StoppedClientTouchesNothing) {
  bind();
  DHCP_stop();
  EXPECT_EQ(chip.sreg_at(0, fake::kSnSR), SOCK_CLOSED);
  deliver(Reply{});
  chip.clear_log();
  EXPECT_EQ(DHCP_run(), DHCP_STOPPED);
  EXPECT_TRUE(chip.writes.empty());
  EXPECT_GT(chip.rx_pending(0), 0) << "no receive after stop";
}

TEST_F(DhcpRunTest, DefaultCallbacksKeepTheNetworkLockAsTheyFoundIt) {
  struct Case {
    const char* name;
    void (*callback)();
    bool locked;
  };
  const Case cases[] = {
      {"assign, unlocked", default_ip_assign, false}, {"assign, locked", default_ip_assign, true},
      {"update, locked", default_ip_update, true},     {"conflict, unlocked", default_ip_conflict, false},
      {"conflict, locked", default_ip_conflict, true},
  };
  init();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    chip.reg(0, fake::kSYSR) = c.locked ? SYSR_NETL : 0;
    chip.clear_log();
    c.callback();
    // Every network-register write sits between an unlock and a lock when the
    // lock was engaged, and no lock register is written when it was not.
    bool open = false;
    size_t net_writes = 0;
    for (const auto& w : chip.writes) {
      if (w.block != 0) continue;
      if (w.addr == fake::kNETLCKR) {
        ASSERT_TRUE(c.locked);
        open = w.data[0] == Q8610_NETLCKR_UNLOCK_KEY;
      } else if (w.addr == fake::kSIPR || w.addr == fake::kGAR || w.addr == fake::kSUBR || w.addr == fake::kSHAR) {
        ++net_writes;
        EXPECT_EQ(open, c.locked);
      }
    }
    EXPECT_GT(net_writes, 0u);
    EXPECT_FALSE(open) << "lock left released";
  }
}

}  // namespace
