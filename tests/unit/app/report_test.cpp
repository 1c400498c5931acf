// The configuration report and the network set-up, with the console captured
// from the simulated USART and the controller faked behind the driver hooks.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "console.h"
#include "kel_interface.h"
#include "spy_chip.h"
#include "user_main.h"
#include "../../support/node_identity.h"

namespace {

const std::string kBar(100, '=');

// Builds the complete block, so a changed space, line end or bar length fails the comparison, not
// only a wrong value.
std::string report(const char* kind, const char* mac, const char* ip, const char* sn, const char* gw,
                   const char* dns) {
  return kBar + "\r\n" + " Q8610 network configuration : " + kind + "\r\n\r\n" + " MAC         : " + mac +
         "\r\n" + " IP          : " + ip + "\r\n" + " Subnet Mask : " + sn + "\r\n" + " Gateway     : " + gw +
         "\r\n" + " DNS         : " + dns + "\r\n" + kBar + "\r\n\r\n";
}

TEST(Report, BuiltInStaticRecordPrintsTheExactBlock) {
  Console console;
  spy::Chip chip;
  chip.attach();
  kel_NetInfo rec = default_net_info;
  // Starts without a mode, so the check after the call shows that network_init() itself filled it
  // in, in the caller's record.
  rec.ipmode = NETINFO_NONE;
  network_init(ethernet_buf, &rec);
  EXPECT_EQ(rec.ipmode, NETINFO_STATIC_V4);
  EXPECT_EQ(rec.dhcp, NETINFO_STATIC);
  EXPECT_EQ(console.take(),
            report("static", lanrise::testing::mac_text(lanrise::testing::kNodeMac).c_str(), "192.168.1.50", "255.255.255.0", "192.168.1.1", "8.8.8.8"));
  // All eight sockets must get 2 KB in each direction.
  for (uint8_t n = 0; n < 8; ++n) {
    EXPECT_EQ(chip.get(_Sn_TX_BSR_(n)), 2);
    EXPECT_EQ(chip.get(_Sn_RX_BSR_(n)), 2);
  }
}

TEST(Report, DhcpBitOfTheKeptModeSelectsTheDhcpHeading) {
  struct Case {
    ipconf_mode mode;
    const char* kind;
  };
  // The IPv6 mode has to print "static": a mode that merely names DHCP is not enough, the IPv4
  // part of it decides.
  const Case cases[] = {{NETINFO_DHCP_ALL, "DHCP"}, {NETINFO_DHCP_V4, "DHCP"}, {NETINFO_STATIC_ALL, "static"},
                        {NETINFO_DHCP_V6, "static"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    Console console;
    spy::Chip chip;
    chip.attach();
    kel_NetInfo rec;
    // Leaves the `dhcp` field at zero in every case, so a differing heading can only come from
    // `ipmode`. The fields not set below print as 0.0.0.0.
    std::memset(&rec, 0, sizeof rec);
    // 0x01 and 0x0a show that each byte is printed with two digits, and the letters that they are
    // in upper case.
    const uint8_t mac[6] = {0xAB, 0xCD, 0xEF, 0x01, 0x0a, 0xFF};
    std::memcpy(rec.mac, mac, 6);
    rec.ip[0] = 10;
    rec.ip[3] = 255;
    rec.ipmode = c.mode;
    kelchip_setnetinfo(&rec);
    print_network_information();
    EXPECT_EQ(console.take(), report(c.kind, "AB:CD:EF:01:0A:FF", "10.0.0.255", "0.0.0.0", "0.0.0.0", "0.0.0.0"));
  }
}

// Calls that cannot be carried out are ignored whole: nothing applied, nothing
// printed, the record untouched. A DHCP record without a message buffer is
// one of them (the client would build its messages at address 0); a static
// record needs no buffer.
TEST(Report, CallsWithoutWhatTheyNeedDoNothing) {
  struct Case {
    const char* name;
    bool buffer;
    bool record;
    dhcp_mode dhcp;
  };
  const Case cases[] = {
      {"no record", true, false, NETINFO_STATIC},
      {"no record, no buffer", false, false, NETINFO_STATIC},
      {"DHCP record, no buffer", false, true, NETINFO_DHCP},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Console console;
    spy::Chip chip;
    chip.attach();
    kel_NetInfo rec = default_net_info;
    rec.dhcp = c.dhcp;
    // A call that applied the record would replace this mode, so finding it unchanged afterwards
    // shows that the call stopped early.
    rec.ipmode = NETINFO_NONE;
    const kel_NetInfo before = rec;
    network_init(c.buffer ? ethernet_buf : nullptr, c.record ? &rec : nullptr);
    EXPECT_TRUE(chip.events().empty());
    EXPECT_EQ(console.take(), "");
    // This tells something only in the last case; in the others the record is never passed in.
    EXPECT_EQ(std::memcmp(&rec, &before, sizeof rec), 0);
  }
}

TEST(Report, StaticRecordNeedsNoBuffer) {
  Console console;
  spy::Chip chip;
  chip.attach();
  kel_NetInfo rec = default_net_info;
  rec.dhcp = NETINFO_STATIC;
  // The buffer serves the DHCP client alone, so the report must be the same as with one.
  network_init(nullptr, &rec);
  EXPECT_EQ(console.take(), report("static", lanrise::testing::mac_text(lanrise::testing::kNodeMac).c_str(),
                                   "192.168.1.50", "255.255.255.0", "192.168.1.1", "8.8.8.8"));
}

TEST(Record, BuiltInNetworkRecord) {
  EXPECT_EQ(std::memcmp(default_net_info.mac, lanrise::testing::kNodeMac.data(), 6), 0);
  EXPECT_EQ(default_net_info.ipmode, NETINFO_STATIC_V4);
  // The build setting decides this field only; `ipmode` starts out static either way.
  EXPECT_EQ(default_net_info.dhcp, LANRISE_USE_DHCP ? NETINFO_DHCP : NETINFO_STATIC);
  EXPECT_EQ(sizeof ethernet_buf, 2048u);
}

}  // namespace
