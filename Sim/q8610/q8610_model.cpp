// The model's public face, its reset and its record of mistakes.
#include "q8610/q8610_model_impl.h"

#include <cstdio>
#include <memory>

namespace lanrise::sim {

using namespace q8610impl;
namespace q8610impl {

std::string hex2(unsigned v) {
  char b[8];
  (void)std::snprintf(b, sizeof b, "0x%02X", v & 0xFFu);
  return b;
}

// Keeps the low 16 bits: 0x12345 gives "2345".
std::string hex4(unsigned v) {
  char b[8];
  (void)std::snprintf(b, sizeof b, "%04X", v & 0xFFFFu);
  return b;
}

}  // namespace q8610impl

// Starts from the same two resets as a release of the reset pin, but without counting a hard
// reset.
Q8610Model::Impl::Impl(Q8610Model& s, host::VirtualClock& c, Segment* seg) : self(s), clock(c), segment(seg) {
  reset_registers();
  phy_hard_reset();
}

// ------------------------------------------------------------ errors
std::string Q8610Model::Impl::block_name(unsigned block) {
  // Has to be tested first, because block - 1 would wrap around for block 0.
  if (block == 0) return "common";
  // Each socket has four consecutive blocks from block 1 on. Block 6 gives (6 - 1) / 4 = 1 and (6
  // - 1) % 4 = 1, the TX buffer of socket 1.
  const unsigned s = (block - 1) / 4;
  switch ((block - 1) % 4) {
    case 0: return "socket " + std::to_string(s) + " registers";
    case 1: return "socket " + std::to_string(s) + " TX buffer";
    case 2: return "socket " + std::to_string(s) + " RX buffer";
    default: return "unused";
  }
}

// Only records the mistake; the caller carries on. The time is split into seconds and nanoseconds,
// so 1500000000 ns reads 1.500000000.
void Q8610Model::Impl::error(unsigned block, std::uint16_t off, const std::string& what) {
  const auto ns = now().count();
  char head[128];
  (void)std::snprintf(head, sizeof head, "t=%lld.%09lld s, block %u (%s), offset 0x%04X: ",
                      static_cast<long long>(ns / 1000000000), static_cast<long long>(ns % 1000000000),
                      block, block_name(block).c_str(), off);
  // The text is appended outside the fixed buffer, so a long description is not cut off.
  errors.push_back({now(), head + what});
}

// ------------------------------------------------------------ reset
void Q8610Model::Impl::cancel_timer(Socket& s) {
  if (s.timer) clock.cancel(*s.timer);
  s.timer.reset();
  s.sending = false;
  s.resolving = false;
  s.packets.clear();
}

void Q8610Model::Impl::cancel_all() {
  for (Socket& s : sockets) cancel_timer(s);
}

// Moves both ends of each ring together, so the transmit ring reads as all free and the receive
// ring as empty. Waiting arrivals must go as well, since their end positions refer to the old
// pointers.
void Q8610Model::Impl::reset_pointers(Socket& s) {
  s.tx_rd = 0;
  s.rx_wr = 0;
  s.rx_rd = 0;
  s.rx_shown = 0;
  s.arrivals.clear();
  s.set_reg16(kSnTX_WR, 0);
  s.set_reg16(kSnRX_RD, 0);
}

void Q8610Model::Impl::reset_registers() {
  // Must precede the assignment of fresh sockets below: that would lose the timer ids, and the old
  // events would still fire.
  cancel_all();
  creg.fill(0);
  creg[kSYCR0] = kSycr0Reset;
  // Sixteen-bit registers are stored high byte first.
  creg[kRTR] = static_cast<std::uint8_t>(kRtrReset >> 8);
  creg[kRTR + 1] = static_cast<std::uint8_t>(kRtrReset);
  creg[kRCR] = kRcrReset;
  chip_lock = net_lock = phy_lock = true;
  tick_origin = now();
  phy_cmd = 0;
  phydor = 0;
  for (Socket& s : sockets) {
    // Closes the socket and zeroes its registers and pointers; the non-zero reset values and the
    // buffers are then set up again.
    s = Socket{};
    s.reg[kSnTTLR] = kTtlReset;
    s.reg[kSnTX_BSR] = kBufferKiBReset;
    s.reg[kSnRX_BSR] = kBufferKiBReset;
    s.tx.assign(std::size_t{kBufferKiBReset} * 1024, 0);
    s.rx.assign(std::size_t{kBufferKiBReset} * 1024, 0);
  }
}

// ------------------------------------------------------------ commands
void Q8610Model::Impl::soft_reset(bool from_bus) {
  reset_registers();
  if (from_bus) sockets_reset_until = now() + timings.soft_reset();
  // The counters, the error list and the scenario settings are outside reset_registers(), so they
  // carry on across resets.
  ++counters.soft_resets;
}

// ============================================================== public face

// ============================================================== public face

Q8610Model::Q8610Model(host::VirtualClock& clock, Segment* segment)
    : impl_(std::make_unique<Impl>(*this, clock, segment)) {
  if (segment) segment->attach(this);
}

Q8610Model::~Q8610Model() {
  if (impl_->segment) impl_->segment->detach(this);
}

void Q8610Model::on_frame(std::span<const std::uint8_t> frame) { impl_->on_frame(frame); }

// Acts on changes of level only. Going low stops the pending sends, and the registers are reset on
// the way back up, so low, low, high makes one hard reset.
void Q8610Model::set_reset_pin(bool level_high) {
  Impl& m = *impl_;
  if (!level_high) {
    if (m.reset_pin_high) m.cancel_all();
    m.reset_pin_high = false;
    return;
  }
  if (m.reset_pin_high) return;
  m.reset_pin_high = true;
  m.reset_registers();
  m.phy_hard_reset();
  ++m.counters.hard_resets;
}

void Q8610Model::set_revision(std::uint8_t rtl) { impl_->revision = rtl; }
void Q8610Model::set_absent(bool absent) { impl_->absent = absent; }
// Leaves link_up_at as it is, so a link still waiting for its time stays down after
// set_link(true).
void Q8610Model::set_link(bool up) { impl_->link_cable = up; }
void Q8610Model::set_link_up_at(host::Nanos when) {
  impl_->link_cable = true;
  impl_->link_up_at = when;
}
void Q8610Model::set_phy_mode(PhySpeed speed, PhyDuplex duplex) {
  impl_->speed = speed;
  impl_->duplex = duplex;
}
void Q8610Model::soft_reset() { impl_->soft_reset(false); }
void Q8610Model::set_timing_stress(std::optional<std::uint64_t> seed) { impl_->timings.set_seed(seed); }

std::uint8_t Q8610Model::sysr() const { return impl_->sysr(); }
const ModelCounters& Q8610Model::counters() const { return impl_->counters; }
const std::vector<ProtocolError>& Q8610Model::protocol_errors() const { return impl_->errors; }
void Q8610Model::clear_protocol_errors() { impl_->errors.clear(); }

bool Q8610Model::inject_datagram(int socket, std::span<const std::uint8_t> src_ip, std::uint16_t src_port,
                                 std::span<const std::uint8_t> payload) {
  // Checked while still signed, as a negative number would become a huge index after the cast.
  if (socket < 0 || socket >= static_cast<int>(kSockets)) return false;
  if (src_ip.size() != 4 && src_ip.size() != 16) return false;
  Impl& m = *impl_;
  const auto n = static_cast<unsigned>(socket);
  const std::uint8_t status = m.sockets[n].status;
  // The source address length picks IPv4 or IPv6, but the socket must already be open as UDP or
  // raw IP. For raw IP no port is stored and src_port is ignored.
  if (status != kSockUdp && status != kSockIpRaw) return false;
  if (!m.store_datagram(n, src_ip.size() == 16, src_ip, status == kSockUdp ? &src_port : nullptr, payload))
    return false;
  // What the backdoor places is there for the next reading.
  m.show_all(m.sockets[n]);
  return true;
}

// Does not look at the socket's status, so a closed socket accepts bytes too.
bool Q8610Model::inject_raw_rx(int socket, std::span<const std::uint8_t> bytes) {
  if (socket < 0 || socket >= static_cast<int>(kSockets)) return false;
  Impl& m = *impl_;
  Socket& s = m.sockets[static_cast<unsigned>(socket)];
  // All or nothing: a 2048-byte ring holding 2000 bytes takes 48 more and refuses 49 without
  // changing anything.
  if (s.rx.empty() || bytes.size() > m.rx_free(s)) return false;
  m.write_rx(s, bytes);
  // Makes the bytes visible in the received size before the interrupt flag announces them, even
  // under timing stress.
  m.show_all(s);
  s.ir |= kIrRecv;
  return true;
}

}  // namespace lanrise::sim
