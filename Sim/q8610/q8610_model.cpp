#include "q8610/q8610_model.h"

#include <algorithm>
#include <cstdio>
#include <optional>

#include "q8610/q8610_regs.h"
#include "q8610/q8610_wire.h"

namespace lanrise::sim {

using namespace q8610reg;
namespace w = q8610wire;
using host::Nanos;
using namespace std::chrono_literals;

namespace {

constexpr std::array kCommonRegs{
    Reg{kCIDR, 2, Access::r, Guard::none, "CIDR"},
    Reg{kVER, 2, Access::r, Guard::none, "VER"},
    Reg{kRTL, 1, Access::r, Guard::none, "RTL"},
    Reg{kSYSR, 1, Access::r, Guard::none, "SYSR"},
    Reg{kSYCR0, 1, Access::rw, Guard::chip, "SYCR0"},
    Reg{kTCNTR, 2, Access::r, Guard::none, "TCNTR"},
    Reg{kTCNTRCLR, 1, Access::w, Guard::none, "TCNTRCLR"},
    Reg{kIR, 1, Access::r, Guard::none, "IR"},
    Reg{kSIR, 1, Access::r, Guard::none, "SIR"},
    Reg{kSLIR, 1, Access::r, Guard::none, "SLIR"},
    Reg{kIMR, 1, Access::rw, Guard::none, "IMR"},
    Reg{kIRCLR, 1, Access::w, Guard::none, "IRCLR"},
    Reg{kSIMR, 1, Access::rw, Guard::none, "SIMR"},
    Reg{kSLIMR, 1, Access::rw, Guard::none, "SLIMR"},
    Reg{kSLIRCLR, 1, Access::w, Guard::none, "SLIRCLR"},
    Reg{kPHYSR, 1, Access::r, Guard::none, "PHYSR"},
    Reg{kPHYRAR, 1, Access::w, Guard::none, "PHYRAR"},
    Reg{kPHYDIR, 2, Access::w, Guard::none, "PHYDIR"},
    Reg{kPHYDOR, 2, Access::r, Guard::none, "PHYDOR"},
    Reg{kPHYACR, 1, Access::rw, Guard::none, "PHYACR"},
    Reg{kPHYCR0, 1, Access::w, Guard::phy, "PHYCR0"},
    Reg{kPHYCR1, 1, Access::rw, Guard::phy, "PHYCR1"},
    Reg{kSHAR, 6, Access::rw, Guard::net, "SHAR"},
    Reg{kGAR, 4, Access::rw, Guard::net, "GAR"},
    Reg{kSUBR, 4, Access::rw, Guard::net, "SUBR"},
    Reg{kSIPR, 4, Access::rw, Guard::net, "SIPR"},
    Reg{kLLAR, 16, Access::rw, Guard::net, "LLAR"},
    Reg{kGUAR, 16, Access::rw, Guard::net, "GUAR"},
    Reg{kSUB6R, 16, Access::rw, Guard::net, "SUB6R"},
    Reg{kGA6R, 16, Access::rw, Guard::net, "GA6R"},
    Reg{kINTPTMR, 2, Access::rw, Guard::none, "INTPTMR"},
    Reg{kCHPLCKR, 1, Access::w, Guard::none, "CHPLCKR"},
    Reg{kNETLCKR, 1, Access::w, Guard::none, "NETLCKR"},
    Reg{kPHYLCKR, 1, Access::w, Guard::none, "PHYLCKR"},
    Reg{kRTR, 2, Access::rw, Guard::none, "RTR"},
    Reg{kRCR, 1, Access::rw, Guard::none, "RCR"},
};

constexpr std::array kSocketRegs{
    Reg{kSnMR, 1, Access::rw, Guard::none, "Sn_MR"},
    Reg{kSnCR, 1, Access::rw, Guard::none, "Sn_CR"},
    Reg{kSnIR, 1, Access::r, Guard::none, "Sn_IR"},
    Reg{kSnIRCLR, 1, Access::w, Guard::none, "Sn_IRCLR"},
    Reg{kSnSR, 1, Access::r, Guard::none, "Sn_SR"},
    Reg{kSnTTLR, 1, Access::rw, Guard::none, "Sn_TTLR"},
    Reg{kSnPORTR, 2, Access::w, Guard::none, "Sn_PORTR"},
    Reg{kSnDIPR, 4, Access::w, Guard::none, "Sn_DIPR"},
    Reg{kSnDIP6R, 16, Access::w, Guard::none, "Sn_DIP6R"},
    Reg{kSnDPORTR, 2, Access::w, Guard::none, "Sn_DPORTR"},
    Reg{kSnMR2, 1, Access::w, Guard::none, "Sn_MR2"},
    Reg{kSnTX_BSR, 1, Access::rw, Guard::none, "Sn_TX_BSR"},
    Reg{kSnTX_FSR, 2, Access::r, Guard::none, "Sn_TX_FSR"},
    Reg{kSnTX_WR, 2, Access::rw, Guard::none, "Sn_TX_WR"},
    Reg{kSnRX_BSR, 1, Access::w, Guard::none, "Sn_RX_BSR"},
    Reg{kSnRX_RSR, 2, Access::r, Guard::none, "Sn_RX_RSR"},
    Reg{kSnRX_RD, 2, Access::rw, Guard::none, "Sn_RX_RD"},
};

// Every bus byte looks its register up: one table read instead of a scan.
// An entry is the register's place in its table plus one, 0 where nothing is
// mapped; where registers overlap the first in the table wins, as a scan would.
template <std::size_t N>
constexpr std::size_t reg_space(const std::array<Reg, N>& table) {
  std::size_t end = 0;
  for (const Reg& r : table) end = std::max<std::size_t>(end, std::size_t{r.offset} + r.width);
  return end;
}

template <std::size_t Space, std::size_t N>
constexpr std::array<std::uint8_t, Space> reg_index(const std::array<Reg, N>& table) {
  static_assert(N < 255, "register index must fit a byte");
  std::array<std::uint8_t, Space> index{};
  for (std::size_t i = N; i-- > 0;)
    for (std::size_t o = table[i].offset; o < std::size_t{table[i].offset} + table[i].width; ++o)
      index[o] = static_cast<std::uint8_t>(i + 1);
  return index;
}

template <const auto& Table>
struct RegLookup {
  static constexpr std::size_t kSpace = reg_space(Table);
  static constexpr std::array<std::uint8_t, kSpace> kIndex = reg_index<kSpace>(Table);
};

template <const auto& Table>
const Reg* find_reg(std::uint16_t off) {
  using L = RegLookup<Table>;
  if (off >= L::kSpace) return nullptr;
  const std::uint8_t i = L::kIndex[off];
  return i == 0 ? nullptr : &Table[i - 1u];
}

// A socket register block needs room up to its last register.
constexpr std::size_t kSocketRegSpace = 0x0300;
constexpr std::size_t kMaxBufferKiB = 32;
constexpr Nanos kCommandTime = 1us;
constexpr Nanos kPhyAccessTime = 5us;
constexpr Nanos kPhyResetTime = 100us;
constexpr Nanos kRetryUnit = 100us;
constexpr Nanos kTickUnit = 100us;
// Preamble, FCS and inter-frame gap around every frame, at 10 ns per bit.
constexpr std::size_t kFrameOverhead = 8 + 4 + 12;
constexpr Nanos kByteTime = 80ns;

constexpr std::uint8_t kIpRawProtocol = 0xFF;
constexpr std::uint8_t kIcmpTtl = 0x80;

bool is_zero(std::span<const std::uint8_t> b) {
  return std::all_of(b.begin(), b.end(), [](std::uint8_t v) { return v == 0; });
}

bool valid_size(std::uint8_t kib) {
  switch (kib) {
    case 0: case 1: case 2: case 4: case 8: case 16: case 32: return true;
    default: return false;
  }
}

std::string hex2(unsigned v) {
  char b[8];
  std::snprintf(b, sizeof b, "0x%02X", v & 0xFFu);
  return b;
}

struct Socket {
  std::array<std::uint8_t, kSocketRegSpace> reg{};
  std::vector<std::uint8_t> tx;
  std::vector<std::uint8_t> rx;
  std::uint8_t status = kSockClosed;
  std::uint8_t ir = 0;
  std::uint8_t cr_pending = 0;
  Nanos cr_until{0};
  // The chip's own ends of the two rings; the host's ends are TX_WR and RX_RD.
  std::uint16_t tx_rd = 0;
  std::uint16_t rx_wr = 0;
  std::uint16_t rx_rd = 0;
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
  std::uint16_t rsr() const { return static_cast<std::uint16_t>(rx_wr - rx_rd); }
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
const char kUnmappedKey = 0;

}  // namespace

struct Q8610Model::Impl {
  Impl(Q8610Model& s, host::VirtualClock& c, Segment* seg) : self(s), clock(c), segment(seg) {
    reset_registers();
    phy_hard_reset();
  }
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
  std::uint16_t bmcr = kBmcrReset;
  std::uint8_t phycr0 = 0;
  std::uint8_t phycr1 = 0;
  Nanos phy_reset_until{0};
  std::uint8_t phy_cmd = 0;
  Nanos phy_done{0};
  std::uint8_t phy_reg = 0;
  std::uint16_t phy_data = 0;
  std::uint16_t phydor = 0;

