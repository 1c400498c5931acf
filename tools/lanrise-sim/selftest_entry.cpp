#include "kel_platform.h"
#include "lanrise.h"
#include "mh245x_kit.h"
#include "tools/lanrise-sim/firmware_entry.h"

int lanrise_sim_run_selftest() {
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
