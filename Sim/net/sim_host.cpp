/*
 * Simulates an IPv4 station on the virtual segment that resolves addresses with ARP, sends and
 * answers pings, and sends, records and optionally echoes UDP datagrams. Incoming frames are
 * filtered by destination MAC in on_frame and go on to on_arp or on_ipv4. Outgoing pings and
 * datagrams go through route, which transmits at once when the MAC is known and otherwise parks
 * the packet until learn sees an ARP message from that address. Retries and pings are events on
 * the segment's clock, so they happen only as that clock advances.
 */
#include <map>
#include <set>

#include "net/hosts.h"
#include "net/packet.h"
#include "net/station_util.h"

namespace lanrise::sim {

namespace {
// A host tries an unresolved address this many times, one request a second,
// and gives up one second after the last request, dropping what waited.
constexpr int kArpAttempts = 3;
constexpr host::Nanos kArpRetryInterval = std::chrono::seconds(1);
// Shared by all simulated hosts. It marks echo requests made by ping(), so that other ICMP traffic
// stays out of the ping counters.
constexpr std::uint16_t kPingId = 0x4c52;
}  // namespace

struct SimHost::Impl {
  Impl(SimHost& s, Segment& seg, std::string n, MacAddress m, Ip4 i, Ip4 nm)
      : self(s), segment(seg), name(std::move(n)), mac(m), ip(i), netmask(nm), events(seg.clock()) {}

  SimHost& self;
  Segment& segment;
  std::string name;
  MacAddress mac;
  Ip4 ip;
  Ip4 netmask;
  detail::OwnedEvents events;

  std::map<Ip4, MacAddress> arp_cache;
  struct Resolution {
    std::vector<Bytes> waiting;  // IPv4 packets, sent once the address resolves
    int attempts = 0;
  };
  // An entry exists only while its address is being resolved. Its presence stops route from
  // starting a second series of requests.
  std::map<Ip4, Resolution> resolving;
  int arp_sent = 0;
  int arp_answered = 0;

  std::vector<UdpDatagram> udp;
  std::set<std::uint16_t> echo_ports;
  std::uint16_t ip_id = 1;

  std::uint16_t next_seq = 1;
  int pings_sent = 0;
  int ping_replies = 0;
  // Keyed by sequence number. An unanswered ping leaves its entry here until the 16-bit sequence
  // comes round again and overwrites it.
  std::map<std::uint16_t, host::Nanos> ping_sent_at;
  std::vector<host::Nanos> rtts;

  bool is_broadcast(const Ip4& dst) const {
    if (dst == kBroadcastIp) return true;
    const std::uint32_t m = ip_to_u32(netmask);
    return m != 0xffffffffu && (ip_to_u32(dst) & ~m) == ~m && (ip_to_u32(dst) & m) == (ip_to_u32(ip) & m);
  }

  bool for_me(const Ip4& dst) const { return dst == ip || is_broadcast(dst); }

  void put(const Bytes& frame) { segment.send(&self, frame); }

  void send_arp_request(const Ip4& target) {
    ++arp_sent;
    put(build_arp_frame(ArpPacket{kArpRequest, mac, ip, kZeroMac, target}));
  }

  // Runs when a packet really leaves, not when ping() builds it. A ping parked for ARP is
  // therefore timed without the resolution delay, and one dropped with an unresolved address is
  // not counted as sent.
  void on_ip_packet_sent(ByteView ip_packet) {
    auto p = parse_ipv4(ip_packet);
    if (!p || p->protocol != kIpProtoIcmp) return;
    if (auto e = parse_icmp_echo(p->payload); e && e->type == kIcmpEchoRequest && e->id == kPingId) {
      ++pings_sent;
      ping_sent_at[e->seq] = segment.clock().now();
    }
  }

  void transmit(const MacAddress& dst_mac, const Bytes& ip_packet) {
    on_ip_packet_sent(ip_packet);
    put(build_ethernet(dst_mac, mac, kEtherTypeIpv4, ip_packet));
  }