  std::array<Socket, kSockets> sockets;
  ModelCounters counters;
  std::vector<ProtocolError> errors;
  std::uint16_t ip_id = 1;

  Nanos now() const { return clock.now(); }

  // ------------------------------------------------------------ errors
  static std::string block_name(unsigned block) {
    if (block == 0) return "common";
    const unsigned s = (block - 1) / 4;
    switch ((block - 1) % 4) {
      case 0: return "socket " + std::to_string(s) + " registers";
      case 1: return "socket " + std::to_string(s) + " TX buffer";
      case 2: return "socket " + std::to_string(s) + " RX buffer";
      default: return "unused";
    }
  }
  void error(unsigned block, std::uint16_t off, const std::string& what) {
    const auto ns = now().count();
    char head[128];
    std::snprintf(head, sizeof head, "t=%lld.%09lld s, block %u (%s), offset 0x%04X: ",
                  static_cast<long long>(ns / 1000000000), static_cast<long long>(ns % 1000000000),
                  block, block_name(block).c_str(), off);
    errors.push_back({now(), head + what});
  }

  // ------------------------------------------------------------ reset
  void cancel_timer(Socket& s) {
    if (s.timer) clock.cancel(*s.timer);
    s.timer.reset();
    s.sending = false;
    s.resolving = false;
    s.packets.clear();
  }
  void cancel_all() {
    for (Socket& s : sockets) cancel_timer(s);
  }
  void reset_pointers(Socket& s) {
    s.tx_rd = 0;
    s.rx_wr = 0;
    s.rx_rd = 0;
    s.set_reg16(kSnTX_WR, 0);
    s.set_reg16(kSnRX_RD, 0);
  }
  void reset_registers() {
    cancel_all();
    creg.fill(0);
    creg[kSYCR0] = kSycr0Reset;
    creg[kRTR] = static_cast<std::uint8_t>(kRtrReset >> 8);
    creg[kRTR + 1] = static_cast<std::uint8_t>(kRtrReset);
    creg[kRCR] = kRcrReset;
    chip_lock = net_lock = phy_lock = true;
    tick_origin = now();
    phy_cmd = 0;
    phydor = 0;
    for (Socket& s : sockets) {
      s = Socket{};
      s.reg[kSnTTLR] = kTtlReset;
      s.reg[kSnTX_BSR] = kBufferKiBReset;
      s.reg[kSnRX_BSR] = kBufferKiBReset;
      s.tx.assign(kBufferKiBReset * 1024u, 0);
      s.rx.assign(kBufferKiBReset * 1024u, 0);
    }
  }
  void phy_hard_reset() {
    bmcr = kBmcrReset;
    phycr0 = 0;
    phycr1 = 0;
    phy_reset_until = Nanos{0};
  }

