/*
 * Answers DHCP on a simulated segment, keeping at most one lease per client hardware address. A
 * frame passes the address, checksum and port filters, may be dropped by the loss draw, is
 * recorded, and then goes by message type to a handler that works on the lease table. Lease
 * changes and reply bytes are settled while the request is handled. The reply itself leaves from a
 * later clock event, and that event applies the down flag, the rewrite hook and the loss draw.
 */
#include <algorithm>
#include <map>
#include <set>

#include "net/hosts.h"
#include "net/packet.h"
#include "net/station_util.h"

namespace lanrise::sim {

namespace {

// An entry stays in the table after its time runs out. Code that cares about expiry compares
// expires with the clock, and only for kBound: an offer holds its address with no time limit.
struct Lease {
  enum class State { kOffered, kBound };
  Ip4 ip;
  State state;
  host::Nanos expires;
};

// Worked out while the request is still at hand and carried by value into the delayed send.
struct Destination {
  Ip4 ip;
  MacAddress mac;
};

}  // namespace

struct DhcpServer::Impl {
  Impl(DhcpServer& s, Segment& seg, DhcpServerConfig c)
      : self(s), segment(seg), config(std::move(c)), events(seg.clock()), loss(config.seed) {}

  DhcpServer& self;
  Segment& segment;
  // Must stay declared before loss: members are initialised in declaration order, and loss is
  // built from config.seed. Changing the seed later through config() has no effect on the draw.
  DhcpServerConfig config;
  detail::OwnedEvents events;
  detail::LossDraw loss;

  std::map<MacAddress, Lease> leases;
  // Addresses as integers. Nothing here removes an entry, so a declined address stays out of use
  // even after forget_leases.
  std::set<std::uint32_t> declined;
  std::vector<DhcpMessageRecord> records;
  std::uint64_t lost = 0;
  std::uint16_t ip_id = 1;
  bool down = false;
  std::uint64_t missed_while_down = 0;

  struct Renewal {
    std::uint32_t xid;
    int number;
  };
  // Only the latest transaction of a client is kept. The entry outlives the lease, so the
  // numbering goes on after a NAK, a release or forget_leases.
  std::map<MacAddress, Renewal> last_renewal;

  host::Nanos now() const { return segment.clock().now(); }

  // Takes any payload, even one that does not parse as DHCP; the type is then 0. The bytes are
  // copied because the view belongs to the caller.
  void record(bool from_server, ByteView payload) {
    int type = 0;
    if (auto v = dhcp::MessageView::parse(payload)) type = v->message_type();
    records.push_back(DhcpMessageRecord{now(), from_server, type, Bytes(payload.begin(), payload.end())});
  }

  bool in_pool(const Ip4& ip) const {
    const std::uint32_t first = ip_to_u32(config.pool_first);
    const std::uint32_t a = ip_to_u32(ip);
    return a >= first && a - first < static_cast<std::uint32_t>(std::max(config.pool_size, 0));
  }

  // Free for `client`: not declined, not the server's own, and not held by a
  // live lease or an outstanding offer of another client.
  bool usable_for(const Ip4& ip, const MacAddress& client) const {
    if (ip == kZeroIp || ip == config.server_ip || declined.contains(ip_to_u32(ip))) return false;
    return std::ranges::none_of(leases, [&](const auto& entry) {
      const auto& [mac, lease] = entry;
      // The client's own lease never blocks it. A lease of another client stops blocking at the
      // very instant it expires.
      return mac != client && lease.ip == ip && (lease.state == Lease::State::kOffered || lease.expires > now());
    });
  }

  // Picks by preference: the override, the address the client already has, the one it asks for,
  // then the lowest free pool address. Only the requested address is tested against the pool, so
  // an override may lie outside it. Nothing is reserved here; on_discover stores the result.
  std::optional<Ip4> choose(const MacAddress& client, const std::optional<Ip4>& requested) const {
    if (config.offer_override && usable_for(*config.offer_override, client)) return config.offer_override;
    if (auto it = leases.find(client); it != leases.end() && usable_for(it->second.ip, client)) return it->second.ip;
    if (requested && in_pool(*requested) && usable_for(*requested, client)) return requested;
    const std::uint32_t first = ip_to_u32(config.pool_first);
    for (int i = 0; i < config.pool_size; ++i) {
      const Ip4 ip = u32_to_ip(first + static_cast<std::uint32_t>(i));
      if (usable_for(ip, client)) return ip;
    }
    return std::nullopt;
  }

