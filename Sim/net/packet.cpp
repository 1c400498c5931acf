/*
 * Converts between raw bytes and structs for Ethernet, ARP, IPv4, ICMP echo, UDP and DHCP. Parsers
 * check lengths before reading and return payloads as views, so the caller's buffer must outlive
 * the result; builders return new byte vectors. A UDP frame is built from the inside out and
 * parsed from the outside in. The single-layer parsers report a bad checksum as a flag, while
 * parse_udp_frame rejects the frame. DHCP messages are read through MessageView and put together
 * by MessageBuilder, which keeps header and options apart until build.
 */
#include "net/packet.h"

#include <algorithm>
#include <cstdio>

namespace lanrise::sim {

// Like the other get and put helpers, does no bounds check: the caller must know that the whole
// field lies inside the buffer.
std::uint16_t get_be16(ByteView b, std::size_t o) {
  return static_cast<std::uint16_t>((b[o] << 8) | b[o + 1]);
}

std::uint32_t get_be32(ByteView b, std::size_t o) {
  // Each byte is widened before the shift; as a plain int, a byte of 0x80 or more shifted by 24
  // would run into the sign bit.
  return (std::uint32_t{b[o]} << 24) | (std::uint32_t{b[o + 1]} << 16) | (std::uint32_t{b[o + 2]} << 8) |
         std::uint32_t{b[o + 3]};
}

void put_be16(std::span<std::uint8_t> b, std::size_t o, std::uint16_t v) {
  b[o] = static_cast<std::uint8_t>(v >> 8);
  b[o + 1] = static_cast<std::uint8_t>(v);
}

void put_be32(std::span<std::uint8_t> b, std::size_t o, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[o + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

Ip4 get_ip(ByteView b, std::size_t o) {
  Ip4 ip;
  std::copy_n(b.begin() + static_cast<std::ptrdiff_t>(o), 4, ip.begin());
  return ip;
}

MacAddress get_mac(ByteView b, std::size_t o) {
  MacAddress mac;
  std::copy_n(b.begin() + static_cast<std::ptrdiff_t>(o), 6, mac.begin());
  return mac;
}

std::uint32_t ip_to_u32(const Ip4& ip) { return get_be32(ip, 0); }

Ip4 u32_to_ip(std::uint32_t v) {
  Ip4 ip;
  put_be32(ip, 0, v);
  return ip;
}

std::string to_string(const Ip4& ip) {
  char buf[16];
  (void)std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", ip[0], ip[1], ip[2], ip[3]);
  return buf;
}

std::string to_string(const MacAddress& m) {
  char buf[18];
  (void)std::snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
  return buf;
}

namespace {

std::uint32_t sum16(ByteView data, std::uint32_t sum) {
  std::size_t i = 0;
  for (; i + 1 < data.size(); i += 2) sum += get_be16(data, i);
  // An odd last byte is the high half of a word padded with zero, so 0xAB adds 0xAB00. For that
  // reason only the last piece of a chained sum may have an odd length.
  if (i < data.size()) sum += std::uint32_t{data[i]} << 8;
  return sum;
}

// Adds the carries back in until none is left. One pass is not enough: 0x1FFFF becomes 0x10000 and
// only then 1.
std::uint16_t fold(std::uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(sum);
}

// The addresses, protocol and length that UDP's checksum covers though they are not in the UDP
// header. The result is left unfolded as a starting value for inet_checksum.
std::uint32_t pseudo_header_sum(const Ip4& src, const Ip4& dst, std::uint8_t proto, std::size_t length) {
  std::uint32_t sum = sum16(src, 0);
  sum = sum16(dst, sum);
  sum += proto;
  sum += static_cast<std::uint32_t>(length);
  return sum;
}

void append(Bytes& out, ByteView b) { out.insert(out.end(), b.begin(), b.end()); }

}  // namespace

// Run over data that already contains a correct checksum, this gives 0, which is how the parsers
// verify. Words that fold to 0x1234 store 0xEDCB; together they make 0xFFFF, whose complement is
// 0.
std::uint16_t inet_checksum(ByteView data, std::uint32_t partial) {
  return static_cast<std::uint16_t>(~fold(sum16(data, partial)));
}

// ---------------------------------------------------------------- Ethernet II

std::optional<EthernetFrame> parse_ethernet(ByteView frame) {
  if (frame.size() < kEthernetHeaderSize) return std::nullopt;
  // The payload runs to the end of the frame, including any padding. The IPv4 and UDP length
  // fields trim it later.
  return EthernetFrame{get_mac(frame, 0), get_mac(frame, 6), get_be16(frame, 12),
                       frame.subspan(kEthernetHeaderSize)};
}

Bytes build_ethernet(const MacAddress& dst, const MacAddress& src, std::uint16_t ethertype, ByteView payload) {
  // Nothing is padded to an Ethernet minimum and no frame check sequence is added.
  Bytes out(kEthernetHeaderSize);
  std::copy(dst.begin(), dst.end(), out.begin());
  std::copy(src.begin(), src.end(), out.begin() + 6);
  put_be16(out, 12, ethertype);
  append(out, payload);
  return out;
}

// ---------------------------------------------------------------- ARP

std::optional<ArpPacket> parse_arp(ByteView p) {
  if (p.size() < kArpPacketSize) return std::nullopt;
  // Ethernet hardware, IPv4 protocol, 6- and 4-byte addresses: anything else
  // is not an ARP packet this segment speaks.
  if (get_be16(p, 0) != kArpHwEthernet || get_be16(p, 2) != kEtherTypeIpv4 || p[4] != kArpHwLength ||
      p[5] != kArpProtoLength)
    return std::nullopt;
  // After the 8 fixed bytes come the sender's MAC and IP, then the target's, at offsets 8, 14, 18
  // and 24. Bytes beyond the packet are ignored.
  return ArpPacket{get_be16(p, 6), get_mac(p, 8), get_ip(p, 14), get_mac(p, 18), get_ip(p, 24)};
}

Bytes build_arp(const ArpPacket& a) {
  Bytes out(kArpPacketSize);
  put_be16(out, 0, kArpHwEthernet);
  put_be16(out, 2, kEtherTypeIpv4);
  out[4] = kArpHwLength;
  out[5] = kArpProtoLength;
  put_be16(out, 6, a.op);
  std::copy(a.sender_mac.begin(), a.sender_mac.end(), out.begin() + 8);
  std::copy(a.sender_ip.begin(), a.sender_ip.end(), out.begin() + 14);
  std::copy(a.target_mac.begin(), a.target_mac.end(), out.begin() + 18);
  std::copy(a.target_ip.begin(), a.target_ip.end(), out.begin() + 24);
  return out;
}

Bytes build_arp_frame(const ArpPacket& a) {
  // A request is broadcast because the target's hardware address is what it asks for; any other
  // operation goes to target_mac.
  const MacAddress& dst = a.op == kArpRequest ? kBroadcastMac : a.target_mac;
  return build_ethernet(dst, a.sender_mac, kEtherTypeArp, build_arp(a));
}

// ---------------------------------------------------------------- IPv4

std::optional<Ipv4Packet> parse_ipv4(ByteView d) {
  if (d.size() < kIpv4HeaderSize || (d[0] >> 4) != 4) return std::nullopt;
  // The low nibble counts 32-bit words: 5 means 20 bytes, and 15, the largest, means 60.
  const std::size_t ihl = std::size_t{d[0] & 0x0fu} * 4;
  const std::uint16_t total = get_be16(d, 2);
  // Establishes 20 <= ihl <= total <= size. The subspan below depends on it, since total - ihl
  // would otherwise wrap.
  if (ihl < kIpv4HeaderSize || total < ihl || total > d.size()) return std::nullopt;
  Ipv4Packet p{};
  p.header_length = static_cast<std::uint8_t>(ihl);
  p.tos = d[1];
  p.total_length = total;
  p.id = get_be16(d, 4);
  p.flags_fragment = get_be16(d, 6);
  p.ttl = d[8];
  p.protocol = d[9];
  p.src = get_ip(d, 12);
  p.dst = get_ip(d, 16);
  p.checksum_ok = inet_checksum(d.first(ihl)) == 0;
  // Cut by the total length, not by the buffer: a total of 40 with a 20-byte header leaves 20
  // bytes of payload, even if padding follows.
  p.payload = d.subspan(ihl, total - ihl);
  return p;
}

Bytes build_ipv4(const Ip4& src, const Ip4& dst, std::uint8_t protocol, ByteView payload, std::uint16_t id,
                 std::uint8_t ttl) {
  Bytes out(kIpv4HeaderSize);
  out[0] = 0x45;
  // The field has 16 bits, so the payload must not exceed 65515 bytes.
  put_be16(out, 2, static_cast<std::uint16_t>(kIpv4HeaderSize + payload.size()));
  put_be16(out, 4, id);
  put_be16(out, 6, 0x4000);  // don't fragment: nothing on this segment fragments
  out[8] = ttl;
  out[9] = protocol;
  std::copy(src.begin(), src.end(), out.begin() + 12);
  std::copy(dst.begin(), dst.end(), out.begin() + 16);
  // Taken while the checksum field is still zero and before the payload is appended, because it
  // covers the header alone.
  put_be16(out, 10, inet_checksum(out));
  append(out, payload);
  return out;
}

// ---------------------------------------------------------------- ICMP echo

std::optional<IcmpEcho> parse_icmp_echo(ByteView d) {
  if (d.size() < kIcmpEchoHeaderSize) return std::nullopt;
  if (d[0] != kIcmpEchoRequest && d[0] != kIcmpEchoReply) return std::nullopt;
  // The checksum covers all of d, so the caller must pass exactly the ICMP message, without frame
  // padding.
  return IcmpEcho{d[0], d[1], get_be16(d, 4), get_be16(d, 6), inet_checksum(d) == 0,
                  d.subspan(kIcmpEchoHeaderSize)};
}

Bytes build_icmp_echo(std::uint8_t type, std::uint16_t id, std::uint16_t seq, ByteView data) {
  Bytes out(kIcmpEchoHeaderSize);
  out[0] = type;
  put_be16(out, 4, id);
  put_be16(out, 6, seq);
  append(out, data);
  // Has to follow the append, since unlike IPv4's this checksum covers the data too.
  put_be16(out, 2, inet_checksum(out));
  return out;
}

// ---------------------------------------------------------------- UDP

std::optional<UdpPacket> parse_udp(const Ip4& src, const Ip4& dst, ByteView d) {
  if (d.size() < kUdpHeaderSize) return std::nullopt;
  const std::uint16_t length = get_be16(d, 4);
  // The length counts the header as well, so anything below 8 is malformed. Bytes after the stated
  // length are cut off before the checksum is verified.
  if (length < kUdpHeaderSize || length > d.size()) return std::nullopt;
  UdpPacket u{};
  u.src_port = get_be16(d, 0);
  u.dst_port = get_be16(d, 2);
  u.length = length;
  u.checksum = get_be16(d, 6);
  const ByteView datagram = d.first(length);
  // In UDP over IPv4 a checksum of 0 means the sender computed none, so it is accepted.
  u.checksum_ok = u.checksum == 0 || inet_checksum(datagram, pseudo_header_sum(src, dst, kIpProtoUdp, length)) == 0;
  u.payload = datagram.subspan(kUdpHeaderSize);
  return u;
}

std::optional<UdpPacket> parse_udp(const Ipv4Packet& ip) { return parse_udp(ip.src, ip.dst, ip.payload); }

Bytes build_udp(const Ip4& src, const Ip4& dst, std::uint16_t src_port, std::uint16_t dst_port, ByteView payload) {
  Bytes out(kUdpHeaderSize);
  const auto length = static_cast<std::uint16_t>(kUdpHeaderSize + payload.size());
  put_be16(out, 0, src_port);
  put_be16(out, 2, dst_port);
  put_be16(out, 4, length);
  append(out, payload);
  std::uint16_t sum = inet_checksum(out, pseudo_header_sum(src, dst, kIpProtoUdp, length));
  // A computed 0 is sent as 0xffff, its equal in one's complement, because 0 on the wire would say
  // there is no checksum.
  put_be16(out, 6, sum == 0 ? 0xffff : sum);
  return out;
}

// The addresses go in twice, into the UDP checksum and into the IPv4 header; they must be the same
// or the receiver's check fails.
Bytes build_udp_frame(const MacAddress& dst_mac, const MacAddress& src_mac, const Ip4& src, const Ip4& dst,
                      std::uint16_t src_port, std::uint16_t dst_port, ByteView payload, std::uint16_t ip_id) {
  return build_ethernet(dst_mac, src_mac, kEtherTypeIpv4,
                        build_ipv4(src, dst, kIpProtoUdp, build_udp(src, dst, src_port, dst_port, payload), ip_id));
}

// An empty result does not tell a frame of another protocol from a damaged one. The returned parts
// all point into frame.
std::optional<ParsedUdpFrame> parse_udp_frame(ByteView frame) {
  auto eth = parse_ethernet(frame);
  if (!eth || eth->ethertype != kEtherTypeIpv4) return std::nullopt;
  auto ip = parse_ipv4(eth->payload);
  if (!ip || !ip->checksum_ok || ip->protocol != kIpProtoUdp) return std::nullopt;
  auto udp = parse_udp(*ip);
  if (!udp || !udp->checksum_ok) return std::nullopt;
  return ParsedUdpFrame{*eth, *ip, *udp};
}

// ---------------------------------------------------------------- DHCP

namespace dhcp {

const char* message_type_name(int type) {
  switch (type) {
    case kDiscover: return "DISCOVER";
    case kOffer: return "OFFER";
    case kRequest: return "REQUEST";
    case kDecline: return "DECLINE";
    case kAck: return "ACK";
    case kNak: return "NAK";
    case kRelease: return "RELEASE";
    case kInform: return "INFORM";
    default: return "?";
  }
}

std::optional<MessageView> MessageView::parse(ByteView payload) {
  // Only the fixed header is required here. A message without the cookie still parses and simply
  // shows no options.
  if (payload.size() < kFixedSize) return std::nullopt;
  return MessageView(payload);
}

bool MessageView::has_cookie() const {
  // The size is tested first so that the cookie is not read past the end of a short message.
  return bytes_.size() >= kOffOptions && get_be32(bytes_, kOffCookie) == kMagicCookie;
}

// Collects options up to the end marker, the end of the data or the first one that does not fit.
// The bytes 53 1 3 255 give option 53 with value 3, then set ended. Data that stops right after an
// option sets neither flag.
MessageView::Walk MessageView::walk() const {
  Walk w;
  if (!has_cookie()) return w;
  std::size_t p = kOffOptions;
  const std::size_t e = bytes_.size();
  while (p < e) {
    const std::uint8_t code = bytes_[p];
    // Padding is a lone byte without a length, so it cannot go through the general step below.
    if (code == kOptPad) {
      ++p;
      continue;
    }
    if (code == kOptEnd) {
      w.ended = true;
      break;
    }
    // The length byte and the value must both lie inside the data.
    if (p + 1 >= e || p + 2 + bytes_[p + 1] > e) {
      // The options gathered before this point are kept.
      w.truncated = true;
      break;
    }
    const std::size_t len = bytes_[p + 1];
    w.options.push_back(Option{code, bytes_.subspan(p + 2, len)});
    p += 2 + len;
  }
  return w;
}

std::vector<Option> MessageView::options() const { return walk().options; }
bool MessageView::options_truncated() const { return walk().truncated; }
bool MessageView::has_end_option() const { return walk().ended; }

// The first option with the code wins, and repeats are not joined. The value views the message,
// not the temporary list, so it remains valid after the return.
std::optional<ByteView> MessageView::option(std::uint8_t code) const {
  for (const Option& o : walk().options)
    if (o.code == code) return o.value;
  return std::nullopt;
}

// Gives 0 when the option is missing or is not exactly one byte long.
int MessageView::message_type() const {
  auto v = option_u8(kOptMessageType);
  return v ? *v : 0;
}

std::optional<Ip4> MessageView::option_ip(std::uint8_t code) const {
  auto v = option(code);
  // The length must be exactly 4: a list of two routers, 8 bytes, is treated as absent.
  if (!v || v->size() != 4) return std::nullopt;
  return get_ip(*v, 0);
}

std::optional<std::uint32_t> MessageView::option_u32(std::uint8_t code) const {
  auto v = option(code);
  if (!v || v->size() != 4) return std::nullopt;
  return get_be32(*v, 0);
}

std::optional<std::uint8_t> MessageView::option_u8(std::uint8_t code) const {
  auto v = option(code);
  if (!v || v->size() != 1) return std::nullopt;
  return (*v)[0];
}

MessageBuilder::MessageBuilder(std::uint8_t op, std::uint8_t message_type, std::uint32_t xid) : header_(kFixedSize) {
  header_[kOffOp] = op;
  // Ethernet defaults, hardware type 1 with 6-byte addresses; htype and hlen can replace them.
  header_[kOffHtype] = 1;
  header_[kOffHlen] = 6;
  put_be32(header_, kOffXid, xid);
  // Added first, so it leads the options. Type 0 leaves the option out, for messages that should
  // carry none.
  if (message_type != 0) option_u8(kOptMessageType, message_type);
}

MessageBuilder& MessageBuilder::htype(std::uint8_t v) { header_[kOffHtype] = v; return *this; }
MessageBuilder& MessageBuilder::hlen(std::uint8_t v) { header_[kOffHlen] = v; return *this; }
MessageBuilder& MessageBuilder::hops(std::uint8_t v) { header_[kOffHops] = v; return *this; }
MessageBuilder& MessageBuilder::secs(std::uint16_t v) { put_be16(header_, kOffSecs, v); return *this; }
MessageBuilder& MessageBuilder::flags(std::uint16_t v) { put_be16(header_, kOffFlags, v); return *this; }

namespace {
void put_ip(Bytes& b, std::size_t o, const Ip4& ip) { std::copy(ip.begin(), ip.end(), b.begin() + static_cast<std::ptrdiff_t>(o)); }
}  // namespace

MessageBuilder& MessageBuilder::ciaddr(const Ip4& v) { put_ip(header_, kOffCiaddr, v); return *this; }
MessageBuilder& MessageBuilder::yiaddr(const Ip4& v) { put_ip(header_, kOffYiaddr, v); return *this; }
MessageBuilder& MessageBuilder::siaddr(const Ip4& v) { put_ip(header_, kOffSiaddr, v); return *this; }
MessageBuilder& MessageBuilder::giaddr(const Ip4& v) { put_ip(header_, kOffGiaddr, v); return *this; }

MessageBuilder& MessageBuilder::chaddr(const MacAddress& v) {
  // The field is 16 bytes wide, so it is cleared first to remove what an earlier call left behind
  // the new address.
  std::fill_n(header_.begin() + kOffChaddr, 16, 0);
  std::copy(v.begin(), v.end(), header_.begin() + kOffChaddr);
  return *this;
}

MessageBuilder& MessageBuilder::chaddr16(ByteView v) {
  std::fill_n(header_.begin() + kOffChaddr, 16, 0);
  std::copy_n(v.begin(), std::min<std::size_t>(v.size(), 16), header_.begin() + kOffChaddr);
  return *this;
}

MessageBuilder& MessageBuilder::option(std::uint8_t code, ByteView value) {
  // An option value is at most 255 bytes; longer input is a caller's mistake
  // that would otherwise produce a length byte that lies about the value.
  const std::size_t len = std::min<std::size_t>(value.size(), 255);
  // Options are appended in call order, and setting a code twice puts it in the message twice.
  options_.push_back(code);
  options_.push_back(static_cast<std::uint8_t>(len));
  options_.insert(options_.end(), value.begin(), value.begin() + static_cast<std::ptrdiff_t>(len));
  return *this;
}

MessageBuilder& MessageBuilder::option_ip(std::uint8_t code, const Ip4& v) { return option(code, v); }

MessageBuilder& MessageBuilder::option_u32(std::uint8_t code, std::uint32_t v) {
  std::array<std::uint8_t, 4> b;
  put_be32(b, 0, v);
  return option(code, b);
}

MessageBuilder& MessageBuilder::option_u8(std::uint8_t code, std::uint8_t v) {
  const std::array<std::uint8_t, 1> b{v};
  return option(code, b);
}

// Appends the bytes unchecked, which allows malformed options such as a length that runs past the
// end.
MessageBuilder& MessageBuilder::raw_options(ByteView bytes) {
  options_.insert(options_.end(), bytes.begin(), bytes.end());
  return *this;
}

MessageBuilder& MessageBuilder::no_end_option() { end_ = false; return *this; }
// The four cookie bytes stay in place as zeros, so the options do not shift.
MessageBuilder& MessageBuilder::no_cookie() { cookie_ = false; return *this; }

// Leaves the builder unchanged, so it can be extended and built again.
Bytes MessageBuilder::build(std::size_t min_size) const {
  Bytes out = header_;
  out.resize(kOffOptions);
  if (cookie_) put_be32(out, kOffCookie, kMagicCookie);
  append(out, options_);
  if (end_) out.push_back(kOptEnd);
  // Zeros follow the end marker up to min_size; a longer message is never cut.
  if (out.size() < min_size) out.resize(min_size, 0);
  return out;
}

}  // namespace dhcp
}  // namespace lanrise::sim
