// Bring-up of the Q8610 node: chip identity check, link wait, network set-up
// and report, the DHCP-driven set-up, and the millisecond timer list.
#pragma once

#include <stdint.h>

#include "kelchip_conf.h"

#define Q8610_CIDR_EXPECTED ((uint16_t)0x8610)
#define Q8610_VERSION 0x11

// ------------------------------------------------------------ timer list
typedef struct kel_timer {
  void (*func)(void);
  uint32_t trigger_time;  // period in ticks (ms)
  uint32_t count_time;    // ticks since added or last fired
  struct kel_timer* next;
} kel_timer;

void kel_add_timer(void (*func)(void), uint32_t time);
void kel_delete_timer(void (*func)(void));
void kel_timer_handler(void);  // tick interrupt, once per ms
void kel_user_delay_ms(uint32_t nms);

// ------------------------------------------------------------ start-up
void kelchip_initialize(void);
void kelchip_version_check(void);
uint8_t getVERSIONR(void);

void kel_phy_link_check(void);
void kel_print_phy_info(void);

// ------------------------------------------------------------ network
void network_init(uint8_t* ethernet_buff, kel_NetInfo* conf_info);
void print_network_information(void);
// "please try ping" with the address the controller holds.
void print_ping_invitation(void);

// ------------------------------------------------------------ after the ping line
// The node's upkeep while it idles: the PHY link read once a second in
// either mode, and, when start-up bound a lease, the DHCP client run as it
// needs (renewal, loss, a new lease), each change printed as at start-up.
// Start once, then call network_upkeep after every tick (__WFI).
void network_upkeep_start(void);
void network_upkeep(void);
// Ends the upkeep: the link timer removed, a DHCP client still running
// stopped and its timer removed. The firmware itself never stops it.
void network_upkeep_stop(void);
