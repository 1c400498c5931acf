// Building and parsing the frames that cross the virtual segment: Ethernet II,
// ARP, IPv4, ICMP echo, UDP and DHCP messages.
//
// Parsers never read outside the span they are given and return std::nullopt
// for anything too short or inconsistent to be the thing asked for. Parsed
// records hold spans into the caller's bytes, so they live only as long as
// those bytes do. Checksums are verified and reported (`checksum_ok`) rather
// than enforced, so tests can tell a bad checksum from a missing packet.
// Builders return complete byte vectors in network byte order.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "net/segment.h"

namespace lanrise::sim {

using Ip4 = std::array<std::uint8_t, 4>;
using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline constexpr MacAddress kBroadcastMac{0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
inline constexpr MacAddress kZeroMac{};
inline constexpr Ip4 kBroadcastIp{255, 255, 255, 255};
inline constexpr Ip4 kZeroIp{};

inline constexpr std::uint16_t kEtherTypeIpv4 = 0x0800;
inline constexpr std::uint16_t kEtherTypeArp = 0x0806;
inline constexpr std::uint8_t kIpProtoIcmp = 1;
inline constexpr std::uint8_t kIpProtoUdp = 17;

inline constexpr std::size_t kEthernetHeaderSize = 14;
inline constexpr std::size_t kMinFrameSize = 60;  // without the FCS
inline constexpr std::size_t kArpPacketSize = 28;
inline constexpr std::size_t kIpv4HeaderSize = 20;  // as built; parsed headers may carry options
inline constexpr std::size_t kUdpHeaderSize = 8;
inline constexpr std::size_t kIcmpEchoHeaderSize = 8;
// In the IPv4 flags/fragment field: more-fragments and the fragment offset.
inline constexpr std::uint16_t kIpv4FragmentMask = 0x3fff;

// ---------------------------------------------------------------- numbers
std::uint16_t get_be16(ByteView bytes, std::size_t offset);
std::uint32_t get_be32(ByteView bytes, std::size_t offset);
void put_be16(std::span<std::uint8_t> bytes, std::size_t offset, std::uint16_t value);
void put_be32(std::span<std::uint8_t> bytes, std::size_t offset, std::uint32_t value);
Ip4 get_ip(ByteView bytes, std::size_t offset);
MacAddress get_mac(ByteView bytes, std::size_t offset);

std::uint32_t ip_to_u32(const Ip4& ip);
Ip4 u32_to_ip(std::uint32_t value);
std::string to_string(const Ip4& ip);
std::string to_string(const MacAddress& mac);

// RFC 1071 ones-complement sum of `data` folded into 16 bits and inverted.
// `partial` is an unfolded sum carried in from a pseudo-header. A buffer that
// already holds its correct checksum yields 0.
std::uint16_t inet_checksum(ByteView data, std::uint32_t partial = 0);

// ---------------------------------------------------------------- Ethernet II
struct EthernetFrame {
  MacAddress dst;
  MacAddress src;
  std::uint16_t ethertype;
  ByteView payload;  // everything after the header, padding included
};
std::optional<EthernetFrame> parse_ethernet(ByteView frame);
Bytes build_ethernet(const MacAddress& dst, const MacAddress& src, std::uint16_t ethertype, ByteView payload);

// ---------------------------------------------------------------- ARP (IPv4 over Ethernet only)
inline constexpr std::uint16_t kArpHwEthernet = 1;
inline constexpr std::uint8_t kArpHwLength = 6;
inline constexpr std::uint8_t kArpProtoLength = 4;
inline constexpr std::uint16_t kArpRequest = 1;
inline constexpr std::uint16_t kArpReply = 2;

struct ArpPacket {
  std::uint16_t op;
  MacAddress sender_mac;
  Ip4 sender_ip;
  MacAddress target_mac;
  Ip4 target_ip;
};
std::optional<ArpPacket> parse_arp(ByteView payload);
Bytes build_arp(const ArpPacket& arp);
// The whole frame: requests go to the broadcast address, replies to the target.
Bytes build_arp_frame(const ArpPacket& arp);

// ---------------------------------------------------------------- IPv4
struct Ipv4Packet {
  std::uint8_t header_length;  // bytes, options included
  std::uint8_t tos;
  std::uint16_t total_length;
  std::uint16_t id;
  std::uint16_t flags_fragment;
  std::uint8_t ttl;
  std::uint8_t protocol;
  Ip4 src;
  Ip4 dst;
  bool checksum_ok;
  ByteView payload;  // cut to total_length, so Ethernet padding is gone
};
// Rejects versions other than 4, header lengths below 20 and total lengths
// that do not fit the data.
std::optional<Ipv4Packet> parse_ipv4(ByteView data);
Bytes build_ipv4(const Ip4& src, const Ip4& dst, std::uint8_t protocol, ByteView payload, std::uint16_t id = 0,
                 std::uint8_t ttl = 64);

// ---------------------------------------------------------------- ICMP echo
inline constexpr std::uint8_t kIcmpEchoReply = 0;
inline constexpr std::uint8_t kIcmpEchoRequest = 8;

struct IcmpEcho {
  std::uint8_t type;
  std::uint8_t code;
  std::uint16_t id;
  std::uint16_t seq;
  bool checksum_ok;
  ByteView data;
};
// Only echo requests and replies; other ICMP types give std::nullopt.
std::optional<IcmpEcho> parse_icmp_echo(ByteView data);
Bytes build_icmp_echo(std::uint8_t type, std::uint16_t id, std::uint16_t seq, ByteView data);

// ---------------------------------------------------------------- UDP
struct UdpPacket {
  std::uint16_t src_port;
  std::uint16_t dst_port;
  std::uint16_t length;
  std::uint16_t checksum;  // as on the wire; 0 means the sender sent none
  bool checksum_ok;        // true also when the sender sent none
  ByteView payload;
};
// Parses the IPv4 payload as UDP; the addresses feed the pseudo-header.
std::optional<UdpPacket> parse_udp(const Ip4& src, const Ip4& dst, ByteView data);
std::optional<UdpPacket> parse_udp(const Ipv4Packet& ip);
// UDP header and payload with the pseudo-header checksum (a computed 0 is
// sent as 0xFFFF, since 0 on the wire means "no checksum").
Bytes build_udp(const Ip4& src, const Ip4& dst, std::uint16_t src_port, std::uint16_t dst_port, ByteView payload);

// A UDP datagram in IPv4 in Ethernet, ready for Segment::send.
Bytes build_udp_frame(const MacAddress& dst_mac, const MacAddress& src_mac, const Ip4& src, const Ip4& dst,
                      std::uint16_t src_port, std::uint16_t dst_port, ByteView payload, std::uint16_t ip_id = 0);

struct ParsedUdpFrame {
  EthernetFrame eth;
  Ipv4Packet ip;
  UdpPacket udp;
};
// The whole chain; nullopt unless it is IPv4/UDP with both checksums right.
std::optional<ParsedUdpFrame> parse_udp_frame(ByteView frame);

// ---------------------------------------------------------------- DHCP (RFC 2131, options RFC 2132)
namespace dhcp {

inline constexpr std::uint16_t kServerPort = 67;
inline constexpr std::uint16_t kClientPort = 68;
inline constexpr std::uint8_t kBootRequest = 1;
inline constexpr std::uint8_t kBootReply = 2;
inline constexpr std::uint32_t kMagicCookie = 0x63825363;
inline constexpr std::uint16_t kFlagBroadcast = 0x8000;

// Field offsets of the fixed header.
inline constexpr std::size_t kOffOp = 0;
inline constexpr std::size_t kOffHtype = 1;
inline constexpr std::size_t kOffHlen = 2;
inline constexpr std::size_t kOffHops = 3;
inline constexpr std::size_t kOffXid = 4;
inline constexpr std::size_t kOffSecs = 8;
inline constexpr std::size_t kOffFlags = 10;
inline constexpr std::size_t kOffCiaddr = 12;
inline constexpr std::size_t kOffYiaddr = 16;
inline constexpr std::size_t kOffSiaddr = 20;
inline constexpr std::size_t kOffGiaddr = 24;
inline constexpr std::size_t kOffChaddr = 28;
inline constexpr std::size_t kOffSname = 44;
inline constexpr std::size_t kOffFile = 108;
inline constexpr std::size_t kOffCookie = 236;
inline constexpr std::size_t kOffOptions = 240;
inline constexpr std::size_t kFixedSize = 236;
// The BOOTP minimum that servers pad their replies to (RFC 1542).
inline constexpr std::size_t kMinReplySize = 300;

enum MessageType : std::uint8_t {
  kDiscover = 1,
  kOffer = 2,
  kRequest = 3,
  kDecline = 4,
  kAck = 5,
  kNak = 6,
  kRelease = 7,
  kInform = 8,
};

enum OptionCode : std::uint8_t {
  kOptPad = 0,
  kOptSubnetMask = 1,
  kOptRouter = 3,
  kOptDns = 6,
  kOptHostName = 12,
  kOptDomainName = 15,
  kOptRequestedIp = 50,
  kOptLeaseTime = 51,
  kOptOverload = 52,
  kOptMessageType = 53,
  kOptServerId = 54,
  kOptParamRequest = 55,
  kOptMessage = 56,
  kOptMaxMessageSize = 57,
  kOptT1 = 58,
  kOptT2 = 59,
  kOptClientId = 61,
  kOptEnd = 255,
};

const char* message_type_name(int type);

struct Option {
  std::uint8_t code;
  ByteView value;
};

// Read-only view of a DHCP message (the UDP payload). Valid while the bytes
// are. Header accessors need only the 236-byte fixed part; the option walk
// starts after the magic cookie and stops at the end option, at the end of
// the data, or at an option whose value would run past the data (that option
// and anything after it is not returned, and `options_truncated` says so).
class MessageView {
 public:
  // nullopt when the data cannot hold the fixed header.
  static std::optional<MessageView> parse(ByteView payload);

  ByteView bytes() const { return bytes_; }
  std::uint8_t op() const { return bytes_[kOffOp]; }
  std::uint8_t htype() const { return bytes_[kOffHtype]; }
  std::uint8_t hlen() const { return bytes_[kOffHlen]; }
  std::uint8_t hops() const { return bytes_[kOffHops]; }
  std::uint32_t xid() const { return get_be32(bytes_, kOffXid); }
  std::uint16_t secs() const { return get_be16(bytes_, kOffSecs); }
  std::uint16_t flags() const { return get_be16(bytes_, kOffFlags); }
  bool broadcast_flag() const { return (flags() & kFlagBroadcast) != 0; }
  Ip4 ciaddr() const { return get_ip(bytes_, kOffCiaddr); }
  Ip4 yiaddr() const { return get_ip(bytes_, kOffYiaddr); }
  Ip4 siaddr() const { return get_ip(bytes_, kOffSiaddr); }
  Ip4 giaddr() const { return get_ip(bytes_, kOffGiaddr); }
  MacAddress client_mac() const { return get_mac(bytes_, kOffChaddr); }
  ByteView chaddr() const { return bytes_.subspan(kOffChaddr, 16); }
  ByteView sname() const { return bytes_.subspan(kOffSname, 64); }
  ByteView file() const { return bytes_.subspan(kOffFile, 128); }
  bool has_cookie() const;

  // Every option in order (pad and end not included); empty without a cookie.
  std::vector<Option> options() const;
  bool options_truncated() const;
  bool has_end_option() const;
  // First occurrence of an option.
  std::optional<ByteView> option(std::uint8_t code) const;
  // Value of option 53, 0 when absent or malformed.
  int message_type() const;
  // An option holding exactly one address / one 32-bit number / one byte.
  std::optional<Ip4> option_ip(std::uint8_t code) const;
  std::optional<std::uint32_t> option_u32(std::uint8_t code) const;
  std::optional<std::uint8_t> option_u8(std::uint8_t code) const;

 private:
  explicit MessageView(ByteView bytes) : bytes_(bytes) {}
  struct Walk {
    std::vector<Option> options;
    bool truncated = false;
    bool ended = false;
  };
  Walk walk() const;
  ByteView bytes_;
};

// Builds a DHCP message: fixed header, cookie, options in the order added,
// the end option, then zeros up to `min_size`.
class MessageBuilder {
 public:
  MessageBuilder(std::uint8_t op, std::uint8_t message_type, std::uint32_t xid);

  MessageBuilder& htype(std::uint8_t v);
  MessageBuilder& hlen(std::uint8_t v);
  MessageBuilder& hops(std::uint8_t v);
  MessageBuilder& secs(std::uint16_t v);
  MessageBuilder& flags(std::uint16_t v);
  MessageBuilder& ciaddr(const Ip4& v);
  MessageBuilder& yiaddr(const Ip4& v);
  MessageBuilder& siaddr(const Ip4& v);
  MessageBuilder& giaddr(const Ip4& v);
  MessageBuilder& chaddr(const MacAddress& v);
  MessageBuilder& chaddr16(ByteView v);  // all 16 bytes (at most)
  // The message-type option is added first by the constructor; a message type
  // of 0 leaves it out.
  MessageBuilder& option(std::uint8_t code, ByteView value);
  MessageBuilder& option_ip(std::uint8_t code, const Ip4& v);
  MessageBuilder& option_u32(std::uint8_t code, std::uint32_t v);
  MessageBuilder& option_u8(std::uint8_t code, std::uint8_t v);
  // Raw bytes in the option area, for malformed messages in tests.
  MessageBuilder& raw_options(ByteView bytes);
  MessageBuilder& no_end_option();
  MessageBuilder& no_cookie();

  Bytes build(std::size_t min_size = 0) const;

 private:
  Bytes header_;
  Bytes options_;
  bool end_ = true;
  bool cookie_ = true;
};

}  // namespace dhcp
}  // namespace lanrise::sim
