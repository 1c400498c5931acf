// The node's console as a user sees it, built up from its parts, for tests
// that check a whole run byte for byte.
#pragma once

#include <cstdio>
#include <string>

#include "User/config/lanrise_config.h"

namespace lanrise::testing::console {

inline const std::string kBanner = "\r\nMH2457 Q8610 QSPI example start\r\n";
inline const std::string kExampleLine = "Q8610 Lanrise example\r\n";
inline const std::string kSeparator = std::string(100, '=') + "\r\n";

// The built-in record's MAC address as the report prints it.
inline std::string node_mac() {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02X:%02X:%02X:12:22:12", LANRISE_OUI_0, LANRISE_OUI_1, LANRISE_OUI_2);
  return buf;
}

inline std::string phy_lines(int mbps = 100, const std::string& duplex = "Full-Duplex") {
  return "PHY link\r\n"
         "The current Mbtis speed : " + std::to_string(mbps) + "Mbps\r\n"
         "The current Duplex Mode : " + duplex + "\r\n";
}

struct NetSettings {
  std::string mode;  // "static" or "DHCP"
  std::string ip, mask, gateway, dns;
};
inline const NetSettings kStaticRecord{"static", "192.168.1.50", "255.255.255.0", "192.168.1.1", "8.8.8.8"};

// What the simulated DHCP server hands out: the address, its mask, and the
// server itself as gateway and DNS.
inline NetSettings lease(const std::string& ip) { return {"DHCP", ip, "255.255.255.0", "192.168.1.1", "192.168.1.1"}; }

// The configuration block and the ping invitation that end every boot.
inline std::string report_and_ping(const NetSettings& n) {
  return kSeparator +
         " Q8610 network configuration : " + n.mode + "\r\n\r\n"
         " MAC         : " + node_mac() + "\r\n"
         " IP          : " + n.ip + "\r\n"
         " Subnet Mask : " + n.mask + "\r\n"
         " Gateway     : " + n.gateway + "\r\n"
         " DNS         : " + n.dns + "\r\n" +
         kSeparator + "\r\n" +
         "please try ping " + n.ip + "\r\n";
}

inline std::string boot_to_link() { return kBanner + kExampleLine + phy_lines(); }

inline std::string static_boot() { return boot_to_link() + report_and_ping(kStaticRecord); }

inline std::string dhcp_boot(bool leased, const NetSettings& settings) {
  return boot_to_link() + "DHCP running\r\n" + (leased ? "DHCP success!\r\n" : "DHCP fail!\r\n") +
         report_and_ping(settings);
}

}  // namespace lanrise::testing::console