  // ------------------------------------------------------------ PHY
  bool operational() const { return reset_pin_high && !absent; }
  bool link_up(Nanos t) const {
    return operational() && link_cable && t >= link_up_at && (bmcr & kBmcrPwdn) == 0 &&
           (phycr1 & kPhycr1Pwdn) == 0 && t >= phy_reset_until;
  }
  void phy_reset(Nanos at) {
    bmcr = kBmcrReset;
    phy_reset_until = at + kPhyResetTime;
  }
  std::uint16_t phy_read(std::uint8_t reg, Nanos at) const {
    switch (reg) {
      case kPhyBmcr: return at < phy_reset_until ? (kBmcrReset | kBmcrRst) : bmcr;
      case kPhyBmsr: return kBmsrBase | (link_up(at) ? (kBmsrLink | kBmsrAnDone) : 0);
      case kPhyId1: return kPhyId1Value;
      case kPhyId2: return kPhyId2Value;
      default: return 0;
    }
  }
  void phy_write(std::uint8_t reg, std::uint16_t v, Nanos at) {
    if (reg != kPhyBmcr) return;  // the status and identity registers are read-only
    if (v & kBmcrRst) {
      phy_reset(at);
      return;
    }
    bmcr = v & static_cast<std::uint16_t>(~kBmcrRestartAn);
  }
  // Completes a management access whose time has come. Bus-visible state
  // that depends on time is brought up to date on every access instead of by
  // clock events, so the model costs nothing while nobody looks.
  void settle() {
    if (phy_cmd != 0 && now() >= phy_done) {
      if (phy_cmd == kPhyacrRead)
        phydor = phy_read(phy_reg, phy_done);
      else
        phy_write(phy_reg, phy_data, phy_done);
      phy_cmd = 0;
    }
  }
  std::uint8_t physr() const {
    bool ten, half;
    if (bmcr & kBmcrAne) {
      ten = speed == PhySpeed::mbps10;
      half = duplex == PhyDuplex::half;
    } else {
      ten = (bmcr & kBmcrSpd) == 0;
      half = (bmcr & kBmcrDpx) == 0;
    }
    return static_cast<std::uint8_t>((link_up(now()) ? kPhysrLink : 0) | (ten ? kPhysr10 : 0) |
                                     (half ? kPhysrHalf : 0));
  }

  // ------------------------------------------------------------ common block
  std::uint8_t sysr() const {
    return static_cast<std::uint8_t>((chip_lock ? kSysrChip : 0) | (net_lock ? kSysrNet : 0) |
                                     (phy_lock ? kSysrPhy : 0));
  }
  std::uint8_t sir() const {
    std::uint8_t v = 0;
    for (unsigned n = 0; n < kSockets; ++n)
      if (sockets[n].ir) v = static_cast<std::uint8_t>(v | (1u << n));
    return v;
  }
  template <std::size_t N>
  std::array<std::uint8_t, N> creg_bytes(std::uint16_t off) const {
    std::array<std::uint8_t, N> a{};
    std::copy_n(creg.begin() + off, N, a.begin());
    return a;
  }
  w::Ip4 sipr() const { return creg_bytes<4>(kSIPR); }
  w::Ip4 subr() const { return creg_bytes<4>(kSUBR); }
  w::Ip4 gar() const { return creg_bytes<4>(kGAR); }
  MacAddress shar() const { return creg_bytes<6>(kSHAR); }
  w::Ip6 llar() const { return creg_bytes<16>(kLLAR); }
  w::Ip6 guar() const { return creg_bytes<16>(kGUAR); }

  std::uint8_t common_value(const Reg& r, std::uint16_t off) const {
    const unsigned i = off - r.offset;
    switch (r.offset) {
      case kCIDR: return i == 0 ? q8610::kCidr0 : q8610::kCidr1;
      case kVER: return static_cast<std::uint8_t>(i == 0 ? q8610::kVersion >> 8 : q8610::kVersion);
      case kRTL: return revision;
      case kSYSR: return sysr();
      case kTCNTR: {
        const auto ticks = static_cast<std::uint16_t>((now() - tick_origin) / kTickUnit);
        return static_cast<std::uint8_t>(i == 0 ? ticks >> 8 : ticks);
      }
      case kSIR: return sir();
      case kPHYSR: return physr();
      // The PHY data registers keep the low byte at the lower offset.
      case kPHYDOR: return static_cast<std::uint8_t>(i == 0 ? phydor : phydor >> 8);
      case kPHYACR: return phy_cmd;
      case kPHYCR0: return phycr0;
      case kPHYCR1:
        return static_cast<std::uint8_t>(phycr1 | (now() < phy_reset_until ? kPhycr1Rst : 0));
      default: return creg[off];
    }
  }

