// The reply parser with each kept option cut off by the end of the datagram.
// The message buffer past the datagram still holds an earlier message; a
// value read from there would be that message's, so a cut option must leave
// the client's value as it was, whichever byte the datagram ends on.
#include <string>
#include <vector>

#include "dhcp_msg.h"
#include "dhcp_test_support.h"

using namespace dhcptest;

// Nothing here reaches the pause after a DECLINE.
void __WFI(void) {}

namespace {

struct KeptOption {
  const char* name;
  uint8_t code;
  std::vector<uint8_t> fresh;  // the value the reply carries; a mask must be one
};

// The client's value for an option, as the 4 bytes it holds.
std::vector<uint8_t> kept(uint8_t code) {
  auto four = [](const uint8_t* p) { return std::vector<uint8_t>(p, p + 4); };
  switch (code) {
    case subnetMask:
      return four(DHCP_allocated_sn);
    case routersOnSubnet:
      return four(DHCP_allocated_gw);
    case dns:
      return four(DHCP_allocated_dns);
    case dhcpServerIdentifier:
      return four(DHCP_SIP);
    case dhcpIPaddrLeaseTime:
      return {static_cast<uint8_t>(dhcp_lease_time >> 24), static_cast<uint8_t>(dhcp_lease_time >> 16),
              static_cast<uint8_t>(dhcp_lease_time >> 8), static_cast<uint8_t>(dhcp_lease_time)};
    default:
      return {};
  }
}

void forget_lease_values() {
  std::memset(DHCP_allocated_sn, 0, 4);
  std::memset(DHCP_allocated_gw, 0, 4);
  std::memset(DHCP_allocated_dns, 0, 4);
  std::memset(DHCP_SIP, 0, 4);
  std::memset(DHCP_REAL_SIP, 0, 4);
  dhcp_lease_time = INFINITE_LEASETIME;
}

TEST_F(DhcpFixture, ParserKeepsNoValueOfAnOptionCutByTheDatagramsEnd) {
  const KeptOption options[] = {
      {"subnet mask", subnetMask, {255, 255, 252, 0}},
      {"router", routersOnSubnet, {10, 20, 30, 40}},
      {"DNS server", dns, {10, 20, 30, 41}},
      {"lease time", dhcpIPaddrLeaseTime, {0, 0, 0x0E, 0x10}},
      {"server identifier", dhcpServerIdentifier, {10, 20, 30, 42}},
  };
  // The type at 240, then the option under test at 243: code, length 4, value.
  constexpr size_t kAt = 243;
  init();
  open();
  for (const auto& o : options) {
    // `inside`: bytes of the 6-byte option within the datagram; 6 is the
    // whole option, which is kept.
    for (size_t inside = 1; inside <= 6; ++inside) {
      SCOPED_TRACE(std::string(o.name) + ", " + std::to_string(inside) + " of 6 bytes in the datagram");
      forget_lease_values();
      const std::vector<uint8_t> before = kept(o.code);
      // The earlier message: the same option, complete, with other bytes.
      buf.fill(0);
      const std::vector<uint8_t> stale = {o.code, 4, 9, 9, 9, 9, 255};
      std::copy(stale.begin(), stale.end(), buf.begin() + kAt);

      Reply r;
      r.options = {53, 1, DHCP_ACK, o.code, 4, o.fresh[0], o.fresh[1], o.fresh[2], o.fresh[3], 255};
      auto bytes = r.bytes();
      bytes.resize(kAt + inside);
      chip.push_udp4(0, kServer, DHCP_SERVER_PORT, bytes);

      EXPECT_EQ(parseDHCPMSG(), DHCP_ACK) << "the type before the cut still counts";
      EXPECT_EQ(kept(o.code), inside == 6 ? o.fresh : before);
      EXPECT_EQ(chip.rx_pending(0), 0) << "the datagram is consumed";
    }
  }
}

}  // namespace
