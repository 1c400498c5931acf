// The DHCP client's receive path under arbitrary server replies.
//
// Input: byte 0 chooses the client state the reply meets and a little of its
// envelope; the rest is the UDP payload, delivered from port 67 into the
// client's socket. Unless told otherwise the client's own xid and hardware
// address are written over offsets 4..7 and 28..33, so most inputs pass the
// filters and reach the option walk.
//
// Besides the sanitizers, every iteration checks that the client read nothing
// outside the datagram: the message buffer beyond the reply is filled with a
// byte the input does not contain, and (past the 548 bytes the client's own
// messages use) poisoned, and no lease value may change to hold that byte.
#include <sanitizer/asan_interface.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Sim/net/packet.h"
#include "dhcp.h"
#include "dhcp_internal.h"
#include "fuzz_env.h"
#include "socket.h"

namespace {

using namespace lanrise;
using namespace std::chrono_literals;
namespace d = sim::dhcp;

constexpr sim::Ip4 kServer{192, 168, 1, 1};
constexpr sim::Ip4 kStranger{10, 0, 0, 5};
constexpr sim::Ip4 kOffered{192, 168, 1, 100};
constexpr std::size_t kMaxPayload = 2040;  // 2 KB receive buffer less the 8-byte datagram header
constexpr host::Nanos kBudget = 60s;

alignas(8) std::uint8_t g_buf[DHCP_BUFFER_SIZE];

[[noreturn]] void finding(const char* what) {
  std::fprintf(stderr, "finding: %s\n", what);
  std::abort();
}

sim::MacAddress client_mac() {
  sim::MacAddress mac{};
  std::memcpy(mac.data(), DHCP_CHADDR, mac.size());
  return mac;
}

void deliver(const sim::Ip4& from, std::span<const std::uint8_t> payload) {
  if (!fuzz::FuzzNode::get().model().inject_datagram(0, from, DHCP_SERVER_PORT, payload))
    finding("the model refused a datagram the receive buffer has room for");
}

sim::Bytes canned(std::uint8_t type) {
  return d::MessageBuilder(d::kBootReply, type, DHCP_XID)
      .chaddr(client_mac())
      .yiaddr(kOffered)
      .option_ip(d::kOptServerId, kServer)
      .option_u32(d::kOptLeaseTime, 60)
      .option_ip(d::kOptSubnetMask, {255, 255, 255, 0})
      .option_ip(d::kOptRouter, kServer)
      .option_ip(d::kOptDns, kServer)
      .build(d::kMinReplySize);
}

void expect_state(int state) {
  if (dhcp_state != state) finding("the canned exchange did not bring the client to the state asked for");
}

// The four states in which a reply is read: selecting, requesting, bound and
// renewing.
void drive_to(int target) {
  DHCP_run();  // INIT: DISCOVER goes out
  expect_state(STATE_DHCP_DISCOVER);
  if (target == STATE_DHCP_DISCOVER) return;
  deliver(kServer, canned(DHCP_OFFER));
  DHCP_run();
  expect_state(STATE_DHCP_REQUEST);
  if (target == STATE_DHCP_REQUEST) return;
  deliver(kServer, canned(DHCP_ACK));
  testing::keep_fast_arp(fuzz::FuzzNode::get().model());
  DHCP_run();  // the conflict probe finds nobody on an empty wire
  expect_state(STATE_DHCP_LEASED);
  if (target == STATE_DHCP_LEASED) return;
  dhcp_tick_1s = (dhcp_lease_time >> 1) + 1;
  testing::keep_fast_arp(fuzz::FuzzNode::get().model());
  DHCP_run();
  expect_state(STATE_DHCP_REREQUEST);
}

struct LeaseView {
  std::uint8_t sn[4], gw[4], dns[4], sip[4], real_sip[4], ip[4];
  std::uint32_t lease;
};

LeaseView lease_view() {
  LeaseView v{};
  std::memcpy(v.sn, DHCP_allocated_sn, 4);
  std::memcpy(v.gw, DHCP_allocated_gw, 4);
  std::memcpy(v.dns, DHCP_allocated_dns, 4);
  std::memcpy(v.sip, DHCP_SIP, 4);
  std::memcpy(v.real_sip, DHCP_REAL_SIP, 4);
  std::memcpy(v.ip, DHCP_allocated_ip, 4);
  v.lease = dhcp_lease_time;
  return v;
}

bool took_marker(const std::uint8_t* before, const std::uint8_t* after, std::uint8_t marker) {
  if (std::memcmp(before, after, 4) == 0) return false;
  return std::find(after, after + 4, marker) != after + 4;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  auto& node = fuzz::FuzzNode::get();
  const std::uint8_t sel = data[0];
  static constexpr int kStates[4] = {STATE_DHCP_DISCOVER, STATE_DHCP_REQUEST, STATE_DHCP_LEASED,
                                     STATE_DHCP_REREQUEST};
  const int target = kStates[sel & 0x03];
  const bool from_stranger = (sel & 0x04) != 0;
  const bool keep_ids = (sel & 0x08) != 0;

  std::vector<std::uint8_t> payload(data + 1, data + std::min(size, kMaxPayload + 1));

  node.start_iteration(kBudget);
  node.model().clear_protocol_errors();
  close(0);  // drops whatever an earlier input left in the receive buffer
  DHCP_init(0, g_buf);
  drive_to(target);

  if (!keep_ids) {
    for (int i = 0; i < 4 && 4 + i < static_cast<int>(payload.size()); ++i)
      payload[4 + i] = static_cast<std::uint8_t>(DHCP_XID >> (24 - 8 * i));
    for (std::size_t i = 0; i < 6 && 28 + i < payload.size(); ++i) payload[28 + i] = DHCP_CHADDR[i];
  }

  std::array<bool, 256> present{};
  for (auto b : payload) present[b] = true;
  const auto free_byte = std::find(present.begin(), present.end(), false);
  const bool can_mark = free_byte != present.end();
  const auto marker = static_cast<std::uint8_t>(free_byte - present.begin());
  if (can_mark) std::memset(g_buf, marker, sizeof g_buf);
  // Past both the reply and the client's own 548-byte messages nothing may
  // be touched in this step.
  std::size_t fence = std::max<std::size_t>(payload.size(), RIP_MSG_SIZE);
  fence = (fence + 7) & ~std::size_t{7};
  __asan_poison_memory_region(g_buf + fence, sizeof g_buf - fence);

  const LeaseView before = lease_view();
  deliver(from_stranger ? kStranger : kServer, payload);
  testing::keep_fast_arp(node.model());  // a reset in the drive-up restores the slow default
  const std::uint8_t result = DHCP_run();
  const LeaseView after = lease_view();
  __asan_unpoison_memory_region(g_buf, sizeof g_buf);
  node.end_iteration();

  if (result > DHCP_STOPPED) finding("DHCP_run returned a value outside its result set");
  if (dhcp_state < STATE_DHCP_INIT || dhcp_state > STATE_DHCP_STOP) finding("client state out of range");
  if (can_mark) {
    if (took_marker(before.sn, after.sn, marker) || took_marker(before.gw, after.gw, marker) ||
        took_marker(before.dns, after.dns, marker) || took_marker(before.sip, after.sip, marker) ||
        took_marker(before.real_sip, after.real_sip, marker) || took_marker(before.ip, after.ip, marker))
      finding("a lease value took bytes from outside the received datagram");
    std::uint8_t lb[4] = {static_cast<std::uint8_t>(after.lease >> 24), static_cast<std::uint8_t>(after.lease >> 16),
                          static_cast<std::uint8_t>(after.lease >> 8), static_cast<std::uint8_t>(after.lease)};
    std::uint8_t bb[4] = {static_cast<std::uint8_t>(before.lease >> 24),
                          static_cast<std::uint8_t>(before.lease >> 16), static_cast<std::uint8_t>(before.lease >> 8),
                          static_cast<std::uint8_t>(before.lease)};
    if (took_marker(bb, lb, marker)) finding("the lease time took bytes from outside the received datagram");
  }
  if (!node.model().protocol_errors().empty()) {
    std::fprintf(stderr, "model: %s\n", node.model().protocol_errors().front().what.c_str());
    finding("the driver broke the controller's protocol");
  }
  return 0;
}
