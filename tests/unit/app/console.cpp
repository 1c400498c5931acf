/*
 * Gathers the simulated console's bytes in `text`, from a fresh power-on until take() moves them
 * out.
 */
#include "console.h"

#include <cstdio>

#include "Platform/host/host_mcu.h"
#include "kel_platform.h"

Console::Console() {
  auto& mcu = lanrise::host::Mcu::instance();
  mcu.power_on_reset();
  SystemInit();
  debug_usart_init(115200);
  mcu.on_console_byte([this](std::uint8_t b) { text.push_back(static_cast<char>(b)); });
  mcu.redirect_stdout(kel_console_fputc);
}

Console::~Console() {
  // Output still buffered must reach the callback while `text` exists.
  std::fflush(stdout);
  lanrise::host::Mcu::instance().power_on_reset();
}

std::string Console::take() {
  std::fflush(stdout);
  std::string out;
  out.swap(text);
  return out;
}
