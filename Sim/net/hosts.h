// Simulated stations on the virtual segment: an IPv4 host that answers ARP and
// ping and exchanges UDP, and a DHCP server with scenario knobs.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "net/segment.h"

namespace lanrise::sim {

using Ip4 = std::array<std::uint8_t, 4>;

struct UdpDatagram {
  Ip4 src_ip;
  std::uint16_t src_port;
  Ip4 dst_ip;
  std::uint16_t dst_port;
  std::vector<std::uint8_t> payload;
};

class SimHost : public Station {
 public:
  SimHost(Segment& segment, std::string name, MacAddress mac, Ip4 ip, Ip4 netmask);
  ~SimHost() override;

  void on_frame(std::span<const std::uint8_t> frame) override;
  std::string station_name() const override;

  // Sends `count` echo requests to `target`, one every `interval`; each reply
  // is counted. ARP resolution first, as a real host would.
  void ping(Ip4 target, int count, host::Nanos interval);
  int ping_replies() const;
  int pings_sent() const;

  void send_udp(Ip4 dst, std::uint16_t src_port, std::uint16_t dst_port, std::span<const std::uint8_t> payload);
  // Datagrams received for this host (any port), oldest first.
  const std::vector<UdpDatagram>& received_udp() const;
  // Answers every datagram arriving at `port` with the same payload.
  void set_udp_echo(std::uint16_t port);

  MacAddress mac() const;
  Ip4 ip() const;
  // Round-trip times of the answered echo requests, in the order answered.
  const std::vector<host::Nanos>& ping_rtts() const;
  int arp_requests_sent() const;
  int arp_requests_answered() const;
  std::optional<MacAddress> arp_lookup(const Ip4& ip) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

struct DhcpServerConfig {
  std::string name = "dhcp";
  MacAddress mac{0x02, 0x00, 0x00, 0x00, 0x00, 0x67};
  Ip4 server_ip{192, 168, 1, 1};
  Ip4 pool_first{192, 168, 1, 100};
  int pool_size = 50;
  Ip4 netmask{255, 255, 255, 0};
  Ip4 router{192, 168, 1, 1};
  Ip4 dns{192, 168, 1, 1};
  std::uint32_t lease_seconds = 86400;
  host::Nanos reply_delay{0};
  double loss = 0.0;            // share of this server's incoming and outgoing messages dropped
  std::uint64_t seed = 1;
  bool nak_requests = false;    // answer every REQUEST with a NAK
  // Renewals (a REQUEST carrying the client's address in ciaddr, as RENEWING
  // and REBINDING clients send it) are numbered from 1 per client by
  // transaction; a retransmission keeps its number and gets the answer the
  // first copy got.
  std::optional<int> nak_renewal;   // NAK this renewal and forget the binding
  std::optional<int> move_renewal;  // ACK this renewal with another pool address
  std::optional<Ip4> offer_override;  // offer this address first (for example one a host holds)
  // Rewrites the UDP payload of every reply just before it is sent (after the
  // reply delay), for servers that send broken or hostile replies. The reply
  // is recorded as rewritten.
  std::function<void(std::vector<std::uint8_t>&)> mutate_reply;
};

struct DhcpMessageRecord {
  host::Nanos when;
  bool from_server;
  int type;                     // value of option 53, 0 if absent
  std::vector<std::uint8_t> bytes;  // the UDP payload
};

class DhcpServer : public Station {
 public:
  DhcpServer(Segment& segment, DhcpServerConfig config);
  ~DhcpServer() override;

  void on_frame(std::span<const std::uint8_t> frame) override;
  std::string station_name() const override;

  DhcpServerConfig& config();
  // Forgets every lease, as a server that restarts without a lease file.
  void forget_leases();
  // Every DHCP message this server saw or sent.
  const std::vector<DhcpMessageRecord>& messages() const;
  std::optional<Ip4> bound_address(const MacAddress& client) const;

  // Sends `payload` as it is, at once, from the server's MAC, address and
  // port 67 to `dst_ip`:`dst_port` at `dst_mac`: no delay, loss or rewrite.
  // Recorded like any reply.
  void send_raw(std::span<const std::uint8_t> payload, Ip4 dst_ip = {255, 255, 255, 255},
                MacAddress dst_mac = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, std::uint16_t dst_port = 68);
  // Addresses a client declined; never offered again.
  std::vector<Ip4> declined_addresses() const;
  // Incoming and outgoing messages the loss knob dropped (not in messages()).
  std::uint64_t messages_lost() const;

  // A server that is down hears nothing (DHCP or ARP) and sends nothing, not
  // even replies it had scheduled before; its leases survive, as a server's
  // lease file does over a restart.
  void set_down(bool down);
  bool down() const;
  // DHCP messages that reached the server while it was down, and the replies
  // it had scheduled and dropped.
  std::uint64_t messages_missed_while_down() const;
  // Renewal transactions heard from `client` so far (see DhcpServerConfig::nak_renewal).
  int renewals_heard(const MacAddress& client) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace lanrise::sim
