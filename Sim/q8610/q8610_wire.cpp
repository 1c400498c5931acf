/*
 * Turns payloads into raw frames and received frames back into checked views. Building goes from
 * the inside out: udp4() output goes to ipv4(), whose packets go to ethernet(), and udp6() or
 * icmp6_neighbour() output goes through ipv6() likewise. Parsing goes the other way, with each
 * parser taking the payload or view that the one before it returned, and yielding nullopt for
 * input that fails its checks. The functions keep no state between calls. All checksums rest on
 * sum16() to accumulate and fold() to finish.
 */
#include "q8610/q8610_wire.h"

#include <algorithm>

namespace lanrise::sim::q8610wire {
namespace {

void put16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}
// Overwrites a field already in the buffer, which lets a checksum be filled in after the bytes
// around it exist. It does not grow the buffer, so at + 1 must be a valid index.
void set16(Bytes& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}
// There is no bounds check here or in take(): the parsers compare sizes before they read.
std::uint16_t get16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}
template <std::size_t N>
std::array<std::uint8_t, N> take(std::span<const std::uint8_t> b, std::size_t at) {
  std::array<std::uint8_t, N> out{};
  std::copy_n(b.begin() + static_cast<std::ptrdiff_t>(at), N, out.begin());
  return out;
}

// The order of the terms does not matter to a sum, so protocol and length go in as plain numbers
// instead of being laid out as header bytes.
std::uint32_t pseudo4(const Ip4& src, const Ip4& dst, std::uint8_t proto, std::size_t len) {
  std::uint32_t acc = sum16(src);
  acc = sum16(dst, acc);
  acc += proto;
  acc += static_cast<std::uint32_t>(len);
  return acc;
}
// The length is a 32-bit field here, so its two halves are added as separate words: 0x12345 adds
// 0x0001 and 0x2345.
std::uint32_t pseudo6(const Ip6& src, const Ip6& dst, std::uint8_t next, std::size_t len) {
  std::uint32_t acc = sum16(src);
  acc = sum16(dst, acc);
  acc += static_cast<std::uint32_t>(len >> 16) + static_cast<std::uint32_t>(len & 0xFFFF);
  acc += next;
  return acc;
}

}  // namespace

