#include "tools/lanrise-sim/firmware_entry.h"

#include "Platform/host/host_mcu.h"
#include "kel_platform.h"
#include "lanrise.h"
#include "mh245x_kit.h"
#include "user_main.h"

namespace lanrise::sim_cli {

void redirect_console_to_board() { host::Mcu::instance().redirect_stdout(kel_console_fputc); }

void make_record_ask_for_dhcp() { default_net_info.dhcp = NETINFO_DHCP; }

int run_firmware() {
  SystemInit();
  return lanrise_firmware_main();
}

int run_selftest() {
  SystemInit();
  debug_usart_init(115200);
  kelchip_gpio_init();
  hspi_init();
  // The self-test reads registers at once: the bus hooks must be in place and
  // the controller out of reset, as kelchip_initialize leaves them.
  kelchip_spi_cb_reg();
  kelchip_reset();
  return lanrise();
}

}  // namespace lanrise::sim_cli
