// The frames the controller model puts on the segment and takes off it:
// Ethernet II, ARP, IPv4 (with its header checksum and fragmentation on the
// way out), ICMP echo, UDP over IPv4 and IPv6, and the two ICMPv6 neighbour
// messages the model needs to find a link-layer address. The model keeps its
// own copy of these layouts so that it never shares a mistake with the hosts
// it talks to.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "net/segment.h"

namespace lanrise::sim::q8610wire {

using Bytes = std::vector<std::uint8_t>;
using Ip4 = std::array<std::uint8_t, 4>;
using Ip6 = std::array<std::uint8_t, 16>;

inline constexpr std::uint16_t kEtherIpv4 = 0x0800;
inline constexpr std::uint16_t kEtherArp = 0x0806;
inline constexpr std::uint16_t kEtherIpv6 = 0x86DD;
inline constexpr std::uint8_t kProtoIcmp = 1;
inline constexpr std::uint8_t kProtoUdp = 17;
inline constexpr std::uint8_t kProtoIcmp6 = 58;
inline constexpr std::size_t kMinFrame = 60;  // without the FCS
inline constexpr std::size_t kMtu = 1500;
// In the IPv4 flags/fragment field: more-fragments, and it with the offset.
inline constexpr std::uint16_t kIpv4MoreFragments = 0x2000;
inline constexpr std::uint16_t kIpv4FragmentMask = 0x3FFF;

inline constexpr MacAddress kBroadcastMac{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// ARP for IPv4 over Ethernet (RFC 826).
inline constexpr std::uint16_t kArpHwEthernet = 1;
inline constexpr std::uint8_t kArpHwLength = 6;
inline constexpr std::uint8_t kArpProtoLength = 4;
inline constexpr std::uint16_t kArpRequest = 1;
inline constexpr std::uint16_t kArpReply = 2;

// ICMP message types (RFC 792).
inline constexpr std::uint8_t kIcmpEchoReply = 0;
inline constexpr std::uint8_t kIcmpUnreachable = 3;
inline constexpr std::uint8_t kIcmpEchoRequest = 8;
inline constexpr std::size_t kIcmpHeaderSize = 8;

// IPv6 neighbour discovery (RFC 4861): the two messages, their flags and
// link-layer address options, and where they sit in the message.
inline constexpr std::uint8_t kNdSolicitation = 135;
inline constexpr std::uint8_t kNdAdvertisement = 136;
inline constexpr std::uint8_t kNdFlagSolicited = 0x40;
inline constexpr std::uint8_t kNdFlagOverride = 0x20;
inline constexpr std::uint8_t kNdOptSourceLinkAddr = 1;
inline constexpr std::uint8_t kNdOptTargetLinkAddr = 2;
inline constexpr std::uint8_t kNdHopLimit = 255;  // a receiver drops anything less
inline constexpr std::size_t kNdTargetOffset = 8;
inline constexpr std::size_t kNdOptionsOffset = 24;  // also the size without options
inline constexpr std::size_t kNdLinkAddrOptionSize = 8;
inline constexpr std::size_t kNdOptionDataOffset = 2;  // past the option's type and length

std::uint32_t be32(const Ip4& ip);
Ip4 ip4_from(std::uint32_t v);

// One's-complement sum of 16-bit big-endian words, not yet folded.
std::uint32_t sum16(std::span<const std::uint8_t> data, std::uint32_t acc = 0);
std::uint16_t fold(std::uint32_t acc);  // folded and complemented

Bytes ethernet(const MacAddress& dst, const MacAddress& src, std::uint16_t type,
               std::span<const std::uint8_t> payload);
Bytes arp(std::uint16_t op, const MacAddress& sha, const Ip4& spa, const MacAddress& tha,
          const Ip4& tpa);
// IPv4 packets for one upper-layer payload: one packet when it fits the MTU,
// fragments otherwise.
std::vector<Bytes> ipv4(const Ip4& src, const Ip4& dst, std::uint8_t proto, std::uint8_t ttl,
                        std::uint16_t id, std::span<const std::uint8_t> payload);
Bytes udp4(const Ip4& src, const Ip4& dst, std::uint16_t sport, std::uint16_t dport,
           std::span<const std::uint8_t> payload);
Bytes icmp_echo_reply(std::span<const std::uint8_t> request_icmp);
Bytes ipv6(const Ip6& src, const Ip6& dst, std::uint8_t next, std::uint8_t hop,
           std::span<const std::uint8_t> payload);
Bytes udp6(const Ip6& src, const Ip6& dst, std::uint16_t sport, std::uint16_t dport,
           std::span<const std::uint8_t> payload);
// ICMPv6 neighbour solicitation (135) or advertisement (136) body with the
// link-layer address option, checksum filled in for the given addresses.
Bytes icmp6_neighbour(std::uint8_t type, const Ip6& src, const Ip6& dst, const Ip6& target,
                      const MacAddress& lladdr, bool solicited);
Ip6 solicited_node(const Ip6& target);
inline constexpr Ip6 kAllNodes6{0xFF, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01};
MacAddress multicast_mac6(const Ip6& dst);
MacAddress multicast_mac4(const Ip4& dst);

struct EthView {
  MacAddress dst;
  MacAddress src;
  std::uint16_t type;
  std::span<const std::uint8_t> payload;
};
std::optional<EthView> parse_ethernet(std::span<const std::uint8_t> frame);

struct ArpView {
  std::uint16_t op;
  MacAddress sha;
  Ip4 spa;
  MacAddress tha;
  Ip4 tpa;
};
std::optional<ArpView> parse_arp(std::span<const std::uint8_t> payload);

struct Ipv4View {
  Ip4 src;
  Ip4 dst;
  std::uint8_t proto;
  bool fragment;  // MF set or a non-zero offset: not reassembled
  std::span<const std::uint8_t> payload;
};
// Checks version, header length, total length and header checksum.
std::optional<Ipv4View> parse_ipv4(std::span<const std::uint8_t> payload);

struct UdpView {
  std::uint16_t sport;
  std::uint16_t dport;
  std::span<const std::uint8_t> payload;
};
// Checks the length and, when present, the checksum over the pseudo-header.
std::optional<UdpView> parse_udp4(const Ipv4View& ip);

struct Ipv6View {
  Ip6 src;
  Ip6 dst;
  std::uint8_t next;
  std::span<const std::uint8_t> payload;
};
std::optional<Ipv6View> parse_ipv6(std::span<const std::uint8_t> payload);
std::optional<UdpView> parse_udp6(const Ipv6View& ip);
// Verifies the ICMPv6 checksum; returns the message (type first) when good.
std::optional<std::span<const std::uint8_t>> parse_icmp6(const Ipv6View& ip);

}  // namespace lanrise::sim::q8610wire
