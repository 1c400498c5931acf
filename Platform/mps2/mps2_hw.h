// The parts of QEMU's mps2-an386 machine (an MPS2 board with the AN386
// Cortex-M4 image) that this port drives, and the port's internal calls.
#pragma once

#include <stdint.h>

namespace mps2 {

// CMSDK APB UART: UART0 is the console, UART1 the bus link to the host.
struct CmsdkUart {
  volatile uint32_t DATA;
  volatile uint32_t STATE;  // bit 0 transmit buffer full, bit 1 receive buffer full
  volatile uint32_t CTRL;   // bit 0 transmit enable, bit 1 receive enable
  volatile uint32_t INTSTATUS;
  volatile uint32_t BAUDDIV;  // at least 16, or the UART refuses to run
};
inline constexpr uint32_t kUart0Base = 0x40004000;
inline constexpr uint32_t kUart1Base = 0x40005000;
inline constexpr uint32_t kUartStateTxFull = 1u << 0;
inline constexpr uint32_t kUartStateRxFull = 1u << 1;
inline constexpr uint32_t kUartCtrlTxEn = 1u << 0;
inline constexpr uint32_t kUartCtrlRxEn = 1u << 1;
inline constexpr uint32_t kUartMinBauddiv = 16;

// CMSDK APB timer 0, run free as the port's time base (counts down at the
// peripheral clock, which is the core clock on this machine).
struct CmsdkTimer {
  volatile uint32_t CTRL;  // bit 0 enable
  volatile uint32_t VALUE;
  volatile uint32_t RELOAD;
  volatile uint32_t INTSTATUS;
};
inline constexpr uint32_t kTimer0Base = 0x40000000;

inline CmsdkUart* uart(uint32_t base) { return reinterpret_cast<CmsdkUart*>(base); }

// Time base: core-clock cycles since SystemInit, wrapping at 2^32 (about
// 171 s at 25 MHz); callers only ever take differences.
uint32_t cycles_now();
uint32_t cycles_per_ms();

// A console byte went out: the test image's idle clock starts again.
void note_console_activity();

// Applies the GPIO bit-set/reset writes made since the last call and reports
// a change of the controller's reset pin over the bus link. Called at every
// kit entry, because the board writes BSRR directly.
void gpio_sync();

// Prints `line` straight to the console UART and stops for good (the test
// image ends QEMU with status 2 instead, so a test fails at once).
[[noreturn]] void halt(const char* line);
[[noreturn]] void semihost_exit(uint32_t status);

// Bus link to the host process (Protocol/bus_link/bus_protocol.h).
void bus_link_start();
// A write frame's data is gathered straight into the outgoing message (room
// for kMaxData bytes), then sent; a read returns the response's data, valid
// until the next request. One 4 KiB buffer each way is all the link needs.
uint8_t* bus_link_write_data();
void bus_link_write(uint8_t opcode, uint8_t lanes, uint16_t addr, uint32_t len);
const uint8_t* bus_link_read(uint8_t opcode, uint8_t lanes, uint16_t addr, uint32_t len);
void bus_link_reset_pin(bool level_high);

}  // namespace mps2