  // Sends an IPv4 packet to `dst`, resolving its hardware address first.
  void route(const Ip4& dst, Bytes ip_packet) {
    // There is no gateway: a destination outside the netmask is also looked up and resolved
    // directly on the segment.
    if (is_broadcast(dst)) return transmit(kBroadcastMac, ip_packet);
    if (auto it = arp_cache.find(dst); it != arp_cache.end()) return transmit(it->second, ip_packet);
    auto [it, fresh] = resolving.try_emplace(dst);
    it->second.waiting.push_back(std::move(ip_packet));
    // The packet is queued before the first request goes out, so an answer handled during that
    // send would already find it. Later packets for the same address just join the queue.
    if (fresh) arp_attempt(dst);
  }

  void arp_attempt(const Ip4& target) {
    auto it = resolving.find(target);
    if (it == resolving.end()) return;  // resolved meanwhile
    // With three attempts the requests leave at 0, 1 and 2 s, and the call at 3 s lands here.
    if (it->second.attempts == kArpAttempts) {
      resolving.erase(it);
      return;
    }
    ++it->second.attempts;
    send_arp_request(target);
    // This event is not cancelled when the address resolves; it finds no entry and stops. Cache
    // entries are never removed, so no new resolution can start that a leftover event would
    // disturb.
    events.after(kArpRetryInterval, [this, target] { arp_attempt(target); });
  }

  void learn(const Ip4& who, const MacAddress& at) {
    // None of these can serve as a neighbour's address; a zero sender IP is what an ARP probe
    // carries.
    if (who == kZeroIp || at == kZeroMac || at == kBroadcastMac) return;
    arp_cache[who] = at;
    auto it = resolving.find(who);
    if (it == resolving.end()) return;
    // The queue is taken out of the map before sending, so nothing set off by a transmission can
    // change the list being walked.
    std::vector<Bytes> waiting = std::move(it->second.waiting);
    resolving.erase(it);
    for (const Bytes& p : waiting) transmit(at, p);
  }

  void on_arp(const ArpPacket& a) {
    if (a.target_ip != ip) {
      // RFC 826: refresh what we know, add nothing for others' conversations.
      if (arp_cache.contains(a.sender_ip)) arp_cache[a.sender_ip] = a.sender_mac;
      return;
    }
    learn(a.sender_ip, a.sender_mac);
    if (a.op == kArpRequest) {
      ++arp_answered;
      // A prober asking with sender 0.0.0.0 still gets the reply at its MAC.
      put(build_arp_frame(ArpPacket{kArpReply, mac, ip, a.sender_mac, a.sender_ip}));
    }
  }

