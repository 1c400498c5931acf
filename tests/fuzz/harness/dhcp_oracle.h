// What the DHCP harnesses check after the client has met one fuzzed reply,
// shared so that the whole-path harness and the fast one judge alike.
//
// The input byte 0 chooses the client state the reply meets and a little of
// its envelope; the rest is the UDP payload from port 67.
//
// The out-of-datagram check: the message buffer is filled with a marker byte
// before the reply is read, and no lease value may change to hold it. The
// marker must be a byte that cannot reach a lease value legitimately, or the
// check fires on a correct client: not a payload byte, not a byte of the
// sender's address (it becomes DHCP_REAL_SIP), not a byte of any lease value
// before the step (the client copies values between its variables, a renewal
// keeps the old address), and not 0x00 or 0xFF (what the client resets its
// addresses and lease time to).
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>

#include "dhcp.h"
#include "dhcp_internal.h"

namespace lanrise::fuzz {

[[noreturn]] inline void finding(const char* what) {
  std::fprintf(stderr, "finding: %s\n", what);
  std::abort();
}

// The four states in which the client reads a reply: selecting, requesting,
// bound and renewing.
inline constexpr int kReplyStates[4] = {STATE_DHCP_DISCOVER, STATE_DHCP_REQUEST, STATE_DHCP_LEASED,
                                        STATE_DHCP_REREQUEST};

struct Selector {
  int target;         // one of kReplyStates
  bool from_stranger; // the reply comes from an address no server named
  bool keep_ids;      // leave the input's xid and chaddr as they are

  static Selector of(std::uint8_t b) { return {kReplyStates[b & 0x03], (b & 0x04) != 0, (b & 0x08) != 0}; }
};

inline constexpr std::array<std::uint8_t, 4> kFuzzServer{192, 168, 1, 1};
inline constexpr std::array<std::uint8_t, 4> kFuzzStranger{10, 0, 0, 5};
inline constexpr std::size_t kFuzzMaxPayload = 2040;  // 2 KB receive buffer less the 8-byte datagram header

// Writes the client's transaction id and hardware address over the payload's
// own, so that most inputs pass the filters and reach the option walk.
inline void overwrite_ids(std::span<std::uint8_t> payload, std::uint32_t xid, const std::uint8_t* chaddr) {
  for (std::size_t i = 0; i < 4 && 4 + i < payload.size(); ++i)
    payload[4 + i] = static_cast<std::uint8_t>(xid >> (24 - 8 * i));
  for (std::size_t i = 0; i < 6 && 28 + i < payload.size(); ++i) payload[28 + i] = chaddr[i];
}

struct LeaseView {
  std::array<std::uint8_t, 4> sn, gw, dns, sip, real_sip, ip;
  std::uint32_t lease;

  static LeaseView now() {
    LeaseView v{};
    getSNfromDHCP(v.sn.data());
    getGWfromDHCP(v.gw.data());
    getDNSfromDHCP(v.dns.data());
    getIPfromDHCP(v.ip.data());
    std::memcpy(v.sip.data(), DHCP_SIP, 4);
    std::memcpy(v.real_sip.data(), DHCP_REAL_SIP, 4);
    v.lease = dhcp_lease_time;
    return v;
  }
  std::array<std::uint8_t, 4> lease_bytes() const {
    return {static_cast<std::uint8_t>(lease >> 24), static_cast<std::uint8_t>(lease >> 16),
            static_cast<std::uint8_t>(lease >> 8), static_cast<std::uint8_t>(lease)};
  }
  std::array<const std::array<std::uint8_t, 4>*, 6> addresses() const { return {&sn, &gw, &dns, &sip, &real_sip, &ip}; }
};

// A byte that nothing legitimate can bring into a lease value, if one is left.
inline std::optional<std::uint8_t> choose_marker(std::span<const std::uint8_t> payload,
                                                 const std::array<std::uint8_t, 4>& sender, const LeaseView& before) {
  std::array<bool, 256> taken{};
  taken[0x00] = taken[0xFF] = true;
  for (auto b : payload) taken[b] = true;
  for (auto b : sender) taken[b] = true;
  for (const auto* a : before.addresses())
    for (auto b : *a) taken[b] = true;
  for (auto b : before.lease_bytes()) taken[b] = true;
  const auto it = std::find(taken.begin(), taken.end(), false);
  if (it == taken.end()) return std::nullopt;
  return static_cast<std::uint8_t>(it - taken.begin());
}

inline bool took_marker(const std::array<std::uint8_t, 4>& before, const std::array<std::uint8_t, 4>& after,
                        std::uint8_t marker) {
  return before != after && std::find(after.begin(), after.end(), marker) != after.end();
}

inline void check_step(std::uint8_t result, const LeaseView& before, const LeaseView& after,
                       std::optional<std::uint8_t> marker) {
  if (result > DHCP_STOPPED) finding("DHCP_run returned a value outside its result set");
  if (dhcp_state < STATE_DHCP_INIT || dhcp_state > STATE_DHCP_STOP) finding("client state out of range");
  if (!marker) return;
  const auto b = before.addresses();
  const auto a = after.addresses();
  for (std::size_t i = 0; i < b.size(); ++i)
    if (took_marker(*b[i], *a[i], *marker)) finding("a lease value took bytes from outside the received datagram");
  if (took_marker(before.lease_bytes(), after.lease_bytes(), *marker))
    finding("the lease time took bytes from outside the received datagram");
}

}  // namespace lanrise::fuzz
