// Q8610 address space: the address-select encoding, the register map and the
// register bit and command values.
//
// An address-select word names one byte: bits 23..8 carry the 16-bit offset
// inside a block, bits 7..0 the block. Block 0 holds the common registers;
// socket N owns block 1 + 4N (its registers), 2 + 4N (transmit buffer) and
// 3 + 4N (receive buffer).
#pragma once

#include <stdint.h>

#include "lanrise_config.h"

// Base of the address-select space. On the quad-SPI bus an address-select
// word is only an encoding, so the base is 0 and the register values below
// are the encodings themselves.
#define _Q8610_IO_BASE_ 0x00000000UL
#define _KELCHIP_IO_BASE_ _Q8610_IO_BASE_

#define KELCHIP_CREG_BLOCK 0x00u
#define KELCHIP_SREG_BLOCK(N) (1u + 4u * (uint32_t)(N))
#define KELCHIP_TXBUF_BLOCK(N) (2u + 4u * (uint32_t)(N))
#define KELCHIP_RXBUF_BLOCK(N) (3u + 4u * (uint32_t)(N))

// Raises the offset field. A carry out of bit 23 is harmless: the frame
// address is cut from bits 23..8 only, so 0xFFFF + 1 addresses 0x0000.
#define KELCHIP_OFFSET_INC(ADDR, N) ((uint32_t)(ADDR) + ((uint32_t)(N) << 8))

// Direction bit of the opcode byte.
#define _Q8610_SPI_READ_ 0x00u
#define _Q8610_SPI_WRITE_ 0x20u

// ------------------------------------------------------------ common block
#define _CIDR_ ((uint32_t)0x000000)
#define _VER_ ((uint32_t)0x000200)
#define _RTL_ ((uint32_t)0x000400)
#define _SYSR_ ((uint32_t)0x200000)
#define _SYCR0_ ((uint32_t)0x200400)
#define _TCNTR_ ((uint32_t)0x201600)
#define _TCNTRCLR_ ((uint32_t)0x202000)
#define _IR_ ((uint32_t)0x210000)
#define _SIR_ ((uint32_t)0x210100)
#define _SLIR_ ((uint32_t)0x210200)
#define _IMR_ ((uint32_t)0x210400)
#define _IRCLR_ ((uint32_t)0x210800)
#define _SIMR_ ((uint32_t)0x211400)
#define _SLIMR_ ((uint32_t)0x212400)
#define _SLIRCLR_ ((uint32_t)0x212800)
#define _PHYSR_ ((uint32_t)0x300000)
#define _PHYRAR_ ((uint32_t)0x300800)
#define _PHYDIR_ ((uint32_t)0x300C00)
#define _PHYDOR_ ((uint32_t)0x301000)
#define _PHYACR_ ((uint32_t)0x301400)
#define _PHYCR0_ ((uint32_t)0x301C00)
#define _PHYCR1_ ((uint32_t)0x301D00)
#define _SHAR_ ((uint32_t)0x412000)
#define _GAR_ ((uint32_t)0x413000)
#define _SUBR_ ((uint32_t)0x413400)
#define _SIPR_ ((uint32_t)0x413800)
#define _LLAR_ ((uint32_t)0x414000)
#define _GUAR_ ((uint32_t)0x415000)
#define _SUB6R_ ((uint32_t)0x416000)
#define _GA6R_ ((uint32_t)0x417000)
#define _INTPTMR_ ((uint32_t)0x41C500)
#define _CHPLCKR_ ((uint32_t)0x41F400)
#define _NETLCKR_ ((uint32_t)0x41F500)
#define _PHYLCKR_ ((uint32_t)0x41F600)
#define _RCR_ ((uint32_t)0x420400)

// ------------------------------------------------------------ socket block
#define _Sn_MR_(N) ((uint32_t)0x000000 + KELCHIP_SREG_BLOCK(N))
#define _Sn_CR_(N) ((uint32_t)0x001000 + KELCHIP_SREG_BLOCK(N))
#define _Sn_IR_(N) ((uint32_t)0x002000 + KELCHIP_SREG_BLOCK(N))
#define _Sn_IRCLR_(N) ((uint32_t)0x002800 + KELCHIP_SREG_BLOCK(N))
#define _Sn_SR_(N) ((uint32_t)0x003000 + KELCHIP_SREG_BLOCK(N))
#define _Sn_TTLR_(N) ((uint32_t)0x010800 + KELCHIP_SREG_BLOCK(N))
#define _Sn_PORTR_(N) ((uint32_t)0x011400 + KELCHIP_SREG_BLOCK(N))
#define _Sn_DIPR_(N) ((uint32_t)0x012000 + KELCHIP_SREG_BLOCK(N))
#define _Sn_DIP6R_(N) ((uint32_t)0x013000 + KELCHIP_SREG_BLOCK(N))
#define _Sn_DPORTR_(N) ((uint32_t)0x014000 + KELCHIP_SREG_BLOCK(N))
#define _Sn_MR2_(N) ((uint32_t)0x014400 + KELCHIP_SREG_BLOCK(N))
#define _Sn_TX_BSR_(N) ((uint32_t)0x020000 + KELCHIP_SREG_BLOCK(N))
#define _Sn_TX_FSR_(N) ((uint32_t)0x020400 + KELCHIP_SREG_BLOCK(N))
#define _Sn_TX_WR_(N) ((uint32_t)0x020C00 + KELCHIP_SREG_BLOCK(N))
#define _Sn_RX_BSR_(N) ((uint32_t)0x022000 + KELCHIP_SREG_BLOCK(N))
#define _Sn_RX_RSR_(N) ((uint32_t)0x022400 + KELCHIP_SREG_BLOCK(N))
#define _Sn_RX_RD_(N) ((uint32_t)0x022800 + KELCHIP_SREG_BLOCK(N))

