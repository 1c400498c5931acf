// The DHCP client's reply parser and state machine under arbitrary server
// replies, over the register-level fake controller of the unit tests instead
// of the whole simulated path: the same inputs and oracles as fuzz_dhcp_reply
// (dhcp_oracle.h), at a speed that makes runs of 10^7 inputs practical. What
// this harness cannot see, the whole-path one still covers: the bus frames
// and the controller model's protocol checks.
//
// The client is driven only through its public calls (DHCP_init, DHCP_run,
// DHCP_time_handler); the transaction id and hardware address of the canned
// replies are read from the client's own last message.
#include <sanitizer/asan_interface.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "dhcp.h"
#include "dhcp_oracle.h"
#include "fake_chip.h"
#include "lanrise_config.h"
#include "q8610.h"
#include "socket.h"

// The pause after a DECLINE sleeps until the next interrupt; here each sleep
// lasts one second of the client's clock.
void __WFI(void) { DHCP_time_handler(); }

namespace {

using lanrise::fuzz::finding;
using Ip = std::array<std::uint8_t, 4>;

constexpr Ip kOffered{192, 168, 1, 100};
constexpr std::uint32_t kCannedLease = 60;
constexpr std::uint16_t kProbePort = 5000;
constexpr std::size_t kMinReply = 300;

alignas(8) std::uint8_t g_buf[DHCP_BUFFER_SIZE];

fake::Chip& chip() {
  static fake::Chip* c = [] {
    auto* made = new fake::Chip;  // lives for the process, like the controller it stands for
    const std::uint8_t mac[6] = {LANRISE_OUI_0, LANRISE_OUI_1, LANRISE_OUI_2, 0x3C, 0x5A, 0x77};
    made->set_common(fake::kSHAR, mac);
    made->logging = false;
    // The conflict probe finds nobody; every other send goes out.
    made->on_send = [](std::uint8_t, const fake::Datagram& d) -> std::uint8_t {
      return d.dport == kProbePort ? Sn_IR_TIMEOUT : Sn_IR_SENDOK;
    };
    return made;
  }();
  return *c;
}

struct Ids {
  std::uint32_t xid;
  std::uint8_t chaddr[6];
};

Ids ids_of_last_message() {
  const auto& sent = chip().sent[0];
  const auto last = std::find_if(sent.rbegin(), sent.rend(), [](const fake::Datagram& d) {
    return d.dport == DHCP_SERVER_PORT && d.payload.size() >= 34;
  });
  if (last == sent.rend()) finding("the client sent no message to answer");
  const auto& p = last->payload;
  Ids ids{};
  ids.xid = (std::uint32_t{p[4]} << 24) | (std::uint32_t{p[5]} << 16) | (std::uint32_t{p[6]} << 8) | p[7];
  std::memcpy(ids.chaddr, &p[28], 6);
  return ids;
}

void put_ip(std::vector<std::uint8_t>& b, std::uint8_t code, const Ip& ip) {
  b.insert(b.end(), {code, 4, ip[0], ip[1], ip[2], ip[3]});
}

// A well-formed reply of the given type to the client's last message.
std::vector<std::uint8_t> canned(std::uint8_t type) {
  const Ids ids = ids_of_last_message();
  std::vector<std::uint8_t> b(240, 0);
  b[0] = DHCP_BOOTREPLY;
  b[1] = DHCP_HTYPE10MB;
  b[2] = DHCP_HLENETHERNET;
  lanrise::fuzz::overwrite_ids(b, ids.xid, ids.chaddr);
  std::copy(kOffered.begin(), kOffered.end(), b.begin() + 16);
  const std::uint8_t cookie[4] = {0x63, 0x82, 0x53, 0x63};
  std::copy(cookie, cookie + 4, b.begin() + 236);
  b.insert(b.end(), {dhcpMessageType, 1, type});
  put_ip(b, dhcpServerIdentifier, lanrise::fuzz::kFuzzServer);
  b.insert(b.end(), {dhcpIPaddrLeaseTime, 4, 0, 0, 0, static_cast<std::uint8_t>(kCannedLease)});
  put_ip(b, subnetMask, {255, 255, 255, 0});
  put_ip(b, routersOnSubnet, lanrise::fuzz::kFuzzServer);
  put_ip(b, dns, lanrise::fuzz::kFuzzServer);
  b.push_back(endOption);
  if (b.size() < kMinReply) b.resize(kMinReply, 0);
  return b;
}

void deliver(const Ip& from, std::span<const std::uint8_t> payload) {
  chip().push_udp4(0, from, DHCP_SERVER_PORT, payload);
}

void expect(std::uint8_t result, std::uint8_t wanted) {
  if (result != wanted) finding("the canned exchange did not bring the client to the state asked for");
}

void drive_to(int target) {
  expect(DHCP_run(), DHCP_RUNNING);  // INIT: DISCOVER goes out
  if (target == STATE_DHCP_DISCOVER) return;
  deliver(lanrise::fuzz::kFuzzServer, canned(DHCP_OFFER));
  expect(DHCP_run(), DHCP_RUNNING);  // REQUEST goes out
  if (target == STATE_DHCP_REQUEST) return;
  deliver(lanrise::fuzz::kFuzzServer, canned(DHCP_ACK));
  expect(DHCP_run(), DHCP_RUNNING);  // probe times out: bound
  expect(DHCP_run(), DHCP_IP_LEASED);
  if (target == STATE_DHCP_LEASED) return;
  const std::size_t sent = chip().sent[0].size();
  for (std::uint32_t s = 0; s <= kCannedLease / 2; ++s) DHCP_time_handler();
  expect(DHCP_run(), DHCP_IP_LEASED);  // half the lease gone: the renewal REQUEST goes out
  if (chip().sent[0].size() == sent) finding("the client did not renew at half the lease");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  auto& c = chip();
  const auto sel = lanrise::fuzz::Selector::of(data[0]);
  std::vector<std::uint8_t> payload(data + 1, data + std::min(size, lanrise::fuzz::kFuzzMaxPayload + 1));
  const Ip& sender = sel.from_stranger ? lanrise::fuzz::kFuzzStranger : lanrise::fuzz::kFuzzServer;

  close(0);
  c.flush_rx(0);
  c.sent[0].clear();
  DHCP_init(0, g_buf);
  drive_to(sel.target);

  if (!sel.keep_ids) {
    const Ids ids = ids_of_last_message();
    lanrise::fuzz::overwrite_ids(payload, ids.xid, ids.chaddr);
  }

  const auto before = lanrise::fuzz::LeaseView::now();
  const auto marker = lanrise::fuzz::choose_marker(payload, sender, before);
  if (marker) std::memset(g_buf, *marker, sizeof g_buf);
  std::size_t fence = std::max<std::size_t>(payload.size(), RIP_MSG_SIZE);
  fence = (fence + 7) & ~std::size_t{7};
  __asan_poison_memory_region(g_buf + fence, sizeof g_buf - fence);

  deliver(sender, payload);
  const std::uint8_t result = DHCP_run();
  const auto after = lanrise::fuzz::LeaseView::now();
  __asan_unpoison_memory_region(g_buf, sizeof g_buf);

  lanrise::fuzz::check_step(result, before, after, marker);
  return 0;
}
