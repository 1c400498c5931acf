// Socket commands and the way out: OPEN, CLOSE, SEND, SEND6 and RECV, the
// address resolution of a SEND, and the frames it puts on the wire.
#include "q8610/q8610_model_impl.h"

namespace lanrise::sim {

using namespace q8610impl;
void Q8610Model::Impl::command(unsigned n, std::uint8_t v) {
  Socket& s = sockets[n];
  const unsigned block = 1 + 4 * n;
  if (now() < s.cr_until) {
    error(block, kSnCR, "command " + hex2(v) + " written while " + hex2(s.cr_pending) +
                            " is still being taken");
    return;
  }
  // The status after OPEN or CLOSE is what the host waits for before it
  // gives the socket its next command.
  if (now() < s.status_shown_at)
    error(block, kSnCR, "command " + hex2(v) + " written before Sn_SR shows the status after " + hex2(s.cr_pending));
  const std::uint8_t status_before = s.status;
  switch (v) {
    case kCmdOpen: open(n); break;
    case kCmdClose:
      cancel_timer(s);
      s.status = kSockClosed;
      reset_pointers(s);
      break;
    case kCmdSend: send(n, false); break;
    case kCmdSend6: send(n, true); break;
    case kCmdRecv: recv(n); break;
    default:
      error(block, kSnCR, "unknown or unmodelled socket command " + hex2(v));
      return;
  }
  s.cr_pending = v;
  s.cr_until = now() + timings.command();
  if (s.status != status_before) {
    // Unstressed the new status shows at once; stressed it may trail the
    // command's acceptance, which the socket layer waits out on Sn_SR.
    s.status_before = status_before;
    s.status_shown_at = timings.stressed() ? s.cr_until + timings.status_lag() : now();
  }
}

void Q8610Model::Impl::open(unsigned n) {
  Socket& s = sockets[n];
  const unsigned block = 1 + 4 * n;
  for (bool is_tx : {true, false}) {
    const unsigned kib = total_kib(is_tx);
    if (kib > kMaxBufferKiB) {
      error(block, kSnCR, std::string("OPEN with ") + (is_tx ? "transmit" : "receive") +
                              " buffers adding up to " + std::to_string(kib) +
                              " KiB, more than the chip's 32 KiB");
      return;
    }
  }
  std::uint8_t status = kSockClosed;
  switch (s.mode()) {
    case kModeUdp4: case kModeUdp6: case kModeUdpD: status = kSockUdp; break;
    case kModeIpRaw4: case kModeIpRaw6: status = kSockIpRaw; break;
    case kModeMacRaw:
      if (n != 0) {
        error(block, kSnCR, "MACRAW is available on socket 0 only");
        return;
      }
      status = kSockMacRaw;
      break;
    case kModeTcp4: case kModeTcp6: case kModeTcpD: status = kSockInit; break;
    default:
      error(block, kSnCR, "OPEN with socket mode " + hex2(s.reg[kSnMR]) + " (no protocol)");
      return;
  }
  cancel_timer(s);
  reset_pointers(s);
  s.status = status;
}

void Q8610Model::Impl::recv(unsigned n) {
  Socket& s = sockets[n];
  if (s.status == kSockClosed) {
    error(1 + 4 * n, kSnCR, "RECV on a closed socket");
    return;
  }
  const std::uint16_t host_rd = s.reg16(kSnRX_RD);
  const std::uint16_t consumed = static_cast<std::uint16_t>(host_rd - s.rx_rd);
  show_arrivals(s, false);
  if (consumed > s.shown_rsr()) {
    error(1 + 4 * n, kSnCR,
          "RECV takes " + std::to_string(consumed) + " bytes but only " + std::to_string(s.shown_rsr()) +
              (s.shown_rsr() == s.rsr() ? " are stored" : " are shown in Sn_RX_RSR"));
    // Beyond what shows: everything stored counts as shown from here on.
    const bool beyond_stored = consumed > s.rsr();
    show_all(s);
    if (beyond_stored) {
      s.rx_rd = s.rx_wr;
      return;
    }
  }
  s.rx_rd = host_rd;
}

void Q8610Model::Impl::abort_send(unsigned n, const std::string& why) {
  Socket& s = sockets[n];
  error(1 + 4 * n, kSnCR, why);
  // The driver waits for SENDOK or TIMEOUT; a refused datagram ends in
  // TIMEOUT so that it does not wait for ever.
  s.tx_rd = s.send_end;
  s.sending = false;
  s.ir |= kIrTimeout;
}

void Q8610Model::Impl::send(unsigned n, bool v6) {
  Socket& s = sockets[n];
  const unsigned block = 1 + 4 * n;
  if (s.status == kSockClosed) {
    error(block, kSnCR, v6 ? "SEND6 on a closed socket" : "SEND on a closed socket");
    return;
  }
  if (s.sending) {
    error(block, kSnCR, "SEND while the previous datagram is still being sent");
    return;
  }
  const std::uint16_t wr = s.reg16(kSnTX_WR);
  const std::uint16_t len = static_cast<std::uint16_t>(wr - s.tx_rd);
  s.sending = true;
  s.send_end = wr;
  if (len > s.tx.size()) {
    abort_send(n, "SEND of " + std::to_string(len) + " bytes from a " +
                      std::to_string(s.tx.size()) + "-byte transmit buffer");
    return;
  }
  w::Bytes data(len);
  for (std::size_t i = 0; i < len; ++i) data[i] = s.tx[(s.tx_rd + i) % s.tx.size()];

  switch (s.status) {
    case kSockUdp:
      if (v6) {
        if (s.mode() == kModeUdp4) return abort_send(n, "SEND6 on an IPv4-only UDP socket");
        return send_udp6(n, data);
      }
      if (s.mode() == kModeUdp6) return abort_send(n, "SEND on an IPv6-only UDP socket");
      return send_ip4(n, w::udp4(sipr(), dip4(s), s.reg16(kSnPORTR), s.reg16(kSnDPORTR), data),
                      w::kProtoUdp);
    case kSockIpRaw:
      if (v6 || s.mode() != kModeIpRaw4) return abort_send(n, "IPv6 raw sending is not modelled");
      return send_ip4(n, data, kIpRawProtocol);
    case kSockMacRaw:
      if (v6) return abort_send(n, "SEND6 on a MACRAW socket");
      if (data.size() < 14) return abort_send(n, "MACRAW frame shorter than an Ethernet header");
      if (data.size() < w::kMinFrame) data.resize(w::kMinFrame, 0);
      return emit(n, {data});
    default: return abort_send(n, "SEND on a socket with no datagram protocol (TCP is not modelled)");
  }
}

w::Ip4 Q8610Model::Impl::dip4(const Socket& s) {
  return {s.reg[kSnDIPR], s.reg[kSnDIPR + 1], s.reg[kSnDIPR + 2], s.reg[kSnDIPR + 3]};
}

void Q8610Model::Impl::send_ip4(unsigned n, const w::Bytes& payload, std::uint8_t proto) {
  Socket& s = sockets[n];
  const w::Ip4 dst = dip4(s);
  s.packets = w::ipv4(sipr(), dst, proto, s.reg[kSnTTLR], ip_id++, payload);
  s.ethertype = w::kEtherIpv4;
  const std::uint32_t d = w::be32(dst);
  const std::uint32_t me = w::be32(sipr());
  const std::uint32_t mask = w::be32(subr());
  const std::uint32_t gw = w::be32(gar());
  if (d == 0xFFFFFFFFu || (me != 0 && d == (me | ~mask))) return deliver_resolved(n, w::kBroadcastMac);
  if ((d >> 28) == 0xE) return deliver_resolved(n, w::multicast_mac4(dst));
  // Without an own address or a gateway there is no "elsewhere": the
  // destination is asked for directly. The conflict probe of a DHCP client
  // runs exactly so (address and gateway cleared) and must ask the wire for
  // the probed address itself.
  const bool on_link = me == 0 || gw == 0 || (d & mask) == (me & mask);
  s.resolving = true;
  s.resolve_v6 = false;
  s.target4 = on_link ? dst : gar();
  start_resolve(n);
}

void Q8610Model::Impl::send_udp6(unsigned n, const w::Bytes& payload) {
  Socket& s = sockets[n];
  w::Ip6 dst{};
  std::copy_n(s.reg.begin() + kSnDIP6R, 16, dst.begin());
  const bool link_local = dst[0] == 0xFE && (dst[1] & 0xC0) == 0x80;
  const bool multicast = dst[0] == 0xFF;
  const w::Ip6 src = (link_local || multicast || is_zero(guar())) ? llar() : guar();
  if (40 + 8 + payload.size() > w::kMtu)
    return abort_send(n, "IPv6 datagram larger than the MTU (fragmentation is not modelled)");
  s.packets = {w::ipv6(src, dst, w::kProtoUdp, s.reg[kSnTTLR],
                       w::udp6(src, dst, s.reg16(kSnPORTR), s.reg16(kSnDPORTR), payload))};
  s.ethertype = w::kEtherIpv6;
  if (multicast) return deliver_resolved(n, w::multicast_mac6(dst));
  bool on_link = link_local;
  if (!on_link) {
    const w::Ip6 g = guar();
    std::array<std::uint8_t, 16> mask{};
    std::copy_n(creg.begin() + kSUB6R, 16, mask.begin());
    on_link = true;
    for (unsigned i = 0; i < 16; ++i)
      if ((dst[i] & mask[i]) != (g[i] & mask[i])) on_link = false;
  }
  w::Ip6 gw6{};
  std::copy_n(creg.begin() + kGA6R, 16, gw6.begin());
  s.resolving = true;
  s.resolve_v6 = true;
  s.target6 = (on_link || is_zero(gw6)) ? dst : gw6;
  start_resolve(n);
}

// Address resolution for one SEND: a request now, one more every RTR up
// to RCR more, then TIMEOUT one RTR after the last request. Nothing is kept
// from one SEND to the next, so every SEND asks the wire again.
void Q8610Model::Impl::start_resolve(unsigned n) {
  Socket& s = sockets[n];
  s.requests = 0;
  s.retries = creg[kRCR];
  s.retry_time = kRetryUnit * ((creg[kRTR] << 8) | creg[kRTR + 1]);
  resolve_attempt(n);
}

void Q8610Model::Impl::resolve_attempt(unsigned n) {
  Socket& s = sockets[n];
  ++s.requests;
  if (s.resolve_v6) {
    const w::Ip6 src = llar();
    const w::Ip6 group = w::solicited_node(s.target6);
    transmit(w::ethernet(w::multicast_mac6(group), shar(), w::kEtherIpv6,
                         w::ipv6(src, group, w::kProtoIcmp6, w::kNdHopLimit,
                                 w::icmp6_neighbour(w::kNdSolicitation, src, group, s.target6, shar(),
                                                    false))));
  } else {
    transmit(w::ethernet(w::kBroadcastMac, shar(), w::kEtherArp,
                         w::arp(w::kArpRequest, shar(), sipr(), MacAddress{}, s.target4)));
  }
  s.timer = clock.at(now() + s.retry_time, [this, n] { resolve_timer(n); });
}

void Q8610Model::Impl::resolve_timer(unsigned n) {
  Socket& s = sockets[n];
  s.timer.reset();
  if (s.requests <= s.retries) return resolve_attempt(n);
  s.resolving = false;
  s.packets.clear();
  s.sending = false;
  s.tx_rd = s.send_end;
  s.ir |= kIrTimeout;
}

void Q8610Model::Impl::deliver_resolved(unsigned n, const MacAddress& dst) {
  Socket& s = sockets[n];
  if (s.timer) clock.cancel(*s.timer);
  s.timer.reset();
  s.resolving = false;
  std::vector<w::Bytes> frames;
  for (const w::Bytes& p : s.packets) frames.push_back(w::ethernet(dst, shar(), s.ethertype, p));
  s.packets.clear();
  emit(n, frames);
}

// Puts the frames of a datagram on the wire; SENDOK follows once the last
// of them has left.
void Q8610Model::Impl::emit(unsigned n, const std::vector<w::Bytes>& frames) {
  Socket& s = sockets[n];
  Nanos wire{0};
  for (const w::Bytes& f : frames) {
    transmit(f);
    wire += kByteTime * static_cast<long>(std::max(f.size(), w::kMinFrame) + kFrameOverhead);
  }
  s.timer = clock.at(now() + wire + timings.send_ok_extra(), [this, n] {
    Socket& so = sockets[n];
    so.timer.reset();
    so.sending = false;
    so.tx_rd = so.send_end;
    so.ir |= kIrSendOk;
  });
}

void Q8610Model::Impl::transmit(const w::Bytes& frame) {
  if (!link_up(now())) return;
  ++counters.eth_frames_sent;
  if (segment) segment->send(&self, frame);
}

}  // namespace lanrise::sim
