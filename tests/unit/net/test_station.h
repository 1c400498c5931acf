// A bare station for the network tests: it keeps every frame it receives with
// the time it arrived and sends whatever the test hands it.
#pragma once

#include <string>
#include <vector>

#include "Sim/net/packet.h"
#include "Sim/net/segment.h"

namespace lanrise::sim::test {

struct Received {
  host::Nanos when;
  Bytes frame;
};

class TestStation : public Station {
 public:
  TestStation(Segment& segment, MacAddress mac, std::string name = "test")
      : segment_(segment), mac_(mac), name_(std::move(name)) {
    segment_.attach(this);
  }
  ~TestStation() override { segment_.detach(this); }

  void on_frame(std::span<const std::uint8_t> frame) override {
    received.push_back({segment_.clock().now(), Bytes(frame.begin(), frame.end())});
  }
  std::string station_name() const override { return name_; }

  void send(ByteView frame) { segment_.send(this, frame); }
  const MacAddress& mac() const { return mac_; }

  // Received UDP datagrams (checksums verified) to `dst_port`.
  std::vector<Received> udp_to(std::uint16_t dst_port) const {
    std::vector<Received> out;
    for (const auto& r : received)
      if (auto u = parse_udp_frame(r.frame); u && u->udp.dst_port == dst_port) out.push_back(r);
    return out;
  }

  std::vector<ArpPacket> arp() const {
    std::vector<ArpPacket> out;
    for (const auto& r : received)
      if (auto e = parse_ethernet(r.frame); e && e->ethertype == kEtherTypeArp)
        if (auto a = parse_arp(e->payload)) out.push_back(*a);
    return out;
  }

  std::vector<Received> received;

 private:
  Segment& segment_;
  MacAddress mac_;
  std::string name_;
};

}  // namespace lanrise::sim::test