  // ---------------------------------------------------------------- replies

  dhcp::MessageBuilder reply(const dhcp::MessageView& req, std::uint8_t type) const {
    // The transaction id, flags, relay address and hardware address are echoed so that the client,
    // or a relay in between, can match the reply to its request.
    dhcp::MessageBuilder b(dhcp::kBootReply, type, req.xid());
    b.htype(req.htype()).hlen(req.hlen()).flags(req.flags()).giaddr(req.giaddr()).chaddr16(req.chaddr());
    b.option_ip(dhcp::kOptServerId, config.server_ip);
    return b;
  }

  dhcp::MessageBuilder lease_reply(const dhcp::MessageView& req, std::uint8_t type, const Ip4& yiaddr) const {
    dhcp::MessageBuilder b = reply(req, type);
    b.yiaddr(yiaddr);
    // RFC 2131 table 3: an ACK echoes ciaddr, an OFFER carries 0.
    if (type == dhcp::kAck) b.ciaddr(req.ciaddr());
    b.option_u32(dhcp::kOptLeaseTime, config.lease_seconds)
        .option_ip(dhcp::kOptSubnetMask, config.netmask)
        .option_ip(dhcp::kOptRouter, config.router)
        .option_ip(dhcp::kOptDns, config.dns);
    return b;
  }

  // The server resolves nothing by ARP: a reply goes to the broadcast address
  // or straight to the client's hardware address.
  static Destination destination(const dhcp::MessageView& req, std::uint8_t type) {
    if (type == dhcp::kNak || req.broadcast_flag() || req.ciaddr() == kZeroIp) return {kBroadcastIp, kBroadcastMac};
    return {req.ciaddr(), req.client_mac()};
  }

  void put_udp(ByteView payload, const Destination& to, std::uint16_t dst_port) {
    // The checksums are computed here, after any rewrite, so a mutated payload still travels in a
    // valid UDP datagram.
    segment.send(&self, build_udp_frame(to.mac, config.mac, config.server_ip, to.ip, dhcp::kServerPort, dst_port,
                                        payload, ip_id++));
  }

  void send_later(const dhcp::MessageView& req, const dhcp::MessageBuilder& b, std::uint8_t type) {
    // The payload and destination are built now because req is only a view of the incoming bytes,
    // which need not exist when the event runs.
    Bytes payload = b.build(dhcp::kMinReplySize);
    const Destination to = destination(req, type);
    events.after(config.reply_delay, [this, payload = std::move(payload), to]() mutable {
      // Tested when the reply is due, not when it was scheduled: a server that went down and came
      // back within the delay still sends it.
      if (down) {
        ++missed_while_down;
        return;
      }
      // The hook runs before the loss draw, so it also sees replies that are then lost. Recording
      // comes last and holds just what is sent.
      if (config.mutate_reply) config.mutate_reply(payload);
      if (loss.lose(config.loss)) {
        ++lost;
        return;
      }
      record(true, payload);
      put_udp(payload, to, dhcp::kClientPort);
    });
  }

  void nak(const dhcp::MessageView& req) { send_later(req, reply(req, dhcp::kNak), dhcp::kNak); }

  void ack(const dhcp::MessageView& req, const MacAddress& client, const Ip4& ip) {
    // The binding is made before the ACK is sent, so it stands even if the ACK is lost. The
    // temporary copies ip before the assignment, which matters because on_renewal can pass a
    // reference into this same entry.
    leases[client] = Lease{ip, Lease::State::kBound, now() + std::chrono::seconds(config.lease_seconds)};
    send_later(req, lease_reply(req, dhcp::kAck, ip), dhcp::kAck);
  }

  // The client's number for the renewal `m` belongs to: a new transaction id
  // from this client opens its next one.
  int renewal_number(const dhcp::MessageView& m, const MacAddress& client) {
    // Transaction ids 7, 7, 9 from one client give the numbers 1, 1, 2.
    auto [it, fresh] = last_renewal.try_emplace(client, Renewal{m.xid(), 1});
    if (!fresh && it->second.xid != m.xid()) it->second = Renewal{m.xid(), it->second.number + 1};
    return it->second.number;
  }

  // Another free pool address for a client that holds `current`.
  std::optional<Ip4> other_address(const MacAddress& client, const Ip4& current) const {
    const std::uint32_t first = ip_to_u32(config.pool_first);
    for (int i = 0; i < config.pool_size; ++i) {
      const Ip4 ip = u32_to_ip(first + static_cast<std::uint32_t>(i));
      // The current address has to be excluded by name, since usable_for accepts an address its
      // own client holds.
      if (ip != current && usable_for(ip, client)) return ip;
    }
    return std::nullopt;
  }

