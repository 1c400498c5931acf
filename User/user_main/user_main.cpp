// The example body of the Lanrise node.
#include "user_main.h"

#include <stdio.h>

#include "kel_interface.h"
#include "lanrise_config.h"
#include "mh245x_kit.h"

kel_NetInfo default_net_info = {
    {LANRISE_OUI_0, LANRISE_OUI_1, LANRISE_OUI_2, 0x12, 0x22, 0x12},
    {192, 168, 1, 50},
    {255, 255, 255, 0},
    {192, 168, 1, 1},
    {0},
    {0},
    {0},
    {0},
    {8, 8, 8, 8},
    {0},
    NETINFO_STATIC_V4,
    LANRISE_USE_DHCP ? NETINFO_DHCP : NETINFO_STATIC,
};

uint8_t ethernet_buf[2048];

void user_run(void) {
  printf("%s Lanrise example\r\n", _KELCHIP_ID_);
  kelchip_initialize();
  network_init(ethernet_buf, &default_net_info);
  print_ping_invitation();

  // The controller answers ping by itself. What is left is watching the link
  // and keeping the lease, one look per tick at most: the MCU sleeps between.
  network_upkeep_start();
  for (;;) {
    __WFI();
    network_upkeep();
  }
}