std::uint32_t be32(const Ip4& ip) {
  return (std::uint32_t{ip[0]} << 24) | (std::uint32_t{ip[1]} << 16) | (std::uint32_t{ip[2]} << 8) |
         ip[3];
}
Ip4 ip4_from(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

std::uint32_t sum16(std::span<const std::uint8_t> data, std::uint32_t acc) {
  std::size_t i = 0;
  // Carries collect in the upper half of acc, which has room for 65537 words of 0xFFFF before it
  // would wrap.
  for (; i + 1 < data.size(); i += 2) acc += static_cast<std::uint32_t>((data[i] << 8) | data[i + 1]);
  // An odd last byte counts as the high half of a word padded with zero: 12 34 56 sums to 0x1234 +
  // 0x5600 = 0x6834. When sums are chained through acc, only the last piece may therefore have an
  // odd length.
  if (i < data.size()) acc += static_cast<std::uint32_t>(data[i] << 8);
  return acc;
}
// Adding the carries can produce a new carry, hence the loop: 0x1FFFF becomes 0x10000, then 1, and
// the result is 0xFFFE. Over data that includes its own correct checksum the result is 0, which is
// what the parsers test for.
std::uint16_t fold(std::uint32_t acc) {
  while (acc >> 16) acc = (acc & 0xFFFF) + (acc >> 16);
  return static_cast<std::uint16_t>(~acc);
}

Bytes ethernet(const MacAddress& dst, const MacAddress& src, std::uint16_t type,
               std::span<const std::uint8_t> payload) {
  Bytes f(dst.begin(), dst.end());
  f.insert(f.end(), src.begin(), src.end());
  put16(f, type);
  f.insert(f.end(), payload.begin(), payload.end());
  // A payload under 46 bytes is padded with zeros, so a receiver has to take the real length from
  // the inner headers.
  if (f.size() < kMinFrame) f.resize(kMinFrame, 0);
  return f;
}

Bytes arp(std::uint16_t op, const MacAddress& sha, const Ip4& spa, const MacAddress& tha,
          const Ip4& tpa) {
  Bytes b;
  put16(b, kArpHwEthernet);
  put16(b, kEtherIpv4);
  b.push_back(kArpHwLength);
  b.push_back(kArpProtoLength);
  put16(b, op);
  b.insert(b.end(), sha.begin(), sha.end());
  b.insert(b.end(), spa.begin(), spa.end());
  b.insert(b.end(), tha.begin(), tha.end());
  b.insert(b.end(), tpa.begin(), tpa.end());
  return b;
}

// A payload of 3000 bytes leaves as fragments of 1480, 1480 and 40 bytes with offset fields 0, 185
// and 370, the first two flagged as having more to follow. All share `id`, by which the receiver
// joins them.
std::vector<Bytes> ipv4(const Ip4& src, const Ip4& dst, std::uint8_t proto, std::uint8_t ttl,
                        std::uint16_t id, std::span<const std::uint8_t> payload) {
  // Fragment payloads are multiples of 8 bytes, as the offset field counts
  // eight-byte units.
  constexpr std::size_t kMaxData = (kMtu - 20) / 8 * 8;
  std::vector<Bytes> out;
  std::size_t off = 0;
  // The body runs before the test so that an empty payload still yields one packet, a bare header.
  do {
    const std::size_t n = std::min(payload.size() - off, kMaxData);
    const bool more = off + n < payload.size();
    Bytes p;
    p.push_back(0x45);
    p.push_back(0);
    put16(p, static_cast<std::uint16_t>(20 + n));
    put16(p, id);
    put16(p, static_cast<std::uint16_t>((more ? kIpv4MoreFragments : 0) | (off / 8)));
    p.push_back(ttl);
    p.push_back(proto);
    put16(p, 0);
    p.insert(p.end(), src.begin(), src.end());
    p.insert(p.end(), dst.begin(), dst.end());
    // Summed while the checksum field is still zero and before the payload is appended, because
    // the checksum covers the header alone.
    set16(p, 10, fold(sum16(p)));
    p.insert(p.end(), payload.begin() + static_cast<std::ptrdiff_t>(off),
             payload.begin() + static_cast<std::ptrdiff_t>(off + n));
    out.push_back(std::move(p));
    off += n;
  } while (off < payload.size());
  return out;
}

namespace {

// The UDP header and payload, checksummed over `pseudo`, the pseudo-header sum
// of the IP version in use. An all-zero checksum means "none" in IPv4 UDP (and
// is not allowed in IPv6), so a computed zero goes out as its other
// representation.
Bytes udp(std::uint16_t sport, std::uint16_t dport, std::span<const std::uint8_t> payload, std::uint32_t pseudo) {
  Bytes u;
  put16(u, sport);
  put16(u, dport);
  put16(u, static_cast<std::uint16_t>(8 + payload.size()));
  put16(u, 0);
  u.insert(u.end(), payload.begin(), payload.end());
  const std::uint16_t c = fold(sum16(u, pseudo));
  // 0xFFFF counts as zero in one's-complement arithmetic, so the receiver's check still comes out
  // right.
  set16(u, 6, c == 0 ? 0xFFFF : c);
  return u;
}

}  // namespace

Bytes udp4(const Ip4& src, const Ip4& dst, std::uint16_t sport, std::uint16_t dport,
           std::span<const std::uint8_t> payload) {
  return udp(sport, dport, payload, pseudo4(src, dst, kProtoUdp, 8 + payload.size()));
}

// Copying the whole request returns its identifier, sequence number and data unchanged. The
// request must hold at least four bytes, since type, code and checksum are overwritten in place.
Bytes icmp_echo_reply(std::span<const std::uint8_t> request_icmp) {
  Bytes r(request_icmp.begin(), request_icmp.end());
  r[0] = 0;
  r[1] = 0;
  // The copied checksum has to be cleared first, or it would be counted in the new sum.
  set16(r, 2, 0);
  set16(r, 2, fold(sum16(r)));
  return r;
}

// Makes one packet whatever the size, without fragmenting as ipv4() does; 1460 bytes of payload is
// the most that fits kMtu beside the 40-byte header.
Bytes ipv6(const Ip6& src, const Ip6& dst, std::uint8_t next, std::uint8_t hop,
           std::span<const std::uint8_t> payload) {
  Bytes p{0x60, 0, 0, 0};
  put16(p, static_cast<std::uint16_t>(payload.size()));
  p.push_back(next);
  p.push_back(hop);
  p.insert(p.end(), src.begin(), src.end());
  p.insert(p.end(), dst.begin(), dst.end());
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}

Bytes udp6(const Ip6& src, const Ip6& dst, std::uint16_t sport, std::uint16_t dport,
           std::span<const std::uint8_t> payload) {
  return udp(sport, dport, payload, pseudo6(src, dst, kProtoUdp, 8 + payload.size()));
}

// The message is 32 bytes: 8 of header and flags, 16 of target and an 8-byte option. The checksum
// covers src and dst, so the same two addresses must go to ipv6().
Bytes icmp6_neighbour(std::uint8_t type, const Ip6& src, const Ip6& dst, const Ip6& target,
                      const MacAddress& lladdr, bool solicited) {
  Bytes m{type, 0, 0, 0};
  // Advertisements: solicited and override flags; solicitations: reserved.
  m.push_back(type == kNdAdvertisement
                  ? static_cast<std::uint8_t>((solicited ? kNdFlagSolicited : 0) | kNdFlagOverride)
                  : 0);
  m.insert(m.end(), {0, 0, 0});
  m.insert(m.end(), target.begin(), target.end());
  m.push_back(type == kNdSolicitation ? kNdOptSourceLinkAddr : kNdOptTargetLinkAddr);
  m.push_back(kNdLinkAddrOptionSize / 8);  // the option's length counts 8-byte units
  m.insert(m.end(), lladdr.begin(), lladdr.end());
  set16(m, 2, fold(sum16(m, pseudo6(src, dst, kProtoIcmp6, m.size()))));
  return m;
}

// Keeps the last three bytes of the target: one ending in 12:3456 gives ff02::1:ff12:3456, which
// multicast_mac6() maps to 33:33:ff:12:34:56.
Ip6 solicited_node(const Ip6& target) {
  Ip6 a{0xFF, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0xFF, 0, 0, 0};
  a[13] = target[13];
  a[14] = target[14];
  a[15] = target[15];
  return a;
}
MacAddress multicast_mac6(const Ip6& dst) { return {0x33, 0x33, dst[12], dst[13], dst[14], dst[15]}; }
MacAddress multicast_mac4(const Ip4& dst) {
  return {0x01, 0x00, 0x5E, static_cast<std::uint8_t>(dst[1] & 0x7F), dst[2], dst[3]};
}

// The addresses are copied, but the payload points into `frame`, as do the payloads of the views
// parsed from it; the frame's buffer must outlive them all. Any padding is still part of this
// payload.
std::optional<EthView> parse_ethernet(std::span<const std::uint8_t> frame) {
  if (frame.size() < 14) return std::nullopt;
  return EthView{take<6>(frame, 0), take<6>(frame, 6), get16(frame, 12), frame.subspan(14)};
}

std::optional<ArpView> parse_arp(std::span<const std::uint8_t> p) {
  // The size test comes first because the reads after it depend on it. Longer input is accepted,
  // as a padded frame carries 18 bytes after the 28 of ARP.
  if (p.size() < 28 || get16(p, 0) != kArpHwEthernet || get16(p, 2) != kEtherIpv4 || p[4] != kArpHwLength ||
      p[5] != kArpProtoLength)
    return std::nullopt;
  return ArpView{get16(p, 6), take<6>(p, 8), take<4>(p, 14), take<6>(p, 18), take<4>(p, 24)};
}

std::optional<Ipv4View> parse_ipv4(std::span<const std::uint8_t> p) {
  if (p.size() < 20 || (p[0] >> 4) != 4) return std::nullopt;
  const std::size_t ihl = static_cast<std::size_t>(p[0] & 0x0F) * 4;
  const std::size_t total = get16(p, 2);
  // These bounds make the first() and subspan() calls below valid. Using the total length also
  // drops padding: of 46 bytes received with a total of 28 and a 20-byte header, 8 remain as
  // payload.
  if (ihl < 20 || total < ihl || total > p.size()) return std::nullopt;
  if (fold(sum16(p.first(ihl))) != 0) return std::nullopt;
  const std::uint16_t frag = get16(p, 6);
  // The mask leaves out the don't-fragment bit, so a packet with just that bit set is not reported
  // as a fragment.
  return Ipv4View{take<4>(p, 12), take<4>(p, 16), p[9], (frag & kIpv4FragmentMask) != 0,
                  p.subspan(ihl, total - ihl)};
}

// ip.proto is not looked at, so the caller selects UDP packets beforehand.
std::optional<UdpView> parse_udp4(const Ipv4View& ip) {
  const auto& u = ip.payload;
  if (u.size() < 8) return std::nullopt;
  const std::size_t len = get16(u, 4);
  if (len < 8 || len > u.size()) return std::nullopt;
  if (get16(u, 6) != 0 && fold(sum16(u.first(len), pseudo4(ip.src, ip.dst, kProtoUdp, len))) != 0)
    return std::nullopt;
  return UdpView{get16(u, 0), get16(u, 2), u.subspan(8, len - 8)};
}

// The next-header value is returned as it stands, and extension headers stay at the front of the
// payload. Bytes past the stated length are dropped as padding.
std::optional<Ipv6View> parse_ipv6(std::span<const std::uint8_t> p) {
  if (p.size() < 40 || (p[0] >> 4) != 6) return std::nullopt;
  const std::size_t len = get16(p, 4);
  if (40 + len > p.size()) return std::nullopt;
  return Ipv6View{take<16>(p, 8), take<16>(p, 24), p[6], p.subspan(40, len)};
}

std::optional<UdpView> parse_udp6(const Ipv6View& ip) {
  const auto& u = ip.payload;
  if (u.size() < 8) return std::nullopt;
  const std::size_t len = get16(u, 4);
  if (len < 8 || len > u.size()) return std::nullopt;
  // The checksum is mandatory over IPv6.
  if (fold(sum16(u.first(len), pseudo6(ip.src, ip.dst, kProtoUdp, len))) != 0) return std::nullopt;
  return UdpView{get16(u, 0), get16(u, 2), u.subspan(8, len - 8)};
}

std::optional<std::span<const std::uint8_t>> parse_icmp6(const Ipv6View& ip) {
  if (ip.payload.size() < 4) return std::nullopt;
  // The payload length enters the sum, which works because parse_ipv6() has already cut off any
  // padding.
  if (fold(sum16(ip.payload, pseudo6(ip.src, ip.dst, kProtoIcmp6, ip.payload.size()))) != 0)
    return std::nullopt;
  return ip.payload;
}

}  // namespace lanrise::sim::q8610wire
