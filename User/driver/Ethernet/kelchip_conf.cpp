// The driver record KELCHIP and its hooks, chip control, network information
// and PHY control of the Q8610.
#include "kelchip_conf.h"

#include <string.h>

// ------------------------------------------------------------ default hooks
void kelchip_cris_enter(void) {}
// Empty functions stand in for null pointers, because KELCHIP_CRITICAL_ENTER and
// KELCHIP_CRITICAL_EXIT call through the record without a null test.
void kelchip_cris_exit(void) {}
void kelchip_cs_select(void) {}
void kelchip_cs_deselect(void) {}
// Leaves buf as the caller had it, so a read through this default delivers no chip data.
void kelchip_qspi_read(uint8_t, uint16_t, uint8_t*, uint16_t) {}
void kelchip_qspi_write(uint8_t, uint16_t, uint8_t*, uint16_t) {}

// A controller on a parallel memory bus is reached at its own addresses.
iodata_t kelchip_bus_readdata(uint32_t AddrSel) {
  return *(volatile iodata_t*)(uintptr_t)AddrSel;  // NOLINT(performance-no-int-to-ptr): a bus address
}
void kelchip_bus_writedata(uint32_t AddrSel, iodata_t wb) {
  *(volatile iodata_t*)(uintptr_t)AddrSel = wb;  // NOLINT(performance-no-int-to-ptr): a bus address
}

// The values are positional and must follow the member order of _KELCHIP. Braces initialise the
// first member of the IF union, so the bus functions fill it at start-up; on a quad-SPI build
// reg_kelchip_qspi_cbfunc has to replace them before the chip is accessed.
_KELCHIP KELCHIP = {
    _KELCHIP_IO_MODE_,
    _KELCHIP_ID_,
    {kelchip_cris_enter, kelchip_cris_exit},
    {kelchip_cs_select, kelchip_cs_deselect},
    {{kelchip_bus_readdata, kelchip_bus_writedata, nullptr, nullptr}},
};

static_assert(_KELCHIP_IO_MODE_ == 0x0240, "quad-SPI build in dual-lane mode");

// ------------------------------------------------------------ registration
// A pair is always replaced as a whole: half a registration would mix hooks
// of two different boards.
void reg_kelchip_cris_cbfunc(void (*cris_en)(void), void (*cris_ex)(void)) {
  // One null argument is enough to put both defaults back, even if the other one is valid.
  if (cris_en == nullptr || cris_ex == nullptr) {
    KELCHIP.CRIS._enter = kelchip_cris_enter;
    KELCHIP.CRIS._exit = kelchip_cris_exit;
  } else {
    KELCHIP.CRIS._enter = cris_en;
    KELCHIP.CRIS._exit = cris_ex;
  }
}

void reg_kelchip_cs_cbfunc(void (*cs_sel)(void), void (*cs_desel)(void)) {
  if (cs_sel == nullptr || cs_desel == nullptr) {
    KELCHIP.CS._select = kelchip_cs_select;
    KELCHIP.CS._deselect = kelchip_cs_deselect;
  } else {
    KELCHIP.CS._select = cs_sel;
    KELCHIP.CS._deselect = cs_desel;
  }
}

void reg_kelchip_qspi_cbfunc(void (*qspi_rb)(uint8_t opcode, uint16_t addr, uint8_t* buf, uint16_t len),
                             void (*qspi_wb)(uint8_t opcode, uint16_t addr, uint8_t* buf, uint16_t len)) {
  // A firmware built for another host interface stops here for good.
  while ((*(volatile uint16_t*)&KELCHIP.if_mode & _KELCHIP_IO_MODE_SPI_QSPI_) == 0) {
  }
  // The mode check above passes when any bit of 0x0204 is set: the 0x0240 of this build gives
  // 0x0200, while a parallel-bus mode of 0x0100 gives 0 and never gets here.
  if (qspi_rb == nullptr || qspi_wb == nullptr) {
    KELCHIP.IF.QSPI_IF._read_qspi = kelchip_qspi_read;
    KELCHIP.IF.QSPI_IF._write_qspi = kelchip_qspi_write;
  } else {
    KELCHIP.IF.QSPI_IF._read_qspi = qspi_rb;
    KELCHIP.IF.QSPI_IF._write_qspi = qspi_wb;
  }
}

