// The virtual Ethernet segment: a hub joining the controller model, the
// simulated hosts and, optionally, a bridge to a real TAP device. Frames are
// Ethernet II frames without the FCS, as a capture shows them.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "kernel/virtual_clock.h"
#include "net/output_file.h"

namespace lanrise::sim {

using MacAddress = std::array<std::uint8_t, 6>;

class Segment;

class Station {
 public:
  virtual ~Station() = default;
  // A frame another station sent, delivered once its wire time has passed.
  virtual void on_frame(std::span<const std::uint8_t> frame) = 0;
  virtual std::string station_name() const = 0;
};

class Segment {
 public:
  explicit Segment(host::VirtualClock& clock);
  ~Segment();

  void attach(Station* station);
  void detach(Station* station);

  // Puts a frame on the wire. Frames shorter than 60 bytes are padded; it is
  // delivered to every other attached station after the frame's wire time at
  // 100 Mbit/s, and captured. The segment is one shared medium: a frame sent
  // while another is still on the wire waits for it, so frames arrive in the
  // order they were sent and never overlap. Stations may send from on_frame.
  void send(Station* from, std::span<const std::uint8_t> frame);

  // Writes every frame on the segment to a pcap file (link type Ethernet).
  // False when the file cannot be written; pcap_file().error() says why, and
  // says so too for a write that fails later in the run.
  bool open_pcap(const std::string& path);
  OutputFile& pcap_file();

  // Drops each frame with this probability, decided by a seeded generator so
  // that runs repeat.
  void set_loss(double probability, std::uint64_t seed = 1);

  std::uint64_t frames_sent() const;
  std::uint64_t frames_dropped() const;
  // Frame copies handed to stations (one frame reaching three stations is 3).
  std::uint64_t frames_delivered() const;
  std::uint64_t bytes_sent() const;
  // When the wire is free again after the last frame sent (0 before any).
  host::Nanos last_frame_end() const;

  bool attached(const Station* station) const;
  // False when the capture lost a frame or could not be closed.
  bool close_pcap();

  // Time a frame of `frame_bytes` (padded, without FCS) occupies the wire:
  // preamble and start delimiter, the frame, the FCS and the inter-frame gap,
  // 80 ns per byte at 100 Mbit/s.
  static host::Nanos wire_time(std::size_t frame_bytes);

  host::VirtualClock& clock();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace lanrise::sim
