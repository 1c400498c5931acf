// A DHCP server that lies, truncates, repeats and floods: one row per kind of
// hostile reply, each with the behaviour the client must show. Every row
// also checks that the run stayed within its virtual-time budget, that no
// lease value was made of bytes from outside a received datagram, and that
// the controller saw no protocol error.
#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <string>

#include "Sim/net/packet.h"
#include "tests/support/node_test.h"

namespace lanrise::testing {
namespace {

namespace d = sim::dhcp;
using sim::Bytes;
using Ip = std::array<std::uint8_t, 4>;

// Many bindings per test: the controller's ARP retries are kept short.
const NodeOptions kHostileNode{.fast_arp = true};

constexpr Ip kServerIp{192, 168, 1, 1};
constexpr Ip kPoolFirst{192, 168, 1, 100};
constexpr Ip kZero{0, 0, 0, 0};
constexpr std::uint32_t kOfferLease = 3600;
// The values the rewritten ACKs carry, each unlike the server's own, so a
// test can tell which message a stored value came from.
constexpr Ip kAckMask{255, 255, 0, 0};
constexpr Ip kAckRouter{192, 168, 1, 254};
constexpr Ip kAckDns{192, 168, 1, 53};
constexpr std::uint32_t kAckLease = 7200;
constexpr Ip kOfferMask{255, 255, 255, 0};
constexpr Ip kOfferRouter = kServerIp;
constexpr Ip kOfferDns = kServerIp;

int type_of(const Bytes& p) {
  auto v = d::MessageView::parse(p);
  return v ? v->message_type() : 0;
}

void put(Bytes& b, std::initializer_list<int> bytes) {
  for (int x : bytes) b.push_back(static_cast<std::uint8_t>(x));
}
void put_ip(Bytes& b, int code, const Ip& ip) { put(b, {code, 4, ip[0], ip[1], ip[2], ip[3]}); }
void put_u32(Bytes& b, int code, std::uint32_t v) {
  put(b, {code, 4, int(v >> 24) & 0xFF, int(v >> 16) & 0xFF, int(v >> 8) & 0xFF, int(v) & 0xFF});
}

// The option area of an ACK as the rows rewrite it: type, server identifier
// and the four lease values, in that order.
Bytes ack_options(std::uint32_t lease = kAckLease) {
  Bytes o;
  put(o, {53, 1, DHCP_ACK});
  put_ip(o, 54, kServerIp);
  put_u32(o, 51, lease);
  put_ip(o, 1, kAckMask);
  put_ip(o, 3, kAckRouter);
  put_ip(o, 6, kAckDns);
  return o;
}

// Replaces everything after the magic cookie; the datagram ends where the
// options end unless `length` says otherwise (zero fill).
void set_options(Bytes& msg, const Bytes& options, std::size_t length = 0) {
  msg.resize(d::kOffOptions);
  msg.insert(msg.end(), options.begin(), options.end());
  if (length != 0) msg.resize(length, 0);
}

using Hook = std::function<void(Bytes&)>;
void on_replies(SimNode& n, int type, std::function<void(Bytes&)> rewrite) {
  n.server().config().mutate_reply = [type, rewrite](Bytes& p) {
    if (type == 0 || type_of(p) == type) rewrite(p);
  };
}

Bytes with_end(Bytes o) {
  o.push_back(255);
  return o;
}

enum class Outcome {
  bound,        // DHCP_IP_LEASED with the address below
  fails,        // every reply is no reply: three DISCOVERs, then DHCP_FAILED
  gives_up,     // replies keep the client cycling until the search's time bound
};

struct Lease {
  Ip mask, gw, dns;
  std::uint32_t seconds;
};
constexpr Lease kAckValues{kAckMask, kAckRouter, kAckDns, kAckLease};

struct Row {
  std::string name;
  std::function<void(SimNode&)> setup;
  Outcome outcome;
  std::optional<Lease> lease = std::nullopt;           // for bound rows, checked exactly
  std::function<void(SimNode&)> after = nullptr;    // extra checks or a longer run
};

void inject_later(SimNode& n, Nanos delay, Ip from, Bytes payload) {
  n.world().clock().after(delay, [&n, from, payload] {
    n.world().model().inject_datagram(0, from, DHCP_SERVER_PORT, payload);
  });
}

Bytes rogue(std::uint8_t type, const Bytes& real, Ip rogue_ip, Ip yiaddr) {
  auto v = d::MessageView::parse(real);
  return d::MessageBuilder(d::kBootReply, type, v->xid())
      .chaddr(v->client_mac())
      .yiaddr(yiaddr)
      .option_ip(d::kOptServerId, rogue_ip)
      .option_u32(d::kOptLeaseTime, 99)
      .option_ip(d::kOptSubnetMask, {255, 0, 0, 0})
      .build(d::kMinReplySize);
}

// A bound client with this lease renews at the first call after the first
// tick past half of it; the server must see that REQUEST (ciaddr set).
std::function<void(SimNode&)> renews_within(Nanos window) {
  return [window](SimNode& n) {
    const Nanos bound_at = n.now();
    n.run_for(window);
    bool renewed = false;
    for (const auto& m : n.client_messages(DHCP_REQUEST))
      if (m.when > bound_at && d::MessageView::parse(m.bytes)->ciaddr() != sim::kZeroIp) renewed = true;
    EXPECT_TRUE(renewed) << "no renewal REQUEST within the window";
  };
}

std::vector<Row> rows() {
  std::vector<Row> r;
  auto all = [](std::function<void(Bytes&)> f) { return [f](SimNode& n) { on_replies(n, 0, f); }; };
  auto ack = [](std::function<void(Bytes&)> f) { return [f](SimNode& n) { on_replies(n, DHCP_ACK, f); }; };

  r.push_back({"OtherXid", all([](Bytes& p) { p[d::kOffXid] ^= 0xFF; }), Outcome::fails});
  r.push_back({"OtherChaddr", all([](Bytes& p) { p[d::kOffChaddr + 5] ^= 0x01; }), Outcome::fails});
  r.push_back({"WrongMagicCookie", all([](Bytes& p) { p[d::kOffCookie + 3] ^= 0xFF; }), Outcome::fails});
  r.push_back({"OpIsRequest", all([](Bytes& p) { p[d::kOffOp] = d::kBootRequest; }), Outcome::fails});
  r.push_back({"ShorterThanFixedPartAndCookie", all([](Bytes& p) { p.resize(239); }), Outcome::fails});
  r.push_back({"CookieButNoOptions", all([](Bytes& p) { p.resize(240); }), Outcome::fails});
  r.push_back({"PadOnlyOptionArea", all([](Bytes& p) { set_options(p, {}, d::kMinReplySize); }), Outcome::fails});
  for (const auto& [name, ip] : std::initializer_list<std::pair<const char*, Ip>>{
           {"OfferOfZeroAddress", {0, 0, 0, 0}},
           {"OfferOfBroadcastAddress", {255, 255, 255, 255}},
           {"OfferOfLoopbackAddress", {127, 0, 0, 1}},
           {"OfferOfMulticastAddress", {224, 0, 0, 1}}}) {
    const Ip yi = ip;
    r.push_back({name, all([yi](Bytes& p) { std::copy(yi.begin(), yi.end(), p.begin() + d::kOffYiaddr); }),
                 Outcome::fails});
  }

  r.push_back({"SecondServerOfferAndNakAreIgnored",
               [](SimNode& n) {
                 n.server().config().reply_delay = 5ms;
                 on_replies(n, DHCP_OFFER, [&n](Bytes& p) {
                   // Both land behind the real OFFER, while the client waits for its ACK.
                   inject_later(n, 1ms, {192, 168, 1, 2}, rogue(DHCP_OFFER, p, {192, 168, 1, 2}, {192, 168, 1, 222}));
                   inject_later(n, 2ms, {192, 168, 1, 2}, rogue(DHCP_NAK, p, {192, 168, 1, 2}, kZero));
                 });
               },
               Outcome::bound, Lease{kOfferMask, kOfferRouter, kOfferDns, kOfferLease},
               [](SimNode&) { EXPECT_EQ(0, std::memcmp(DHCP_SIP, kServerIp.data(), 4)); }});

  r.push_back({"ForgedServerIdentifierKeepsTheRealSource",
               ack([](Bytes& p) {
                 Bytes o = ack_options();
                 o[5] = 6, o[6] = 6, o[7] = 6, o[8] = 6;
                 set_options(p, with_end(o), d::kMinReplySize);
               }),
               Outcome::bound, kAckValues,
               [](SimNode&) { EXPECT_EQ(0, std::memcmp(DHCP_REAL_SIP, kServerIp.data(), 4)); }});

  r.push_back({"OptionValueCutByDatagramEnd",
               ack([](Bytes& p) {
                 Bytes o;
                 put(o, {53, 1, DHCP_ACK});
                 put_ip(o, 54, kServerIp);
                 put_ip(o, 1, kAckMask);
                 put_ip(o, 3, kAckRouter);
                 put_ip(o, 6, kAckDns);
                 put(o, {51, 4, 0, 0});
                 set_options(p, o);
               }),
               Outcome::bound, Lease{kAckMask, kAckRouter, kAckDns, kOfferLease}});
  r.push_back({"LengthByteCutByDatagramEnd",
               ack([](Bytes& p) {
                 Bytes o;
                 put(o, {53, 1, DHCP_ACK});
                 put_ip(o, 54, kServerIp);
                 put_u32(o, 51, kAckLease);
                 put_ip(o, 1, kAckMask);
                 put_ip(o, 6, kAckDns);
                 put(o, {3});
                 set_options(p, o);
               }),
               Outcome::bound, Lease{kAckMask, kOfferRouter, kAckDns, kAckLease}});
  r.push_back({"ZeroLengthOptions",
               ack([](Bytes& p) {
                 Bytes o;
                 put(o, {53, 1, DHCP_ACK, 12, 0, 0x99, 0, 15, 0});
                 Bytes rest = ack_options();
                 o.insert(o.end(), rest.begin() + 3, rest.end());
                 set_options(p, with_end(o), d::kMinReplySize);
               }),
               Outcome::bound, kAckValues});
  r.push_back({"OverlongOptionRunsPastTheEnd",
               ack([](Bytes& p) {
                 Bytes o;
                 put(o, {53, 1, DHCP_ACK});
                 put_ip(o, 54, kServerIp);
                 put_u32(o, 51, kAckLease);
                 put_ip(o, 1, kAckMask);
                 put(o, {3, 200, 192, 168, 1, 254});
                 set_options(p, o);
               }),
               Outcome::bound, Lease{kAckMask, kOfferRouter, kOfferDns, kAckLease}});
  r.push_back({"RepeatedOptionsLastOneWins",
               ack([](Bytes& p) {
                 Bytes o;
                 put(o, {53, 1, DHCP_NAK, 53, 1, DHCP_ACK});
                 put_u32(o, 51, 100);
                 put_ip(o, 1, {255, 0, 0, 0});
                 Bytes rest = ack_options();
                 o.insert(o.end(), rest.begin() + 3, rest.end());
                 set_options(p, with_end(o), d::kMinReplySize);
               }),
               Outcome::bound, kAckValues});
  r.push_back({"NoEndOption", ack([](Bytes& p) { set_options(p, ack_options()); }), Outcome::bound, kAckValues});
  r.push_back({"NoEndOptionZeroFilled", ack([](Bytes& p) { set_options(p, ack_options(), 600); }), Outcome::bound,
               kAckValues});

  r.push_back({"LeaseZeroRenewsAtOnce", ack([](Bytes& p) { set_options(p, with_end(ack_options(0))); }),
               Outcome::bound, Lease{kAckMask, kAckRouter, kAckDns, 0}, renews_within(2100ms)});
  r.push_back({"LeaseOneSecondRenewsAtOnce", ack([](Bytes& p) { set_options(p, with_end(ack_options(1))); }),
               Outcome::bound, Lease{kAckMask, kAckRouter, kAckDns, 1}, renews_within(2100ms)});
  r.push_back({"InfiniteLeaseNeverRenews",
               ack([](Bytes& p) { set_options(p, with_end(ack_options(0xFFFFFFFFu))); }), Outcome::bound,
               Lease{kAckMask, kAckRouter, kAckDns, 0xFFFFFFFFu}, [](SimNode& n) {
                 const auto requests = n.client_messages(DHCP_REQUEST).size();
                 n.run_for(200s);
                 EXPECT_EQ(requests, n.client_messages(DHCP_REQUEST).size());
                 EXPECT_EQ(STATE_DHCP_LEASED, dhcp_state);
               }});

  // After each NAK the next DISCOVER waits for the retransmission timer; the
  // third NAK ends the search as three unanswered DISCOVERs would.
  r.push_back({"NakStorm", [](SimNode& n) { n.server().config().nak_requests = true; }, Outcome::fails,
               std::nullopt, [](SimNode& n) {
                 EXPECT_EQ(MAX_DHCP_NAK, n.client_messages(DHCP_REQUEST).size());
                 EXPECT_EQ(STATE_DHCP_INIT, dhcp_state);
               }});
  // Offers but no ACK: each REQUEST phase runs out and the client discovers
  // again, round after round, until the search's time bound ends it.
  r.push_back({"OffersButNeverAcks", ack([](Bytes& p) { p[d::kOffChaddr + 5] ^= 0x01; }), Outcome::gives_up});
  // A mask with a hole in it makes the reply no reply; the same values with
  // a contiguous mask bind.
  for (const auto& [name, mask] : std::initializer_list<std::pair<const char*, Ip>>{
           {"MaskWithAHole", {255, 0, 255, 0}},
           {"MaskWithOnesAfterZeros", {255, 255, 255, 1}},
           {"MaskInverted", {0, 0, 0, 255}}}) {
    const Ip m = mask;
    r.push_back({name, all([m](Bytes& p) {
                   Bytes o = ack_options();
                   o[2] = static_cast<std::uint8_t>(type_of(p));
                   std::copy(m.begin(), m.end(), o.begin() + 17);
                   set_options(p, with_end(o), d::kMinReplySize);
                 }),
                 Outcome::fails});
  }
  for (const auto& [name, mask] : std::initializer_list<std::pair<const char*, Ip>>{
           {"MaskOfNoBitsBinds", {0, 0, 0, 0}}, {"MaskOfAllBitsBinds", {255, 255, 255, 255}}}) {
    const Ip m = mask;
    r.push_back({name, ack([m](Bytes& p) {
                   Bytes o = ack_options();
                   std::copy(m.begin(), m.end(), o.begin() + 17);
                   set_options(p, with_end(o), d::kMinReplySize);
                 }),
                 Outcome::bound, Lease{m, kAckRouter, kAckDns, kAckLease}});
  }

  r.push_back({"ReplyFillingTheWholeReceiveBuffer",
               [](SimNode& n) {
                 on_replies(n, DHCP_ACK, [&n](Bytes& p) {
                   // 2040 payload bytes are what a 2 KB receive buffer holds behind the
                   // 8-byte header; more than one Ethernet frame carries, so it goes
                   // straight into the buffer. Its last option is cut by the end.
                   Bytes big = p;
                   Bytes o = ack_options();
                   const std::size_t filler = 2038 - d::kOffOptions - o.size();
                   put(o, {0x99, int(filler - 2)});
                   o.resize(o.size() + filler - 2, 0x42);
                   put(o, {51, 4});
                   set_options(big, o);
                   EXPECT_EQ(2040u, big.size());
                   n.world().model().inject_datagram(0, kServerIp, DHCP_SERVER_PORT, big);
                   p[d::kOffOp] = d::kBootRequest;  // the wire copy is then dropped
                 });
               },
               Outcome::bound, kAckValues});
  return r;
}

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

// The teardown checks that the controller recorded no protocol error, the bus
// no wire violation, and that the client's timer was removed.
class HostileServer : public NodeTest, public ::testing::WithParamInterface<Row> {};

TEST_P(HostileServer, ClientStaysSafe) {
  const Row& row = GetParam();
  sim::WorldConfig config;
  config.dhcp_server = true;
  config.dhcp_lease_s = kOfferLease;
  SimNode& n = start_node(config, kHostileNode);
  row.setup(n);
  n.start_dhcp();
  const Nanos t0 = n.now();

  switch (row.outcome) {
    case Outcome::bound: {
      ASSERT_EQ(DHCP_IP_LEASED, n.run_until_lease_or_failure(40s));
      EXPECT_EQ(kPoolFirst, ip_of(getIPfromDHCP));
      EXPECT_EQ(kPoolFirst, n.controller_ip());
      ASSERT_TRUE(row.lease);
      EXPECT_EQ(row.lease->mask, ip_of(getSNfromDHCP));
      EXPECT_EQ(row.lease->gw, ip_of(getGWfromDHCP));
      EXPECT_EQ(row.lease->dns, ip_of(getDNSfromDHCP));
      EXPECT_EQ(row.lease->seconds, dhcp_lease_time);
      break;
    }
    case Outcome::fails:
      EXPECT_EQ(DHCP_FAILED, n.run_until_lease_or_failure(40s));
      EXPECT_EQ(3u, n.client_messages(DHCP_DISCOVER).size());
      EXPECT_LT(n.now() - t0, 23s);
      EXPECT_EQ(kZero, n.controller_ip());
      break;
    case Outcome::gives_up:
      EXPECT_EQ(DHCP_FAILED, n.run_until_lease_or_failure(90s));
      EXPECT_GE(n.now() - t0, std::chrono::seconds(DHCP_SEARCH_TIME - 1));
      EXPECT_LT(n.now() - t0, std::chrono::seconds(DHCP_SEARCH_TIME + 1));
      // Three rounds of a REQUEST and its two retransmissions fit in the bound.
      EXPECT_GE(n.client_messages(DHCP_REQUEST).size(), 7u);
      EXPECT_GE(n.client_messages(DHCP_DISCOVER).size(), 3u);
      EXPECT_EQ(kZero, n.controller_ip());
      break;
  }
  if (row.after) row.after(n);

  for (const auto* field : {DHCP_allocated_ip, DHCP_allocated_sn, DHCP_allocated_gw, DHCP_allocated_dns, DHCP_SIP})
    for (int i = 0; i < 4; ++i) EXPECT_NE(kMarker, field[i]) << "a lease value came from outside the datagram";
  for (int shift = 0; shift < 32; shift += 8)
    EXPECT_NE(kMarker, (dhcp_lease_time >> shift) & 0xFF) << "the lease time came from outside the datagram";
}

INSTANTIATE_TEST_SUITE_P(Replies, HostileServer, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<Row>& info) { return info.param.name; });

}  // namespace
}  // namespace lanrise::testing
