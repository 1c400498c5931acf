// What the C library start-up does on a hosted system, done here because the
// image is linked without the toolchain's start files: .data from flash,
// .bss cleared, constructors run, then the bus link opened before main.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "mps2_hw.h"

extern "C" {
extern uint32_t _sidata[], _sdata[], _edata[], _sbss[], _ebss[];
extern void (*__preinit_array_start[])(void);
extern void (*__preinit_array_end[])(void);
extern void (*__init_array_start[])(void);
extern void (*__init_array_end[])(void);

// Static objects with destructors register them against this handle.
void* __dso_handle = nullptr;

// newlib's exit and __libc_init_array name these; the init and fini arrays
// above replace them.
void _init(void) {}
void _fini(void) {}

void mps2_c_runtime_init(void) {
  const uint32_t* src = _sidata;
  for (uint32_t* dst = _sdata; dst < _edata;) *dst++ = *src++;
  for (uint32_t* dst = _sbss; dst < _ebss;) *dst++ = 0;
  for (auto* f = __preinit_array_start; f < __preinit_array_end; ++f) (*f)();
  for (auto* f = __init_array_start; f < __init_array_end; ++f) (*f)();
  // Unbuffered, so that every character reaches the board's character hook
  // when printf produces it, and the C library takes no stdio buffer out of
  // the 8 KiB heap that belongs to the firmware's timer nodes.
  setvbuf(stdout, nullptr, _IONBF, 0);
  mps2::bus_link_start();
}
}