// ------------------------------------------------------------ chip control
namespace {

// Pairs a register's address word with its byte count, so that saving and restoring run over the
// same table.
struct AddressRegister {
  uint32_t addr;
  datasize_t len;
};

// The registers a soft reset would otherwise clear, in save/restore order.
constexpr AddressRegister kAddressRegisters[] = {
    {_SHAR_, 6}, {_GAR_, 4}, {_SUBR_, 4}, {_SIPR_, 4},
    {_GA6R_, 16}, {_SUB6R_, 16}, {_LLAR_, 16}, {_GUAR_, 16},
};

// The sum is kept in a wide type so that no entry can make it wrap.
bool sizes_fit(const uint8_t* sizes) {
  // Sizes are in kilobytes, and exactly 32 is accepted: 16, 8, 4, 4 and four zeros pass, while 16,
  // 16, 1 is refused at the third entry with 33. The array must hold one entry for each of the
  // eight sockets.
  uint32_t sum = 0;
  for (int i = 0; i < _KELCHIP_SOCK_NUM_; ++i) {
    sum += sizes[i];
    if (sum > 32) return false;
  }
  return true;
}

// These three values have no chip register here. They live in RAM between kelchip_setnetinfo and
// kelchip_getnetinfo, and a soft reset does not touch them.
uint8_t DNS_copy[4] = {0, 0, 0, 0};     // _DNS_
uint8_t DNS6_copy[16] = {0};            // _DNS6_
ipconf_mode IPMODE_copy = NETINFO_NONE;  // _IPMODE_

}  // namespace

void kelchip_sw_reset(void) {
  // The 82 bytes equal the sum of the lengths in kAddressRegisters. A new table entry needs the
  // same number of bytes added here, or the save loop writes past the end.
  uint8_t saved[6 + 4 + 4 + 4 + 16 + 16 + 16 + 16];
  // Taken before CHIPUNLOCK, because afterwards the register would no longer show the chip lock as
  // the caller left it.
  uint8_t sysr = getSYSR();
  CHIPUNLOCK();
  uint8_t* p = saved;
  for (const AddressRegister& r : kAddressRegisters) {
    KELCHIP_READ_BUF(r.addr, p, r.len);
    p += r.len;
  }
  setSYCR0(SYCR0_RST);
  (void)getSYCR0();
  // The address registers sit behind the network lock, so it is opened before the restore loop
  // writes them.
  NETUNLOCK();
  // Rewinds to the start; the same table order puts each saved value back into its own register.
  p = saved;
  for (const AddressRegister& r : kAddressRegisters) {
    KELCHIP_WRITE_BUF(r.addr, p, r.len);
    p += r.len;
  }
  // Closes again only the locks that were set on entry, so the caller finds the chip and network
  // locks as they were.
  if (sysr & SYSR_CHPL) CHIPLOCK();
  if (sysr & SYSR_NETL) NETLOCK();
}

// Resets the chip first, so even a call that returns -1 has done the reset. A null array skips
// that direction. The transmit sizes are checked and written before the receive sizes are looked
// at, so a refused rxsize leaves the new transmit sizes in place.
int8_t kelchip_init(uint8_t* txsize, uint8_t* rxsize) {
  kelchip_sw_reset();
  if (txsize != nullptr) {
    if (!sizes_fit(txsize)) return -1;
    for (uint8_t n = 0; n < _KELCHIP_SOCK_NUM_; ++n) setSn_TX_BSR(n, txsize[n]);
  }
  if (rxsize != nullptr) {
    if (!sizes_fit(rxsize)) return -1;
    for (uint8_t n = 0; n < _KELCHIP_SOCK_NUM_; ++n) setSn_RX_BSR(n, rxsize[n]);
  }
  return 0;
}

intr_kind kelchip_getinterrupt(void) {
  uint32_t ir = getIR();
  uint32_t sir = getSIR();
  uint32_t slir = getSLIR();
  // Packs the three bytes into one word: IR 0x02, SIR 0x05 and SLIR 0x80 give 0x800502. They come
  // from three separate reads, so they are not a snapshot of one instant.
  return (intr_kind)((ir + (sir << 8)) | (slir << 16));
}