static_assert(_SYSR_ == 0x200000u, "common registers live in block 0");
static_assert(_Sn_MR_(0) == 0x000001u, "socket 0 registers are block 1");
static_assert(_Sn_CR_(3) == 0x00100Du, "socket N registers are block 1 + 4N");
static_assert(_Sn_RX_RD_(7) == 0x02281Du, "last socket register block is 29");
static_assert(KELCHIP_TXBUF_BLOCK(1) == 6u, "transmit buffer of socket N is 2 + 4N");
static_assert(KELCHIP_RXBUF_BLOCK(7) == 31u, "receive buffer of socket 7 is block 31");
static_assert(((KELCHIP_OFFSET_INC(0xFFFF00u, 1) >> 8) & 0xFFFFu) == 0u,
              "offset carry leaves the address field");

// ------------------------------------------------------------ common bits
#define SYSR_CHPL 0x80u
#define SYSR_NETL 0x40u
#define SYSR_PHYL 0x20u

#define SYCR0_RST 0x00u

#define IR_WOL 0x80u
#define IR_UNR6 0x10u
#define IR_IPCONF 0x04u
#define IR_UNR4 0x02u
#define IR_PTERM 0x01u

#define SIR_INT(N) (1u << (N))

#define SLIR_TOUT 0x80u
#define SLIR_ARP4 0x40u
#define SLIR_PING4 0x20u
#define SLIR_ARP6 0x10u
#define SLIR_PING6 0x08u
#define SLIR_NS 0x04u
#define SLIR_RS 0x02u
#define SLIR_RA 0x01u

// PHY status register of the chip.
#define PHYSR_SPD (1u << 1)      // set: 10 Mbit/s
#define PHYSR_SPD_10M (1u << 1)
#define PHYSR_DPX (1u << 2)      // set: half duplex
#define PHYSR_DPX_HALF (1u << 2)

// PHY management bus.
#define PHYACR_WRITE 0x01u
#define PHYACR_READ 0x02u
#define PHYRAR_BMCR 0x00u
#define PHYRAR_BMSR 0x01u

// Clause 22 basic control and status bits.
#define BMCR_RST (1u << 15)
#define BMCR_SPD (1u << 13)
#define BMCR_ANE (1u << 12)
#define BMCR_PWDN (1u << 11)
#define BMCR_REAN (1u << 9)
#define BMCR_DPX (1u << 8)
#define BMSR_LINK_STATUS (1u << 2)

// Chip-side PHY configuration.
#define PHYCR0_AUTO 0x00u
#define PHYCR1_RST (1u << 0)
#define PHYCR1_TE (1u << 3)
#define PHYCR1_PWDN (1u << 5)

// ------------------------------------------------------------ socket bits
#define Sn_MR_CLOSE 0x00u
#define Sn_MR_TCP4 0x01u
#define Sn_MR_TCP Sn_MR_TCP4
#define Sn_MR_UDP4 0x02u
#define Sn_MR_UDP Sn_MR_UDP4
#define Sn_MR_IPRAW4 0x03u
#define Sn_MR_IPRAW Sn_MR_IPRAW4
#define Sn_MR_MACRAW 0x07u
#define Sn_MR_TCP6 0x09u
#define Sn_MR_UDP6 0x0Au
#define Sn_MR_IPRAW6 0x0Bu
#define Sn_MR_TCPD 0x0Du
#define Sn_MR_UDPD 0x0Eu
// Option bits 7..4; their meaning depends on the protocol.
#define Sn_MR_MULTI 0x80u
#define Sn_MR_MF 0x80u
#define Sn_MR_BRDB 0x40u
#define Sn_MR_FPSH 0x40u
#define Sn_MR_ND 0x20u
#define Sn_MR_MC 0x20u
#define Sn_MR_SMB 0x20u
#define Sn_MR_MMB 0x20u
#define Sn_MR_UNIB 0x10u
#define Sn_MR_MMB6 0x10u

#define Sn_MR2_DHAM 0x02u
#define Sn_MR2_FARP 0x01u

#define Sn_CR_OPEN 0x01u
#define Sn_CR_CLOSE 0x10u
#define Sn_CR_SEND 0x20u
#define Sn_CR_RECV 0x40u
#define Sn_CR_SEND6 0xA0u

#define Sn_IR_TIMEOUT 0x08u
#define Sn_IR_SENDOK 0x10u

#define SOCK_CLOSED 0x00u
#define SOCK_UDP 0x22u