  bool guard_engaged(Guard g) const {
    switch (g) {
      case Guard::none: return false;
      case Guard::chip: return chip_lock;
      case Guard::net: return net_lock;
      case Guard::phy: return phy_lock;
    }
    return false;
  }
  static const char* guard_name(Guard g) {
    switch (g) {
      case Guard::none: return "no";
      case Guard::chip: return "chip";
      case Guard::net: return "network";
      case Guard::phy: return "PHY";
    }
    return "?";
  }

  void lock_write(bool& lock, std::uint8_t v, std::uint8_t unlock_key, std::uint8_t lock_value,
                  const Reg& r) {
    if (v == unlock_key)
      lock = false;
    else if (v == lock_value)
      lock = true;
    else
      error(0, r.offset, std::string(r.name) + " written with " + hex2(v) +
                             ", neither its unlock key nor its lock value");
  }

  void write_common(const Reg& r, std::uint16_t off, std::uint8_t v) {
    switch (r.offset) {
      case kSYCR0:
        if (v == kSycr0Rst) {
          soft_reset();
        } else {
          error(0, off, "SYCR0 written with " + hex2(v) + "; only 0x00 (reset) is a command");
        }
        return;
      case kTCNTRCLR:
        if (v == kTcntrClear)
          tick_origin = now();
        else
          error(0, off, "TCNTRCLR written with " + hex2(v) + "; only 0xFF restarts the counter");
        return;
      case kIRCLR: creg[kIR] = static_cast<std::uint8_t>(creg[kIR] & ~v); return;
      case kSLIRCLR: creg[kSLIR] = static_cast<std::uint8_t>(creg[kSLIR] & ~v); return;
      case kPHYACR:
        if (phy_cmd != 0) {
          error(0, off, "PHYACR written while a PHY access is still running");
          return;
        }
        if (v != kPhyacrRead && v != kPhyacrWrite) {
          error(0, off, "PHYACR written with " + hex2(v) + "; 0x01 writes, 0x02 reads");
          return;
        }
        phy_cmd = v;
        phy_done = now() + kPhyAccessTime;
        phy_reg = creg[kPHYRAR] & 0x1F;
        phy_data = static_cast<std::uint16_t>(creg[kPHYDIR] | (creg[kPHYDIR + 1] << 8));
        return;
      case kPHYCR0: phycr0 = v; return;
      case kPHYCR1:
        phycr1 = static_cast<std::uint8_t>(v & ~kPhycr1Rst);
        if (v & kPhycr1Rst) phy_reset(now());
        return;
      case kCHPLCKR:
        lock_write(chip_lock, v, q8610::kChipUnlockKey, q8610::kChipLockValue, r);
        return;
      case kNETLCKR:
        lock_write(net_lock, v, q8610::kNetUnlockKey, q8610::kNetLockValue, r);
        return;
      case kPHYLCKR:
        lock_write(phy_lock, v, q8610::kPhyUnlockKey, q8610::kPhyLockValue, r);
        return;
      default: creg[off] = v; return;
    }
  }

  // ------------------------------------------------------------ socket block
  std::uint8_t socket_value(const Socket& s, const Reg& r, std::uint16_t off) const {
    const unsigned i = off - r.offset;
    switch (r.offset) {
      case kSnCR: return now() < s.cr_until ? s.cr_pending : 0;
      case kSnIR: return s.ir;
      case kSnSR: return s.status;
      case kSnTX_FSR: return static_cast<std::uint8_t>(i == 0 ? s.fsr() >> 8 : s.fsr());
      case kSnRX_RSR: return static_cast<std::uint8_t>(i == 0 ? s.rsr() >> 8 : s.rsr());
      default: return s.reg[off];
    }
  }

  void write_buffer_size(unsigned n, bool is_tx, std::uint16_t off, std::uint8_t v) {
    Socket& s = sockets[n];
    if (!valid_size(v)) {
      error(1 + 4 * n, off,
            std::string(is_tx ? "Sn_TX_BSR" : "Sn_RX_BSR") + " written with " + std::to_string(v) +
                "; sizes are 0, 1, 2, 4, 8, 16 or 32 KiB");
      return;
    }
    s.reg[off] = v;
    (is_tx ? s.tx : s.rx).assign(v * 1024u, 0);
  }

  unsigned total_kib(bool is_tx) const {
    unsigned sum = 0;
    for (const Socket& s : sockets) sum += s.reg[is_tx ? kSnTX_BSR : kSnRX_BSR];
    return sum;
  }

  void write_socket(unsigned n, const Reg& r, std::uint16_t off, std::uint8_t v) {
    Socket& s = sockets[n];
    switch (r.offset) {
      case kSnCR: command(n, v); return;
      case kSnIRCLR: s.ir = static_cast<std::uint8_t>(s.ir & ~v); return;
      case kSnTX_BSR: write_buffer_size(n, true, off, v); return;
      case kSnRX_BSR: write_buffer_size(n, false, off, v); return;
      default: s.reg[off] = v; return;
    }
  }

  // ------------------------------------------------------------ bus
  bool frame_ok(const host::BusFrameInfo& f, bool is_write) {
    const std::uint8_t expected = f.lanes == host::Lanes::single ? 0x00
                                  : f.lanes == host::Lanes::dual ? 0x40
                                                                 : 0x80;
    const bool opcode_writes = (f.opcode & 0x20) != 0;
    if ((f.opcode & 0xC0) == expected && opcode_writes == is_write && f.host_reads != is_write) [[likely]]
      return true;
    return frame_checked(f, is_write);
  }

