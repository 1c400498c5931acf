#include <algorithm>
#include <cstdio>
#include <optional>
#include <ostream>
#include <string>

#include "Platform/host/mcu_core.h"
#include "mh245x_kit.h"

namespace lanrise::host::detail {

namespace {
std::string hex(std::uint32_t v, int digits) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%0*X", digits, v);
  return buf;
}

const char* lane_name(Lanes l) {
  switch (l) {
    case Lanes::single: return "single";
    case Lanes::dual: return "dual";
    case Lanes::quad: return "quad";
  }
  return "?";
}
}  // namespace

static_assert(HspiModel::kInputClockHz * 20 == 1'000'000'000ull * 3, "clocks_to_ns counts in thirds of 20 ns");

HspiModel::HspiModel(McuCore& core) : core_(core) {
  data_.resize(kDataCapacity);
  tx_starts_.reserve(kDataCapacity + 4);
  rx_.reserve(kDataCapacity + 4);
  reset();
}

Nanos HspiModel::now() const { return core_.now(); }

void HspiModel::violation(std::string what) { violation_at(now(), std::move(what)); }

void HspiModel::violation_at(Nanos when, std::string what) { violations.push_back(WireViolation{when, std::move(what)}); }

void HspiModel::reset() {
  // Whatever device call the frame still owed is dropped with it.
  device = nullptr;
  trace = nullptr;
  stats = HspiStats{};
  violations.clear();
  enabled_ = false;
  setup_ = HSPI_InitTypeDef{};
  set_clock_period(20);
  it_mask_ = 0;
  cfg_ = FrameConfig{};
  frame_ = Frame{};
  clear_data();
  calls_ = 0;
  clear_fifos();
}

void HspiModel::clear_fifos() {
  // A FIFO that holds nothing is already empty: the last entry to leave it
  // (tx_fifo_level, receive) emptied it, as a frame that runs to its end does.
  if (tx_held_ != 0) {
    tx_starts_.clear();
    tx_head_ = 0;
    tx_held_ = 0;
  }
  if (rx_held_ != 0) {
    rx_.clear();
    rx_head_ = 0;
    rx_held_ = 0;
  }
  overflow_at_ = Nanos::max();
}

// ---------------------------------------------------------------- set-up
void HspiModel::struct_init(HSPI_InitTypeDef& init) {
  init.HSPI_BAUDR_Sckdv = 2;
  init.HSPI_Endian_Conv = HSPI_ENDIAN_CONV_DISABLE;
  init.HSPI_Data_Frame_Size = HSPI_DFS_8;
  init.HSPI_TranFIFO_Threshold = 0;
  init.HSPI_ReceiveFIFO_Threshold = 0;
  init.HSPI_CSMode = HSPI_CS_TOGGLE;
  init.HSPI_RxSampleDelay = 0;
}

void HspiModel::init(const HSPI_InitTypeDef& init) {
  if (frame_.started && !frame_.done) abort_frame();
  setup_ = init;
  set_clock_period(20u * std::max<std::uint32_t>(setup_.HSPI_BAUDR_Sckdv, 1));
  if (init.HSPI_BAUDR_Sckdv == 0) violation("clock divider 0 stops the bus clock");
  if (init.HSPI_Data_Frame_Size != HSPI_DFS_8)
    violation("data frame size " + std::to_string(init.HSPI_Data_Frame_Size + 1) + " bits; the device takes 8-bit frames");
  if (init.HSPI_CSMode != HSPI_CS_STAYLOW) violation("chip select toggles between entries; a frame needs it held (CS_STAYLOW)");
  enabled_ = true;
  frame_ = Frame{};
  note_rx_level();  // the FIFOs keep what they held
  clear_data();
}

void HspiModel::it_config(std::uint32_t it, bool on) {
  if (on) it_mask_ |= it;
  else it_mask_ &= ~it;
}

void HspiModel::cmd(bool enable) {
  if (!enable) {
    if (frame_.started && !frame_.done) abort_frame();
    // Disabling the controller flushes both FIFOs.
    clear_fifos();
    // Only a frame that started (or an overflow noted on FIFOs an init left
    // behind) differs from what a reset leaves.
    if (frame_.started || frame_.overflow_reported) restart_frame();
    clear_data();
    enabled_ = false;
    return;
  }
  if (!enabled_) {
    enabled_ = true;
    // A frame that never started is still as a reset left it.
    if (frame_.started) {
      restart_frame();
      note_rx_level();  // the FIFOs keep what they held
    }
    clear_data();
  }
}

void HspiModel::restart_frame() {
  // What a new frame reads before it writes it. The configuration, the entry
  // count and the direction come from begin_frame, the segment from the first
  // entry's schedule (clocks == 0).
  Frame& f = frame_;
  f.started = false;
  f.all_in = false;
  f.done = false;
  f.read_done = false;
  f.overflow_reported = false;
  f.pushed = 0;
  f.clocks = 0;
  f.start = Nanos{0};
  f.end = Nanos{0};
  f.wire.opcode = 0;
  f.wire.address = 0;
}

void HspiModel::standard_config(const HSPI_StandardSpiDef& def) {
  if (enabled_) [[unlikely]] {
    report_config_while_enabled("standard-SPI");
    return;
  }
  if (def.Transfer_Mode != HSPI_SandardSPI_TxRx) violation("standard-SPI frame is not full duplex (Transfer_Mode " + std::to_string(def.Transfer_Mode) + ")");
  if (def.Rx_NumberDFrame != def.Tx_NumberDFrame)
    violation("standard-SPI frame with Rx_NumberDFrame " + std::to_string(def.Rx_NumberDFrame) + " and Tx_NumberDFrame " +
              std::to_string(def.Tx_NumberDFrame) + "; every entry is exchanged");
  cfg_ = FrameConfig{true, Lanes::single, false, 0, def.Rx_NumberDFrame, def.Tx_NumberDFrame};
  shape(cfg_);
}

void HspiModel::lanes_config(const HSPI_DualSpiDef& def, Lanes lanes) {
  // The driver reconfigures before every frame: each rule is one comparison
  // that notes its bit, and only a broken one builds its message, out of line.
  if (enabled_) [[unlikely]] {
    report_config_while_enabled(lane_name(lanes));
    return;
  }
  const bool dual = lanes == Lanes::dual;
  const bool reads = def.Transfer_Mode == HSPI_DualSPI_Rx;
  unsigned broken = 0;
  if (def.Line_Mode != (dual ? HSPI_DualSPI_Line_122 : HSPI_QuadSPI_Line_144)) [[unlikely]] broken |= kBadLineMode;
  if (def.Instruction_Len != HSPI_8_INST) [[unlikely]] broken |= kBadInstructionLen;
  if (def.Address_Len != HSPI_AdressLen_16) [[unlikely]] broken |= kBadAddressLen;
  if (!reads && def.Transfer_Mode != HSPI_DualSPI_Tx) [[unlikely]] broken |= kBadTransferMode;
  if (reads && def.Wait_Cycles != lanes_wait_cycles(lanes)) [[unlikely]] broken |= kBadWaitCycles;
  cfg_ = FrameConfig{true, lanes, reads, reads ? def.Wait_Cycles : 0, def.Rx_NumberDFrame, def.Tx_NumberDFrame};
  shape(cfg_);
  if (broken != 0) [[unlikely]]
    report_lanes_config(def, lanes, broken);
}

void HspiModel::report_config_while_enabled(const char* format) {
  violation(std::string(format) + " configuration written while the controller is enabled; ignored");
}

void HspiModel::report_lanes_config(const HSPI_DualSpiDef& def, Lanes lanes, unsigned broken) {
  const std::string name = lane_name(lanes);
  if (broken & kBadLineMode) violation(name + " configuration with Line_Mode " + std::to_string(def.Line_Mode));
  if (broken & kBadInstructionLen) violation("instruction length is not 8 bits (Instruction_Len " + std::to_string(def.Instruction_Len) + ")");
  if (broken & kBadAddressLen) violation("address length is not 16 bits (Address_Len " + std::to_string(def.Address_Len) + ")");
  if (broken & kBadTransferMode) violation(name + " configuration with Transfer_Mode " + std::to_string(def.Transfer_Mode));
  if (broken & kBadWaitCycles)
    violation(name + " read with " + std::to_string(def.Wait_Cycles) + " wait cycles instead of " + std::to_string(lanes_wait_cycles(lanes)));
}

// ---------------------------------------------------------------- timeline
std::uint64_t HspiModel::clocks_to_ns_slow(std::uint64_t clocks) const {
  // clocks * divider * 20 / 3, exact from the segment start: the remainder is
  // never dropped along a run. Whole groups of three clocks are whole
  // nanoseconds; only the last one or two clocks are rounded down.
  return clocks / 3 * ns_per_3_clocks_ + clocks % 3 * ns_per_3_clocks_ / 3;
}

void HspiModel::set_clock_period(std::uint64_t ns_per_3_clocks) {
  ns_per_3_clocks_ = ns_per_3_clocks;
  for (std::uint64_t c = 0; c < kClockTable; ++c) clock_ns_[c] = clocks_to_ns_slow(c);
}

Nanos HspiModel::schedule(std::uint64_t clocks, Nanos ready) {
  Frame& f = frame_;
  Nanos start;
  if (f.clocks == 0 || ready > f.wire_end) {
    // The wire was idle (first entry, or the FIFO ran dry): a new run begins.
    start = ready;
    f.seg_start = ready;
    f.seg_clock = 0;
  } else {
    start = f.wire_end;
  }
  f.seg_clock += clocks;
  f.clocks += clocks;
  f.wire_end = f.seg_start + clocks_to_ns(f.seg_clock);
  return start;
}

Nanos HspiModel::clock_offset(std::uint64_t clocks) const { return frame_.seg_start + clocks_to_ns(frame_.seg_clock + clocks); }

std::size_t HspiModel::tx_fifo_level(Nanos t) {
  while (tx_held_ != 0 && tx_starts_[tx_head_] <= t) {
    ++tx_head_;
    --tx_held_;
  }
  if (tx_held_ == 0) {
    tx_starts_.clear();
    tx_head_ = 0;
  }
  return tx_held_;
}

inline bool HspiModel::flag_at(std::uint32_t flag, Nanos t) {
  switch (flag) {
    case HSPI_FLAG_BUSY: return frame_.started && !(frame_.all_in && t >= frame_.end);
    case HSPI_FLAG_TX_FIFO_NOT_FULL: return tx_held_ < kFifoDepth || tx_fifo_level(t) < kFifoDepth;
    case HSPI_FLAG_TX_FIFO_EMPTY: return tx_held_ == 0 || tx_fifo_level(t) == 0;
    case HSPI_FLAG_RX_FIFO_NOT_EMPTY: return rx_count() > 0 && rx_[rx_head_].arrival <= t;
    case HSPI_FLAG_RX_FIFO_FULL: {
      // Entries count from the oldest as they arrive in order.
      std::size_t n = 0;
      for (std::size_t i = rx_head_; n < rx_held_ && n < kFifoDepth && rx_[i].arrival <= t; ++i) ++n;
      return n >= kFifoDepth;
    }
    default: return false;
  }
}

void HspiModel::report_rx_overflow() {
  frame_.overflow_reported = true;
  violation_at(overflow_at_, "receive FIFO overflow: more than 32 unread entries");
  note_rx_level();
}

FlagStatus HspiModel::poll_end(std::uint32_t flag, Nanos until) {
  core_.advance_to(until);
  // Nothing the advance runs touches this controller, so an overflow that
  // was already there is caught here, with its own time, as well.
  check_rx_overflow();
  return flag_at(flag, now()) ? SET : RESET;
}

FlagStatus HspiModel::flag_status(std::uint32_t flag) {
  // BUSY is awaited clear, the FIFO flags set: a poll that finds its flag not
  // yet there lasts until it changes, as the firmware's loop would spin, so
  // each flag's case only moves the poll's end to the instant its flag turns.
  // Each case reads its own flag, so that the answer is decided in line.
  Nanos until = now() + kFlagPollCost;
  switch (flag) {
    case HSPI_FLAG_TX_FIFO_NOT_FULL:
      // Fewer entries held than the depth: not full, whatever has left. A
      // full FIFO frees a place when its oldest entry goes on the wire.
      if (tx_held_ >= kFifoDepth && tx_fifo_level(now()) >= kFifoDepth && tx_starts_[tx_head_] > until)
        until = tx_starts_[tx_head_];
      return poll_end(HSPI_FLAG_TX_FIFO_NOT_FULL, until);
    case HSPI_FLAG_RX_FIFO_NOT_EMPTY:
      if (rx_held_ != 0 && rx_[rx_head_].arrival > until) until = rx_[rx_head_].arrival;
      return poll_end(HSPI_FLAG_RX_FIFO_NOT_EMPTY, until);
    case HSPI_FLAG_BUSY:
      if (frame_.started && frame_.all_in && frame_.end > until) until = frame_.end;
      return poll_end(HSPI_FLAG_BUSY, until);
    case HSPI_FLAG_TX_FIFO_EMPTY:
      if (tx_held_ != 0 && tx_fifo_level(now()) > 0 && tx_starts_.back() > until) until = tx_starts_.back();
      return poll_end(HSPI_FLAG_TX_FIFO_EMPTY, until);
    default: return poll_other(flag, until);
  }
}

// The flags the driver never polls, out of line: the frame's four polls then
// need nothing kept across the clock's advance but the model itself.
FlagStatus HspiModel::poll_other(std::uint32_t flag, Nanos until) { return poll_end(flag, until); }

// ---------------------------------------------------------------- frames
void HspiModel::shape(FrameConfig& c) {
  if (c.lanes == Lanes::single) {
    c.expected_tx = c.tx_n;
    c.len = c.tx_n >= 4 ? c.tx_n - 4 : 0;
  } else if (c.reads) {
    c.expected_tx = 2;
    c.len = c.rx_n;
  } else {
    c.expected_tx = 2 + static_cast<std::size_t>(c.tx_n);
    c.len = c.tx_n >= 1 ? c.tx_n - 1 : 0;
  }
}

namespace {
// Lanes are 1, 2 or 4: a byte takes 8 clocks shifted right by this.
unsigned lane_shift(Lanes l) { return static_cast<unsigned>(l) >> 1; }
}  // namespace

unsigned HspiModel::clocks_per_byte() const { return 8u >> lane_shift(frame_.cfg.lanes); }


void HspiModel::book_read_call(Nanos when) {
  calls_ |= kReadCall;
  read_at_ = when;
  read_order_ = core_.clock.reserve_order();
  core_.lower_due(when);
}

void HspiModel::book_end_call() {
  calls_ |= kEndCall;
  end_order_ = core_.clock.reserve_order();
  // A read call still owed is due no later, and has lowered due_ already.
  if ((calls_ & kReadCall) == 0) core_.lower_due(frame_.end);
}

void HspiModel::run_call() {
  if (calls_ & kReadCall) {
    calls_ &= ~kReadCall;
    do_bus_read();
  } else {
    calls_ &= ~kEndCall;
    complete_frame();
  }
}

void HspiModel::begin_frame() {
  // A frame not started is already as a reset leaves it, but for an overflow
  // noted on FIFOs an init left behind.
  if (frame_.overflow_reported) [[unlikely]] {
    frame_ = Frame{};
    note_rx_level();
  }
  clear_data();
  frame_.started = true;
  frame_.cfg = cfg_;
  frame_.wire.lanes = cfg_.lanes;
  frame_.wire.host_reads = cfg_.reads;
}

void HspiModel::check_opcode(std::uint8_t opcode) {
  const std::uint8_t bits = opcode & 0xC0u;
  const Lanes asked = bits == 0x40 ? Lanes::dual : bits == 0x80 ? Lanes::quad : Lanes::single;
  if (asked != frame_.cfg.lanes) [[unlikely]]
    report_opcode_lanes(opcode, asked);
  if (frame_.cfg.lanes != Lanes::single && ((opcode & 0x20u) == 0) != frame_.cfg.reads) [[unlikely]]
    report_opcode_direction(opcode);
}

void HspiModel::report_opcode_lanes(std::uint8_t opcode, Lanes asked) {
  violation("opcode " + hex(opcode, 2) + " lane bits ask for a " + lane_name(asked) + " frame, clocked as " + lane_name(frame_.cfg.lanes));
}

void HspiModel::report_opcode_direction(std::uint8_t opcode) {
  violation("opcode " + hex(opcode, 2) + " direction bit disagrees with a " + (frame_.cfg.reads ? "read" : "write") + " frame");
}

inline void HspiModel::send(std::uint32_t data) {
  check_rx_overflow();
  if (!enabled_) [[unlikely]] {
    report_entry("entry ", data, 2, " pushed while the controller is disabled");
    return;
  }
  if (!frame_.started) begin_frame();
  if (frame_.pushed >= frame_.cfg.expected_tx) [[unlikely]] {
    report_too_many();
    return;
  }
  if (tx_held_ >= kFifoDepth && tx_fifo_level(now()) >= kFifoDepth) report("entry pushed into a full transmit FIFO");
  if (frame_.cfg.lanes == Lanes::single) push_single(data);
  else push_lanes(data);
  ++frame_.pushed;
}

void HspiModel::report(const char* what) { violation(what); }

void HspiModel::report_entry(const char* before, std::uint32_t value, int digits, const char* after) {
  violation(before + hex(value, digits) + after);
}

void HspiModel::report_too_many() {
  violation(frame_.cfg.configured ? "more entries than the frame configuration allows (" + std::to_string(frame_.cfg.expected_tx) + ")"
                                  : std::string("entry pushed with no frame configured; more entries than the frame configuration allows"));
}

void HspiModel::report_turnaround(std::uint8_t byte) {
  violation("turnaround entry of a " + std::string(lane_name(frame_.cfg.lanes)) + " write is " + hex(byte, 2) + " instead of 0x00");
}

inline void HspiModel::push_lanes(std::uint32_t data) {
  Frame& f = frame_;
  const unsigned shift = lane_shift(f.cfg.lanes);
  const std::size_t idx = f.pushed;
  if (idx == 1) {
    if (data > 0xFFFFu) [[unlikely]] report_entry("address entry ", data, 4, " above 0xFFFF");
  } else if (data > 0xFFu) [[unlikely]] {
    report_entry("data entry ", data, 2, " above 0xFF");
  }
  const std::uint8_t byte = static_cast<std::uint8_t>(data & 0xFFu);
  Nanos start;
  if (idx == 0) {
    // The instruction always goes out on line 0 alone.
    start = schedule(8, now());
    f.start = start;
    f.wire.opcode = byte;
    check_opcode(byte);
  } else if (idx == 1) {
    start = schedule(16u >> shift, now());
    f.wire.address = static_cast<std::uint16_t>(data & 0xFFFFu);
  } else {
    if (idx == 2 && byte != 0x00) [[unlikely]] report_turnaround(byte);
    if (idx >= 3) append_data(byte);
    start = schedule(8u >> shift, now());
  }
  tx_starts_.push_back(start);
  ++tx_held_;

  if (f.cfg.reads && idx == 1) {
    // With the address in, the controller clocks the wait cycles and the whole
    // data phase on its own; only the receive FIFO paces the host.
    const Nanos data_start = clock_offset(f.cfg.wait);
    const std::size_t len = f.cfg.rx_n;
    const unsigned per = 8u >> shift;
    const std::uint64_t tail = f.cfg.wait + static_cast<std::uint64_t>(per) * len;
    if (len == 1) {
      // Most reads are of one register byte: it arrives as the frame ends.
      f.seg_clock += tail;
      f.wire_end = f.seg_start + clocks_to_ns(f.seg_clock);
      rx_.push_back(RxEntry{f.wire_end, 0, 0xFF});
      ++rx_held_;
    } else {
      for (std::size_t j = 0; j < len; ++j)
        rx_.push_back(RxEntry{clock_offset(f.cfg.wait + per * (j + 1)), static_cast<int>(j), 0xFF});
      rx_held_ += len;
      f.seg_clock += tail;
      f.wire_end = f.seg_start + clocks_to_ns(f.seg_clock);
    }
    note_rx_level();
    f.clocks += tail;
    f.all_in = true;
    f.end = f.wire_end;
    book_read_call(data_start);
    book_end_call();
  } else if (!f.cfg.reads && idx + 1 == f.cfg.expected_tx) {
    f.all_in = true;
    f.end = f.wire_end;
    book_end_call();
  }
}

void HspiModel::push_single(std::uint32_t data) {
  Frame& f = frame_;
  const std::size_t idx = f.pushed;
  if (data > 0xFFu) [[unlikely]] report_entry("data entry ", data, 2, " above 0xFF");
  const std::uint8_t byte = static_cast<std::uint8_t>(data & 0xFFu);
  const Nanos start = schedule(8, now());
  tx_starts_.push_back(start);
  ++tx_held_;
  int data_index = -1;
  switch (idx) {
    case 0:
      f.start = start;
      f.wire.opcode = byte;
      f.wire.host_reads = (byte & 0x20u) == 0;
      check_opcode(byte);
      break;
    case 1: f.wire.address = static_cast<std::uint16_t>(byte << 8); break;
    case 2: f.wire.address = static_cast<std::uint16_t>(f.wire.address | byte); break;
    case 3:
      if (f.wire.host_reads && byte != 0xFF) [[unlikely]] report_entry("single-lane read: turnaround byte is ", byte, 2, " instead of 0xFF");
      if (!f.wire.host_reads && byte != 0x00) [[unlikely]] report_entry("single-lane write: turnaround byte is ", byte, 2, " instead of 0x00");
      break;
    default:
      if (f.wire.host_reads) {
        if (byte != 0xFF) [[unlikely]] report_entry("single-lane read: data-phase push ", byte, 2, " instead of 0xFF");
        data_index = static_cast<int>(idx - 4);
        if (idx == 4) book_read_call(start);
      } else {
        append_data(byte);
      }
      break;
  }
  // Full duplex: every entry clocks one byte in. Outside a read's data phase
  // nobody drives the input line and it reads high.
  rx_.push_back(RxEntry{f.wire_end, data_index, 0xFF});
  ++rx_held_;
  note_rx_level();
  if (idx + 1 == f.cfg.expected_tx) {
    f.all_in = true;
    f.end = f.wire_end;
    book_end_call();
  }
}

std::uint32_t HspiModel::receive() {
  check_rx_overflow();
  if (rx_count() == 0 || rx_[rx_head_].arrival > now()) [[unlikely]] {
    report("ReceiveData on an empty receive FIFO");
    return 0;
  }
  const RxEntry e = rx_[rx_head_];
  ++rx_head_;
  if (--rx_held_ == 0) {
    rx_.clear();
    rx_head_ = 0;
  }
  // Only a FIFO that could overflow has an instant to move on.
  if (overflow_at_ != Nanos::max()) [[unlikely]]
    note_rx_level();
  if (e.data_index >= 0 && static_cast<std::size_t>(e.data_index) < data_n_) return data_[static_cast<std::size_t>(e.data_index)];
  return e.literal;
}

void HspiModel::do_bus_read() {
  Frame& f = frame_;
  if (f.read_done) return;
  f.read_done = true;
  // Most reads are of one register byte; assign would call memset for it.
  const std::size_t len = f.cfg.len;
  if (len > data_.size()) [[unlikely]]
    data_.resize(len);
  if (len == 1) data_[0] = 0xFF;
  else std::fill_n(data_.begin(), len, std::uint8_t{0xFF});
  data_n_ = len;
  if (device != nullptr) device->bus_read(info(), data());
}

void HspiModel::complete_frame() {
  Frame& f = frame_;
  if (f.wire.host_reads) do_bus_read();
  else if (device != nullptr) device->bus_write(info(), std::span<const std::uint8_t>(data()));
  f.done = true;
  const std::size_t len = f.cfg.len;
  ++stats.frames;
  stats.data_bytes += len;
  stats.bus_clocks += f.clocks;
  stats.payload_clocks += static_cast<std::uint64_t>(clocks_per_byte()) * len;
  core_.note_activity(f.end);
  if (trace != nullptr) write_trace_line();
}

void HspiModel::write_trace_line() {
  const Frame& f = frame_;
  // Built in a buffer and written in large pieces: a traced run writes a line
  // for each of millions of frames.
  static constexpr char kHex[] = "0123456789abcdef";
  char buf[1024];
  int n = std::snprintf(buf, sizeof buf, "t=%lld %c op=%02x addr=%04x len=%zu", static_cast<long long>(f.start.count()), f.wire.host_reads ? 'R' : 'W',
                        f.wire.opcode, f.wire.address, f.cfg.len);
  std::size_t used = static_cast<std::size_t>(n);
  for (const std::uint8_t b : data()) {
    if (used + 4 > sizeof buf) {
      trace->write(buf, static_cast<std::streamsize>(used));
      used = 0;
    }
    buf[used++] = ' ';
    buf[used++] = kHex[b >> 4];
    buf[used++] = kHex[b & 0xFu];
  }
  buf[used++] = '\n';
  trace->write(buf, static_cast<std::streamsize>(used));
}

void HspiModel::abort_frame() {
  Frame& f = frame_;
  if (!f.all_in)
    violation("frame cut short: controller disabled after " + std::to_string(f.pushed) + " of " + std::to_string(f.cfg.expected_tx) + " entries");
  else
    violation("frame cut short: controller disabled while the frame was still on the wire");
  calls_ = 0;
  f.done = true;
}

}  // namespace lanrise::host::detail

