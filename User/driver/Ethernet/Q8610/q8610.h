// Q8610 register access, named register accessors, write locks and the
// socket-buffer data path.
#pragma once

#include <stdint.h>

#include "lanrise_config.h"
#include "q8610_regs.h"

// Turns the chip's registers into typed function calls. Single-byte accessors go straight to
// KELCHIP_READ or KELCHIP_WRITE, 16-bit ones go through the kel_read16 and kel_write16 helpers,
// and network addresses move as whole byte arrays. Socket accessors work out the register block
// from the socket number without a range check, so callers must pass 0 to 7. The register setters
// do not open a write lock themselves; a caller puts the unlock and lock calls around a protected
// write, as kelchip_setnetinfo does.
typedef uint8_t iodata_t;
// Signed, so a single buffer transfer can name at most 32767 bytes, while the socket data calls
// below take unsigned 16-bit lengths.
typedef int16_t datasize_t;

// ------------------------------------------------------------ access operations
// Each one brackets a single bus transfer with the critical-section and
// chip-select hooks of KELCHIP.
uint8_t KELCHIP_READ(uint32_t AddrSel);
void KELCHIP_WRITE(uint32_t AddrSel, uint8_t wb);
void KELCHIP_READ_BUF(uint32_t AddrSel, uint8_t* pBuf, datasize_t len);
void KELCHIP_WRITE_BUF(uint32_t AddrSel, uint8_t* pBuf, datasize_t len);

// ------------------------------------------------------------ data path and PHY bus
uint16_t getSn_TX_FSR(uint8_t sn);
uint16_t getSn_RX_RSR(uint8_t sn);
void kel_send_data(uint8_t sn, uint8_t* keldata, uint16_t len);
void kel_recv_data(uint8_t sn, uint8_t* keldata, uint16_t len);
void kel_recv_ignore(uint8_t sn, uint16_t len);
uint16_t kel_mdio_read(uint8_t phyregaddr);
void kel_mdio_write(uint8_t phyregaddr, uint16_t var);
void kel_delay_ms(uint32_t milliseconds);

// ------------------------------------------------------------ 16-bit helpers
// Big-endian register pairs; the byte order of the two accesses is part of
// the register protocol, so each access is sequenced explicitly.
inline uint16_t kel_read16_low_first(uint32_t addr) {
  // The offset step adds 0x100 to the address word: for _VER_ (0x000200) the low byte comes from
  // 0x000300 and is fetched first. Bytes 0x12 at addr and 0x34 at the next offset give 0x1234.
  uint16_t lo = KELCHIP_READ(KELCHIP_OFFSET_INC(addr, 1));
  uint16_t hi = KELCHIP_READ(addr);
  return (uint16_t)((hi << 8) | lo);
}
// Gives the same value as kel_read16_low_first but touches the high byte first, so the two are not
// interchangeable where the register cares about access order.
inline uint16_t kel_read16_high_first(uint32_t addr) {
  uint16_t hi = KELCHIP_READ(addr);
  uint16_t lo = KELCHIP_READ(KELCHIP_OFFSET_INC(addr, 1));
  return (uint16_t)((hi << 8) | lo);
}
// Takes a host-order value and sends the high byte first: 0x1234 goes out as 0x12, then 0x34.
// These are two separate bus transfers, each with its own critical section, so other code can run
// while only the high byte is new.
inline void kel_write16(uint32_t addr, uint16_t v) {
  KELCHIP_WRITE(addr, (uint8_t)(v >> 8));
  KELCHIP_WRITE(KELCHIP_OFFSET_INC(addr, 1), (uint8_t)v);
}

// ------------------------------------------------------------ common registers
// Identification word: CIDR byte 1, CIDR byte 0 and RTL are read in that
// order; the revision's low nibble enters the high byte.
inline uint16_t getCIDR(void) {
  uint16_t cidr1 = KELCHIP_READ(KELCHIP_OFFSET_INC(_CIDR_, 1));
  uint16_t cidr0 = KELCHIP_READ(_CIDR_);
  uint16_t rtl = KELCHIP_READ(_RTL_);
  // The low nibble of RTL lands on bits 1 to 4 of the high byte. With CIDR bytes 0x60 and 0x10 and
  // RTL 0x12, the nibble 2 becomes 4, the high byte 0x64 and the result 0x6410. The addition
  // cannot carry, because the shifted part has a zero low byte.
  return (uint16_t)(((cidr0 | ((rtl & 0x0Fu) << 1)) << 8) + cidr1);
}
inline uint8_t getRTL(void) { return KELCHIP_READ(_RTL_); }
inline uint16_t getVER(void) { return kel_read16_low_first(_VER_); }
// Bits 7, 6 and 5 show the chip, network and PHY locks. Code that opens a lock for a while reads
// them first, to know whether to close it again.
inline uint8_t getSYSR(void) { return KELCHIP_READ(_SYSR_); }
// Writing 0 here is not a harmless clear: SYCR0_RST is 0, and kelchip_sw_reset uses that write to
// reset the chip.
inline void setSYCR0(uint8_t v) { KELCHIP_WRITE(_SYCR0_, v); }
inline uint8_t getSYCR0(void) { return KELCHIP_READ(_SYCR0_); }
inline uint16_t getTCNTR(void) { return kel_read16_low_first(_TCNTR_); }
inline void setTCNTRCLR(uint8_t v) { KELCHIP_WRITE(_TCNTRCLR_, v); }