  // The same checks once one has failed, with the mistakes recorded.
  [[gnu::noinline]] bool frame_checked(const host::BusFrameInfo& f, bool is_write) {
    const unsigned block = f.opcode & 0x1F;
    const std::uint8_t lane_bits = f.opcode & 0xC0;
    const std::uint8_t expected = f.lanes == host::Lanes::single ? 0x00
                                  : f.lanes == host::Lanes::dual ? 0x40
                                                                 : 0x80;
    bool ok = true;
    if (lane_bits == 0xC0) {
      error(block, f.address, "opcode " + hex2(f.opcode) + " has the invalid lane mode 11");
      ok = false;
    } else if (lane_bits != expected) {
      error(block, f.address,
            "opcode " + hex2(f.opcode) + " names lane mode " + hex2(lane_bits) +
                " but the frame was clocked on " +
                std::to_string(static_cast<unsigned>(f.lanes)) + " lane(s)");
      ok = false;
    }
    const bool opcode_writes = (f.opcode & 0x20) != 0;
    if (opcode_writes != is_write || f.host_reads == is_write) {
      error(block, f.address,
            "opcode " + hex2(f.opcode) + (opcode_writes ? " is a write" : " is a read") +
                " but the frame's data phase " +
                (is_write ? "came from the host" : "went to the host"));
      ok = false;
    }
    return ok;
  }

  // One byte of a read; `run` is null for backdoor reads, which neither
  // record mistakes nor hide write-only registers.
  std::uint8_t read_byte(unsigned block, std::uint16_t off, ErrorRun* run) {
    if (block == 0) {
      const Reg* r = find_reg<kCommonRegs>(off);
      if (!r) {
        if (run && run->first(&kUnmappedKey)) error(block, off, "read of an unmapped address");
        return 0;
      }
      if (r->access == Access::w && run) {
        if (run->first(r)) error(block, off, std::string("read of write-only register ") + r->name);
        return 0;
      }
      return common_value(*r, off);
    }
    if (block > kMaxBlock) return 0;
    const unsigned n = (block - 1) / 4;
    Socket& s = sockets[n];
    switch ((block - 1) % 4) {
      case 0: {
        const Reg* r = find_reg<kSocketRegs>(off);
        if (!r) {
          if (run && run->first(&kUnmappedKey)) error(block, off, "read of an unmapped address");
          return 0;
        }
        if (r->access == Access::w && run) {
          if (run->first(r))
            error(block, off, std::string("read of write-only register ") + r->name);
          return 0;
        }
        return socket_value(s, *r, off);
      }
      case 1:
        if (s.tx.empty()) {
          if (run && run->first(&s.tx)) error(block, off, "socket has no transmit buffer (size 0)");
          return 0;
        }
        return s.tx[off % s.tx.size()];
      case 2:
        if (s.rx.empty()) {
          if (run && run->first(&s.rx)) error(block, off, "socket has no receive buffer (size 0)");
          return 0;
        }
        return s.rx[off % s.rx.size()];
      default:
        if (run && run->first(&kUnmappedKey)) error(block, off, "read of an unmapped block");
        return 0;
    }
  }

  void write_byte(unsigned block, std::uint16_t off, std::uint8_t v, ErrorRun& run) {
    if (block == 0) {
      const Reg* r = find_reg<kCommonRegs>(off);
      if (!r) {
        if (run.first(&kUnmappedKey)) error(block, off, "write to an unmapped address");
        return;
      }
      if (r->access == Access::r) {
        if (run.first(r)) error(block, off, std::string("write to read-only register ") + r->name);
        return;
      }
      if (guard_engaged(r->guard)) {
        if (run.first(r)) {
          ++counters.dropped_locked_writes;
          error(block, off, std::string("write to ") + r->name + " while the " +
                                guard_name(r->guard) + " lock is engaged (dropped)");
        }
        return;
      }
      write_common(*r, off, v);
      return;
    }
    if (block > kMaxBlock) return;
    const unsigned n = (block - 1) / 4;
    Socket& s = sockets[n];
    switch ((block - 1) % 4) {
      case 0: {
        const Reg* r = find_reg<kSocketRegs>(off);
        if (!r) {
          if (run.first(&kUnmappedKey)) error(block, off, "write to an unmapped address");
          return;
        }
        if (r->access == Access::r) {
          if (run.first(r))
            error(block, off, std::string("write to read-only register ") + r->name);
          return;
        }
        write_socket(n, *r, off, v);
        return;
      }
      case 1:
        if (s.tx.empty()) {
          if (run.first(&s.tx)) error(block, off, "socket has no transmit buffer (size 0)");
          return;
        }
        s.tx[off % s.tx.size()] = v;
        return;
      case 2:
        if (run.first(&s.rx)) error(block, off, "write to a receive buffer");
        if (!s.rx.empty()) s.rx[off % s.rx.size()] = v;
        return;
      default:
        if (run.first(&kUnmappedKey)) error(block, off, "write to an unmapped block");
        return;
    }
  }

  void access(const host::BusFrameInfo& f, std::span<const std::uint8_t> in,
              std::span<std::uint8_t> out, bool is_write) {
    ++counters.bus_frames;
    ++(is_write ? counters.bus_write_frames : counters.bus_read_frames);
    counters.bus_bytes += is_write ? in.size() : out.size();
    if (!operational()) {
      std::fill(out.begin(), out.end(), 0xFF);
      return;
    }
    if (!frame_ok(f, is_write)) {
      std::fill(out.begin(), out.end(), 0x00);
      return;
    }
    settle();
    const unsigned block = f.opcode & 0x1F;
    ErrorRun run;
    if (is_write) {
      for (std::size_t i = 0; i < in.size(); ++i)
        write_byte(block, static_cast<std::uint16_t>(f.address + i), in[i], run);
    } else {
      for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = read_byte(block, static_cast<std::uint16_t>(f.address + i), &run);
    }
  }