void kelchip_clrinterrupt(intr_kind intr) {
  uint32_t v = intr;
  setIRCLR((uint8_t)v);
  // The per-socket bits are cleared at their source. A value of 0x000500 selects sockets 0 and 2,
  // and 0xFF covers all of each socket's flags, Sn_IR_SENDOK and Sn_IR_TIMEOUT included.
  for (uint8_t n = 0; n < _KELCHIP_SOCK_NUM_; ++n) {
    if (v & (1u << (8 + n))) setSn_IRCLR(n, 0xFF);
  }
  setSLIRCLR((uint8_t)(v >> 16));
}

intr_kind kelchip_getinterruptmask(void) {
  uint32_t imr = getIMR();
  uint32_t simr = getSIMR();
  uint32_t slimr = getSLIMR();
  return (intr_kind)((imr + (simr << 8)) | (slimr << 16));
}

void kelchip_setinterruptmask(intr_kind intr) {
  // Splits the word the way kelchip_getinterruptmask joins it, so a mask that was read can be
  // written back unchanged; bits 24 to 31 are dropped.
  uint32_t v = intr;
  setIMR((uint8_t)v);
  setSIMR((uint8_t)(v >> 8));
  setSLIMR((uint8_t)(v >> 16));
}

namespace {

// Whether the command reads or writes through `arg` (CW_INIT_KELCHIP takes a
// null `arg` as "no sizes").
bool takes_operand(ctlkelchip_type cwtype) {
  // A new command that uses arg belongs in the first group. Otherwise ctlkelchip would let a null
  // pointer through to the case that dereferences it.
  switch (cwtype) {
    case CW_SYS_LOCK:
    case CW_SYS_UNLOCK:
    case CW_GET_SYSLOCK:
    case CW_GET_INTERRUPT:
    case CW_CLR_INTERRUPT:
    case CW_SET_INTRMASK:
    case CW_GET_INTRMASK:
    case CW_SET_INTRTIME:
    case CW_GET_INTRTIME:
    case CW_GET_ID:
    case CW_GET_VER:
    case CW_SET_PHYCONF:
    case CW_GET_PHYCONF:
    case CW_SET_PHYPOWMODE:
    case CW_GET_PHYPOWMODE:
    case CW_GET_PHYLINK:
      return true;
    case CW_RESET_KELCHIP:
    case CW_INIT_KELCHIP:
    case CW_SET_IEN:
    case CW_GET_IEN:
    case CW_SET_SYSCLK:
    case CW_GET_SYSCLK:
    case CW_RESET_PHY:
    case CW_GET_PHYSTATUS:
      return false;
  }
  return false;
}

}  // namespace

