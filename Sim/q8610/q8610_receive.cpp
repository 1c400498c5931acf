// The way in: frames off the segment, answered (ARP, echo, neighbour
// solicitation) or demultiplexed into the receive buffers of the sockets.
#include "q8610/q8610_model_impl.h"

namespace lanrise::sim {

using namespace q8610impl;
// ------------------------------------------------------------ receiving
void Q8610Model::Impl::write_rx(Socket& s, std::span<const std::uint8_t> bytes) {
  // The caller has checked the free space; nothing here stops a write from running over unread
  // bytes. rx_wr runs freely through 16 bits and is reduced only when indexing, so a block that
  // meets the end of the ring continues at its start.
  for (std::uint8_t b : bytes) {
    s.rx[s.rx_wr % s.rx.size()] = b;
    s.rx_wr = static_cast<std::uint16_t>(s.rx_wr + 1);
  }
}

// Called once a whole datagram or raw frame is in the ring, because rx_wr is recorded as its end.
// Without stress timing it shows at once; otherwise it waits in s.arrivals until show_arrivals()
// releases it.
void Q8610Model::Impl::stored(Socket& s) {
  if (!timings.stressed()) {
    s.rx_shown = s.rx_wr;
    return;
  }
  // Datagrams show in the order they came.
  Nanos at = now() + timings.rx_show();
  // A due time earlier than the one queued before it is raised to match: after an entry due at 50,
  // one drawn for 40 also becomes 50.
  if (!s.arrivals.empty()) at = std::max(at, s.arrivals.back().at);
  s.arrivals.push_back({s.rx_wr, at, timings.rx_torn()});
}

// Releases from the front and stops at the first entry that must wait, so a later one can't
// overtake it. The flag is true only when the high byte of Sn_RX_RSR has just been read.
void Q8610Model::Impl::show_arrivals(Socket& s, bool after_high_byte) {
  while (!s.arrivals.empty()) {
    const Socket::Arrival& a = s.arrivals.front();
    // A torn entry waits for the gap between the two size bytes. If the shown size grows from
    // 0x00F0 to 0x0110 there, the host reads 0x00 and then 0x10, and so sees 0x0010.
    if (a.at > now() || (a.torn && !after_high_byte)) return;
    s.rx_shown = a.end;
    s.arrivals.pop_front();
  }
}

// The queue must go too: an entry left in it would later set rx_shown back to an older end.
void Q8610Model::Impl::show_all(Socket& s) {
  s.rx_shown = s.rx_wr;
  s.arrivals.clear();
}

// The first open UDP socket on `port` that takes this IP version (a
// dual-stack socket takes both).
std::optional<unsigned> Q8610Model::Impl::udp_socket_for(std::uint16_t port, bool v6) const {
  for (unsigned n = 0; n < kSockets; ++n) {
    const Socket& s = sockets[n];
    if (s.status == kSockUdp && (s.mode() == (v6 ? kModeUdp6 : kModeUdp4) || s.mode() == kModeUdpD) &&
        s.reg16(kSnPORTR) == port)
      return n;
  }
  return std::nullopt;
}

// Builds the header that precedes the payload: two bytes of flag and length, the source address,
// and the port if one is given. Returns false and counts a drop when the datagram can't be stored
// whole.
bool Q8610Model::Impl::store_datagram(unsigned n, bool v6, std::span<const std::uint8_t> src,
                                      const std::uint16_t* port, std::span<const std::uint8_t> payload) {
  Socket& s = sockets[n];
  // The header has 11 bits for the length, so 2047 is the largest size it can state.
  if (payload.size() > 2047) {
    ++counters.dropped_datagrams;
    return false;
  }
  w::Bytes head;
  // The top bit marks IPv6 and the low three bits carry the length's high part. An IPv6 payload of
  // 300 bytes (0x012C) gives 0x81, 0x2C; the length leaves out the header itself.
  head.push_back(static_cast<std::uint8_t>((v6 ? 0x80 : 0x00) | ((payload.size() >> 8) & 0x07)));
  head.push_back(static_cast<std::uint8_t>(payload.size()));
  head.insert(head.end(), src.begin(), src.end());
  if (port) {
    head.push_back(static_cast<std::uint8_t>(*port >> 8));
    head.push_back(static_cast<std::uint8_t>(*port));
  }
  // Checked before the first byte is written, so the ring never holds part of a datagram.
  if (head.size() + payload.size() > rx_free(s)) {
    ++counters.dropped_datagrams;
    return false;
  }
  write_rx(s, head);
  write_rx(s, payload);
  stored(s);
  s.ir |= kIrRecv;
  return true;
}

void Q8610Model::Impl::on_frame(std::span<const std::uint8_t> frame) {
  settle();
  if (!link_up(now())) return;
  const auto eth = w::parse_ethernet(frame);
  if (!eth) return;
  const MacAddress me = shar();
  const bool to_me = eth->dst == me;
  const bool broadcast = eth->dst == w::kBroadcastMac;
  // 33:33 is the Ethernet prefix of IPv6 multicast; any group is let in here.
  const bool multicast6 = eth->dst[0] == 0x33 && eth->dst[1] == 0x33;
  if (!to_me && !broadcast && !multicast6) return;
  ++counters.eth_frames_received;

  Socket& s0 = sockets[0];
  // Only socket 0 can take raw frames. The copy doesn't consume the frame: it goes on to the
  // switch below, so ARP and echo are still answered.
  if (s0.status == kSockMacRaw && (to_me || broadcast)) {
    // Unlike a datagram header, this length counts its own two bytes: a 60-byte frame is stored
    // with 62.
    const std::size_t len = frame.size() + 2;
    if (len <= rx_free(s0)) {
      const std::uint8_t head[2] = {static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)};
      write_rx(s0, head);
      write_rx(s0, frame);
      stored(s0);
      s0.ir |= kIrRecv;
    } else {
      ++counters.dropped_datagrams;
    }
  }