  void on_renewal(const dhcp::MessageView& m, const MacAddress& client, const Ip4& ciaddr) {
    auto it = leases.find(client);
    const bool bound = it != leases.end() && it->second.state == Lease::State::kBound;
    // Counted before any knob is looked at, so renewals_heard includes renewals that get a NAK and
    // those of clients without a binding.
    const int number = renewal_number(m, client);
    if (config.nak_requests) return nak(m);
    // An empty optional never equals a number, so an unset knob matches nothing. A retransmission
    // has the same number and gets the NAK again, although the binding is already gone.
    if (config.nak_renewal == number) {
      if (bound) leases.erase(it);
      return nak(m);
    }
    if (config.move_renewal == number && bound) {
      // A retransmission still names the old address; the binding has moved.
      if (it->second.ip != ciaddr) return ack(m, client, it->second.ip);
      // Say a client bound to .100 is moved to .101: its retransmission still carries .100,
      // differs from the lease and gets .101 again. If no other address is free, control falls
      // through to an ordinary renewal.
      if (auto next = other_address(client, ciaddr)) return ack(m, client, *next);
    }
    if (bound && it->second.ip == ciaddr) return ack(m, client, ciaddr);
    return nak(m);
  }

  // ---------------------------------------------------------------- requests

  void on_discover(const dhcp::MessageView& m) {
    const MacAddress client = m.client_mac();
    auto ip = choose(client, m.option_ip(dhcp::kOptRequestedIp));
    if (!ip) return;  // pool exhausted: a server stays silent
    // A new entry is value-initialised, which makes its state kOffered, so the test below stores
    // the offer. A bound client that is offered a different address loses its old binding here.
    auto& lease = leases[client];
    // A bound client that rediscovers keeps its binding until it requests.
    if (!(lease.state == Lease::State::kBound && lease.ip == *ip))
      lease = Lease{*ip, Lease::State::kOffered, now()};
    send_later(m, lease_reply(m, dhcp::kOffer, *ip), dhcp::kOffer);
  }

  // The fields present decide the case: a server id means the client is answering an offer, a
  // nonzero ciaddr a renewal, and a requested address alone a reboot. A request with none of these
  // gets no answer.
  void on_request(const dhcp::MessageView& m) {
    const MacAddress client = m.client_mac();
    const auto server_id = m.option_ip(dhcp::kOptServerId);
    const auto requested = m.option_ip(dhcp::kOptRequestedIp);
    const Ip4 ciaddr = m.ciaddr();
    auto it = leases.find(client);

    if (server_id) {
      if (*server_id != config.server_ip) {
        // The client chose another server: withdraw our offer, say nothing.
        if (it != leases.end() && it->second.state == Lease::State::kOffered) leases.erase(it);
        return;
      }
      if (config.nak_requests) return nak(m);
      const Ip4 want = requested ? *requested : ciaddr;
      // An offered or a bound lease will do, so a REQUEST repeated after a lost ACK is
      // acknowledged again. The declined test catches an address that another client declined
      // after it was offered here.
      if (it != leases.end() && it->second.ip == want && !declined.contains(ip_to_u32(want))) return ack(m, client, want);
      return nak(m);
    }
    // Renewing or rebinding: only a binding we know for that address.
    if (ciaddr != kZeroIp) return on_renewal(m, client, ciaddr);
    if (requested) {
      // INIT-REBOOT (RFC 2131 4.3.2): silent about clients we have no record of.
      if (it == leases.end() || it->second.state != Lease::State::kBound) return;
      if (config.nak_requests || it->second.ip != *requested) return nak(m);
      return ack(m, client, *requested);
    }
  }

  bool names_us_or_nobody(const dhcp::MessageView& m) const {
    auto sid = m.option_ip(dhcp::kOptServerId);
    return !sid || *sid == config.server_ip;
  }

  void on_decline(const dhcp::MessageView& m) {
    if (!names_us_or_nobody(m)) return;
    auto addr = m.option_ip(dhcp::kOptRequestedIp);
    if (!addr) return;
    // Marked even if the sender holds no lease on it. Only the sender's own lease is dropped
    // below.
    declined.insert(ip_to_u32(*addr));
    if (auto it = leases.find(m.client_mac()); it != leases.end() && it->second.ip == *addr) leases.erase(it);
  }

