// Q8610 register access and the socket-buffer data path.
#include "q8610.h"

#include "kelchip_conf.h"

namespace {

inline uint8_t read_opcode(uint32_t AddrSel) {
  return (uint8_t)((AddrSel & 0xFFu) | _Q8610_SPI_READ_ | _KELCHIP_QSPI_MODE_);
}
inline uint8_t write_opcode(uint32_t AddrSel) {
  return (uint8_t)((AddrSel & 0xFFu) | _Q8610_SPI_WRITE_ | _KELCHIP_QSPI_MODE_);
}
// Bits 23..8; an offset carry into bit 24 is dropped here.
inline uint16_t frame_addr(uint32_t AddrSel) { return (uint16_t)((AddrSel >> 8) & 0xFFFFu); }

// The chip updates these counters on its own while the host reads them one
// byte at a time, so a value is trusted only once two read pairs agree.
uint16_t stable_read16(uint32_t reg) {
  uint16_t val = 0;
  uint16_t prev_val;
  do {
    prev_val = val;
    val = kel_read16_high_first(reg);
  } while (val != prev_val);
  return val;
}

void wait_phy_access_done() {
  while (KELCHIP_READ(_PHYACR_) != 0) {
  }
}

}  // namespace

uint8_t KELCHIP_READ(uint32_t AddrSel) {
  uint8_t ret = 0;
  KELCHIP.CRIS._enter();
  KELCHIP.CS._select();
  KELCHIP.IF.QSPI_IF._read_qspi(read_opcode(AddrSel), frame_addr(AddrSel), &ret, 1);
  KELCHIP.CS._deselect();
  KELCHIP.CRIS._exit();
  return ret;
}

void KELCHIP_WRITE(uint32_t AddrSel, uint8_t wb) {
  KELCHIP.CRIS._enter();
  KELCHIP.CS._select();
  KELCHIP.IF.QSPI_IF._write_qspi(write_opcode(AddrSel), frame_addr(AddrSel), &wb, 1);
  KELCHIP.CS._deselect();
  KELCHIP.CRIS._exit();
}

void KELCHIP_READ_BUF(uint32_t AddrSel, uint8_t* pBuf, datasize_t len) {
  KELCHIP.CRIS._enter();
  KELCHIP.CS._select();
  KELCHIP.IF.QSPI_IF._read_qspi(read_opcode(AddrSel), frame_addr(AddrSel), pBuf, (uint16_t)len);
  KELCHIP.CS._deselect();
  KELCHIP.CRIS._exit();
}

void KELCHIP_WRITE_BUF(uint32_t AddrSel, uint8_t* pBuf, datasize_t len) {
  KELCHIP.CRIS._enter();
  KELCHIP.CS._select();
  KELCHIP.IF.QSPI_IF._write_qspi(write_opcode(AddrSel), frame_addr(AddrSel), pBuf, (uint16_t)len);
  KELCHIP.CS._deselect();
  KELCHIP.CRIS._exit();
}

uint16_t getSn_TX_FSR(uint8_t sn) { return stable_read16(_Sn_TX_FSR_(sn)); }

uint16_t getSn_RX_RSR(uint8_t sn) { return stable_read16(_Sn_RX_RSR_(sn)); }

// The pointer is used as the buffer offset unreduced: the chip folds any
// 16-bit offset into the socket's buffer, and the transport continues at
// offset 0 when a copy runs past 0xFFFF.
void kel_send_data(uint8_t sn, uint8_t* keldata, uint16_t len) {
  uint16_t ptr = getSn_TX_WR(sn);
  uint32_t addrsel = ((uint32_t)ptr << 8) + KELCHIP_TXBUF_BLOCK(sn);
  KELCHIP_WRITE_BUF(addrsel, keldata, (datasize_t)len);
  ptr = (uint16_t)(ptr + len);
  setSn_TX_WR(sn, ptr);
}

void kel_recv_data(uint8_t sn, uint8_t* keldata, uint16_t len) {
  if (len == 0) return;
  uint16_t ptr = getSn_RX_RD(sn);
  uint32_t addrsel = ((uint32_t)ptr << 8) + KELCHIP_RXBUF_BLOCK(sn);
  KELCHIP_READ_BUF(addrsel, keldata, (datasize_t)len);
  ptr = (uint16_t)(ptr + len);
  setSn_RX_RD(sn, ptr);
}

void kel_recv_ignore(uint8_t sn, uint16_t len) {
  uint16_t ptr = (uint16_t)(getSn_RX_RD(sn) + len);
  setSn_RX_RD(sn, ptr);
}

// PHYDIR and PHYDOR keep the low byte at the lower address, unlike the
// chip's other 16-bit registers.
uint16_t kel_mdio_read(uint8_t phyregaddr) {
  KELCHIP_WRITE(_PHYRAR_, phyregaddr);
  KELCHIP_WRITE(_PHYACR_, PHYACR_READ);
  wait_phy_access_done();
  uint16_t lo = KELCHIP_READ(_PHYDOR_);
  uint16_t hi = KELCHIP_READ(KELCHIP_OFFSET_INC(_PHYDOR_, 1));
  return (uint16_t)((hi << 8) | lo);
}

void kel_mdio_write(uint8_t phyregaddr, uint16_t var) {
  KELCHIP_WRITE(_PHYRAR_, phyregaddr);
  KELCHIP_WRITE(KELCHIP_OFFSET_INC(_PHYDIR_, 1), (uint8_t)(var >> 8));
  KELCHIP_WRITE(_PHYDIR_, (uint8_t)var);
  KELCHIP_WRITE(_PHYACR_, PHYACR_WRITE);
  wait_phy_access_done();
}

// Ten counts of the chip's tick counter make one millisecond; the counter is
// restarted for every millisecond so it never has to wrap.
void kel_delay_ms(uint32_t milliseconds) {
  for (uint32_t i = 0; i < milliseconds; ++i) {
    setTCNTRCLR(0xFF);
    while (getTCNTR() < 10) {
    }
  }
}
