// Bus frames against the register file: the common block with its write
// locks, the socket register blocks and the socket buffers.
#include "q8610/q8610_model_impl.h"

#include <string>

namespace lanrise::sim {

using namespace q8610impl;
namespace {

// Each row gives offset, width in bytes, host access, write lock and the name used in error
// records. read_byte() and write_byte() apply the access column before any value is produced or
// stored; the lock column matters for writes alone. A register with computed content or side
// effects also needs a case in common_value() or write_common(); without one it is plain storage
// in creg.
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

// Offsets here are relative to a socket's register block, and the table serves every socket. The
// lock column stays at none because write_byte() consults locks in the common block only.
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
  // The result is one past the highest mapped byte: a 16-byte register at 0x40 as the last one
  // gives 0x50.
  std::size_t end = 0;
  for (const Reg& r : table) end = std::max<std::size_t>(end, std::size_t{r.offset} + r.width);
  return end;
}

template <std::size_t Space, std::size_t N>
constexpr std::array<std::uint8_t, Space> reg_index(const std::array<Reg, N>& table) {
  // Entries run from 1 to N with 0 kept for unmapped, so N itself must fit in a byte.
  static_assert(N < 255, "register index must fit a byte");
  std::array<std::uint8_t, Space> index{};
  // Walks the table backwards so that an earlier row overwrites a later one, which is what lets
  // the first row win an overlap.
  for (std::size_t i = N; i-- > 0;)
    for (std::size_t o = table[i].offset; o < std::size_t{table[i].offset} + table[i].width; ++o)
      index[o] = static_cast<std::uint8_t>(i + 1);
  return index;
}

// Being constexpr members, the size and index are built at compile time, once per table.
template <const auto& Table>
struct RegLookup {
  static constexpr std::size_t kSpace = reg_space(Table);
  static constexpr std::array<std::uint8_t, kSpace> kIndex = reg_index<kSpace>(Table);
};

template <const auto& Table>
const Reg* find_reg(std::uint16_t off) {
  using L = RegLookup<Table>;
  // The index ends at the last mapped byte, so an offset beyond it must be turned away before the
  // lookup.
  if (off >= L::kSpace) return nullptr;
  const std::uint8_t i = L::kIndex[off];
  return i == 0 ? nullptr : &Table[i - 1u];
}

// Zero is a valid size and means no buffer. The others are powers of two, so they divide 65536 and
// a 16-bit ring pointer can wrap without a jump in the buffer position.
bool valid_size(std::uint8_t kib) {
  switch (kib) {
    case 0: case 1: case 2: case 4: case 8: case 16: case 32: return true;
    default: return false;
  }
}

// Only its address matters: it is the ErrorRun key for accesses that have no register or buffer to
// serve as one.
const char kUnmappedKey = 0;

}  // namespace

// ------------------------------------------------------------ common block
std::uint8_t Q8610Model::Impl::sysr() const {
  return static_cast<std::uint8_t>((chip_lock ? kSysrChip : 0) | (net_lock ? kSysrNet : 0) |
                                   (phy_lock ? kSysrPhy : 0));
}

// Derived from the sockets on every read, so it has no clear register of its own. Interrupts
// pending on sockets 0 and 2 give 0x05; the mask registers play no part.
std::uint8_t Q8610Model::Impl::sir() const {
  std::uint8_t v = 0;
  for (unsigned n = 0; n < kSockets; ++n)
    if (sockets[n].ir) v = static_cast<std::uint8_t>(v | (1u << n));
  return v;
}