  switch (eth->type) {
    case w::kEtherArp:
      if (auto a = w::parse_arp(eth->payload)) on_arp(*a);
      return;
    case w::kEtherIpv4:
      if (auto ip = w::parse_ipv4(eth->payload)) on_ipv4(*eth, *ip, to_me);
      return;
    case w::kEtherIpv6:
      if (auto ip = w::parse_ipv6(eth->payload)) on_ipv6(*eth, *ip);
      return;
    default: return;
  }
}

void Q8610Model::Impl::on_arp(const w::ArpView& a) {
  const w::Ip4 me = sipr();
  const MacAddress mac = shar();
  const bool configured = !is_zero(me) && !is_zero(mac);
  // Checked before the operation is looked at, so a request reveals an address conflict as well as
  // a reply does.
  if (configured && a.spa == me && a.sha != mac) creg[kIR] |= kIrIpConf;
  if (a.op == w::kArpRequest && configured && a.tpa == me) {
    transmit(w::ethernet(a.sha, mac, w::kEtherArp, w::arp(w::kArpReply, mac, me, a.sha, a.spa)));
    return;
  }
  if (a.op != w::kArpReply) return;
  // The loop goes on after a match, since several sockets may be waiting for the same address.
  for (unsigned n = 0; n < kSockets; ++n) {
    Socket& s = sockets[n];
    if (s.resolving && !s.resolve_v6 && s.target4 == a.spa) deliver_resolved(n, a.sha);
  }
}