inline uint8_t getIR(void) { return KELCHIP_READ(_IR_); }
inline uint8_t getSIR(void) { return KELCHIP_READ(_SIR_); }
inline uint8_t getSLIR(void) { return KELCHIP_READ(_SLIR_); }
inline uint8_t getIMR(void) { return KELCHIP_READ(_IMR_); }
inline void setIMR(uint8_t v) { KELCHIP_WRITE(_IMR_, v); }
// Flags are cleared through this separate register, not by writing to the one getIR reads.
inline void setIRCLR(uint8_t v) { KELCHIP_WRITE(_IRCLR_, v); }
inline uint8_t getSIMR(void) { return KELCHIP_READ(_SIMR_); }
inline void setSIMR(uint8_t v) { KELCHIP_WRITE(_SIMR_, v); }
inline uint8_t getSLIMR(void) { return KELCHIP_READ(_SLIMR_); }
inline void setSLIMR(uint8_t v) { KELCHIP_WRITE(_SLIMR_, v); }
inline void setSLIRCLR(uint8_t v) { KELCHIP_WRITE(_SLIRCLR_, v); }
inline uint16_t getINTPTMR(void) { return kel_read16_low_first(_INTPTMR_); }
inline void setINTPTMR(uint16_t v) { kel_write16(_INTPTMR_, v); }

inline uint8_t getPHYSR(void) { return KELCHIP_READ(_PHYSR_); }
inline void setPHYRAR(uint8_t v) { KELCHIP_WRITE(_PHYRAR_, v); }
inline uint8_t getPHYACR(void) { return KELCHIP_READ(_PHYACR_); }
inline void setPHYACR(uint8_t v) { KELCHIP_WRITE(_PHYACR_, v); }
inline void setPHYCR0(uint8_t v) { KELCHIP_WRITE(_PHYCR0_, v); }
inline uint8_t getPHYCR1(void) { return KELCHIP_READ(_PHYCR1_); }
// Replaces the whole byte, which also holds the reset and power-down bits. To change one bit, read
// getPHYCR1 first and merge, as kelphy_setphyconf does.
inline void setPHYCR1(uint8_t v) { KELCHIP_WRITE(_PHYCR1_, v); }

inline void getSHAR(uint8_t* shar) { KELCHIP_READ_BUF(_SHAR_, shar, 6); }
// Reads exactly 6 bytes from the caller's array; the setters below read 4 for IPv4 and 16 for IPv6
// values. The network lock has to be open for the write.
inline void setSHAR(uint8_t* shar) { KELCHIP_WRITE_BUF(_SHAR_, shar, 6); }
inline void getGAR(uint8_t* gar) { KELCHIP_READ_BUF(_GAR_, gar, 4); }
inline void setGAR(uint8_t* gar) { KELCHIP_WRITE_BUF(_GAR_, gar, 4); }
inline void getSUBR(uint8_t* subr) { KELCHIP_READ_BUF(_SUBR_, subr, 4); }
inline void setSUBR(uint8_t* subr) { KELCHIP_WRITE_BUF(_SUBR_, subr, 4); }
inline void getSIPR(uint8_t* sipr) { KELCHIP_READ_BUF(_SIPR_, sipr, 4); }
inline void setSIPR(uint8_t* sipr) { KELCHIP_WRITE_BUF(_SIPR_, sipr, 4); }
inline void getLLAR(uint8_t* llar) { KELCHIP_READ_BUF(_LLAR_, llar, 16); }
inline void setLLAR(uint8_t* llar) { KELCHIP_WRITE_BUF(_LLAR_, llar, 16); }
inline void getGUAR(uint8_t* guar) { KELCHIP_READ_BUF(_GUAR_, guar, 16); }
inline void setGUAR(uint8_t* guar) { KELCHIP_WRITE_BUF(_GUAR_, guar, 16); }
inline void getSUB6R(uint8_t* sub6r) { KELCHIP_READ_BUF(_SUB6R_, sub6r, 16); }
inline void setSUB6R(uint8_t* sub6r) { KELCHIP_WRITE_BUF(_SUB6R_, sub6r, 16); }
inline void getGA6R(uint8_t* ga6r) { KELCHIP_READ_BUF(_GA6R_, ga6r, 16); }
inline void setGA6R(uint8_t* ga6r) { KELCHIP_WRITE_BUF(_GA6R_, ga6r, 16); }