// Switching on the register's first offset brings all bytes of a wide register to one case, where
// i picks the byte. Apart from PHYDOR, the wide values computed here put the high byte first.
inline std::uint8_t Q8610Model::Impl::common_value(const Reg& r, std::uint16_t off) const {
  const unsigned i = off - r.offset;
  switch (r.offset) {
    case kCIDR: return i == 0 ? q8610::kCidr0 : q8610::kCidr1;
    case kVER: return static_cast<std::uint8_t>(i == 0 ? q8610::kVersion >> 8 : q8610::kVersion);
    case kRTL: return revision;
    case kSYSR: return sysr();
    case kTCNTR: {
      // The cast keeps 16 bits, so the counter starts again at 0 after 65535. A count of 0x1234
      // reads as 0x12, then 0x34.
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
      // The reset bit comes from the clock and is kept out of phycr1, so it drops by itself when
      // the reset time is over.
      return static_cast<std::uint8_t>(phycr1 | (now() < phy_reset_until ? kPhycr1Rst : 0));
    // Plain storage. A peek of a write-only register such as PHYRAR ends here too and returns what
    // was last stored.
    default: return creg[off];
  }
}

bool Q8610Model::Impl::guard_engaged(Guard g) const {
  switch (g) {
    case Guard::none: return false;
    case Guard::chip: return chip_lock;
    case Guard::net: return net_lock;
    case Guard::phy: return phy_lock;
  }
  return false;
}

const char* Q8610Model::Impl::guard_name(Guard g) {
  switch (g) {
    case Guard::none: return "no";
    case Guard::chip: return "chip";
    case Guard::net: return "network";
    case Guard::phy: return "PHY";
  }
  return "?";
}

// One register both opens and closes a lock. A value that is neither key changes nothing and is
// recorded; r is needed only for the offset and name in that record.
void Q8610Model::Impl::lock_write(bool& lock, std::uint8_t v, std::uint8_t unlock_key,
                                  std::uint8_t lock_value, const Reg& r) {
  if (v == unlock_key)
    lock = false;
  else if (v == lock_value)
    lock = true;
  else
    error(0, r.offset, std::string(r.name) + " written with " + hex2(v) +
                           ", neither its unlock key nor its lock value");
}

// write_byte() has already refused read-only registers and engaged locks, so nothing here checks
// them again. The function is called per byte, and off is the byte within the register r.
void Q8610Model::Impl::write_common(const Reg& r, std::uint16_t off, std::uint8_t v) {
  switch (r.offset) {
    case kSYCR0:
      if (v == kSycr0Rst) {
        soft_reset(true);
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
    // Writing a 1 clears that bit: IR at 0x84 with 0x04 written becomes 0x80. Bits written as 0
    // stay as they are.
    case kIRCLR: creg[kIR] = static_cast<std::uint8_t>(creg[kIR] & ~v); return;
    case kSLIRCLR: creg[kSLIR] = static_cast<std::uint8_t>(creg[kSLIR] & ~v); return;
    case kPHYACR:
      // Refusing the command protects the running access, whose latched number and data would
      // otherwise be replaced halfway.
      if (phy_cmd != 0) {
        error(0, off, "PHYACR written while a PHY access is still running");
        return;
      }
      if (v != kPhyacrRead && v != kPhyacrWrite) {
        error(0, off, "PHYACR written with " + hex2(v) + "; 0x01 writes, 0x02 reads");
        return;
      }
      // A PHY still in its reset takes no register write; its control
      // register is read until the reset bit clears, and written only then.
      if (v == kPhyacrWrite && now() < phy_reset_until)
        error(0, off, "PHY register write started while the PHY is still in its reset");
      // A nonzero phy_cmd marks the access as running and is what PHYACR reads back;
      // complete_phy_access() clears it. The result is worked out for the time phy_done, not for
      // now.
      phy_cmd = v;
      phy_done = now() + timings.phy_access();
      // Register numbers have five bits, so higher bits in PHYRAR are ignored: 0x21 selects
      // register 1.
      phy_reg = creg[kPHYRAR] & 0x1F;
      // Low byte first, as in PHYDOR: 0x34 followed by 0x12 gives 0x1234.
      phy_data = static_cast<std::uint16_t>(creg[kPHYDIR] | (creg[kPHYDIR + 1] << 8));
      return;
    // The running access took its register number and data when it started.
    case kPHYRAR:
    case kPHYDIR:
      if (phy_cmd != 0) error(0, off, std::string(r.name) + " written while a PHY access is still running");
      // The byte is stored even after a recorded error. The running access isn't affected, and the
      // next one will use the new value.
      creg[off] = v;
      return;
    case kPHYCR0: phycr0 = v; return;
    case kPHYCR1:
      // The reset bit is a trigger, so it is masked out of the stored value; the other bits are
      // kept even when a reset is requested.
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
inline std::uint8_t Q8610Model::Impl::socket_value(const Socket& s, const Reg& r,
                                                   std::uint16_t off) const {
  const unsigned i = off - r.offset;
  switch (r.offset) {
    // Shows the command byte until its time is over, then 0. The comparison with the clock does
    // this alone, with no need for anything to clear the register.
    case kSnCR: return now() < s.cr_until ? s.cr_pending : 0;
    case kSnIR: return s.ir;
    // The host keeps seeing the previous status for a while after a change, whereas frame handling
    // such as udp_socket_for() goes by s.status at once.
    case kSnSR: return now() < s.status_shown_at ? s.status_before : s.status;
    case kSnTX_FSR: return static_cast<std::uint8_t>(i == 0 ? s.fsr() >> 8 : s.fsr());
    // Reports the shown size, not the stored one, so a datagram still waiting in s.arrivals stays
    // out of the count.
    case kSnRX_RSR: return static_cast<std::uint8_t>(i == 0 ? s.shown_rsr() >> 8 : s.shown_rsr());
    default: return s.reg[off];
  }
}

// Takes a size in KiB. A refused value leaves both the register and the buffer as they were.
void Q8610Model::Impl::write_buffer_size(unsigned n, bool is_tx, std::uint16_t off, std::uint8_t v) {
  Socket& s = sockets[n];
  if (!valid_size(v)) {
    // The record names the socket's register block, which is 1 + 4 * n: block 9 for socket 2.
    error(1 + 4 * n, off,
          std::string(is_tx ? "Sn_TX_BSR" : "Sn_RX_BSR") + " written with " + std::to_string(v) +
              "; sizes are 0, 1, 2, 4, 8, 16 or 32 KiB");
    return;
  }
  // Register and storage must change together, since ring positions are reduced by the vector's
  // size. Old contents are lost: writing 4 leaves 4096 zero bytes, and writing 0 leaves no buffer.
  s.reg[off] = v;
  (is_tx ? s.tx : s.rx).assign(std::size_t{v} * 1024, 0);
}

// Adds up the size registers in KiB over all sockets, for one direction.
unsigned Q8610Model::Impl::total_kib(bool is_tx) const {
  unsigned sum = 0;
  for (const Socket& s : sockets) sum += s.reg[is_tx ? kSnTX_BSR : kSnRX_BSR];
  return sum;
}

void Q8610Model::Impl::write_socket(unsigned n, const Reg& r, std::uint16_t off, std::uint8_t v) {
  Socket& s = sockets[n];
  switch (r.offset) {
    // A command acts through command() and isn't stored in s.reg here; Sn_CR reads come from
    // cr_pending instead.
    case kSnCR: command(n, v); return;
    case kSnIRCLR: s.ir = static_cast<std::uint8_t>(s.ir & ~v); return;
    case kSnTX_BSR: write_buffer_size(n, true, off, v); return;
    case kSnRX_BSR: write_buffer_size(n, false, off, v); return;
    default: s.reg[off] = v; return;
  }
}

// ------------------------------------------------------------ bus
// The bus path (access down to the byte's register) is defined inline and
// used only here, so that the compiler may fold it into the two bus entries
// below: a bus frame is the unit of the simulator's cost.

// The opcode's lane bits and direction bit must match how the frame was
// clocked. Both rules are evaluated here once; the slow part only words the
// record of a frame that broke them.
inline bool Q8610Model::Impl::frame_ok(const host::BusFrameInfo& f, bool is_write) {
  // Turns the lane count the frame was really clocked with into opcode bits, so that one
  // comparison settles the lane rule.
  const std::uint8_t clocked = f.lanes == host::Lanes::single ? kOpLanesSingle
                               : f.lanes == host::Lanes::dual ? kOpLanesDual
                                                              : kOpLanesQuad;
  const bool lanes_ok = (f.opcode & kOpLanesMask) == clocked;
  // Three things must agree: the opcode's direction bit, the bus entry that was called, and the
  // frame's own host_reads flag. A write needs the bit set and host_reads false.
  const bool direction_ok = ((f.opcode & kOpWrite) != 0) == is_write && f.host_reads != is_write;
  if (lanes_ok && direction_ok) [[likely]]
    return true;
  report_frame(f, is_write, lanes_ok, direction_ok);
  return false;
}

[[gnu::cold, gnu::noinline]] void Q8610Model::Impl::report_frame(const host::BusFrameInfo& f, bool is_write,
                                                                 bool lanes_ok, bool direction_ok) {
  // The block comes from the same opcode that is being faulted, so the record shows where the
  // frame claimed to go.
  const unsigned block = f.opcode & kOpBlockMask;
  const std::uint8_t lane_bits = f.opcode & kOpLanesMask;
  if (!lanes_ok) {
    if (lane_bits == kOpLanesInvalid)
      error(block, f.address, "opcode " + hex2(f.opcode) + " has the invalid lane mode 11");
    else
      error(block, f.address,
            "opcode " + hex2(f.opcode) + " names lane mode " + hex2(lane_bits) +
                " but the frame was clocked on " + std::to_string(static_cast<unsigned>(f.lanes)) +
                " lane(s)");
  }
  // Not an else: a frame that breaks both rules leaves two records.
  if (!direction_ok) {
    const bool opcode_writes = (f.opcode & kOpWrite) != 0;
    error(block, f.address,
          "opcode " + hex2(f.opcode) + (opcode_writes ? " is a write" : " is a read") +
              " but the frame's data phase " + (is_write ? "came from the host" : "went to the host"));
  }
}

// While a command is being taken (Sn_CR not yet 0), the socket's registers
// and buffers are the chip's: the host may only read Sn_CR. After a soft
// reset from the bus, the same holds for every socket, Sn_CR included,
// until the reset has finished with them. One such mistake is recorded per
// frame and socket; the access itself still goes through.
inline bool Q8610Model::Impl::socket_busy(const Socket& s) const {
  // Both limits are exclusive, so the socket is free again at the very moment a deadline is
  // reached.
  const Nanos t = now();
  return t < s.cr_until || t < sockets_reset_until;
}

// Callers have already found the socket busy; this decides whether that deserves a record and how
// it is worded. A soft reset takes precedence over a pending command in the message.
[[gnu::cold, gnu::noinline]] void Q8610Model::Impl::busy_access(unsigned n, unsigned block, std::uint16_t off,
                                                                const char* what, bool is_write, ErrorRun& run) {
  const Socket& s = sockets[n];
  const bool resetting = now() < sockets_reset_until;
  // Reading Sn_CR is how the host waits; a new command is worded by command().
  if (!resetting && block == 1 + 4 * n && off == kSnCR) return;
  // The key is a field of this socket, so a burst over many of its bytes leaves one record while
  // another socket keeps its own.
  if (!run.first(&s.cr_until)) return;
  error(block, off,
        std::string(is_write ? "write to " : "read of ") + what +
            (resetting ? " before the soft reset has finished with the sockets"
                       : " while command " + hex2(s.cr_pending) + " is still being taken"));
}

// One byte of a read; `run` is null for backdoor reads, which neither
// record mistakes nor hide write-only registers.
inline std::uint8_t Q8610Model::Impl::read_byte(unsigned block, std::uint16_t off, ErrorRun* run) {
  if (block == 0) {
    const Reg* r = find_reg<kCommonRegs>(off);
    if (!r) {
      if (run && run->first(&kUnmappedKey)) error(block, off, "read of an unmapped address");
      return 0;
    }
    // The bus gets 0 and a record. A backdoor read has no run, passes this test and sees the
    // stored value.
    if (r->access == Access::w && run) {
      // Keyed by the register, so reading both bytes of a wide one in a frame is a single mistake.
      if (run->first(r)) error(block, off, std::string("read of write-only register ") + r->name);
      return 0;
    }
    // Until PHYACR reads 0 the data register holds the previous access's value.
    if (run && phy_cmd != 0 && r->offset == kPHYDOR) [[unlikely]] {
      if (run->first(r)) error(block, off, "read of PHYDOR while a PHY access is still running");
    }
    return common_value(*r, off);
  }
  if (block > kMaxBlock) return 0;
  // Block 0 is the common block; after it each socket has four blocks: registers, transmit buffer,
  // receive buffer and one unused. Block 6 gives socket 1 and remainder 1, its transmit buffer.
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
      if (run && socket_busy(s)) [[unlikely]]
        busy_access(n, block, off, r->name, false, *run);
      if (r->offset == kSnRX_RSR) {
        // Arrivals that are due and not torn must be released before the value is taken, or the
        // host would read a size that is already out of date.
        show_arrivals(s, false);
        // Taken before the torn arrivals are released, so the high byte still belongs to the old
        // size and only the low byte will show the new one.
        const std::uint8_t v = socket_value(s, *r, off);
        // A torn datagram shows between the two bytes of a reading.
        if (run && off == kSnRX_RSR) show_arrivals(s, true);
        return v;
      }
      return socket_value(s, *r, off);
    }
    case 1:
      // Besides recording the mistake, this keeps the modulo below from dividing by zero.
      if (s.tx.empty()) {
        if (run && run->first(&s.tx)) error(block, off, "socket has no transmit buffer (size 0)");
        return 0;
      }
      if (run && socket_busy(s)) [[unlikely]]
        busy_access(n, block, off, "its transmit buffer", false, *run);
      // Offsets beyond the buffer wrap around: 0x0900 in a 2 KiB buffer reads the byte at 0x0100.
      // The host can thus use its free-running pointer as the address.
      return s.tx[off % s.tx.size()];
    case 2:
      if (s.rx.empty()) {
        if (run && run->first(&s.rx)) error(block, off, "socket has no receive buffer (size 0)");
        return 0;
      }
      // A backdoor read skips these checks and can look at any byte of the ring, shown or not.
      if (run) {
        if (socket_busy(s)) [[unlikely]]
          busy_access(n, block, off, "its receive buffer", false, *run);
        // Bytes past what Sn_RX_RSR shows are not the host's to read yet.
        if (static_cast<std::uint16_t>(off - s.rx_rd) >= s.shown_rsr()) [[unlikely]]
          unshown_read(s, block, off, *run);
      }
      return s.rx[off % s.rx.size()];
    default:
      if (run && run->first(&kUnmappedKey)) error(block, off, "read of an unmapped block");
      return 0;
  }
}

// Serves bus writes only. Impl::poke() has its own path, so the access rules, locks and busy
// checks here don't hold back the backdoor.
inline void Q8610Model::Impl::write_byte(unsigned block, std::uint16_t off, std::uint8_t v,
                                         ErrorRun& run) {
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
    // Must come before write_common(), which would store the byte or act on it whatever the lock
    // says.
    if (guard_engaged(r->guard)) {
      if (run.first(r)) {
        // Counted once per register and frame, not per byte: six bytes sent to a locked SHAR add
        // one.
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
      // Looked at before the write, because a command written to Sn_CR may itself change the state
      // that is being judged.
      if (socket_busy(s)) [[unlikely]]
        busy_access(n, block, off, r->name, true, run);
      write_socket(n, *r, off, v);
      return;
    }
    case 1:
      if (s.tx.empty()) {
        if (run.first(&s.tx)) error(block, off, "socket has no transmit buffer (size 0)");
        return;
      }
      if (socket_busy(s)) [[unlikely]]
        busy_access(n, block, off, "its transmit buffer", true, run);
      s.tx[off % s.tx.size()] = v;
      return;
    case 2:
      // Recorded whether or not a buffer exists; a byte that has a place to go is still stored.
      if (run.first(&s.rx)) error(block, off, "write to a receive buffer");
      if (!s.rx.empty()) s.rx[off % s.rx.size()] = v;
      return;
    default:
      if (run.first(&kUnmappedKey)) error(block, off, "write to an unmapped block");
      return;
  }
}

// The common path of bus_write() and bus_read(). One of the two spans is empty, depending on the
// direction, so filling out on the failure paths does nothing for a write.
inline void Q8610Model::Impl::access(const host::BusFrameInfo& f, std::span<const std::uint8_t> in,
                                     std::span<std::uint8_t> out, bool is_write) {
  ++counters.bus_frames;
  ++(is_write ? counters.bus_write_frames : counters.bus_read_frames);
  counters.bus_bytes += is_write ? in.size() : out.size();
  // Until the chip is operational a read returns 0xFF throughout and a write is lost. The frame
  // has been counted by then, as has one that fails frame_ok().
  if (!operational()) {
    std::fill(out.begin(), out.end(), 0xFF);
    return;
  }
  if (!frame_ok(f, is_write)) {
    std::fill(out.begin(), out.end(), 0x00);
    return;
  }
  // Runs once per frame, ahead of the first byte, so the bytes are handled against settled state.
  settle();
  const unsigned block = f.opcode & kOpBlockMask;
  // Lives for one frame, so the same mistake in the next frame is recorded again.
  ErrorRun run;
  if (is_write) {
    for (std::size_t i = 0; i < in.size(); ++i)
      write_byte(block, static_cast<std::uint16_t>(f.address + i), in[i], run);
  } else {
    for (std::size_t i = 0; i < out.size(); ++i)
      out[i] = read_byte(block, static_cast<std::uint16_t>(f.address + i), &run);
  }
}

// The second look after read_byte() found the offset outside the shown bytes. That quick test
// doesn't release arrivals, so those now due are released here and the test is repeated before
// anything is recorded.
[[gnu::cold, gnu::noinline]] void Q8610Model::Impl::unshown_read(Socket& s, unsigned block, std::uint16_t off,
                                                                 ErrorRun& run) {
  show_arrivals(s, false);
  // The distance is cut to 16 bits so that it holds across a pointer wrap: rx_rd at 0xFFFE and
  // offset 0x0001 are 3 apart.
  if (static_cast<std::uint16_t>(off - s.rx_rd) < s.shown_rsr()) return;
  if (run.first(&s.rx_shown))
    error(block, off, "read of receive-buffer bytes that Sn_RX_RSR does not show (" + std::to_string(s.shown_rsr()) +
                          " shown from offset 0x" + hex4(s.rx_rd) + ")");
}

// ------------------------------------------------------------ backdoor
void Q8610Model::Impl::poke(unsigned block, std::uint16_t off, std::uint8_t v) {
  // Sets state directly, without access rules, locks or error records. No command runs either: a
  // poke to SYCR0 or Sn_CR only changes the stored byte.
  if (block == 0) {
    switch (off) {
      case kSYSR:
        // SYSR is read-only on the bus, where the locks move through their key registers. Here one
        // byte sets all three, and a clear bit releases its lock.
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
      // Needed because offsets from here on index s.reg directly, without the table lookup that
      // guards the bus path.
      if (off >= kSocketRegSpace) return;
      switch (off) {
        case kSnIR: s.ir = v; return;
        case kSnSR: s.status = v; return;
        case kSnTX_BSR:
          s.reg[off] = v;
          // The storage follows the size register, as it does for a bus write.
          s.tx.assign(std::size_t{v} * 1024, 0);
          return;
        case kSnRX_BSR:
          s.reg[off] = v;
          s.rx.assign(std::size_t{v} * 1024, 0);
          return;
        // Moving a host pointer by the backdoor moves the chip's end with
        // it: the ring is then empty at that position.
        case kSnTX_WR: case kSnTX_WR + 1:
          s.reg[off] = v;
          // reg16() takes in both bytes, so after poking them one by one tx_rd ends at the
          // complete new pointer.
          s.tx_rd = s.reg16(kSnTX_WR);
          return;
        case kSnRX_RD: case kSnRX_RD + 1:
          s.reg[off] = v;
          s.rx_rd = s.rx_wr = s.reg16(kSnRX_RD);
          return;
        default: s.reg[off] = v; return;
      }
    case 1:
      // A socket without a buffer ignores the poke; the check also keeps the modulo away from
      // zero.
      if (!s.tx.empty()) s.tx[off % s.tx.size()] = v;
      return;
    case 2:
      if (!s.rx.empty()) s.rx[off % s.rx.size()] = v;
      return;
    default: return;
  }
}

// ---- the bus entries and the backdoor of the public face

void Q8610Model::bus_write(const host::BusFrameInfo& frame, std::span<const std::uint8_t> data) {
  impl_->access(frame, data, {}, true);
}

void Q8610Model::bus_read(const host::BusFrameInfo& frame, std::span<std::uint8_t> out) {
  impl_->access(frame, {}, out, false);
}

std::uint8_t Q8610Model::peek(std::uint32_t addrsel) const {
  // The low byte selects the block and the bits above it hold the offset: 0x012C05 is offset
  // 0x012C in block 5.
  const unsigned block = addrsel & 0xFF;
  const auto off = static_cast<std::uint16_t>(addrsel >> 8);
  // Done here as access() does it for bus frames, so a peek sees settled state too.
  impl_->settle();
  // The null run selects the silent read: nothing is recorded and write-only registers give their
  // stored value.
  return impl_->read_byte(block, off, nullptr);
}

void Q8610Model::poke(std::uint32_t addrsel, std::uint8_t value) {
  // Takes the address packed in the same way as peek().
  impl_->poke(addrsel & 0xFF, static_cast<std::uint16_t>(addrsel >> 8), value);
}

}  // namespace lanrise::sim
