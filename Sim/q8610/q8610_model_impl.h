// The model's inside, shared by its sources and by nothing else. One source
// per job of the chip:
//   q8610_model.cpp      the public face, reset, the record of mistakes
//   q8610_registers.cpp  bus frames (and the public bus entries, so that the
//                        whole bus path is one source), the register file,
//                        the write locks, the backdoor
//   q8610_phy.cpp        the PHY behind its management registers
//   q8610_sockets.cpp    socket commands, address resolution, transmit
//   q8610_receive.cpp    frames off the wire, demultiplexed to the sockets
// and q8610_timing.h, the durations the contract leaves to the chip.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "q8610/q8610_model.h"
#include "q8610/q8610_regs.h"
#include "q8610/q8610_timing.h"
#include "q8610/q8610_wire.h"

namespace lanrise::sim {

namespace q8610impl {

using namespace q8610reg;
namespace w = q8610wire;
using host::Nanos;
using namespace std::chrono_literals;

// A socket register block needs room up to its last register.
inline constexpr std::size_t kSocketRegSpace = 0x0300;
inline constexpr std::size_t kMaxBufferKiB = 32;
inline constexpr Nanos kRetryUnit = 100us;
inline constexpr Nanos kTickUnit = 100us;
// Preamble, FCS and inter-frame gap around every frame, at 10 ns per bit.
inline constexpr std::size_t kFrameOverhead = 8 + 4 + 12;
inline constexpr Nanos kByteTime = 80ns;

inline constexpr std::uint8_t kIpRawProtocol = 0xFF;
inline constexpr std::uint8_t kIcmpTtl = 0x80;

inline bool is_zero(std::span<const std::uint8_t> b) {
  return std::all_of(b.begin(), b.end(), [](std::uint8_t v) { return v == 0; });
}

std::string hex2(unsigned v);
std::string hex4(unsigned v);  // four digits, without the 0x

struct Socket {
  std::array<std::uint8_t, kSocketRegSpace> reg{};
  std::vector<std::uint8_t> tx;
  std::vector<std::uint8_t> rx;
  std::uint8_t status = kSockClosed;
  std::uint8_t ir = 0;
  std::uint8_t cr_pending = 0;
  Nanos cr_until{0};
  // OPEN and CLOSE change the status at once, but it may show only later:
  // until `status_shown_at`, Sn_SR still reads `status_before`.
  std::uint8_t status_before = kSockClosed;
  Nanos status_shown_at{0};
  // The chip's own ends of the two rings; the host's ends are TX_WR and RX_RD.
  std::uint16_t tx_rd = 0;
  std::uint16_t rx_wr = 0;
  std::uint16_t rx_rd = 0;
  // How far Sn_RX_RSR counts: the chip's write pointer as of the last
  // datagram it has shown. Datagrams stored after it wait in `arrivals`, in
  // order, each until its time (and a torn one until a reading of Sn_RX_RSR
  // has taken its high byte).
  std::uint16_t rx_shown = 0;
  struct Arrival {
    std::uint16_t end;
    Nanos at;
    bool torn;
  };
  std::deque<Arrival> arrivals;
  // The datagram being sent, from SEND until SENDOK or TIMEOUT.
  bool sending = false;
  std::uint16_t send_end = 0;
  std::optional<host::VirtualClock::EventId> timer;
  bool resolving = false;
  bool resolve_v6 = false;
  w::Ip4 target4{};
  w::Ip6 target6{};
  unsigned requests = 0;
  unsigned retries = 0;
  Nanos retry_time{0};
  std::uint16_t ethertype = 0;
  std::vector<w::Bytes> packets;

