/*
 * Simulates a shared Ethernet wire on a virtual clock. Sending computes when the frame will have
 * left the wire, records it in the optional capture, draws for loss and schedules one clock event
 * that hands the bytes to the receivers. Receivers are fixed at send time but checked again at
 * delivery, so stations can come and go in between. Pending events refer back to the segment,
 * which therefore cancels them when it is destroyed.
 */
#include "net/segment.h"

#include <algorithm>
#include <cstdio>
#include <set>
#include <utility>
#include <vector>

#include "net/packet.h"
#include "net/station_util.h"

namespace lanrise::sim {

namespace {

// Shifts put the lowest byte first whatever the host's byte order: 0xa1b2c3d4 is stored as d4 c3
// b2 a1, from which pcap readers recognise the order of the other fields.
void put_le32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.insert(out.end(), {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                         static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)});
}

void put_le16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.insert(out.end(), {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)});
}

constexpr std::uint32_t kPcapMagicMicros = 0xa1b2c3d4;
constexpr std::uint32_t kLinkTypeEthernet = 1;
constexpr std::uint32_t kSnapLen = 65535;

}  // namespace

struct Segment::Impl {
  explicit Impl(host::VirtualClock& c) : clock(c) {}

  // Held by reference and used by the destructor, so the clock must outlive the segment.
  host::VirtualClock& clock;
  // Each attachment gets its own number, so a station that detaches (and
  // perhaps attaches again) while a frame is in flight is recognised as gone
  // for that frame without touching the possibly destroyed object.
  std::vector<std::pair<Station*, std::uint64_t>> stations;
  std::uint64_t next_attachment = 1;
  // End of the last frame queued, which may lie ahead of the clock's current time.
  host::Nanos wire_free_at{0};
  std::set<host::VirtualClock::EventId> in_flight;

  OutputFile pcap;
  std::vector<std::uint8_t> record;
  double loss = 0.0;
  detail::LossDraw draw{1};

  std::uint64_t sent = 0;
  std::uint64_t dropped = 0;
  std::uint64_t delivered = 0;
  std::uint64_t bytes = 0;

  bool current(Station* s, std::uint64_t id) const {
    return std::any_of(stations.begin(), stations.end(),
                       [&](const auto& e) { return e.first == s && e.second == id; });
  }

  // The time is split into seconds and leftover microseconds, so 1,500,000 us becomes 1 and
  // 500000; fractions of a microsecond are cut off. The size goes in twice, as captured length and
  // as original length.
  void capture(host::Nanos when, ByteView frame) {
    if (!pcap.is_open() || pcap.failed()) return;
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(when).count();
    record.clear();
    put_le32(record, static_cast<std::uint32_t>(us / 1000000));
    put_le32(record, static_cast<std::uint32_t>(us % 1000000));
    put_le32(record, static_cast<std::uint32_t>(frame.size()));
    put_le32(record, static_cast<std::uint32_t>(frame.size()));
    record.insert(record.end(), frame.begin(), frame.end());
    // One write per frame, so that a capture can be read while the run goes
    // on and survives a run that is killed.
    pcap.write(record);
  }

  bool lose() { return draw.lose(loss); }
};

Segment::Segment(host::VirtualClock& clock) : impl_(std::make_unique<Impl>(clock)) {}

Segment::~Segment() {
  for (auto id : impl_->in_flight) impl_->clock.cancel(id);
}

// Attaching again while attached keeps the old number, so frames in flight still arrive.
void Segment::attach(Station* station) {
  if (station == nullptr || attached(station)) return;
  impl_->stations.emplace_back(station, impl_->next_attachment++);
}

// A station must be detached before it is destroyed, since the list holds bare pointers. Frames
// already under way stay scheduled and skip it.
void Segment::detach(Station* station) {
  std::erase_if(impl_->stations, [&](const auto& e) { return e.first == station; });
}

bool Segment::attached(const Station* station) const {
  return std::any_of(impl_->stations.begin(), impl_->stations.end(),
                     [&](const auto& e) { return e.first == station; });
}

// A minimum frame of 60 bytes gives (8 + 60 + 4 + 12) * 80 = 6720 ns.
host::Nanos Segment::wire_time(std::size_t frame_bytes) {
  return host::Nanos{static_cast<std::int64_t>((8 + frame_bytes + 4 + 12) * 80)};
}

void Segment::send(Station* from, std::span<const std::uint8_t> frame) {
  Impl& s = *impl_;
  // The event outlives this call, so it needs its own copy of the sender's bytes.
  Bytes bytes(frame.begin(), frame.end());
  if (bytes.size() < kMinFrameSize) bytes.resize(kMinFrameSize, 0);

  // Two 60-byte frames sent at time 0 on an idle wire arrive at 6720 and 13440 ns.
  const host::Nanos start = std::max(s.clock.now(), s.wire_free_at);
  const host::Nanos arrival = start + wire_time(bytes.size());
  s.wire_free_at = arrival;
  ++s.sent;
  s.bytes += bytes.size();
  // Comes before the loss draw, so lost frames appear in the capture too, stamped with the end of
  // their wire time.
  s.capture(arrival, bytes);

  // A lost frame still took its time on the wire: it was sent and corrupted.
  if (s.lose()) {
    ++s.dropped;
    return;
  }

  std::vector<std::pair<Station*, std::uint64_t>> to;
  for (const auto& e : s.stations)
    if (e.first != from) to.push_back(e);
  if (to.empty()) return;

  // The callback must know its own event id, which exists only once the event is scheduled; the
  // shared cell is filled in afterwards.
  auto id = std::make_shared<host::VirtualClock::EventId>(0);
  *id = s.clock.at(arrival, [this, id, to = std::move(to), bytes = std::move(bytes)] {
    impl_->in_flight.erase(*id);
    for (const auto& [station, attachment] : to) {
      // Checked at each hand-over: an earlier receiver may have detached a
      // later one from inside its on_frame.
      if (!impl_->current(station, attachment)) continue;
      ++impl_->delivered;
      station->on_frame(bytes);
    }
  });
  s.in_flight.insert(*id);
}

bool Segment::open_pcap(const std::string& path) {
  OutputFile& f = impl_->pcap;
  if (!f.open(path)) return false;
  std::vector<std::uint8_t> header;
  put_le32(header, kPcapMagicMicros);
  put_le16(header, 2);
  put_le16(header, 4);
  put_le32(header, 0);  // GMT offset
  put_le32(header, 0);  // timestamp accuracy
  put_le32(header, kSnapLen);
  put_le32(header, kLinkTypeEthernet);
  return f.write(header);
}

bool Segment::close_pcap() { return impl_->pcap.close(); }

OutputFile& Segment::pcap_file() { return impl_->pcap; }

void Segment::set_loss(double probability, std::uint64_t seed) {
  impl_->loss = std::clamp(probability, 0.0, 1.0);
  impl_->draw = detail::LossDraw(seed);
}

std::uint64_t Segment::frames_sent() const { return impl_->sent; }
std::uint64_t Segment::frames_dropped() const { return impl_->dropped; }
std::uint64_t Segment::frames_delivered() const { return impl_->delivered; }
host::Nanos Segment::last_frame_end() const { return impl_->wire_free_at; }
std::uint64_t Segment::bytes_sent() const { return impl_->bytes; }
host::VirtualClock& Segment::clock() { return impl_->clock; }

}  // namespace lanrise::sim
