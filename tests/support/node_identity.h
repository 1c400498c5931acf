// The node's identity as the build sets it, for every test that expects a
// MAC address, host name or client id: the prefix comes from the build
// setting (lanrise_config.h), never from bytes written into a test.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>

#include "lanrise_config.h"

namespace lanrise::testing {

using Mac = std::array<std::uint8_t, 6>;

// A MAC address under the build's prefix with the given last three bytes.
constexpr Mac node_mac(std::uint8_t a, std::uint8_t b, std::uint8_t c) {
  return {LANRISE_OUI_0, LANRISE_OUI_1, LANRISE_OUI_2, a, b, c};
}

// The built-in network record's MAC address.
inline constexpr Mac kNodeMac = node_mac(0x12, 0x22, 0x12);

// Upper case with colons as the node's report prints it, or lower case as
// tshark and dnsmasq print it.
inline std::string mac_text(const Mac& m, bool upper = true) {
  char buf[18];
  std::snprintf(buf, sizeof buf, upper ? "%02X:%02X:%02X:%02X:%02X:%02X" : "%02x:%02x:%02x:%02x:%02x:%02x", m[0],
                m[1], m[2], m[3], m[4], m[5]);
  return buf;
}

}  // namespace lanrise::testing