inline uint8_t getRCR(void) { return KELCHIP_READ(_RCR_); }
inline void setRCR(uint8_t rcr) { KELCHIP_WRITE(_RCR_, rcr); }

// ------------------------------------------------------------ write locks
inline void CHIPUNLOCK(void) { KELCHIP_WRITE(_CHPLCKR_, Q8610_CHPLCKR_UNLOCK_KEY); }
inline void CHIPLOCK(void) { KELCHIP_WRITE(_CHPLCKR_, Q8610_CHPLCKR_LOCK_VALUE); }
inline void NETUNLOCK(void) { KELCHIP_WRITE(_NETLCKR_, Q8610_NETLCKR_UNLOCK_KEY); }
// Locks do not nest: this closes the network registers however often they were unlocked before.
inline void NETLOCK(void) { KELCHIP_WRITE(_NETLCKR_, Q8610_NETLCKR_LOCK_VALUE); }
inline void PHYUNLOCK(void) { KELCHIP_WRITE(_PHYLCKR_, Q8610_PHYLCKR_UNLOCK_KEY); }
inline void PHYLOCK(void) { KELCHIP_WRITE(_PHYLCKR_, Q8610_PHYLCKR_LOCK_VALUE); }

// ------------------------------------------------------------ socket registers
inline uint8_t getSn_MR(uint8_t sn) { return KELCHIP_READ(_Sn_MR_(sn)); }
// The block is 1 + 4 * sn, so socket 2 is reached at address word 0x000009.
inline void setSn_MR(uint8_t sn, uint8_t mr) { KELCHIP_WRITE(_Sn_MR_(sn), mr); }
inline uint8_t getSn_CR(uint8_t sn) { return KELCHIP_READ(_Sn_CR_(sn)); }
// Only writes the command byte; it does not wait for the chip to take it.
inline void setSn_CR(uint8_t sn, uint8_t cr) { KELCHIP_WRITE(_Sn_CR_(sn), cr); }
inline uint8_t getSn_IR(uint8_t sn) { return KELCHIP_READ(_Sn_IR_(sn)); }
inline void setSn_IRCLR(uint8_t sn, uint8_t ir) { KELCHIP_WRITE(_Sn_IRCLR_(sn), ir); }
inline uint8_t getSn_SR(uint8_t sn) { return KELCHIP_READ(_Sn_SR_(sn)); }
inline uint8_t getSn_TTLR(uint8_t sn) { return KELCHIP_READ(_Sn_TTLR_(sn)); }
inline void setSn_TTLR(uint8_t sn, uint8_t ttl) { KELCHIP_WRITE(_Sn_TTLR_(sn), ttl); }
// Expects the port in host order, since kel_write16 does the byte split: 5000 is 0x1388 and goes
// out as 0x13, 0x88. Swapping it beforehand would select another port.
inline void setSn_PORTR(uint8_t sn, uint16_t port) { kel_write16(_Sn_PORTR_(sn), port); }
inline void setSn_DIPR(uint8_t sn, uint8_t* dipr) { KELCHIP_WRITE_BUF(_Sn_DIPR_(sn), dipr, 4); }
inline void setSn_DIP6R(uint8_t sn, uint8_t* dip6r) { KELCHIP_WRITE_BUF(_Sn_DIP6R_(sn), dip6r, 16); }
inline void setSn_DPORTR(uint8_t sn, uint16_t port) { kel_write16(_Sn_DPORTR_(sn), port); }
inline void setSn_MR2(uint8_t sn, uint8_t mr2) { KELCHIP_WRITE(_Sn_MR2_(sn), mr2); }
inline uint8_t getSn_TX_BSR(uint8_t sn) { return KELCHIP_READ(_Sn_TX_BSR_(sn)); }
// The size is in units of 1024 bytes, and kelchip_init keeps the sum over the eight sockets at 32
// or less.
inline void setSn_TX_BSR(uint8_t sn, uint8_t kb) { KELCHIP_WRITE(_Sn_TX_BSR_(sn), kb); }
inline void setSn_RX_BSR(uint8_t sn, uint8_t kb) { KELCHIP_WRITE(_Sn_RX_BSR_(sn), kb); }
// Transmit buffer size in bytes, modulo 65536.
inline uint16_t getSn_TxMAX(uint8_t sn) { return (uint16_t)((uint32_t)getSn_TX_BSR(sn) << 10); }
inline uint16_t getSn_TX_WR(uint8_t sn) { return kel_read16_low_first(_Sn_TX_WR_(sn)); }
inline void setSn_TX_WR(uint8_t sn, uint16_t ptr) { kel_write16(_Sn_TX_WR_(sn), ptr); }
inline uint16_t getSn_RX_RD(uint8_t sn) { return kel_read16_low_first(_Sn_RX_RD_(sn)); }
inline void setSn_RX_RD(uint8_t sn, uint16_t ptr) { kel_write16(_Sn_RX_RD_(sn), ptr); }