  void on_ipv4(const EthernetFrame& eth, const Ipv4Packet& p) {
    if (!p.checksum_ok || !for_me(p.dst)) return;
    // Fragments are not reassembled; nothing on this segment sends them.
    if ((p.flags_fragment & kIpv4FragmentMask) != 0) return;
    if (p.protocol == kIpProtoIcmp) {
      auto e = parse_icmp_echo(p.payload);
      if (!e || !e->checksum_ok) return;
      if (e->type == kIcmpEchoRequest && p.dst == ip) {
        // Echo straight back to the sender's MAC: the request just proved it.
        transmit(eth.src, build_ipv4(ip, p.src, kIpProtoIcmp,
                                     build_icmp_echo(kIcmpEchoReply, e->id, e->seq, e->data), ip_id++));
      } else if (e->type == kIcmpEchoReply && e->id == kPingId) {
        // Counts duplicates too, while rtts gains one entry per recorded request, so the two
        // numbers can differ.
        ++ping_replies;
        if (auto it = ping_sent_at.find(e->seq); it != ping_sent_at.end()) {
          rtts.push_back(segment.clock().now() - it->second);
          ping_sent_at.erase(it);
        }
      }
      return;
    }
    if (p.protocol != kIpProtoUdp) return;
    auto u = parse_udp(p);
    if (!u || !u->checksum_ok) return;
    udp.push_back(UdpDatagram{p.src, u->src_port, p.dst, u->dst_port, Bytes(u->payload.begin(), u->payload.end())});
    // A sender without an address cannot be answered. The echo swaps the ports and uses the host's
    // own IP as source, even for a broadcast datagram.
    if (echo_ports.contains(u->dst_port) && p.src != kZeroIp) {
      transmit(eth.src, build_ipv4(ip, p.src, kIpProtoUdp, build_udp(ip, p.src, u->dst_port, u->src_port, u->payload),
                                   ip_id++));
    }
  }
};

SimHost::SimHost(Segment& segment, std::string name, MacAddress mac, Ip4 ip, Ip4 netmask)
    : impl_(std::make_unique<Impl>(*this, segment, std::move(name), mac, ip, netmask)) {
  segment.attach(this);
}

// Detaching comes first, while impl_ still exists, because on_frame reads it.
SimHost::~SimHost() { impl_->segment.detach(this); }

void SimHost::on_frame(std::span<const std::uint8_t> frame) {
  auto eth = parse_ethernet(frame);
  if (!eth || (eth->dst != impl_->mac && eth->dst != kBroadcastMac)) return;
  if (eth->ethertype == kEtherTypeArp) {
    if (auto a = parse_arp(eth->payload)) impl_->on_arp(*a);
  } else if (eth->ethertype == kEtherTypeIpv4) {
    if (auto p = parse_ipv4(eth->payload)) impl_->on_ipv4(*eth, *p);
  }
}

std::string SimHost::station_name() const { return impl_->name; }

void SimHost::ping(Ip4 target, int count, host::Nanos interval) {
  Impl& h = *impl_;
  for (int i = 0; i < count; ++i) {
    // The first ping is an event with zero delay, so nothing is sent inside this call. A count of
    // 3 at one second fires at 0, 1 and 2 s.
    h.events.after(interval * i, [&h, target] {
      // Taken when the event fires, so overlapping ping() series still get distinct numbers.
      const std::uint16_t seq = h.next_seq++;
      static constexpr std::uint8_t kData[] = "lanrise ping payload 0123456789";
      h.route(target, build_ipv4(h.ip, target, kIpProtoIcmp,
                                 build_icmp_echo(kIcmpEchoRequest, kPingId, seq, ByteView(kData, sizeof kData - 1)),
                                 h.ip_id++));
    });
  }
}

int SimHost::ping_replies() const { return impl_->ping_replies; }
int SimHost::pings_sent() const { return impl_->pings_sent; }
const std::vector<host::Nanos>& SimHost::ping_rtts() const { return impl_->rtts; }

void SimHost::send_udp(Ip4 dst, std::uint16_t src_port, std::uint16_t dst_port, std::span<const std::uint8_t> payload) {
  Impl& h = *impl_;
  h.route(dst, build_ipv4(h.ip, dst, kIpProtoUdp, build_udp(h.ip, dst, src_port, dst_port, payload), h.ip_id++));
}

const std::vector<UdpDatagram>& SimHost::received_udp() const { return impl_->udp; }
void SimHost::set_udp_echo(std::uint16_t port) { impl_->echo_ports.insert(port); }
MacAddress SimHost::mac() const { return impl_->mac; }
Ip4 SimHost::ip() const { return impl_->ip; }
int SimHost::arp_requests_sent() const { return impl_->arp_sent; }
int SimHost::arp_requests_answered() const { return impl_->arp_answered; }

// Reads the cache only; a miss does not start a resolution.
std::optional<MacAddress> SimHost::arp_lookup(const Ip4& ip) const {
  auto it = impl_->arp_cache.find(ip);
  if (it == impl_->arp_cache.end()) return std::nullopt;
  return it->second;
}

}  // namespace lanrise::sim