// ---------------------------------------------------------------- kit calls
using lanrise::host::Lanes;
using lanrise::host::detail::core;

void HSPI_StructInit(HSPI_InitTypeDef* init) {
  if (init != nullptr) lanrise::host::detail::HspiModel::struct_init(*init);
}
void HSPI_Init(HSPI_InitTypeDef* init) {
  if (init != nullptr) core().hspi.init(*init);
}
void HSPI_ITConfig(uint32_t it, FunctionalState state) { core().hspi.it_config(it, state != DISABLE); }
void HSPI_Cmd(FunctionalState state) { core().hspi.cmd(state != DISABLE); }
void HSPI_StandardSPI_Config(HSPI_StandardSpiDef* def) {
  if (def != nullptr) core().hspi.standard_config(*def);
}
void HSPI_DualSPI_Config(HSPI_DualSpiDef* def) {
  if (def != nullptr) core().hspi.lanes_config(*def, Lanes::dual);
}
void HSPI_QuadSPI_Config(HSPI_QuadSpiDef* def) {
  if (def != nullptr) core().hspi.lanes_config(*def, Lanes::quad);
}
void HSPI_SendData(uint32_t data) { core().hspi.send(data); }
uint32_t HSPI_ReceiveData(void) { return core().hspi.receive(); }
FlagStatus HSPI_GetFlagStatus(uint32_t flag) { return core().hspi.flag_status(flag); }
