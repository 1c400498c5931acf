/*
 * Emulates the controller's registers and socket buffers in plain memory. Driver traffic enters
 * through two hooks that forward to the current Chip: status reads are computed from its state,
 * and a write is logged, stored and, if it hits a command register, carried out at once. Pushed
 * datagrams wait in a receive buffer until the driver moves its read pointer and issues RECV, and
 * a SEND collects the bytes written since the one before.
 */
#include "fake_chip.h"

#include <cstring>
#include <stdexcept>

#include "kelchip_conf.h"
#include "q8610_datagram.h"

namespace fake {
namespace {

// The hooks take no context argument, so they find the chip here. Constructing a second Chip
// replaces the first, and destroying either one unhooks both.
Chip* g_chip = nullptr;

void hook_read(uint8_t opcode, uint16_t addr, uint8_t* buf, uint16_t len) { g_chip->read(opcode, addr, buf, len); }
void hook_write(uint8_t opcode, uint16_t addr, uint8_t* buf, uint16_t len) { g_chip->write(opcode, addr, buf, len); }

}  // namespace

// The 32 blocks match the five block bits of an opcode, so a decoded block is always in range.
Chip::Chip() : mem_(32) {
  for (auto& b : mem_) b.fill(0);
  tx_fsr.fill(2048);
  for (uint8_t sn = 0; sn < 8; ++sn) sreg_at(sn, kSnTXBSR) = 2;
  g_chip = this;
  reg_kelchip_qspi_cbfunc(hook_read, hook_write);
}

// The driver's defaults again, so that nothing reaches a destroyed chip.
Chip::~Chip() {
  reg_kelchip_qspi_cbfunc(nullptr, nullptr);
  g_chip = nullptr;
}

void Chip::set_common(uint16_t addr, std::span<const uint8_t> bytes) {
  for (size_t i = 0; i < bytes.size(); ++i) mem_[0][static_cast<uint16_t>(addr + i)] = bytes[i];
}

std::vector<uint8_t> Chip::common(uint16_t addr, size_t n) const {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = mem_[0][static_cast<uint16_t>(addr + i)];
  return v;
}

std::vector<Write> Chip::writes_to(uint8_t block, uint16_t addr) const {
  std::vector<Write> v;
  for (const auto& w : writes)
    if (w.block == block && w.addr == addr) v.push_back(w);
  return v;
}

void Chip::push_rx(uint8_t sn, std::span<const uint8_t> bytes) {
  // The index wraps at 16 bits together with the block. Unread data must stay below 65536 bytes
  // for the difference in rx_pending to hold.
  for (uint8_t b : bytes) mem_[rxbuf(sn)][rx_wr_[sn]++] = b;
}

void Chip::push_udp4(uint8_t sn, std::array<uint8_t, 4> src, uint16_t port, std::span<const uint8_t> payload) {
  // The high length bits share the first byte with the flags: 300 is 0x012C, so 0x01 goes there
  // and 0x2C into the second.
  std::vector<uint8_t> d = {static_cast<uint8_t>((payload.size() >> 8) & DGRAM_INFO_LEN_HIGH),
                            static_cast<uint8_t>(payload.size())};
  d.insert(d.end(), src.begin(), src.end());
  d.push_back(static_cast<uint8_t>(port >> 8));
  d.push_back(static_cast<uint8_t>(port));
  d.insert(d.end(), payload.begin(), payload.end());
  push_rx(sn, d);
}

void Chip::push_udp6(uint8_t sn, std::array<uint8_t, 16> src, uint16_t port, std::span<const uint8_t> payload) {
  std::vector<uint8_t> d = {static_cast<uint8_t>(DGRAM_INFO_IPV6 | ((payload.size() >> 8) & DGRAM_INFO_LEN_HIGH)),
                            static_cast<uint8_t>(payload.size())};
  d.insert(d.end(), src.begin(), src.end());
  d.push_back(static_cast<uint8_t>(port >> 8));
  d.push_back(static_cast<uint8_t>(port));
  d.insert(d.end(), payload.begin(), payload.end());
  push_rx(sn, d);
}

void Chip::push_macraw(uint8_t sn, uint16_t length_field, std::span<const uint8_t> frame) {
  // The length is written as given and not compared with the frame, so a test can claim any value.
  std::vector<uint8_t> d = {static_cast<uint8_t>(length_field >> 8), static_cast<uint8_t>(length_field)};
  d.insert(d.end(), frame.begin(), frame.end());
  push_rx(sn, d);
}

uint8_t Chip::read_byte(uint8_t block, uint16_t addr) const {
  // Socket register blocks are 1 + 4 * sn, so block 5 belongs to socket 1.
  if (block != 0 && (block - 1) % 4 == 0) {
    const uint8_t sn = static_cast<uint8_t>((block - 1) / 4);
    switch (addr) {
      case kSnCR:
        return 0;
      case kSnTXFSR:
        return static_cast<uint8_t>(tx_fsr[sn] >> 8);
      case kSnTXFSR + 1:
        return static_cast<uint8_t>(tx_fsr[sn]);
      case kSnRXRSR:
        return static_cast<uint8_t>(rx_pending(sn) >> 8);
      case kSnRXRSR + 1:
        return static_cast<uint8_t>(rx_pending(sn));
      default:
        break;
    }
  }
  return mem_[block][addr];
}

void Chip::read(uint8_t opcode, uint16_t addr, uint8_t* buf, uint16_t len) {
  if ((opcode & 0xE0) != 0x40) throw std::runtime_error("read opcode without dual-lane read bits");
  const uint8_t block = opcode & 0x1F;
  for (uint16_t i = 0; i < len; ++i) buf[i] = read_byte(block, static_cast<uint16_t>(addr + i));
}

void Chip::write(uint8_t opcode, uint16_t addr, const uint8_t* buf, uint16_t len) {
  if ((opcode & 0xE0) != 0x60) throw std::runtime_error("write opcode without dual-lane write bits");
  const uint8_t block = opcode & 0x1F;
  if (logging) writes.push_back({block, addr, std::vector<uint8_t>(buf, buf + len)});
  const bool sock = block != 0 && (block - 1) % 4 == 0;
  const uint8_t sn = static_cast<uint8_t>((block - 1) / 4);
  // Each 1 bit written here clears the same bit of Sn_IR; nothing is stored at this offset.
  if (sock && addr == kSnIRCLR && len == 1) {
    mem_[block][kSnIR] &= static_cast<uint8_t>(~buf[0]);
    return;
  }
  for (uint16_t i = 0; i < len; ++i) mem_[block][static_cast<uint16_t>(addr + i)] = buf[i];
  if (sock && addr == kSnCR && len == 1) command(sn, buf[0]);
  if (block == 0 && addr == kSYCR0 && len == 1 && buf[0] == SYCR0_RST)
    for (uint8_t s = 0; s < 8; ++s) sreg_at(s, kSnSR) = SOCK_CLOSED;
}

void Chip::command(uint8_t sn, uint8_t cmd) {
  if (logging) commands[sn].push_back(cmd);
  const uint8_t blk = sreg(sn);
  switch (cmd) {
    case Sn_CR_OPEN: {
      const uint8_t p = mem_[blk][kSnMR] & 0x0F;
      // MACRAW is compared on all four bits before the low two are tried for 3.
      mem_[blk][kSnSR] = (p & 0x03) == 2 ? SOCK_UDP : p == Sn_MR_MACRAW ? 0x42 : (p & 0x03) == 3 ? 0x32 : 0x13;
      break;
    }
    case Sn_CR_CLOSE:
      mem_[blk][kSnSR] = SOCK_CLOSED;
      break;
    case Sn_CR_SEND:
    case Sn_CR_SEND6: {
      Datagram d{};
      d.cmd = cmd;
      const uint16_t wr = get16(blk, kSnTXWR);
      // Stopping on inequality carries the copy across the wrap from 0xFFFF to 0; equal pointers
      // give an empty payload.
      for (uint16_t p = tx_done_[sn]; p != wr; ++p) d.payload.push_back(mem_[txbuf(sn)][p]);
      tx_done_[sn] = wr;
      std::memcpy(d.dip.data(), &mem_[blk][kSnDIPR], 4);
      std::memcpy(d.dip6.data(), &mem_[blk][kSnDIP6R], 16);
      d.dport = get16(blk, kSnDPORTR);
      sent[sn].push_back(d);
      // The datagram is recorded before on_send decides, so one that times out still appears in
      // sent.
      mem_[blk][kSnIR] |= on_send ? on_send(sn, sent[sn].back()) : Sn_IR_SENDOK;
      break;
    }
    case Sn_CR_RECV:
      // Reading the buffer consumes nothing; bytes stay pending until this command takes over the
      // read pointer the driver wrote.
      rx_rd_[sn] = get16(blk, kSnRXRD);
      break;
    default:
      break;
  }
}

}  // namespace fake
