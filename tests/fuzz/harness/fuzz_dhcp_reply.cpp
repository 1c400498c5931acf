// The DHCP client's receive path under arbitrary server replies.
//
// Input: byte 0 chooses the client state the reply meets and a little of its
// envelope; the rest is the UDP payload, delivered from port 67 into the
// client's socket. Unless told otherwise the client's own xid and hardware
// address are written over offsets 4..7 and 28..33, so most inputs pass the
// filters and reach the option walk.
//
// Besides the sanitizers, every iteration checks that the client read nothing
// outside the datagram: the message buffer is filled with a marker byte (see
// dhcp_oracle.h for which bytes cannot be one) and, past the reply and the
// 548 bytes the client's own messages use, poisoned; no lease value may
// change to hold the marker.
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
#include "dhcp_oracle.h"
#include "fuzz_env.h"
#include "socket.h"

namespace {

using namespace lanrise;
using namespace std::chrono_literals;
namespace d = sim::dhcp;

using fuzz::finding;

constexpr sim::Ip4 kServer = fuzz::kFuzzServer;
constexpr sim::Ip4 kStranger = fuzz::kFuzzStranger;
constexpr sim::Ip4 kOffered{192, 168, 1, 100};
constexpr host::Nanos kBudget = 60s;

alignas(8) std::uint8_t g_buf[DHCP_BUFFER_SIZE];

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  auto& node = fuzz::FuzzNode::get();
  const auto sel = fuzz::Selector::of(data[0]);
  std::vector<std::uint8_t> payload(data + 1, data + std::min(size, fuzz::kFuzzMaxPayload + 1));
  const sim::Ip4& sender = sel.from_stranger ? kStranger : kServer;

  node.start_iteration(kBudget);
  node.model().clear_protocol_errors();
  close(0);  // drops whatever an earlier input left in the receive buffer
  DHCP_init(0, g_buf);
  drive_to(sel.target);

  if (!sel.keep_ids) fuzz::overwrite_ids(payload, DHCP_XID, DHCP_CHADDR);

  const auto before = fuzz::LeaseView::now();
  const auto marker = fuzz::choose_marker(payload, sender, before);
  if (marker) std::memset(g_buf, *marker, sizeof g_buf);
  // Past both the reply and the client's own 548-byte messages nothing may
  // be touched in this step.
  std::size_t fence = std::max<std::size_t>(payload.size(), RIP_MSG_SIZE);
  fence = (fence + 7) & ~std::size_t{7};
  __asan_poison_memory_region(g_buf + fence, sizeof g_buf - fence);

  deliver(sender, payload);
  testing::keep_fast_arp(node.model());  // a reset in the drive-up restores the slow default
  const std::uint8_t result = DHCP_run();
  const auto after = fuzz::LeaseView::now();
  __asan_unpoison_memory_region(g_buf, sizeof g_buf);
  node.end_iteration();

  fuzz::check_step(result, before, after, marker);
  if (!node.model().protocol_errors().empty()) {
    std::fprintf(stderr, "model: %s\n", node.model().protocol_errors().front().what.c_str());
    finding("the driver broke the controller's protocol");
  }
  return 0;
}