  void on_release(const dhcp::MessageView& m) {
    if (!names_us_or_nobody(m)) return;
    if (auto it = leases.find(m.client_mac()); it != leases.end() && it->second.ip == m.ciaddr()) leases.erase(it);
  }

  void on_dhcp(ByteView payload) {
    if (loss.lose(config.loss)) {
      ++lost;
      return;
    }
    // Recorded before validation, so messages() also shows payloads that are ignored below.
    record(false, payload);
    auto m = dhcp::MessageView::parse(payload);
    if (!m || m->op() != dhcp::kBootRequest || !m->has_cookie()) return;
    switch (m->message_type()) {
      case dhcp::kDiscover: return on_discover(*m);
      case dhcp::kRequest: return on_request(*m);
      case dhcp::kDecline: return on_decline(*m);
      case dhcp::kRelease: return on_release(*m);
      default: return;  // INFORM and server-to-client types are not served
    }
  }

  bool addressed_to_us(const Ip4& dst) const {
    if (dst == kBroadcastIp || dst == config.server_ip) return true;
    const std::uint32_t mask = ip_to_u32(config.netmask);
    return (ip_to_u32(dst) & ~mask) == ~mask && (ip_to_u32(dst) & mask) == (ip_to_u32(config.server_ip) & mask);
  }

  void on_frame(ByteView frame) {
    auto eth = parse_ethernet(frame);
    if (!eth || (eth->dst != config.mac && eth->dst != kBroadcastMac)) return;
    if (down) {
      // Only valid UDP to the server port counts as missed; ARP requests are dropped uncounted.
      if (auto u = parse_udp_frame(frame); u && u->udp.dst_port == dhcp::kServerPort) ++missed_while_down;
      return;
    }
    if (eth->ethertype == kEtherTypeArp) {
      // Answering for its own address lets a client unicast renewals here.
      auto a = parse_arp(eth->payload);
      if (a && a->op == kArpRequest && a->target_ip == config.server_ip)
        segment.send(&self, build_arp_frame(ArpPacket{kArpReply, config.mac, config.server_ip, a->sender_mac,
                                                      a->sender_ip}));
      return;
    }
    auto u = parse_udp_frame(frame);
    if (!u || !addressed_to_us(u->ip.dst) || u->udp.dst_port != dhcp::kServerPort) return;
    on_dhcp(u->udp.payload);
  }
};

DhcpServer::DhcpServer(Segment& segment, DhcpServerConfig config)
    : impl_(std::make_unique<Impl>(*this, segment, std::move(config))) {
  // Comes after impl_ is built, since on_frame goes straight to it.
  segment.attach(this);
}

DhcpServer::~DhcpServer() { impl_->segment.detach(this); }

void DhcpServer::on_frame(std::span<const std::uint8_t> frame) { impl_->on_frame(frame); }
std::string DhcpServer::station_name() const { return impl_->config.name; }
DhcpServerConfig& DhcpServer::config() { return impl_->config; }
void DhcpServer::forget_leases() { impl_->leases.clear(); }
const std::vector<DhcpMessageRecord>& DhcpServer::messages() const { return impl_->records; }

std::optional<Ip4> DhcpServer::bound_address(const MacAddress& client) const {
  auto it = impl_->leases.find(client);
  // At the exact instant of expiry the client no longer counts as bound.
  if (it == impl_->leases.end() || it->second.state != Lease::State::kBound || it->second.expires <= impl_->now())
    return std::nullopt;
  return it->second.ip;
}

void DhcpServer::send_raw(std::span<const std::uint8_t> payload, Ip4 dst_ip, MacAddress dst_mac,
                          std::uint16_t dst_port) {
  impl_->record(true, payload);
  impl_->put_udp(payload, Destination{dst_ip, dst_mac}, dst_port);
}

std::vector<Ip4> DhcpServer::declined_addresses() const {
  std::vector<Ip4> out;
  for (auto a : impl_->declined) out.push_back(u32_to_ip(a));
  return out;
}

std::uint64_t DhcpServer::messages_lost() const { return impl_->lost; }
void DhcpServer::set_down(bool down) { impl_->down = down; }
bool DhcpServer::down() const { return impl_->down; }
std::uint64_t DhcpServer::messages_missed_while_down() const { return impl_->missed_while_down; }
int DhcpServer::renewals_heard(const MacAddress& client) const {
  auto it = impl_->last_renewal.find(client);
  return it == impl_->last_renewal.end() ? 0 : it->second.number;
}

}  // namespace lanrise::sim