  std::uint16_t reg16(std::uint16_t off) const {
    return static_cast<std::uint16_t>((reg[off] << 8) | reg[off + 1]);
  }
  void set_reg16(std::uint16_t off, std::uint16_t v) {
    reg[off] = static_cast<std::uint8_t>(v >> 8);
    reg[off + 1] = static_cast<std::uint8_t>(v);
  }
  std::uint8_t mode() const { return reg[kSnMR] & 0x0F; }
  // Bytes stored, whether shown yet or not: what the ring's free room is
  // counted from.
  std::uint16_t rsr() const { return static_cast<std::uint16_t>(rx_wr - rx_rd); }
  std::uint16_t shown_rsr() const { return static_cast<std::uint16_t>(rx_shown - rx_rd); }
  std::uint16_t fsr() const {
    const std::uint16_t used = static_cast<std::uint16_t>(reg16(kSnTX_WR) - tx_rd);
    return used >= tx.size() ? 0 : static_cast<std::uint16_t>(tx.size() - used);
  }
};

// Consecutive bytes of one register in one frame make one mistake, not six.
struct ErrorRun {
  const void* last = nullptr;
  bool first(const void* key) {
    if (key == last) return false;
    last = key;
    return true;
  }
};

}  // namespace q8610impl

struct Q8610Model::Impl {
  using Nanos = host::Nanos;
  using Socket = q8610impl::Socket;
  using ErrorRun = q8610impl::ErrorRun;
  using Reg = q8610reg::Reg;
  using Guard = q8610reg::Guard;

  Impl(Q8610Model& s, host::VirtualClock& c, Segment* seg);
  ~Impl() { cancel_all(); }

  Q8610Model& self;
  host::VirtualClock& clock;
  Segment* segment;

  bool reset_pin_high = true;
  bool absent = false;
  std::uint8_t revision = q8610::kRevision;
  bool link_cable = true;
  Nanos link_up_at{0};
  PhySpeed speed = PhySpeed::mbps100;
  PhyDuplex duplex = PhyDuplex::full;

  std::array<std::uint8_t, 0x10000> creg{};
  bool chip_lock = true;
  bool net_lock = true;
  bool phy_lock = true;
  Nanos tick_origin{0};

  // The PHY and its two chip-side configuration registers keep their state
  // across a soft reset: only the reset pin returns them to reset values.
  std::uint16_t bmcr = q8610reg::kBmcrReset;
  std::uint8_t phycr0 = 0;
  std::uint8_t phycr1 = 0;
  Nanos phy_reset_until{0};
  std::uint8_t phy_cmd = 0;
  Nanos phy_done{0};
  std::uint8_t phy_reg = 0;
  std::uint16_t phy_data = 0;
  std::uint16_t phydor = 0;

  std::array<Socket, q8610reg::kSockets> sockets;
  // A soft reset from the bus has not finished with the socket blocks until
  // then; the common block is reset at once.
  Nanos sockets_reset_until{0};
  q8610impl::Timings timings;
  ModelCounters counters;
  std::vector<ProtocolError> errors;
  std::uint16_t ip_id = 1;

  Nanos now() const { return clock.now(); }

  // ---- errors and reset (q8610_model.cpp)
  static std::string block_name(unsigned block);
  void error(unsigned block, std::uint16_t off, const std::string& what);
  void cancel_timer(Socket& s);
  void cancel_all();
  void reset_pointers(Socket& s);
  void reset_registers();
  // `from_bus`: written to SYCR0 by the host, which then has to let the
  // reset finish; a scenario's reset through the backdoor is over at once.
  void soft_reset(bool from_bus);

  // ---- PHY (q8610_phy.cpp)
  bool operational() const { return reset_pin_high && !absent; }
  bool link_up(Nanos t) const {
    return operational() && link_cable && t >= link_up_at && (bmcr & q8610reg::kBmcrPwdn) == 0 &&
           (phycr1 & q8610reg::kPhycr1Pwdn) == 0 && t >= phy_reset_until;
  }
  void phy_hard_reset();
  void phy_reset(Nanos at);
  std::uint16_t phy_read(std::uint8_t reg, Nanos at) const;
  void phy_write(std::uint8_t reg, std::uint16_t v, Nanos at);
  // Completes a management access whose time has come. Bus-visible state
  // that depends on time is brought up to date on every access instead of by
  // clock events, so the model costs nothing while nobody looks.
  void settle() {
    if (phy_cmd != 0 && now() >= phy_done) complete_phy_access();
  }
  void complete_phy_access();
  std::uint8_t physr() const;