  // ------------------------------------------------------------ commands
  void soft_reset() {
    reset_registers();
    ++counters.soft_resets;
  }

  void command(unsigned n, std::uint8_t v) {
    Socket& s = sockets[n];
    const unsigned block = 1 + 4 * n;
    if (now() < s.cr_until) {
      error(block, kSnCR, "command " + hex2(v) + " written while " + hex2(s.cr_pending) +
                              " is still being taken");
      return;
    }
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
    s.cr_until = now() + kCommandTime;
  }

  void open(unsigned n) {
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

  void recv(unsigned n) {
    Socket& s = sockets[n];
    if (s.status == kSockClosed) {
      error(1 + 4 * n, kSnCR, "RECV on a closed socket");
      return;
    }
    const std::uint16_t host_rd = s.reg16(kSnRX_RD);
    const std::uint16_t consumed = static_cast<std::uint16_t>(host_rd - s.rx_rd);
    if (consumed > s.rsr()) {
      error(1 + 4 * n, kSnCR,
            "RECV takes " + std::to_string(consumed) + " bytes but only " +
                std::to_string(s.rsr()) + " are stored");
      s.rx_rd = s.rx_wr;
      return;
    }
    s.rx_rd = host_rd;
  }

  void abort_send(unsigned n, const std::string& why) {
    Socket& s = sockets[n];
    error(1 + 4 * n, kSnCR, why);
    // The driver waits for SENDOK or TIMEOUT; a refused datagram ends in
    // TIMEOUT so that it does not wait for ever.
    s.tx_rd = s.send_end;
    s.sending = false;
    s.ir |= kIrTimeout;
  }

  void send(unsigned n, bool v6) {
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

  static w::Ip4 dip4(const Socket& s) {
    return {s.reg[kSnDIPR], s.reg[kSnDIPR + 1], s.reg[kSnDIPR + 2], s.reg[kSnDIPR + 3]};
  }

  void send_ip4(unsigned n, const w::Bytes& payload, std::uint8_t proto) {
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

  void send_udp6(unsigned n, const w::Bytes& payload) {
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
  void start_resolve(unsigned n) {
    Socket& s = sockets[n];
    s.requests = 0;
    s.retries = creg[kRCR];
    s.retry_time = kRetryUnit * ((creg[kRTR] << 8) | creg[kRTR + 1]);
    resolve_attempt(n);
  }

  void resolve_attempt(unsigned n) {
    Socket& s = sockets[n];
    ++s.requests;
    if (s.resolve_v6) {
      const w::Ip6 src = llar();
      const w::Ip6 group = w::solicited_node(s.target6);
      transmit(w::ethernet(w::multicast_mac6(group), shar(), w::kEtherIpv6,
                           w::ipv6(src, group, w::kProtoIcmp6, 255,
                                   w::icmp6_neighbour(135, src, group, s.target6, shar(), false))));
    } else {
      transmit(w::ethernet(w::kBroadcastMac, shar(), w::kEtherArp,
                           w::arp(1, shar(), sipr(), MacAddress{}, s.target4)));
    }
    s.timer = clock.at(now() + s.retry_time, [this, n] { resolve_timer(n); });
  }

  void resolve_timer(unsigned n) {
    Socket& s = sockets[n];
    s.timer.reset();
    if (s.requests <= s.retries) return resolve_attempt(n);
    s.resolving = false;
    s.packets.clear();
    s.sending = false;
    s.tx_rd = s.send_end;
    s.ir |= kIrTimeout;
  }

  void deliver_resolved(unsigned n, const MacAddress& dst) {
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
  void emit(unsigned n, const std::vector<w::Bytes>& frames) {
    Socket& s = sockets[n];
    Nanos wire{0};
    for (const w::Bytes& f : frames) {
      transmit(f);
      wire += kByteTime * static_cast<long>(std::max(f.size(), w::kMinFrame) + kFrameOverhead);
    }
    s.timer = clock.at(now() + wire, [this, n] {
      Socket& so = sockets[n];
      so.timer.reset();
      so.sending = false;
      so.tx_rd = so.send_end;
      so.ir |= kIrSendOk;
    });
  }

  void transmit(const w::Bytes& frame) {
    if (!link_up(now())) return;
    ++counters.eth_frames_sent;
    if (segment) segment->send(&self, frame);
  }

  // ------------------------------------------------------------ receiving
  void write_rx(Socket& s, std::span<const std::uint8_t> bytes) {
    for (std::uint8_t b : bytes) {
      s.rx[s.rx_wr % s.rx.size()] = b;
      s.rx_wr = static_cast<std::uint16_t>(s.rx_wr + 1);
    }
  }
  std::size_t rx_free(const Socket& s) const { return s.rx.size() - std::min<std::size_t>(s.rsr(), s.rx.size()); }

  // The first open UDP socket on `port` that takes this IP version (a
  // dual-stack socket takes both).
  std::optional<unsigned> udp_socket_for(std::uint16_t port, bool v6) const {
    for (unsigned n = 0; n < kSockets; ++n) {
      const Socket& s = sockets[n];
      if (s.status == kSockUdp && (s.mode() == (v6 ? kModeUdp6 : kModeUdp4) || s.mode() == kModeUdpD) &&
          s.reg16(kSnPORTR) == port)
        return n;
    }
    return std::nullopt;
  }

  bool store_datagram(unsigned n, bool v6, std::span<const std::uint8_t> src, const std::uint16_t* port,
                      std::span<const std::uint8_t> payload) {
    Socket& s = sockets[n];
    if (payload.size() > 2047) {
      ++counters.dropped_datagrams;
      return false;
    }
    w::Bytes head;
    head.push_back(static_cast<std::uint8_t>((v6 ? 0x80 : 0x00) | ((payload.size() >> 8) & 0x07)));
    head.push_back(static_cast<std::uint8_t>(payload.size()));
    head.insert(head.end(), src.begin(), src.end());
    if (port) {
      head.push_back(static_cast<std::uint8_t>(*port >> 8));
      head.push_back(static_cast<std::uint8_t>(*port));
    }
    if (head.size() + payload.size() > rx_free(s)) {
      ++counters.dropped_datagrams;
      return false;
    }
    write_rx(s, head);
    write_rx(s, payload);
    s.ir |= kIrRecv;
    return true;
  }

  void on_frame(std::span<const std::uint8_t> frame) {
    settle();
    if (!link_up(now())) return;
    const auto eth = w::parse_ethernet(frame);
    if (!eth) return;
    const MacAddress me = shar();
    const bool to_me = eth->dst == me;
    const bool broadcast = eth->dst == w::kBroadcastMac;
    const bool multicast6 = eth->dst[0] == 0x33 && eth->dst[1] == 0x33;
    if (!to_me && !broadcast && !multicast6) return;
    ++counters.eth_frames_received;

    Socket& s0 = sockets[0];
    if (s0.status == kSockMacRaw && (to_me || broadcast)) {
      const std::size_t len = frame.size() + 2;
      if (len <= rx_free(s0)) {
        const std::uint8_t head[2] = {static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)};
        write_rx(s0, head);
        write_rx(s0, frame);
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

  void on_arp(const w::ArpView& a) {
    const w::Ip4 me = sipr();
    const MacAddress mac = shar();
    const bool configured = !is_zero(me) && !is_zero(mac);
    if (configured && a.spa == me && a.sha != mac) creg[kIR] |= kIrIpConf;
    if (a.op == 1 && configured && a.tpa == me) {
      transmit(w::ethernet(a.sha, mac, w::kEtherArp, w::arp(2, mac, me, a.sha, a.spa)));
      return;
    }
    if (a.op != 2) return;
    for (unsigned n = 0; n < kSockets; ++n) {
      Socket& s = sockets[n];
      if (s.resolving && !s.resolve_v6 && s.target4 == a.spa) deliver_resolved(n, a.sha);
    }
  }

  void on_ipv4(const w::EthView& eth, const w::Ipv4View& ip, bool to_me) {
    if (ip.fragment) return;  // reassembly is not modelled
    const std::uint32_t me = w::be32(sipr());
    const std::uint32_t mask = w::be32(subr());
    const std::uint32_t d = w::be32(ip.dst);
    const bool unicast_me = me != 0 && d == me;
    const bool broadcast = d == 0xFFFFFFFFu || (me != 0 && d == (me | ~mask));
    // While it has no address of its own the chip takes any unicast sent to
    // its MAC: a DHCP server may answer to the address it is offering.
    const bool unconfigured = me == 0 && to_me && (d >> 28) != 0xE;
    if (!unicast_me && !broadcast && !unconfigured) return;
    switch (ip.proto) {
      case w::kProtoIcmp: {
        const auto& icmp = ip.payload;
        if (icmp.size() < 8 || w::fold(w::sum16(icmp)) != 0) return;
        if (icmp[0] == 3) creg[kIR] |= kIrUnr4;
        if (icmp[0] == 8 && unicast_me && !is_zero(shar())) {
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
        if (!unicast_me && !broadcast) return;
        for (unsigned n = 0; n < kSockets; ++n) {
          Socket& s = sockets[n];
          if (s.status == kSockIpRaw && s.mode() == kModeIpRaw4) {
            store_datagram(n, false, ip.src, nullptr, ip.payload);
            return;
          }
        }
        return;
      default: return;
    }
  }

  void on_ipv6(const w::EthView& eth, const w::Ipv6View& ip) {
    const w::Ip6 ll = llar();
    const w::Ip6 gu = guar();
    const bool mine = (!is_zero(ll) && ip.dst == ll) || (!is_zero(gu) && ip.dst == gu);
    const bool multicast = ip.dst[0] == 0xFF;
    if (!mine && !multicast) return;
    if (ip.next == w::kProtoIcmp6) {
      const auto m = w::parse_icmp6(ip);
      if (!m || m->size() < 24) return;
      w::Ip6 target{};
      std::copy_n(m->begin() + 8, 16, target.begin());
      MacAddress ll_opt = eth.src;
      if (m->size() >= 32 && ((*m)[24] == 1 || (*m)[24] == 2)) std::copy_n(m->begin() + 26, 6, ll_opt.begin());
      if ((*m)[0] == 136) {
        for (unsigned n = 0; n < kSockets; ++n) {
          Socket& s = sockets[n];
          if (s.resolving && s.resolve_v6 && s.target6 == target) deliver_resolved(n, ll_opt);
        }
      } else if ((*m)[0] == 135 && ((!is_zero(ll) && target == ll) || (!is_zero(gu) && target == gu))) {
        const bool from_unspecified = is_zero(ip.src);
        const w::Ip6 dst = from_unspecified ? w::Ip6{0xFF, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1} : ip.src;
        transmit(w::ethernet(from_unspecified ? w::multicast_mac6(dst) : ll_opt, shar(), w::kEtherIpv6,
                             w::ipv6(target, dst, w::kProtoIcmp6, 255,
                                     w::icmp6_neighbour(136, target, dst, target, shar(),
                                                        !from_unspecified))));
      }
      return;
    }
    if (ip.next != w::kProtoUdp) return;
    const auto u = w::parse_udp6(ip);
    if (!u) return;
    if (const auto n = udp_socket_for(u->dport, true)) store_datagram(*n, true, ip.src, &u->sport, u->payload);
  }

  // ------------------------------------------------------------ backdoor
  void poke(unsigned block, std::uint16_t off, std::uint8_t v) {
    if (block == 0) {
      switch (off) {
        case kSYSR:
          chip_lock = v & kSysrChip;
          net_lock = v & kSysrNet;
          phy_lock = v & kSysrPhy;
          return;
        case kRTL: revision = v; return;
        case kPHYCR0: phycr0 = v; return;
        case kPHYCR1: phycr1 = v; return;
        default: creg[off] = v; return;
      }
    }
    if (block > kMaxBlock) return;
    Socket& s = sockets[(block - 1) / 4];
    switch ((block - 1) % 4) {
      case 0:
        if (off >= kSocketRegSpace) return;
        switch (off) {
          case kSnIR: s.ir = v; return;
          case kSnSR: s.status = v; return;
          case kSnTX_BSR:
            s.reg[off] = v;
            s.tx.assign(v * 1024u, 0);
            return;
          case kSnRX_BSR:
            s.reg[off] = v;
            s.rx.assign(v * 1024u, 0);
            return;
          // Moving a host pointer by the backdoor moves the chip's end with
          // it: the ring is then empty at that position.
          case kSnTX_WR: case kSnTX_WR + 1:
            s.reg[off] = v;
            s.tx_rd = s.reg16(kSnTX_WR);
            return;
          case kSnRX_RD: case kSnRX_RD + 1:
            s.reg[off] = v;
            s.rx_rd = s.rx_wr = s.reg16(kSnRX_RD);
            return;
          default: s.reg[off] = v; return;
        }
      case 1:
        if (!s.tx.empty()) s.tx[off % s.tx.size()] = v;
        return;
      case 2:
        if (!s.rx.empty()) s.rx[off % s.rx.size()] = v;
        return;
      default: return;
    }
  }
};

// ============================================================== public face

Q8610Model::Q8610Model(host::VirtualClock& clock, Segment* segment)
    : impl_(std::make_unique<Impl>(*this, clock, segment)) {
  if (segment) segment->attach(this);
}

Q8610Model::~Q8610Model() {
  if (impl_->segment) impl_->segment->detach(this);
}

void Q8610Model::bus_write(const host::BusFrameInfo& frame, std::span<const std::uint8_t> data) {
  impl_->access(frame, data, {}, true);
}

void Q8610Model::bus_read(const host::BusFrameInfo& frame, std::span<std::uint8_t> out) {
  impl_->access(frame, {}, out, false);
}

void Q8610Model::on_frame(std::span<const std::uint8_t> frame) { impl_->on_frame(frame); }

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
void Q8610Model::set_link(bool up) { impl_->link_cable = up; }
void Q8610Model::set_link_up_at(host::Nanos when) {
  impl_->link_cable = true;
  impl_->link_up_at = when;
}
void Q8610Model::set_phy_mode(PhySpeed speed, PhyDuplex duplex) {
  impl_->speed = speed;
  impl_->duplex = duplex;
}
void Q8610Model::soft_reset() { impl_->soft_reset(); }

std::uint8_t Q8610Model::peek(std::uint32_t addrsel) const {
  const unsigned block = addrsel & 0xFF;
  const auto off = static_cast<std::uint16_t>(addrsel >> 8);
  impl_->settle();
  return impl_->read_byte(block, off, nullptr);
}
void Q8610Model::poke(std::uint32_t addrsel, std::uint8_t value) {
  impl_->poke(addrsel & 0xFF, static_cast<std::uint16_t>(addrsel >> 8), value);
}
std::uint8_t Q8610Model::sysr() const { return impl_->sysr(); }
const ModelCounters& Q8610Model::counters() const { return impl_->counters; }
const std::vector<ProtocolError>& Q8610Model::protocol_errors() const { return impl_->errors; }
void Q8610Model::clear_protocol_errors() { impl_->errors.clear(); }

bool Q8610Model::inject_datagram(int socket, std::span<const std::uint8_t> src_ip, std::uint16_t src_port,
                                 std::span<const std::uint8_t> payload) {
  if (socket < 0 || socket >= static_cast<int>(kSockets)) return false;
  if (src_ip.size() != 4 && src_ip.size() != 16) return false;
  Impl& m = *impl_;
  const auto n = static_cast<unsigned>(socket);
  const std::uint8_t status = m.sockets[n].status;
  if (status != kSockUdp && status != kSockIpRaw) return false;
  return m.store_datagram(n, src_ip.size() == 16, src_ip, status == kSockUdp ? &src_port : nullptr,
                          payload);
}

bool Q8610Model::inject_raw_rx(int socket, std::span<const std::uint8_t> bytes) {
  if (socket < 0 || socket >= static_cast<int>(kSockets)) return false;
  Impl& m = *impl_;
  Socket& s = m.sockets[static_cast<unsigned>(socket)];
  if (s.rx.empty() || bytes.size() > m.rx_free(s)) return false;
  m.write_rx(s, bytes);
  s.ir |= kIrRecv;
  return true;
}

}  // namespace lanrise::sim