void Q8610Model::Impl::on_ipv4(const w::EthView& eth, const w::Ipv4View& ip, bool to_me) {
  if (ip.fragment) return;  // reassembly is not modelled
  const std::uint32_t me = w::be32(sipr());
  const std::uint32_t mask = w::be32(subr());
  const std::uint32_t d = w::be32(ip.dst);
  const bool unicast_me = me != 0 && d == me;
  // The second form is the subnet broadcast: with mask 0xFFFFFF00 it is the chip's own address
  // with the last byte set to 0xFF.
  const bool broadcast = d == 0xFFFFFFFFu || (me != 0 && d == (me | ~mask));
  // While it has no address of its own the chip takes any unicast sent to
  // its MAC: a DHCP server may answer to the address it is offering.
  const bool unconfigured = me == 0 && to_me && (d >> 28) != 0xE;
  if (!unicast_me && !broadcast && !unconfigured) return;
  switch (ip.proto) {
    case w::kProtoIcmp: {
      const auto& icmp = ip.payload;
      // The sum includes the checksum field, so an intact message folds to 0.
      if (icmp.size() < w::kIcmpHeaderSize || w::fold(w::sum16(icmp)) != 0) return;
      if (icmp[0] == w::kIcmpUnreachable) creg[kIR] |= kIrUnr4;
      // Needs the chip's own address as destination, so an echo request sent to a broadcast
      // address gets no reply.
      if (icmp[0] == w::kIcmpEchoRequest && unicast_me && !is_zero(shar())) {
        // ip_id advances once per reply, so the packets of a reply that needs several share one
        // identification.
        for (const w::Bytes& p : w::ipv4(sipr(), ip.src, w::kProtoIcmp, kIcmpTtl, ip_id++,
                                         w::icmp_echo_reply(icmp)))
          transmit(w::ethernet(eth.src, shar(), w::kEtherIpv4, p));
        ++counters.icmp_echo_replies;
      }
      return;
    }
    case w::kProtoUdp: {
      const auto u = w::parse_udp4(ip);
      if (!u) return;
      if (const auto n = udp_socket_for(u->dport, false)) store_datagram(*n, false, ip.src, &u->sport, u->payload);
      return;
    }
    case kIpRawProtocol:
      // Shuts out what was let in only because the chip has no address yet; that exception serves
      // UDP.
      if (!unicast_me && !broadcast) return;
      for (unsigned n = 0; n < kSockets; ++n) {
        Socket& s = sockets[n];
        if (s.status == kSockIpRaw && s.mode() == kModeIpRaw4) {
          // Raw IP has no port, so the null pointer leaves that field out of the header.
          store_datagram(n, false, ip.src, nullptr, ip.payload);
          return;
        }
      }
      return;
    default: return;
  }
}

void Q8610Model::Impl::on_ipv6(const w::EthView& eth, const w::Ipv6View& ip) {
  const w::Ip6 ll = llar();
  const w::Ip6 gu = guar();
  // An all-zero address register means unset and must not match a destination.
  const bool mine = (!is_zero(ll) && ip.dst == ll) || (!is_zero(gu) && ip.dst == gu);
  const bool multicast = ip.dst[0] == 0xFF;
  if (!mine && !multicast) return;
  if (ip.next == w::kProtoIcmp6) {
    const auto m = w::parse_icmp6(ip);
    if (!m || m->size() < w::kNdOptionsOffset) return;
    w::Ip6 target{};
    std::copy_n(m->begin() + w::kNdTargetOffset, target.size(), target.begin());
    // The frame's source MAC stands in when the message carries no link-layer address option. Only
    // the first option is examined.
    MacAddress ll_opt = eth.src;
    const std::uint8_t first_option = m->size() >= w::kNdOptionsOffset + w::kNdLinkAddrOptionSize
                                          ? (*m)[w::kNdOptionsOffset]
                                          : 0;
    if (first_option == w::kNdOptSourceLinkAddr || first_option == w::kNdOptTargetLinkAddr)
      std::copy_n(m->begin() + w::kNdOptionsOffset + w::kNdOptionDataOffset, ll_opt.size(), ll_opt.begin());
    if ((*m)[0] == w::kNdAdvertisement) {
      for (unsigned n = 0; n < kSockets; ++n) {
        Socket& s = sockets[n];
        if (s.resolving && s.resolve_v6 && s.target6 == target) deliver_resolved(n, ll_opt);
      }
    } else if ((*m)[0] == w::kNdSolicitation && ((!is_zero(ll) && target == ll) || (!is_zero(gu) && target == gu))) {
      // A solicitation from the unspecified address leaves nobody to answer directly, so the
      // advertisement goes to all nodes and the last argument turns false.
      const bool from_unspecified = is_zero(ip.src);
      const w::Ip6 dst = from_unspecified ? w::kAllNodes6 : ip.src;
      transmit(w::ethernet(from_unspecified ? w::multicast_mac6(dst) : ll_opt, shar(), w::kEtherIpv6,
                           w::ipv6(target, dst, w::kProtoIcmp6, w::kNdHopLimit,
                                   w::icmp6_neighbour(w::kNdAdvertisement, target, dst, target, shar(),
                                                      !from_unspecified))));
    }
    return;
  }
  if (ip.next != w::kProtoUdp) return;
  const auto u = w::parse_udp6(ip);
  if (!u) return;
  if (const auto n = udp_socket_for(u->dport, true)) store_datagram(*n, true, ip.src, &u->sport, u->payload);
}

}  // namespace lanrise::sim