  // ---- register file (q8610_registers.cpp)
  std::uint8_t sysr() const;
  std::uint8_t sir() const;
  template <std::size_t N>
  std::array<std::uint8_t, N> creg_bytes(std::uint16_t off) const {
    std::array<std::uint8_t, N> a{};
    std::copy_n(creg.begin() + off, N, a.begin());
    return a;
  }
  q8610wire::Ip4 sipr() const { return creg_bytes<4>(q8610reg::kSIPR); }
  q8610wire::Ip4 subr() const { return creg_bytes<4>(q8610reg::kSUBR); }
  q8610wire::Ip4 gar() const { return creg_bytes<4>(q8610reg::kGAR); }
  MacAddress shar() const { return creg_bytes<6>(q8610reg::kSHAR); }
  q8610wire::Ip6 llar() const { return creg_bytes<16>(q8610reg::kLLAR); }
  q8610wire::Ip6 guar() const { return creg_bytes<16>(q8610reg::kGUAR); }

  std::uint8_t common_value(const Reg& r, std::uint16_t off) const;
  bool guard_engaged(Guard g) const;
  static const char* guard_name(Guard g);
  void lock_write(bool& lock, std::uint8_t v, std::uint8_t unlock_key, std::uint8_t lock_value,
                  const Reg& r);
  void write_common(const Reg& r, std::uint16_t off, std::uint8_t v);
  std::uint8_t socket_value(const Socket& s, const Reg& r, std::uint16_t off) const;
  void write_buffer_size(unsigned n, bool is_tx, std::uint16_t off, std::uint8_t v);
  unsigned total_kib(bool is_tx) const;
  void write_socket(unsigned n, const Reg& r, std::uint16_t off, std::uint8_t v);
  bool socket_busy(const Socket& s) const;
  void busy_access(unsigned n, unsigned block, std::uint16_t off, const char* what, bool is_write, ErrorRun& run);
  void unshown_read(Socket& s, unsigned block, std::uint16_t off, ErrorRun& run);
  bool frame_ok(const host::BusFrameInfo& f, bool is_write);
  void report_frame(const host::BusFrameInfo& f, bool is_write, bool lanes_ok, bool direction_ok);
  std::uint8_t read_byte(unsigned block, std::uint16_t off, ErrorRun* run);
  void write_byte(unsigned block, std::uint16_t off, std::uint8_t v, ErrorRun& run);
  void access(const host::BusFrameInfo& f, std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
              bool is_write);
  void poke(unsigned block, std::uint16_t off, std::uint8_t v);

  // ---- sockets and transmit (q8610_sockets.cpp)
  void command(unsigned n, std::uint8_t v);
  void open(unsigned n);
  void recv(unsigned n);
  void abort_send(unsigned n, const std::string& why);
  void send(unsigned n, bool v6);
  static q8610wire::Ip4 dip4(const Socket& s);
  void send_ip4(unsigned n, const q8610wire::Bytes& payload, std::uint8_t proto);
  void send_udp6(unsigned n, const q8610wire::Bytes& payload);
  void start_resolve(unsigned n);
  void resolve_attempt(unsigned n);
  void resolve_timer(unsigned n);
  void deliver_resolved(unsigned n, const MacAddress& dst);
  void emit(unsigned n, const std::vector<q8610wire::Bytes>& frames);
  void transmit(const q8610wire::Bytes& frame);

  // ---- receiving (q8610_receive.cpp)
  void write_rx(Socket& s, std::span<const std::uint8_t> bytes);
  std::size_t rx_free(const Socket& s) const {
    return s.rx.size() - std::min<std::size_t>(s.rsr(), s.rx.size());
  }
  std::optional<unsigned> udp_socket_for(std::uint16_t port, bool v6) const;
  bool store_datagram(unsigned n, bool v6, std::span<const std::uint8_t> src, const std::uint16_t* port,
                      std::span<const std::uint8_t> payload);
  void on_frame(std::span<const std::uint8_t> frame);
  void on_arp(const q8610wire::ArpView& a);
  void on_ipv4(const q8610wire::EthView& eth, const q8610wire::Ipv4View& ip, bool to_me);
  void on_ipv6(const q8610wire::EthView& eth, const q8610wire::Ipv6View& ip);
  // A datagram (or MAC raw frame) is wholly in the ring: it shows in
  // Sn_RX_RSR at once, or under stress when its time comes.
  void stored(Socket& s);
  // Shows the waiting datagrams whose time has come; `after_high_byte` also
  // shows a torn one, as a reading of Sn_RX_RSR has just taken its high byte.
  void show_arrivals(Socket& s, bool after_high_byte);
  void show_all(Socket& s);
};

}  // namespace lanrise::sim
