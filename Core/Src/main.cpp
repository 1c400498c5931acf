// Entry of the Lanrise firmware.
#include <stdio.h>

#include "kel_platform.h"
#include "mh245x_kit.h"
#include "user_main.h"

int main(void) {
  debug_usart_init(115200);
  kelchip_gpio_init();
  hspi_init();
  printf("\r\nMH2457 Q8610 QSPI example start\r\n");
  user_run();
  // If user_run returns, main parks here, sleeping until an interrupt and never returning.
  for (;;) {
    __WFI();
  }
}
