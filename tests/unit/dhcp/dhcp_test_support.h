// Shared pieces of the DHCP client's unit tests: crafted server replies and
// a fixture with the fake controller and the client's message buffer.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "dhcp.h"
#include "dhcp_internal.h"
#include "fake_chip.h"
#include "kelchip_conf.h"
#include "socket.h"

namespace dhcptest {

using Ip = std::array<uint8_t, 4>;

inline constexpr std::array<uint8_t, 6> kMac = {0x02, 0x08, 0xDC, 0x12, 0x22, 0x12};
inline constexpr uint32_t kXid = 0x12345678u + 0x68u;  // for kMac
inline constexpr Ip kServer = {192, 168, 1, 1};

// A server reply, field by field; bytes() lays it out as on the wire.
struct Reply {
  uint8_t op = 2;  // BOOTREPLY
  uint32_t xid = kXid;
  Ip yiaddr = {192, 168, 1, 100};
  std::array<uint8_t, 6> chaddr = kMac;
  uint8_t chaddr6 = 0;  // chaddr byte 6, never compared
  std::array<uint8_t, 4> cookie = {0x63, 0x82, 0x53, 0x63};
  std::vector<uint8_t> options;

  std::vector<uint8_t> bytes() const {
    // Sized once and filled in place: GCC 12 at -O3 misreads the bounds of an
    // insert at the end of a vector it has just sized.
    std::vector<uint8_t> b(240 + options.size(), 0);
    b[0] = op;
    b[1] = 1;
    b[2] = 6;
    for (int i = 0; i < 4; ++i) b[4 + i] = static_cast<uint8_t>(xid >> (24 - 8 * i));
    std::memcpy(&b[16], yiaddr.data(), 4);
    std::memcpy(&b[28], chaddr.data(), 6);
    b[34] = chaddr6;
    std::memcpy(&b[236], cookie.data(), 4);
    std::copy(options.begin(), options.end(), b.begin() + 240);
    return b;
  }
};

// The usual options of a reply of the given type from kServer: type, server
// identifier, lease, mask, router, DNS, end.
inline std::vector<uint8_t> std_options(uint8_t type, uint32_t lease = 86400, Ip sid = kServer) {
  return {53, 1, type,
          54, 4, sid[0], sid[1], sid[2], sid[3],
          51, 4, static_cast<uint8_t>(lease >> 24), static_cast<uint8_t>(lease >> 16), static_cast<uint8_t>(lease >> 8),
          static_cast<uint8_t>(lease),
          1,  4, 255, 255, 255, 0,
          3,  4, 192, 168, 1, 1,
          6,  4, 8, 8, 4, 4,
          255};
}

inline Ip ip_of(const uint8_t* p) { return {p[0], p[1], p[2], p[3]}; }

class DhcpFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    chip.set_common(fake::kSHAR, kMac);
    chip.set_common(fake::kSIPR, Ip{192, 168, 1, 50});
    chip.set_common(fake::kGAR, Ip{192, 168, 1, 254});
    chip.set_common(fake::kSUBR, Ip{255, 255, 0, 0});
    buf.fill(0);
  }
  void init() {
    DHCP_init(0, buf.data());
    chip.clear_log();
  }
  void open() { ASSERT_EQ(socket(0, Sn_MR_UDP, DHCP_CLIENT_PORT, 0), 0); }
  void deliver(const Reply& r, Ip from = kServer, uint16_t port = DHCP_SERVER_PORT) {
    chip.push_udp4(0, from, port, r.bytes());
  }
  std::vector<fake::Datagram>& sent() { return chip.sent[0]; }
  const std::vector<uint8_t>& last() { return chip.sent[0].back().payload; }

  fake::Chip chip;
  std::array<uint8_t, 2048> buf{};
};

}  // namespace dhcptest