int8_t ctlkelchip(ctlkelchip_type cwtype, void* arg) {
  // Tested as an integer, before anything relies on the code naming a command.
  const int code = cwtype;
  // Both ends of the enum serve as bounds, so a command added after CW_GET_PHYLINK is refused
  // until this test is moved along.
  if (code < CW_SYS_LOCK || code > CW_GET_PHYLINK) return -1;
  // A missing operand is refused like an unknown command: nothing is read
  // from or written to the chip.
  if (arg == nullptr && takes_operand(cwtype)) return -1;
  switch (cwtype) {
    case CW_SYS_LOCK: {
      // Several locks can be set in one call, and bits left at 0 leave their lock alone instead of
      // opening it.
      uint8_t set = *(uint8_t*)arg;
      if (set & SYS_CHIP_LOCK) CHIPLOCK();
      if (set & SYS_NET_LOCK) NETLOCK();
      if (set & SYS_PHY_LOCK) PHYLOCK();
      return 0;
    }
    case CW_SYS_UNLOCK: {
      uint8_t set = *(uint8_t*)arg;
      if (set & SYS_CHIP_LOCK) CHIPUNLOCK();
      if (set & SYS_NET_LOCK) NETUNLOCK();
      if (set & SYS_PHY_LOCK) PHYUNLOCK();
      return 0;
    }
    case CW_GET_SYSLOCK:
      *(uint8_t*)arg = (uint8_t)(getSYSR() >> 5);
      return 0;
    case CW_RESET_KELCHIP:
      kelchip_sw_reset();
      return 0;
    case CW_INIT_KELCHIP:
      if (arg == nullptr) return kelchip_init(nullptr, nullptr);
      // arg points to 16 bytes: eight transmit sizes followed by eight receive sizes, both in
      // socket order.
      return kelchip_init((uint8_t*)arg, (uint8_t*)arg + _KELCHIP_SOCK_NUM_);
    case CW_GET_INTERRUPT:
      *(intr_kind*)arg = kelchip_getinterrupt();
      return 0;
    case CW_CLR_INTERRUPT:
      kelchip_clrinterrupt(*(intr_kind*)arg);
      return 0;
    case CW_SET_INTRMASK:
      kelchip_setinterruptmask(*(intr_kind*)arg);
      return 0;
    case CW_GET_INTRMASK:
      *(intr_kind*)arg = kelchip_getinterruptmask();
      return 0;
    case CW_SET_INTRTIME:
      setINTPTMR(*(uint16_t*)arg);
      return 0;
    case CW_GET_INTRTIME:
      *(uint16_t*)arg = getINTPTMR();
      return 0;
    case CW_SET_IEN:
    case CW_GET_IEN:
      return -1;
    case CW_GET_ID:
      // The caller's buffer needs 7 bytes: six copied from the record, then a terminating zero.
      memcpy(arg, KELCHIP.id, 6);
      ((uint8_t*)arg)[6] = 0;
      return 0;
    case CW_GET_VER:
      *(uint16_t*)arg = getVER();
      return 0;
    case CW_SET_SYSCLK:
    case CW_GET_SYSCLK:
      return -1;
    case CW_RESET_PHY:
      kelphy_reset();
      return 0;
    case CW_SET_PHYCONF:
      kelphy_setphyconf((kel_PhyConf*)arg);
      return 0;
    case CW_GET_PHYCONF:
      kelphy_getphyconf((kel_PhyConf*)arg);
      return 0;
    case CW_GET_PHYSTATUS:
      return 0;
    case CW_SET_PHYPOWMODE:
      kelphy_setphypmode(*(uint8_t*)arg);
      return 0;
    case CW_GET_PHYPOWMODE:
      *(uint8_t*)arg = (uint8_t)kelphy_getphypmode();
      return 0;
    case CW_GET_PHYLINK:
      *(uint8_t*)arg = (uint8_t)kelphy_getphylink();
      return 0;
  }
  return -1;
}

// ------------------------------------------------------------ network information
void kelchip_setnetinfo(kel_NetInfo* pnetinfo) {
  // The lock is opened only if it was closed and is closed again afterwards, so a caller that had
  // already unlocked the registers keeps them unlocked.
  bool net_lock_was_set = (getSYSR() & SYSR_NETL) != 0;
  if (net_lock_was_set) NETUNLOCK();
  setSHAR(pnetinfo->mac);
  setGAR(pnetinfo->gw);
  setSUBR(pnetinfo->sn);
  setSIPR(pnetinfo->ip);
  setGA6R(pnetinfo->gw6);
  setSUB6R(pnetinfo->sn6);
  setLLAR(pnetinfo->lla);
  setGUAR(pnetinfo->gua);
  if (net_lock_was_set) NETLOCK();
  // The DNS servers and the mode are only remembered for kelchip_getnetinfo. The dhcp member is
  // not stored.
  memcpy(DNS_copy, pnetinfo->dns, sizeof DNS_copy);
  memcpy(DNS6_copy, pnetinfo->dns6, sizeof DNS6_copy);
  IPMODE_copy = pnetinfo->ipmode;
}

// Addresses come from the chip, DNS servers and mode from the RAM copies. pnetinfo->dhcp keeps
// whatever the caller had in it.
void kelchip_getnetinfo(kel_NetInfo* pnetinfo) {
  getSHAR(pnetinfo->mac);
  getGAR(pnetinfo->gw);
  getSUBR(pnetinfo->sn);
  getSIPR(pnetinfo->ip);
  getGA6R(pnetinfo->gw6);
  getSUB6R(pnetinfo->sn6);
  getLLAR(pnetinfo->lla);
  getGUAR(pnetinfo->gua);
  memcpy(pnetinfo->dns, DNS_copy, sizeof DNS_copy);
  memcpy(pnetinfo->dns6, DNS6_copy, sizeof DNS6_copy);
  pnetinfo->ipmode = IPMODE_copy;
}

