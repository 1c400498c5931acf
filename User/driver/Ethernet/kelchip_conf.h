// Driver-wide record KELCHIP with its hooks, chip control (buffer sizing,
// soft reset, interrupts, write locks), network information and PHY control.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "lanrise_config.h"
#include "q8610.h"

// Defines the one driver record and the calls that configure the chip through it. The application
// first registers its critical-section, chip-select and quad-SPI hooks, then calls kelchip_init,
// then sets addresses with kelchip_setnetinfo and, if needed, the PHY. ctlkelchip offers chip and
// PHY control through a command code and an untyped argument, and hands much of the work to the
// functions declared here. The record is shared, changeable state, so hooks should be in place
// before other code uses the chip.
#define _KELCHIP_SOCK_NUM_ 8
#define _KELCHIP_ID_ "Q8610"

#define _KELCHIP_IO_MODE_BUS_ 0x0100
#define _KELCHIP_IO_MODE_SPI_ 0x0200
// Includes the 0x0200 family bit, so a mask test against this value also accepts other SPI modes.
#define _KELCHIP_IO_MODE_SPI_QSPI_ (_KELCHIP_IO_MODE_SPI_ + 4)
// The high byte names the bus family and the low byte the quad-SPI lane mode from the
// configuration: 0x0200 with 0x40 gives 0x0240.
#define _KELCHIP_IO_MODE_ ((_KELCHIP_IO_MODE_SPI_ & 0xff00) | (_KELCHIP_QSPI_MODE_ & 0x00ff))

#define _PHY_IO_MODE_PHYCR_ 0x0000
#define _PHY_IO_MODE_MII_ 0x0010
#define _PHY_IO_MODE_ _PHY_IO_MODE_MII_

// ------------------------------------------------------------ the record
typedef struct __KELCHIP {
  uint16_t if_mode;
  // Holds the text of _KELCHIP_ID_ with its terminating zero; the rest is zero-filled.
  uint8_t id[8];
  struct _CRIS {
    void (*_enter)(void);
    void (*_exit)(void);
  } CRIS;
  struct _CS {
    void (*_select)(void);
    void (*_deselect)(void);
  } CS;
  // The three interfaces share the same storage, so registering quad-SPI hooks overwrites the bus
  // pointers. Only the members that match if_mode may be called.
  union _IF {
    struct {
      iodata_t (*_read_data)(uint32_t AddrSel);
      void (*_write_data)(uint32_t AddrSel, iodata_t wb);
      void (*_read_data_buf)(uint32_t AddrSel, iodata_t* pBuf, datasize_t len, uint8_t addrinc);
      void (*_write_data_buf)(uint32_t AddrSel, iodata_t* pBuf, datasize_t len, uint8_t addrinc);
    } BUS;
    struct {
      uint8_t (*_read_byte)(void);
      void (*_write_byte)(uint8_t wb);
      void (*_read_burst)(uint8_t* pBuf, uint16_t len);
      void (*_write_burst)(uint8_t* pBuf, uint16_t len);
    } SPI;
    struct {
      // addr is the 16-bit offset inside a block, and the opcode carries the transfer direction.
      void (*_read_qspi)(uint8_t opcode, uint16_t addr, uint8_t* buf, uint16_t len);
      void (*_write_qspi)(uint8_t opcode, uint16_t addr, uint8_t* buf, uint16_t len);
    } QSPI_IF;
  } IF;
} _KELCHIP;

extern _KELCHIP KELCHIP;

// Every enter needs its matching exit on each path out, since the hooks may disable interrupts.
#define KELCHIP_CRITICAL_ENTER() KELCHIP.CRIS._enter()
#define KELCHIP_CRITICAL_EXIT() KELCHIP.CRIS._exit()

