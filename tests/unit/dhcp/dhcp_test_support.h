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
#include "../../support/node_identity.h"

namespace dhcptest {

using Ip = std::array<uint8_t, 4>;

using lanrise::testing::node_mac;
inline constexpr std::array<uint8_t, 6> kMac = lanrise::testing::kNodeMac;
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

// The client's module state, all of it: each test starts from the values
// the program starts with and leaves what it found, so that no test sees a
// server address, a host name or a callback an earlier one left behind.
struct ModuleState {
  int8_t state, retry;
  uint8_t socket;
  std::array<uint8_t, 4> old_ip, ip, gw, sn, dns, sip, real_sip;
  uint32_t lease, tick, tick_next, xid, tick_total, held_lease;
  RIP_MSG* msg;
  std::array<uint8_t, 6> chaddr;
  std::array<uint8_t, 8> host_name;
  uint8_t held, naks, renew, reported;
  void (*assign)(), (*update)(), (*conflict)();

  static ModuleState at_program_start() {
    ModuleState m{};
    m.state = STATE_DHCP_INIT;
    m.lease = m.held_lease = INFINITE_LEASETIME;
    m.tick_next = DHCP_WAIT_TIME;
    std::memcpy(m.host_name.data(), DCHP_HOST_NAME, sizeof m.host_name);
    m.assign = default_ip_assign;
    m.update = default_ip_update;
    m.conflict = default_ip_conflict;
    return m;
  }
  static ModuleState capture() {
    ModuleState m;
    m.state = dhcp_state;
    m.retry = dhcp_retry_count;
    m.socket = DHCP_SOCKET;
    std::memcpy(m.old_ip.data(), OLD_allocated_ip, 4);
    std::memcpy(m.ip.data(), DHCP_allocated_ip, 4);
    std::memcpy(m.gw.data(), DHCP_allocated_gw, 4);
    std::memcpy(m.sn.data(), DHCP_allocated_sn, 4);
    std::memcpy(m.dns.data(), DHCP_allocated_dns, 4);
    std::memcpy(m.sip.data(), DHCP_SIP, 4);
    std::memcpy(m.real_sip.data(), DHCP_REAL_SIP, 4);
    m.lease = dhcp_lease_time;
    m.tick = dhcp_tick_1s;
    m.tick_next = dhcp_tick_next;
    m.xid = DHCP_XID;
    m.tick_total = dhcp_tick_total;
    m.held_lease = dhcp_held_lease_time;
    m.msg = pDHCPMSG;
    std::memcpy(m.chaddr.data(), DHCP_CHADDR, 6);
    std::memcpy(m.host_name.data(), HOST_NAME, 8);
    m.held = dhcp_lease_held;
    m.naks = dhcp_nak_count;
    m.renew = dhcp_renew_asked;
    m.reported = dhcp_lease_reported;
    m.assign = dhcp_ip_assign;
    m.update = dhcp_ip_update;
    m.conflict = dhcp_ip_conflict;
    return m;
  }
  void apply() const {
    dhcp_state = state;
    dhcp_retry_count = retry;
    DHCP_SOCKET = socket;
    std::memcpy(OLD_allocated_ip, old_ip.data(), 4);
    std::memcpy(DHCP_allocated_ip, ip.data(), 4);
    std::memcpy(DHCP_allocated_gw, gw.data(), 4);
    std::memcpy(DHCP_allocated_sn, sn.data(), 4);
    std::memcpy(DHCP_allocated_dns, dns.data(), 4);
    std::memcpy(DHCP_SIP, sip.data(), 4);
    std::memcpy(DHCP_REAL_SIP, real_sip.data(), 4);
    dhcp_lease_time = lease;
    dhcp_tick_1s = tick;
    dhcp_tick_next = tick_next;
    DHCP_XID = xid;
    dhcp_tick_total = tick_total;
    dhcp_held_lease_time = held_lease;
    pDHCPMSG = msg;
    std::memcpy(DHCP_CHADDR, chaddr.data(), 6);
    std::memcpy(HOST_NAME, host_name.data(), 8);
    dhcp_lease_held = held;
    dhcp_nak_count = naks;
    dhcp_renew_asked = renew;
    dhcp_lease_reported = reported;
    dhcp_ip_assign = assign;
    dhcp_ip_update = update;
    dhcp_ip_conflict = conflict;
  }
};

class DhcpFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = ModuleState::capture();
    ModuleState::at_program_start().apply();
    chip.set_common(fake::kSHAR, kMac);
    chip.set_common(fake::kSIPR, Ip{192, 168, 1, 50});
    chip.set_common(fake::kGAR, Ip{192, 168, 1, 254});
    chip.set_common(fake::kSUBR, Ip{255, 255, 0, 0});
    buf.fill(0);
  }
  void TearDown() override { saved_.apply(); }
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

 private:
  ModuleState saved_;
};

}  // namespace dhcptest
