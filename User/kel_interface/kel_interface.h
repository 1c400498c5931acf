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
