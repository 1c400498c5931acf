// Register-level stand-in for the Q8610 behind the driver's quad-SPI hooks:
// decodes each frame into block and offset, keeps a register file and raw
// socket buffers, takes every socket command at once (Sn_CR reads 0) and
// lets the test script the send outcome and the received datagrams.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace fake {

inline constexpr uint16_t kSnMR = 0x0000, kSnCR = 0x0010, kSnIR = 0x0020, kSnIRCLR = 0x0028, kSnSR = 0x0030,
                          kSnPORTR = 0x0114, kSnDIPR = 0x0120, kSnDIP6R = 0x0130, kSnDPORTR = 0x0140,
                          kSnMR2 = 0x0144, kSnTXBSR = 0x0200, kSnTXFSR = 0x0204, kSnTXWR = 0x020C,
                          kSnRXRSR = 0x0224, kSnRXRD = 0x0228;
inline constexpr uint16_t kSYSR = 0x2000, kSYCR0 = 0x2004, kSHAR = 0x4120, kGAR = 0x4130, kSUBR = 0x4134,
                          kSIPR = 0x4138, kLLAR = 0x4140, kCHPLCKR = 0x41F4, kNETLCKR = 0x41F5, kRCR = 0x4204;

inline constexpr uint8_t sreg(uint8_t sn) { return static_cast<uint8_t>(1 + 4 * sn); }
inline constexpr uint8_t txbuf(uint8_t sn) { return static_cast<uint8_t>(2 + 4 * sn); }
inline constexpr uint8_t rxbuf(uint8_t sn) { return static_cast<uint8_t>(3 + 4 * sn); }

struct Write {
  uint8_t block;
  uint16_t addr;
  std::vector<uint8_t> data;
  bool operator==(const Write&) const = default;
};

struct Datagram {
  uint8_t cmd;                      // Sn_CR_SEND or Sn_CR_SEND6
  std::vector<uint8_t> payload;
  std::array<uint8_t, 4> dip;
  std::array<uint8_t, 16> dip6;
  uint16_t dport;
};

class Chip {
 public:
  Chip();  // registers the hooks; one chip per test process
  ~Chip();

  uint8_t& reg(uint8_t block, uint16_t addr) { return mem_[block][addr]; }
  uint8_t& sreg_at(uint8_t sn, uint16_t off) { return mem_[sreg(sn)][off]; }
  void set_common(uint16_t addr, std::span<const uint8_t> bytes);
  std::vector<uint8_t> common(uint16_t addr, size_t n) const;

  // Free transmit room that Sn_TX_FSR reports.
  std::array<uint16_t, 8> tx_fsr{};
  // Decides the Sn_IR flag a send ends with (default Sn_IR_SENDOK).
  std::function<uint8_t(uint8_t sn, const Datagram&)> on_send;

  // Append raw bytes to a socket's receive buffer (visible after the next
  // RECV command or at once if nothing is being read).
  void push_rx(uint8_t sn, std::span<const uint8_t> bytes);
  void push_udp4(uint8_t sn, std::array<uint8_t, 4> src, uint16_t port, std::span<const uint8_t> payload);
  void push_udp6(uint8_t sn, std::array<uint8_t, 16> src, uint16_t port, std::span<const uint8_t> payload);
  void push_macraw(uint8_t sn, uint16_t length_field, std::span<const uint8_t> frame);
  // Drops whatever the socket's receive buffer still holds.
  void flush_rx(uint8_t sn) {
    rx_rd_[sn] = rx_wr_[sn];
    sreg_at(sn, kSnRXRD) = static_cast<uint8_t>(rx_wr_[sn] >> 8);
    sreg_at(sn, kSnRXRD + 1) = static_cast<uint8_t>(rx_wr_[sn]);
  }

  // Off: no write or command is logged (a fuzz harness makes millions).
  bool logging = true;
  std::vector<Write> writes;
  std::array<std::vector<uint8_t>, 8> commands;
  std::array<std::vector<Datagram>, 8> sent;
  uint16_t rx_pending(uint8_t sn) const { return static_cast<uint16_t>(rx_wr_[sn] - rx_rd_[sn]); }
  // Writes to one block and offset, in order.
  std::vector<Write> writes_to(uint8_t block, uint16_t addr) const;
  void clear_log() {
    writes.clear();
    for (auto& c : commands) c.clear();
  }

  void read(uint8_t opcode, uint16_t addr, uint8_t* buf, uint16_t len);
  void write(uint8_t opcode, uint16_t addr, const uint8_t* buf, uint16_t len);

 private:
  uint8_t read_byte(uint8_t block, uint16_t addr) const;
  void command(uint8_t sn, uint8_t cmd);
  uint16_t get16(uint8_t block, uint16_t addr) const {
    return static_cast<uint16_t>((mem_[block][addr] << 8) | mem_[block][static_cast<uint16_t>(addr + 1)]);
  }

  std::vector<std::array<uint8_t, 65536>> mem_;
  std::array<uint16_t, 8> rx_wr_{}, rx_rd_{}, tx_done_{};
};

}  // namespace fake
