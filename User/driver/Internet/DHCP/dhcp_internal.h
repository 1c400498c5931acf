// The DHCP client's module state and inner operations, shared by its two
// halves (dhcp.cpp, the state machine; dhcp_msg.cpp, the messages). Only they
// and the client's own tests include this; the application uses "dhcp.h".
#pragma once

#include <stdint.h>

#include "dhcp.h"
#include "dhcp_msg.h"

// Values of dhcp_state (an int8_t). An enumeration, so that a switch over the
// states is checked for completeness by the compiler.
enum dhcp_state_value : int8_t {
  STATE_DHCP_INIT = 0,
  STATE_DHCP_DISCOVER = 1,
  STATE_DHCP_REQUEST = 2,
  STATE_DHCP_LEASED = 3,
  STATE_DHCP_REREQUEST = 4,
  STATE_DHCP_RELEASE = 5,
  STATE_DHCP_STOP = 6
};

#define INFINITE_LEASETIME 0xFFFFFFFFUL

extern int8_t dhcp_state;
extern int8_t dhcp_retry_count;
extern uint8_t DHCP_SOCKET;
extern uint8_t OLD_allocated_ip[4];
extern uint8_t DHCP_allocated_ip[4];
extern uint8_t DHCP_allocated_gw[4];
extern uint8_t DHCP_allocated_sn[4];
extern uint8_t DHCP_allocated_dns[4];
extern uint32_t dhcp_lease_time;
extern volatile uint32_t dhcp_tick_1s;
extern uint32_t dhcp_tick_next;
extern uint8_t DHCP_SIP[4];
extern uint8_t DHCP_REAL_SIP[4];
extern uint32_t DHCP_XID;
extern RIP_MSG* pDHCPMSG;
extern uint8_t DHCP_CHADDR[6];
extern uint8_t HOST_NAME[8];

// Lease upkeep after binding. dhcp_lease_held is 1 from binding until the
// lease is lost (NAK of a renewal, expiry). dhcp_tick_total counts seconds
// since the lease was bound or last renewed while one is held, and since the
// search for one began (DHCP_init, a loss, a failed search) while none is;
// it is advanced by DHCP_time_handler beside dhcp_tick_1s, which the
// retransmission timer resets too often to measure a lease with.
extern uint8_t dhcp_lease_held;
extern volatile uint32_t dhcp_tick_total;
extern uint8_t dhcp_nak_count;
extern uint8_t dhcp_renew_asked;
// 0 from binding until a DHCP_run call has returned DHCP_IP_LEASED for the
// new lease: the binding step itself returns DHCP_RUNNING.
extern uint8_t dhcp_lease_reported;
// The lease time of the lease held, as its ACK gave it.
extern uint32_t dhcp_held_lease_time;

void makeDHCPMSG(void);
void send_DHCP_DISCOVER(void);
void send_DHCP_REQUEST(void);
void send_DHCP_DECLINE(void);
char NibbleToHex(uint8_t nibble);
int8_t parseDHCPMSG(void);
uint8_t check_DHCP_timeout(void);
int8_t check_DHCP_leasedIP(void);
void default_ip_assign(void);
void default_ip_update(void);
void default_ip_conflict(void);