// Default hooks, installed by a registration that gets a null pointer.
void kelchip_cris_enter(void);
void kelchip_cris_exit(void);
void kelchip_cs_select(void);
void kelchip_cs_deselect(void);
void kelchip_qspi_read(uint8_t opcode, uint16_t addr, uint8_t* buf, uint16_t len);
void kelchip_qspi_write(uint8_t opcode, uint16_t addr, uint8_t* buf, uint16_t len);
iodata_t kelchip_bus_readdata(uint32_t AddrSel);
void kelchip_bus_writedata(uint32_t AddrSel, iodata_t wb);

void reg_kelchip_cris_cbfunc(void (*cris_en)(void), void (*cris_ex)(void));
void reg_kelchip_cs_cbfunc(void (*cs_sel)(void), void (*cs_desel)(void));
void reg_kelchip_qspi_cbfunc(void (*qspi_rb)(uint8_t opcode, uint16_t addr, uint8_t* buf, uint16_t len),
                             void (*qspi_wb)(uint8_t opcode, uint16_t addr, uint8_t* buf, uint16_t len));

// ------------------------------------------------------------ chip control
// The underlying type is fixed so that any code a caller passes, also one past
// the last command, is a value of the type and can be refused.
typedef enum : int {
  // The order gives each command its number, and callers pass these numbers, so inserting one in
  // the middle renumbers those after it. For the two lock commands arg points to a uint8_t of
  // SYS_*_LOCK bits.
  CW_SYS_LOCK,
  CW_SYS_UNLOCK,
  CW_GET_SYSLOCK,
  CW_RESET_KELCHIP,
  // arg is null to keep the buffer sizes, or points to 16 size bytes.
  CW_INIT_KELCHIP,
  CW_GET_INTERRUPT,
  CW_CLR_INTERRUPT,
  CW_SET_INTRMASK,
  CW_GET_INTRMASK,
  CW_SET_INTRTIME,
  CW_GET_INTRTIME,
  // The interrupt-enable and system-clock commands are known codes, but ctlkelchip answers them
  // with -1.
  CW_SET_IEN,
  CW_GET_IEN,
  CW_GET_ID,
  CW_GET_VER,
  CW_SET_SYSCLK,
  CW_GET_SYSCLK,
  CW_RESET_PHY,
  CW_SET_PHYCONF,
  CW_GET_PHYCONF,
  CW_GET_PHYSTATUS,
  CW_SET_PHYPOWMODE,
  CW_GET_PHYPOWMODE,
  CW_GET_PHYLINK,
} ctlkelchip_type;

static_assert(CW_GET_PHYLINK == 23, "24 commands numbered 0 to 23");

// One byte of each interrupt register: IR in bits 0..7, SIR in 8..15, the
// socket-less byte in 16..23.
typedef enum : uint32_t {
  IK_PPPOE_TERMINATED = (1u << 0),
  IK_DEST_UNREACH = (1u << 1),
  IK_IP_CONFLICT = (1u << 2),
  IK_DEST_UNREACH6 = (1u << 4),
  IK_WOL = (1u << 7),
  // The sum of the five network flags above: 0x80 + 0x10 + 0x04 + 0x02 + 0x01. Bits 3, 5 and 6
  // have no name and stay out of the mask.
  IK_NET_ALL = 0x97u,
  // Socket n has bit 8 + n, which is the shift kelchip_clrinterrupt relies on.
  IK_SOCK_0 = (1u << 8),
  IK_SOCK_1 = (1u << 9),
  IK_SOCK_2 = (1u << 10),
  IK_SOCK_3 = (1u << 11),
  IK_SOCK_4 = (1u << 12),
  IK_SOCK_5 = (1u << 13),
  IK_SOCK_6 = (1u << 14),
  IK_SOCK_7 = (1u << 15),
  IK_SOCK_ALL = 0xFF00u,
  IK_SOCKL_TOUT = (1u << 16),
  IK_SOCKL_ARP4 = (1u << 17),
  IK_SOCKL_PING4 = (1u << 18),
  IK_SOCKL_ARP6 = (1u << 19),
  IK_SOCKL_PING6 = (1u << 20),
  IK_SOCKL_NS = (1u << 21),
  IK_SOCKL_RS = (1u << 22),
  IK_SOCKL_RA = (1u << 23),
  IK_SOCKL_ALL = 0xFF0000u,
  IK_INT_ALL = 0xFFFF97u,
} intr_kind;

