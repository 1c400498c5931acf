// DHCP client: DHCP_init's register work, the bytes of the three messages it
// sends, and the reply parser's filters and option walk.
#include <algorithm>
#include <string>

#include "dhcp_test_support.h"

using namespace dhcptest;

// Nothing here reaches the pause after a DECLINE.
void __WFI(void) {}

namespace {

// ------------------------------------------------------------ DHCP_init

TEST_F(DhcpFixture, InitTakesTheControllersAddressAndClearsAddressAndGateway) {
  struct Case {
    const char* name;
    std::array<uint8_t, 6> shar;
    bool net_locked;
    std::array<uint8_t, 6> chaddr;
    // The transaction id depends on the hardware address: kMac leads to kXid, and the default
    // address, whose last three bytes are zero, leads to 0x12345678.
    uint32_t xid;
  };
  const Case cases[] = {
      {"own address, unlocked", kMac, false, kMac, kXid},
      {"own address, locked", kMac, true, kMac, kXid},
      {"all-zero address gets the default", {0, 0, 0, 0, 0, 0}, true, node_mac(0, 0, 0), 0x12345678u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    chip.set_common(fake::kSHAR, c.shar);
    // A non-zero address is put in first, so the zeros expected afterwards can only come from
    // DHCP_init.
    chip.set_common(fake::kSIPR, Ip{192, 168, 1, 50});
    chip.reg(0, fake::kSYSR) = c.net_locked ? SYSR_NETL : 0;
    // The setup writes above must not show up in the log, because the lock writes are counted
    // below.
    chip.clear_log();
    DHCP_init(0, buf.data());

    EXPECT_EQ(std::vector<uint8_t>(DHCP_CHADDR, DHCP_CHADDR + 6), std::vector<uint8_t>(c.chaddr.begin(), c.chaddr.end()));
    EXPECT_EQ(DHCP_XID, c.xid);
    EXPECT_EQ(chip.common(fake::kSHAR, 6), std::vector<uint8_t>(c.chaddr.begin(), c.chaddr.end()));
    EXPECT_EQ(chip.common(fake::kSIPR, 4), std::vector<uint8_t>(4, 0));
    EXPECT_EQ(chip.common(fake::kGAR, 4), std::vector<uint8_t>(4, 0));
    EXPECT_EQ(chip.common(fake::kSUBR, 4), (std::vector<uint8_t>{255, 255, 0, 0}));
    // The network lock ends as it was: released and re-engaged around each
    // group of address writes only when it was engaged.
    const auto locks = chip.writes_to(0, fake::kNETLCKR);
    // An all-zero hardware address adds a second group, since the default address has to be
    // written to the chip too. With the lock engaged that makes 4 lock writes, against 2 for an
    // address that is already set.
    const size_t groups = c.shar == std::array<uint8_t, 6>{} ? 2 : 1;
    ASSERT_EQ(locks.size(), c.net_locked ? 2 * groups : 0);
    for (size_t i = 0; i < locks.size(); ++i)
      EXPECT_EQ(locks[i].data[0], i % 2 == 0 ? Q8610_NETLCKR_UNLOCK_KEY : Q8610_NETLCKR_LOCK_VALUE);
    EXPECT_TRUE(chip.commands[0].empty()) << "DHCP_init must not open the socket";
  }
}

// ------------------------------------------------------------ builders

TEST_F(DhcpFixture, DiscoverCarriesTheFixedHeaderAndOptionsUpToByte38) {
  init();
  // DHCP_init leaves the socket closed, so a test that sends or receives has to open it itself,
  // after init().
  open();
  send_DHCP_DISCOVER();
  ASSERT_EQ(sent().size(), 1u);
  const auto& m = last();
  // The length is fixed: 236 bytes of header and 312 bytes of options, however few options are
  // used.
  ASSERT_EQ(m.size(), 548u);
  EXPECT_EQ(sent()[0].dip, (Ip{255, 255, 255, 255}));
  EXPECT_EQ(sent()[0].dport, 67);
  // In order: op 1 for a request, hardware type 1, address length 6, hops 0, the transaction id
  // with its high byte first, two bytes of seconds, and flags 0x8000, which ask for a broadcast
  // reply.
  const std::vector<uint8_t> head = {1, 1, 6, 0, 0x12, 0x34, 0x56, 0xE0, 0, 0, 0x80, 0x00};
  EXPECT_EQ(std::vector<uint8_t>(m.begin(), m.begin() + 12), head);
  EXPECT_EQ(std::vector<uint8_t>(m.begin() + 28, m.begin() + 34), std::vector<uint8_t>(kMac.begin(), kMac.end()));
  const std::vector<uint8_t> opts = {
      0x63, 0x82, 0x53, 0x63,                                   // cookie
      53, 1, 1,                                                 // DISCOVER
      61, 7, 1, kMac[0], kMac[1], kMac[2], kMac[3], kMac[4], kMac[5],  // client id
      12, 12, 'K', 'e', 'l', 'v', 'r', 'a', '1', '2', '2', '2', '1', '2',  // host name
      55, 6, 1, 3, 6, 15, 58, 59,                               // parameter list
      255};
  EXPECT_EQ(std::vector<uint8_t>(m.begin() + 236, m.begin() + 236 + 39), opts);
  // The options take 4 + 3 + 9 + 14 + 8 + 1 = 39 bytes, so the used part ends at 236 + 39 = 275
  // and the other 273 bytes must be zero.
  EXPECT_EQ(std::vector<uint8_t>(m.begin() + 236 + 39, m.end()), std::vector<uint8_t>(548 - 275, 0));
}

TEST_F(DhcpFixture, HostNameIsThePrefixAndTheLastThreeAddressBytesInUpperHex) {
  struct Case {
    const char* prefix;
    std::array<uint8_t, 6> mac;
    std::string value;
  };
  const Case cases[] = {
      {"Kelvra", kMac, "Kelvra122212"},
      {"", node_mac(0xAB, 0xCD, 0xEF), "ABCDEF"},
      {"Sevench", node_mac(0x0F, 0xA0, 0x09), "Sevench0FA009"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    chip.set_common(fake::kSHAR, c.mac);
    init();
    open();
    // The name is set after init() and just before sending. Clearing the array first removes the
    // tail of a longer earlier prefix and leaves a zero behind the new one, which memcpy does not
    // copy.
    std::memset(HOST_NAME, 0, sizeof HOST_NAME);
    std::memcpy(HOST_NAME, c.prefix, std::strlen(c.prefix));
    send_DHCP_DISCOVER();
    const auto& m = last();
    // The host name option sits 16 bytes into the options, after the cookie (4), the message type
    // (3) and the client id (9). Its length is the prefix plus six hex digits: 6 + 6 = 12 for the
    // first row, 6 for the empty prefix.
    ASSERT_EQ(m[236 + 16], 12);
    ASSERT_EQ(m[236 + 17], c.value.size());
    EXPECT_EQ(std::string(m.begin() + 236 + 18, m.begin() + 236 + 18 + c.value.size()), c.value);
  }
}

TEST(NibbleToHex, MapsTheLowNibble) {
  const std::string all = "0123456789ABCDEF";
  // The high nibble is ignored, so 0x0A and 0x1A both give 'A'.
  for (int v = 0; v < 256; ++v) EXPECT_EQ(NibbleToHex(static_cast<uint8_t>(v)), all[v & 0x0F]) << v;
}

TEST_F(DhcpFixture, RequestIsBroadcastWhileSelectingAndUnicastWhileRenewing) {
  struct Case {
    const char* name;
    int8_t state;
    Ip sip;
    Ip dest;
    // Expects the broadcast flag to be clear and the client address field to hold the leased
    // address.
    bool unicast_header;
    // Expects option 50, the requested address, and option 54, the server identifier, after the
    // client id.
    bool with_50_54;
  };
  // The header follows the state, and the first four rows pair the two flags as opposites. The
  // last row shows that options 50 and 54 do not follow the state alone: it renews by unicast like
  // the third row, but the identifier ends in 255 and both options are present.
  const Case cases[] = {
      {"selecting from DISCOVER", STATE_DHCP_DISCOVER, kServer, {255, 255, 255, 255}, false, true},
      {"retransmission in REQUEST", STATE_DHCP_REQUEST, kServer, {255, 255, 255, 255}, false, true},
      {"renewal in LEASED", STATE_DHCP_LEASED, kServer, kServer, true, false},
      {"renewal retransmission", STATE_DHCP_REREQUEST, kServer, kServer, true, false},
      {"renewal to an identifier ending in 255", STATE_DHCP_LEASED, {10, 0, 1, 255}, {10, 0, 1, 255}, true, true},
  };
  init();
  open();
  const Ip leased = {192, 168, 1, 100};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The request is shaped by dhcp_state, the server identifier and the allocated address, so the
    // test sets these directly instead of running the exchange that would lead there.
    dhcp_state = c.state;
    std::memcpy(DHCP_SIP, c.sip.data(), 4);
    std::memcpy(DHCP_allocated_ip, leased.data(), 4);
    send_DHCP_REQUEST();
    const auto& m = last();
    ASSERT_EQ(m.size(), 548u);
    EXPECT_EQ(sent().back().dip, c.dest);
    EXPECT_EQ(m[10], c.unicast_header ? 0x00 : 0x80);
    EXPECT_EQ(m[11], 0x00);
    EXPECT_EQ(ip_of(&m[12]), c.unicast_header ? leased : Ip{});
    const uint8_t* o = &m[236];
    EXPECT_EQ((std::vector<uint8_t>(o + 4, o + 7)), (std::vector<uint8_t>{53, 1, 3}));
    EXPECT_EQ(o[7], 61);
    // Cookie, message type and client id take 4 + 3 + 9 = 16 bytes. Options 50 and 54 add 6 bytes
    // each, which moves the host name to 28.
    size_t k = 16;
    if (c.with_50_54) {
      EXPECT_EQ((std::vector<uint8_t>(o + 16, o + 28)),
                (std::vector<uint8_t>{50, 4, leased[0], leased[1], leased[2], leased[3], 54, 4, c.sip[0], c.sip[1],
                                      c.sip[2], c.sip[3]}));
      k = 28;
    }
    EXPECT_EQ(o[k], 12);
    // Steps over the host name by its own length byte, so the check does not depend on how long
    // the name is.
    k += 2 + o[k + 1];
    // A REQUEST asks for eight parameters, the six of a DISCOVER followed by 31 and 33.
    EXPECT_EQ((std::vector<uint8_t>(o + k, o + k + 11)), (std::vector<uint8_t>{55, 8, 1, 3, 6, 15, 58, 59, 31, 33, 255}));
  }
}

TEST_F(DhcpFixture, DeclineNamesTheAddressAndTheServer) {
  init();
  open();
  const Ip declined = {192, 168, 1, 100};
  std::memcpy(DHCP_allocated_ip, declined.data(), 4);
  std::memcpy(DHCP_SIP, kServer.data(), 4);
  send_DHCP_DECLINE();
  const auto& m = last();
  ASSERT_EQ(m.size(), 548u);
  EXPECT_EQ(sent().back().dip, (Ip{255, 255, 255, 255}));
  // The message goes to the broadcast address, but the broadcast flag stays clear and the client
  // address field is zero.
  EXPECT_EQ(m[10], 0);
  EXPECT_EQ(ip_of(&m[12]), Ip{});
  // A DECLINE has neither host name nor parameter list. The list comes to 4 + 3 + 9 + 6 + 6 + 1 =
  // 29 bytes, so the used part ends at 265.
  const std::vector<uint8_t> opts = {0x63, 0x82, 0x53, 0x63, 53, 1, 4, 61, 7, 1, kMac[0], kMac[1], kMac[2], kMac[3],
                                     kMac[4], kMac[5], 50, 4, 192, 168, 1, 100, 54, 4, 192, 168, 1, 1, 255};
  EXPECT_EQ(std::vector<uint8_t>(m.begin() + 236, m.begin() + 236 + 29), opts);
  EXPECT_EQ(std::vector<uint8_t>(m.begin() + 236 + 29, m.end()), std::vector<uint8_t>(548 - 265, 0));
}

TEST_F(DhcpFixture, NoMessageCarriesBytesOfAReceivedReply) {
  init();
  open();
  std::memcpy(DHCP_SIP, kServer.data(), 4);
  void (*const builders[])() = {send_DHCP_DISCOVER, send_DHCP_REQUEST, send_DHCP_DECLINE};
  for (auto build : builders) {
    buf.fill(0xA5);  // what a long reply leaves behind
    build();
    const auto& m = last();
    ASSERT_EQ(m.size(), 548u);
    EXPECT_EQ(std::vector<uint8_t>(m.begin() + 16, m.begin() + 28), std::vector<uint8_t>(12, 0)) << "yiaddr..giaddr";
    // 202 bytes are the 10 unused bytes of the 16-byte hardware address field, 64 of server name
    // and 128 of file name.
    EXPECT_EQ(std::vector<uint8_t>(m.begin() + 34, m.begin() + 236), std::vector<uint8_t>(202, 0)) << "chaddr tail, sname, file";
    // Starts behind the cookie at 240 and takes the first 255 as the end option. What follows must
    // be zero, or bytes of the old reply would go out with the message.
    const auto end = std::find(m.begin() + 240, m.end(), 255);
    ASSERT_NE(end, m.end());
    EXPECT_EQ(std::vector<uint8_t>(end + 1, m.end()), std::vector<uint8_t>(m.end() - end - 1, 0));
  }
}

// ------------------------------------------------------------ parser

struct ParseCase {
  // The defaults below describe a rejected reply from the usual server and port: type 0 and
  // nothing stored. A row that leaves out expected_type and stored therefore expects the parser to
  // drop the datagram.
  const char* name;
  Reply reply;
  Ip from = kServer;
  uint16_t port = DHCP_SERVER_PORT;
  Ip sip_before = {};       // server already chosen
  // The address the chosen server's datagrams came from. It can differ from sip_before, which is
  // the identifier the server gives in option 54.
  Ip real_sip_before = {};
  int expected_type = 0;
  bool stored = false;      // lease data taken from the reply
};

// Replaces the options and keeps the default header, so a row differs from a good reply just where
// it says so.
Reply with(std::vector<uint8_t> options) {
  Reply r;
  r.options = std::move(options);
  return r;
}

Reply offer() { return with(std_options(DHCP_OFFER)); }

std::vector<ParseCase> parse_cases() {
  std::vector<ParseCase> v;
  v.push_back({.name = "offer from any server", .reply = offer(), .expected_type = DHCP_OFFER, .stored = true});
  // Replies have to come from the server port 67. Port 68 is the client's own.
  v.push_back({.name = "reply from port 68", .reply = offer(), .port = 68});
  v.push_back({.name = "reply from port 1067", .reply = offer(), .port = 1067});
  {
    Reply r = offer();
    r.chaddr[5] ^= 1;
    v.push_back({.name = "other hardware address", .reply = r});
  }
  {
    Reply r = offer();
    // An Ethernet address fills bytes 0 to 5 of the 16-byte field, so a difference in byte 6 must
    // not cause a rejection.
    r.chaddr6 = 0x77;
    v.push_back({.name = "chaddr byte 6 is not compared", .reply = r, .expected_type = DHCP_OFFER, .stored = true});
  }
  {
    Reply r = offer();
    r.op = 1;
    v.push_back({.name = "a request, not a reply", .reply = r});
  }
  {
    Reply r = offer();
    r.xid ^= 0x100;
    v.push_back({.name = "another transaction", .reply = r});
  }
  {
    Reply r = offer();
    r.cookie[3] = 0x64;
    v.push_back({.name = "no magic cookie", .reply = r});
  }
  {
    Reply r = offer();
    // The same reply is changed step by step from here on. Each push_back stores a copy, so later
    // edits leave earlier rows alone.
    r.yiaddr = {0, 0, 0, 0};
    v.push_back({.name = "offer of 0.0.0.0", .reply = r});
    r.yiaddr = {255, 255, 255, 255};
    v.push_back({.name = "offer of the broadcast address", .reply = r});
    r.yiaddr = {127, 0, 0, 1};
    v.push_back({.name = "offer of loopback", .reply = r});
    r.yiaddr = {224, 0, 0, 1};
    v.push_back({.name = "offer of multicast", .reply = r});
    r.yiaddr = {239, 255, 255, 250};
    v.push_back({.name = "offer of the top of multicast", .reply = r});
    r.yiaddr = {223, 255, 255, 254};
    v.push_back({.name = "offer just below multicast", .reply = r, .expected_type = DHCP_OFFER, .stored = true});
    // An ACK is held to the same address check as an offer. A NAK is exempt, because it offers no
    // address and carries 0.0.0.0.
    r.options = std_options(DHCP_ACK);
    r.yiaddr = {127, 1, 2, 3};
    v.push_back({.name = "ack of loopback", .reply = r});
    r.options = std_options(DHCP_NAK);
    r.yiaddr = {0, 0, 0, 0};
    v.push_back({.name = "nak carries no address", .reply = r, .expected_type = DHCP_NAK, .stored = true});
  }
  {
    // The mask's four bytes sit at 17..20 of the usual options. A mask that
    // is not ones-then-zeros makes the whole reply no reply; the last mask
    // option is the one that counts.
    auto with_mask = [](uint8_t type, Ip mask) {
      std::vector<uint8_t> o = std_options(type);
      std::copy(mask.begin(), mask.end(), o.begin() + 17);
      return o;
    };
    v.push_back({.name = "offer with a hole in the mask", .reply = with(with_mask(DHCP_OFFER, {255, 0, 255, 0}))});
    v.push_back({.name = "ack with a mask bit below a zero", .reply = with(with_mask(DHCP_ACK, {255, 255, 255, 1}))});
    // Unlike the address check, the mask check covers a NAK as well.
    v.push_back({.name = "nak with a broken mask", .reply = with(with_mask(DHCP_NAK, {0, 255, 255, 255}))});
    std::vector<uint8_t> o = with_mask(DHCP_OFFER, {255, 0, 255, 0});
    // Goes in before the closing 255, since the walk stops there and would not see an option
    // behind it.
    o.insert(o.end() - 1, {1, 4, 255, 255, 255, 0});
    v.push_back({.name = "a broken mask put right by a later one", .reply = with(o), .expected_type = DHCP_OFFER, .stored = true});
    o = std_options(DHCP_OFFER);
    o.insert(o.end() - 1, {1, 4, 255, 255, 0, 255});
    v.push_back({.name = "a good mask spoilt by a later one", .reply = with(o)});
  }
  v.push_back({.name = "second server after the first was chosen",
               .reply = with(std_options(DHCP_OFFER, 86400, {192, 168, 1, 2})),
               .from = {192, 168, 1, 2},
               .sip_before = kServer,
               .real_sip_before = kServer});
  v.push_back({.name = "reply from the identifier's source address",
               .reply = with(std_options(DHCP_ACK)),
               .from = {10, 0, 0, 5},
               .sip_before = kServer,
               .real_sip_before = {10, 0, 0, 5},
               .expected_type = DHCP_ACK,
               .stored = true});
  v.push_back({.name = "reply from a third address",
               .reply = with(std_options(DHCP_ACK)),
               .from = {10, 0, 0, 6},
               .sip_before = kServer,
               .real_sip_before = {10, 0, 0, 5}});
  // Type 0 and stored data together: the walk stores an option's value as it meets it and does not
  // wait for a message type. The lease bytes 0x00015180 are 86400 seconds, one day.
  v.push_back({.name = "options without a message type still store lease data",
               .reply = with({51, 4, 0x00, 0x01, 0x51, 0x80, 1, 4, 255, 255, 255, 0, 3, 4, 192, 168, 1, 1, 6, 4, 8, 8, 4,
                              4, 54, 4, 192, 168, 1, 1, 255}),
               .stored = true});
  {
    std::vector<uint8_t> o = std_options(DHCP_OFFER);
    // Takes off the closing 255 so that three pad bytes can come before a new one. A pad is a
    // single byte without a length, and a walk that read a length after it would lose its place.
    o.pop_back();
    o.insert(o.end(), {0, 0, 0, 255, 53, 1, 6});  // pads, end, then a NAK type that must not count
    v.push_back({.name = "pads are skipped and end stops the walk", .reply = with(o), .expected_type = DHCP_OFFER, .stored = true});
  }
  return v;
}

TEST_F(DhcpFixture, ParserFiltersRepliesAndStoresTheLeaseData) {
  init();
  open();
  for (const auto& c : parse_cases()) {
    SCOPED_TRACE(c.name);
    // The parser both reads and changes this state. Without a fresh start for each row, a server
    // chosen by one row would filter the replies of the next.
    std::memcpy(DHCP_SIP, c.sip_before.data(), 4);
    std::memcpy(DHCP_REAL_SIP, c.real_sip_before.data(), 4);
    std::memset(DHCP_allocated_sn, 0, 4);
    std::memset(DHCP_allocated_gw, 0, 4);
    std::memset(DHCP_allocated_dns, 0, 4);
    dhcp_lease_time = INFINITE_LEASETIME;
    deliver(c.reply, c.from, c.port);

    EXPECT_EQ(parseDHCPMSG(), c.expected_type);
    // A rejected datagram has to leave the socket too, or it would be read again in place of the
    // next reply.
    EXPECT_EQ(chip.rx_pending(0), 0) << "every datagram is consumed";
    if (c.stored) {
      EXPECT_EQ(ip_of(DHCP_allocated_sn), (Ip{255, 255, 255, 0}));
      EXPECT_EQ(ip_of(DHCP_allocated_gw), (Ip{192, 168, 1, 1}));
      EXPECT_EQ(ip_of(DHCP_allocated_dns), (Ip{8, 8, 4, 4}));
      EXPECT_EQ(dhcp_lease_time, 86400u);
      // The identifier comes from option 54 and the other address from the datagram's source. They
      // differ in the row that is sent from 10.0.0.5.
      EXPECT_EQ(ip_of(DHCP_SIP), kServer);
      EXPECT_EQ(ip_of(DHCP_REAL_SIP), c.from);
    } else {
      EXPECT_EQ(ip_of(DHCP_allocated_sn), Ip{});
      EXPECT_EQ(dhcp_lease_time, INFINITE_LEASETIME);
      // A dropped reply must also leave the server choice as it was, or a stranger's datagram
      // could redirect the exchange.
      EXPECT_EQ(ip_of(DHCP_SIP), c.sip_before);
      EXPECT_EQ(ip_of(DHCP_REAL_SIP), c.real_sip_before);
    }
  }
}

TEST_F(DhcpFixture, ParserTakesTheFirstOfSeveralRoutersAndServers) {
  init();
  open();
  // An ACK with two routers, three name servers and then the mask.
  deliver(with({53, 1, 5, 3, 8, 10, 0, 0, 1, 10, 0, 0, 2, 6, 12, 9, 9, 9, 9, 1, 1, 1, 1, 2, 2, 2, 2, 1, 4, 255, 0, 0, 0, 255}));
  EXPECT_EQ(parseDHCPMSG(), DHCP_ACK);
  EXPECT_EQ(ip_of(DHCP_allocated_gw), (Ip{10, 0, 0, 1}));
  EXPECT_EQ(ip_of(DHCP_allocated_dns), (Ip{9, 9, 9, 9}));
  // The mask comes last, so it is found only if the walk steps over the full 8 and 12 bytes of the
  // lists and not just over the first address in them.
  EXPECT_EQ(ip_of(DHCP_allocated_sn), (Ip{255, 0, 0, 0}));
}

// Options cut off by the end of the datagram: the buffer behind the datagram
// still holds a previous, longer message whose bytes must not be used.
TEST_F(DhcpFixture, ParserNeverReadsPastTheReceivedDatagram) {
  struct Case {
    const char* name;
    // Counts from the start of the message, so it is also the index of the first byte cut off. 248
    // delivers the lease option but not its last byte at 248, and 254 cuts the router in the same
    // way.
    size_t datagram_len;  // bytes of the full options list delivered
    int expected_type;
    bool lease_stored;
  };
  // 53,1,5 at 240; 51,4,<1 day> at 243; 3,4,10.0.0.1 at 249; end at 255.
  const std::vector<uint8_t> opts = {53, 1, 5, 51, 4, 0x00, 0x01, 0x51, 0x80, 3, 4, 10, 0, 0, 1, 255};
  const Case cases[] = {
      {"length byte of the type outside", 241, 0, false},
      {"type value outside", 242, 0, false},
      {"lease value cut", 248, DHCP_ACK, false},
      {"router value cut", 254, DHCP_ACK, true},
      {"whole list", 256, DHCP_ACK, true},
      {"fixed header only", 240, 0, false},
      {"shorter than the fixed header", 239, 0, false},
  };
  init();
  open();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // What an earlier message left in the buffer: a NAK type, a lease and a
    // router, all at the positions the cut options would reach.
    buf.fill(0);
    const std::vector<uint8_t> stale = {53, 1, 6, 51, 4, 0, 0, 0, 9, 3, 4, 1, 1, 1, 1, 255};
    std::copy(stale.begin(), stale.end(), buf.begin() + 240);
    // Turns the zeros among these bytes into 6. A zero would pass as a harmless pad, whereas 6 is
    // the NAK type and would change the result if the parser read it.
    for (size_t i = 240; i < 260; ++i) buf[i] = buf[i] ? buf[i] : 0x06;
    dhcp_lease_time = INFINITE_LEASETIME;
    std::memset(DHCP_allocated_gw, 0, 4);

    Reply r = with(opts);
    auto bytes = r.bytes();
    // The full message is 240 + 16 = 256 bytes long, and shortening it cuts the options at the
    // chosen byte.
    bytes.resize(c.datagram_len);
    chip.push_udp4(0, kServer, DHCP_SERVER_PORT, bytes);
    EXPECT_EQ(parseDHCPMSG(), c.expected_type);
    // A cut lease value is dropped whole. The type read before it still counts, which is why the
    // 248 row returns an ACK with the lease unchanged.
    EXPECT_EQ(dhcp_lease_time, c.lease_stored ? 86400u : INFINITE_LEASETIME);
    // The last router byte has index 254, so at least 255 bytes must have arrived for the address
    // to be taken.
    const bool gw = c.datagram_len >= 255;
    EXPECT_EQ(ip_of(DHCP_allocated_gw), gw ? (Ip{10, 0, 0, 1}) : Ip{});
  }
}

TEST_F(DhcpFixture, ParserTreatsAReceiveErrorAsNoDatagram) {
  init();
  open();
  // The buffer still holds an earlier offer; a pending datagram cannot be
  // received because the socket's mode is no longer a datagram mode, so
  // recvfrom reports an error code, which must not be read as a length.
  const auto stale = offer().bytes();
  std::copy(stale.begin(), stale.end(), buf.begin());
  deliver(offer());
  // Changed after the delivery, so the datagram is already pending and the parser goes on to
  // recvfrom instead of returning early.
  chip.sreg_at(0, fake::kSnMR) = Sn_MR_TCP4;
  EXPECT_EQ(parseDHCPMSG(), 0);
  // Parsing the stale offer would have stored its server identifier, so a zero here shows that the
  // old bytes were not used.
  EXPECT_EQ(ip_of(DHCP_SIP), Ip{});
}

TEST_F(DhcpFixture, ParserWithNothingPendingLeavesTheBufferAlone) {
  init();
  open();
  buf.fill(0x5A);
  // Opening the socket issued commands of its own. They are dropped from the log so that the last
  // check sees just what the parser did.
  chip.clear_log();
  EXPECT_EQ(parseDHCPMSG(), 0);
  EXPECT_EQ(buf[0], 0x5A);
  // With nothing pending the parser sends the socket no command at all, not even a receive.
  EXPECT_TRUE(chip.commands[0].empty());
}

TEST_F(DhcpFixture, ParserTakesOneDatagramPerCall) {
  init();
  open();
  // Both replies come from the same server, so the choice made by the offer does not filter out
  // the ACK.
  deliver(offer());
  deliver(with(std_options(DHCP_ACK)));
  EXPECT_EQ(parseDHCPMSG(), DHCP_OFFER);
  // The second datagram must still be queued after the first call. A parser that drained the
  // socket would lose the ACK.
  EXPECT_GT(chip.rx_pending(0), 0);
  EXPECT_EQ(parseDHCPMSG(), DHCP_ACK);
  EXPECT_EQ(parseDHCPMSG(), 0);
}

}  // namespace
