// The simulated MH2457 as the simulator and the tests see it: one instance per
// process, holding the virtual clock and the peripherals that the kit calls of
// Platform/kit drive (GPIO, USART1 console, HSPI, SysTick).
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "Sim/kernel/bus_device.h"
#include "Sim/kernel/virtual_clock.h"

// The firmware's own entry point. On the MCU it is `main`; in host builds the
// firmware's main source is compiled with this name and the simulator calls it.
int lanrise_firmware_main();

namespace lanrise::host {

// Costs of the CPU's own work, as the simulated MCU charges them.
inline constexpr Nanos kFlagPollCost{10};      // one status-register poll, about 3 cycles at 300 MHz
inline constexpr std::uint32_t kCoreClockHz = 300'000'000;

struct HspiStats {
  std::uint64_t frames = 0;
  std::uint64_t data_bytes = 0;    // data-phase bytes the device took or gave (turnaround excluded)
  std::uint64_t bus_clocks = 0;    // all clocks of all frames
  std::uint64_t payload_clocks = 0;  // clocks of the data phases alone
};

struct WireViolation {
  Nanos when;
  std::string what;
};

struct PinChange {
  char port;   // 'A', 'C', 'I'
  int pin;
  bool level;  // true = high
};

class Mcu {
 public:
  static Mcu& instance();

  VirtualClock& clock();

  // Puts every peripheral and the clock back to their power-on state and
  // drops every hook; for tests that reuse the process.
  void power_on_reset();

  // ---- HSPI
  void attach_bus_device(BusDevice* device);  // null detaches: reads then see 0xFF
  std::uint64_t hspi_input_clock_hz() const;
  HspiStats hspi_stats() const;
  const std::vector<WireViolation>& wire_violations() const;
  // One line per frame: virtual time, direction, opcode, address, length, data in hex.
  void set_bus_trace(std::ostream* out);

  // ---- console (USART1)
  void on_console_byte(std::function<void(std::uint8_t)> hook);
  // Makes the C library's stdout feed the board's character hook, so that
  // printf in the firmware reaches the simulated USART and costs its time.
  void redirect_stdout(int (*char_hook)(int, FILE*));
  std::uint32_t usart_baud() const;

  // ---- GPIO
  void on_pin_change(std::function<void(const PinChange&)> hook);
  bool pin_level(char port, int pin) const;

  // ---- SysTick
  bool systick_enabled() const;
  std::uint32_t systick_reload() const;
  std::uint32_t systick_priority() const;

  // ---- the harness's view of the run
  // Called after every advance of the clock inside a platform call; the
  // harness ends the run from here (idle reached, time limit, verdict).
  void on_advance(std::function<void()> hook);
  // The hook's owner says that nothing the hook looks at can change its
  // answer before `t`: advances that end earlier skip the call. Setting a
  // hook clears it (the hook then runs after every advance again); a hook may
  // set it from inside, and its owner whenever its answer may change sooner.
  void set_advance_deadline(Nanos t);
  // Virtual time of the last bus frame or console character.
  Nanos last_activity() const;

 private:
  Mcu();
  struct Impl;
  Impl* impl_;
};

}  // namespace lanrise::host