// These three bits match the status register shifted right by 5, where 0x80, 0x40 and 0x20 become
// 4, 2 and 1. CW_GET_SYSLOCK depends on that match.
#define SYS_CHIP_LOCK (1u << 2)
#define SYS_NET_LOCK (1u << 1)
#define SYS_PHY_LOCK (1u << 0)

int8_t ctlkelchip(ctlkelchip_type cwtype, void* arg);
// Returns 0, or -1 when a set of sizes adds up to more than 32 KB.
int8_t kelchip_init(uint8_t* txsize, uint8_t* rxsize);
void kelchip_sw_reset(void);
intr_kind kelchip_getinterrupt(void);
void kelchip_clrinterrupt(intr_kind intr);
intr_kind kelchip_getinterruptmask(void);
void kelchip_setinterruptmask(intr_kind intr);

// ------------------------------------------------------------ network information
typedef enum : uint8_t {
  NETINFO_NONE = 0,
  NETINFO_STATIC_V4 = 1,
  NETINFO_STATIC_V6 = 2,
  // The values combine as bits: 1 | 2 is 3 here, and 16 | 32 is 48 for DHCP. The chip control code
  // stores the mode and hands it back without acting on it.
  NETINFO_STATIC_ALL = 3,
  NETINFO_SLAAC_V6 = 4,
  NETINFO_DHCP_V4 = 16,
  NETINFO_DHCP_V6 = 32,
  NETINFO_DHCP_ALL = 48,
} ipconf_mode;

typedef enum : uint8_t {
  NETINFO_STATIC = 1,
  NETINFO_DHCP = 2,
} dhcp_mode;

// The hardware address, the IP addresses, masks and gateways are kept in chip registers, the DNS
// servers and ipmode in RAM. All addresses are byte arrays that are passed on in array order.
typedef struct kel_NetInfo_t {
  uint8_t mac[6];
  uint8_t ip[4];
  uint8_t sn[4];
  uint8_t gw[4];
  uint8_t lla[16];
  uint8_t gua[16];
  uint8_t sn6[16];
  uint8_t gw6[16];
  uint8_t dns[4];
  uint8_t dns6[16];
  ipconf_mode ipmode;
  dhcp_mode dhcp;
} kel_NetInfo;

void kelchip_setnetinfo(kel_NetInfo* pnetinfo);
void kelchip_getnetinfo(kel_NetInfo* pnetinfo);

// ------------------------------------------------------------ PHY control
#define PHY_CONFBY_HW 0
#define PHY_CONFBY_SW 1
#define PHY_MODE_MANUAL 0
#define PHY_MODE_AUTONEGO 1
#define PHY_MODE_TE 2
#define PHY_SPEED_10 0
#define PHY_SPEED_100 1
#define PHY_DUPLEX_HALF 0
#define PHY_DUPLEX_FULL 1
#define PHY_LINK_OFF 0
#define PHY_LINK_ON 1
#define PHY_POWER_NORM 0
#define PHY_POWER_DOWN 1

typedef struct kel_PhyConf_t {
  // Neither kelphy_setphyconf nor kelphy_getphyconf reads or writes this member.
  uint8_t by;
  uint8_t mode;
  // Speed and duplex take effect only with PHY_MODE_MANUAL.
  uint8_t speed;
  uint8_t duplex;
} kel_PhyConf;

int8_t kelphy_getphylink(void);
int8_t kelphy_getphypmode(void);
void kelphy_setphypmode(uint8_t pmode);
// Waits for the PHY to finish, so it should not be called where blocking is not allowed.
void kelphy_reset(void);
void kelphy_setphyconf(kel_PhyConf* phyconf);
void kelphy_getphyconf(kel_PhyConf* phyconf);
