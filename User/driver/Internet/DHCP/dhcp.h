// DHCP client of the Lanrise node: obtains an IPv4 lease on one controller
// socket and writes it into the controller's network registers.
//
// Use: register DHCP_time_handler to run once a second, DHCP_init, call
// DHCP_run until DHCP_IP_LEASED or DHCP_FAILED, then DHCP_stop.
#pragma once

#include <stdint.h>

#define MAX_DHCP_RETRY 2
#define DHCP_WAIT_TIME 10

#define DHCP_SERVER_PORT 67
#define DHCP_CLIENT_PORT 68

#define MAGIC_COOKIE 0x63825363UL

#define DCHP_HOST_NAME "Kelvra\0"

// Bytes of the message buffer given to DHCP_init. The client never asks the
// socket for more than this, however much the receive buffer holds; the
// application lends its 2048-byte network buffer.
#ifndef DHCP_BUFFER_SIZE
#define DHCP_BUFFER_SIZE 2048
#endif

// Results of DHCP_run.
enum : uint8_t {
  DHCP_FAILED = 0,
  DHCP_RUNNING,
  DHCP_IP_ASSIGN,
  DHCP_IP_CHANGED,
  DHCP_IP_LEASED,
  DHCP_STOPPED
};

// What the client does with the controller on binding, on an address change
// at renewal, and after declining a conflicting address. Replaceable.
extern void (*dhcp_ip_assign)(void);
extern void (*dhcp_ip_update)(void);
extern void (*dhcp_ip_conflict)(void);

// `buf` must hold at least DHCP_BUFFER_SIZE bytes and stay valid while the
// client runs.
void DHCP_init(uint8_t s, uint8_t* buf);
uint8_t DHCP_run(void);
void DHCP_stop(void);
void DHCP_time_handler(void);

void getIPfromDHCP(uint8_t* ip);
void getGWfromDHCP(uint8_t* ip);
void getSNfromDHCP(uint8_t* ip);
void getDNSfromDHCP(uint8_t* ip);