// ------------------------------------------------------------ PHY control
int8_t kelphy_getphylink(void) {
  return (kel_mdio_read(PHYRAR_BMSR) & BMSR_LINK_STATUS) ? PHY_LINK_ON : PHY_LINK_OFF;
}

int8_t kelphy_getphypmode(void) {
  return (kel_mdio_read(PHYRAR_BMCR) & BMCR_PWDN) ? PHY_POWER_DOWN : PHY_POWER_NORM;
}

// Changes only the power-down bit and writes the other control bits back as read. Any value other
// than PHY_POWER_DOWN means normal power.
void kelphy_setphypmode(uint8_t pmode) {
  uint16_t bmcr = kel_mdio_read(PHYRAR_BMCR);
  if (pmode == PHY_POWER_DOWN) {
    bmcr = (uint16_t)(bmcr | BMCR_PWDN);
  } else {
    bmcr = (uint16_t)(bmcr & ~BMCR_PWDN);
  }
  kel_mdio_write(PHYRAR_BMCR, bmcr);
}

void kelphy_reset(void) {
  uint16_t bmcr = kel_mdio_read(PHYRAR_BMCR);
  kel_mdio_write(PHYRAR_BMCR, (uint16_t)(bmcr | BMCR_RST));
  // Blocks until the PHY has cleared the reset bit itself, so later register accesses meet a PHY
  // that has finished its reset.
  while (kel_mdio_read(PHYRAR_BMCR) & BMCR_RST) {
  }
}

void kelphy_setphyconf(kel_PhyConf* phyconf) {
  uint16_t bmcr = kel_mdio_read(PHYRAR_BMCR);
  // TE mode is set in the chip-side registers alone, and the basic control register is left as it
  // was.
  if (phyconf->mode == PHY_MODE_TE) {
    setPHYCR1((uint8_t)(getPHYCR1() | PHYCR1_TE));
    setPHYCR0(PHYCR0_AUTO);
    return;
  }
  setPHYCR1((uint8_t)(getPHYCR1() & ~PHYCR1_TE));
  if (phyconf->mode == PHY_MODE_AUTONEGO) {
    // Speed and duplex are not applied here; their bits keep their earlier values.
    bmcr = (uint16_t)(bmcr | BMCR_ANE);
  } else {
    // All three bits are cleared first so that an old setting cannot survive. Starting from
    // 0x1000, full duplex at 100 Mbit/s gives 0x2100. An unknown speed or duplex value falls back
    // to 10 Mbit/s or half duplex.
    bmcr = (uint16_t)(bmcr & ~(BMCR_ANE | BMCR_SPD | BMCR_DPX));
    if (phyconf->duplex == PHY_DUPLEX_FULL) bmcr = (uint16_t)(bmcr | BMCR_DPX);
    if (phyconf->speed == PHY_SPEED_100) bmcr = (uint16_t)(bmcr | BMCR_SPD);
  }
  kel_mdio_write(PHYRAR_BMCR, bmcr);
}

void kelphy_getphyconf(kel_PhyConf* phyconf) {
  uint16_t bmcr = kel_mdio_read(PHYRAR_BMCR);
  uint8_t phycr1 = getPHYCR1();
  if (phycr1 & PHYCR1_TE) {
    phyconf->mode = PHY_MODE_TE;
  } else {
    phyconf->mode = (bmcr & BMCR_ANE) ? PHY_MODE_AUTONEGO : PHY_MODE_MANUAL;
  }
  // These are the configured control bits, also in auto-negotiation mode, where they need not
  // match what the link partners agreed on.
  phyconf->duplex = (bmcr & BMCR_DPX) ? PHY_DUPLEX_FULL : PHY_DUPLEX_HALF;
  phyconf->speed = (bmcr & BMCR_SPD) ? PHY_SPEED_100 : PHY_SPEED_10;
}
