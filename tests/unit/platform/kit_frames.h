// Kit call sequences as a bus driver issues them, written out by hand so the
// simulated HSPI controller is tested without the firmware's transport, plus a
// device that records what reached it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <vector>

#include "Sim/kernel/bus_device.h"
#include "Platform/host/host_mcu.h"
#include "mh245x_kit.h"

namespace kitseq {

// Polls until the flag reads `want`; a model that never delivers it fails the
// test instead of hanging it.
inline bool wait_flag(uint32_t flag, FlagStatus want = SET) {
  // The limit counts polls, not simulated time, because a poll may move the clock by very
  // different amounts.
  for (int i = 0; i < 100000; ++i)
    if (HSPI_GetFlagStatus(flag) == want) return true;
  ADD_FAILURE() << "flag 0x" << std::hex << flag << " never reached the awaited state";
  return false;
}

// Waits for room before sending. After a timeout the failure is recorded, yet the value is still
// sent.
inline void push(uint32_t v) {
  wait_flag(HSPI_FLAG_TX_FIFO_NOT_FULL);
  HSPI_SendData(v);
}

inline uint8_t pull() {
  wait_flag(HSPI_FLAG_RX_FIFO_NOT_EMPTY);
  return static_cast<uint8_t>(HSPI_ReceiveData() & 0xFF);
}

// Single-lane frames receive one byte for each byte sent. Pulling it at once keeps the two in step
// and the receive FIFO from filling.
inline uint8_t exchange(uint8_t v) {
  push(v);
  return pull();
}

// Both conditions have to hold in the same round: not busy, and no entry left in the transmit
// FIFO.
inline void wait_idle() {
  for (int i = 0; i < 100000; ++i) {
    if (HSPI_GetFlagStatus(HSPI_FLAG_BUSY) == SET) continue;
    if (HSPI_GetFlagStatus(HSPI_FLAG_TX_FIFO_EMPTY) != SET) continue;
    return;
  }
  ADD_FAILURE() << "controller never went idle";
}

inline void bus_setup() {
  HSPI_InitTypeDef init;
  HSPI_StructInit(&init);
  init.HSPI_BAUDR_Sckdv = 16;
  init.HSPI_Endian_Conv = HSPI_ENDIAN_CONV_ENABLE;
  init.HSPI_Data_Frame_Size = HSPI_DFS_8;
  init.HSPI_TranFIFO_Threshold = 31;
  init.HSPI_ReceiveFIFO_Threshold = 0;
  init.HSPI_CSMode = HSPI_CS_STAYLOW;
  init.HSPI_RxSampleDelay = 2;
  HSPI_Init(&init);
}

inline HSPI_DualSpiDef lanes_def(bool quad, bool read, uint32_t len) {
  HSPI_DualSpiDef d{};
  d.CKMode = 0;
  d.Line_Mode = quad ? HSPI_QuadSPI_Line_144 : HSPI_DualSPI_Line_122;
  d.Transfer_Mode = read ? HSPI_DualSPI_Rx : HSPI_DualSPI_Tx;
  // A read waits as long as one byte takes on its lines, 4 clocks on two or 2 on four. A write has
  // no wait cycles because its turnaround is pushed as an entry.
  d.Wait_Cycles = read ? (quad ? 2 : 4) : 0;
  d.Instruction_Len = HSPI_8_INST;
  d.Address_Len = HSPI_AdressLen_16;
  d.Rx_NumberDFrame = read ? len : 0;
  // The extra one is the turnaround byte: 3 data bytes give 4 here, and 6 pushes with opcode and
  // address.
  d.Tx_NumberDFrame = read ? 0 : len + 1;
  return d;
}

// Has to be called before each frame, and only when the last one is over, since disabling cuts a
// running frame short. The configuration calls are violations while the controller is enabled.
inline void configure(HSPI_DualSpiDef d, bool quad) {
  HSPI_Cmd(DISABLE);
  if (quad) HSPI_QuadSPI_Config(&d);
  else HSPI_DualSPI_Config(&d);
  HSPI_Cmd(ENABLE);
}

inline void lanes_read(bool quad, uint8_t op, uint16_t addr, std::span<uint8_t> out) {
  configure(lanes_def(quad, true, static_cast<uint32_t>(out.size())), quad);
  push(op);
  push(addr);
  // Pulling during the frame lets reads longer than the receive FIFO through.
  for (auto& b : out) b = pull();
  wait_idle();
}

inline void lanes_write(bool quad, uint8_t op, uint16_t addr, std::span<const uint8_t> in, uint8_t turnaround = 0) {
  configure(lanes_def(quad, false, static_cast<uint32_t>(in.size())), quad);
  push(op);
  push(addr);
  push(turnaround);
  for (auto b : in) push(b);
  wait_idle();
}

// `total` counts header and data, and is the same both ways because each byte sent brings one
// back.
inline void single_config(uint32_t total) {
  HSPI_StandardSpiDef d{};
  d.CKMode = HSPI_STANDARDSPI_CKMODE0;
  d.Transfer_Mode = HSPI_SandardSPI_TxRx;
  d.Rx_NumberDFrame = total;
  d.Tx_NumberDFrame = total;
  HSPI_Cmd(DISABLE);
  HSPI_StandardSPI_Config(&d);
  HSPI_Cmd(ENABLE);
}

// Returns every byte received, header included.
inline std::vector<uint8_t> single_read(uint8_t op, uint16_t addr, std::span<uint8_t> out, uint8_t turnaround = 0xFF, uint8_t filler = 0xFF) {
  // The 4 stands for the opcode, two address bytes, high byte first, and the turnaround.
  single_config(static_cast<uint32_t>(out.size() + 4));
  std::vector<uint8_t> all;
  all.push_back(exchange(op));
  all.push_back(exchange(static_cast<uint8_t>(addr >> 8)));
  all.push_back(exchange(static_cast<uint8_t>(addr & 0xFF)));
  all.push_back(exchange(turnaround));
  for (auto& b : out) {
    b = exchange(filler);
    all.push_back(b);
  }
  wait_idle();
  return all;
}

inline void single_write(uint8_t op, uint16_t addr, std::span<const uint8_t> in, uint8_t turnaround = 0x00) {
  single_config(static_cast<uint32_t>(in.size() + 4));
  exchange(op);
  exchange(static_cast<uint8_t>(addr >> 8));
  exchange(static_cast<uint8_t>(addr & 0xFF));
  exchange(turnaround);
  // The returned bytes mean nothing in a write but still have to be pulled, or they would stay in
  // the receive FIFO.
  for (auto b : in) exchange(b);
  wait_idle();
}

struct SeenFrame {
  lanrise::host::BusFrameInfo info;
  std::vector<uint8_t> data;
  lanrise::host::Nanos when;
};

// Reads return `pattern` repeated from the frame's address on.
class RecordingDevice : public lanrise::host::BusDevice {
 public:
  std::vector<SeenFrame> writes;
  std::vector<SeenFrame> reads;
  std::vector<uint8_t> pattern{0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7};

  void bus_write(const lanrise::host::BusFrameInfo& f, std::span<const uint8_t> data) override {
    writes.push_back({f, {data.begin(), data.end()}, now()});
  }
  void bus_read(const lanrise::host::BusFrameInfo& f, std::span<uint8_t> out) override {
    // The index wraps, so a test may swap in a pattern of another length, but not an empty one.
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = pattern[(f.address + i) % pattern.size()];
    reads.push_back({f, {out.begin(), out.end()}, now()});
  }
  static lanrise::host::Nanos now() { return lanrise::host::Mcu::instance().clock().now(); }
};

}  // namespace kitseq
