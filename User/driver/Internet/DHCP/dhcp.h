// DHCP client of the Lanrise node: obtains an IPv4 lease on one controller
// socket and writes it into the controller's network registers.
//
// Use: register DHCP_time_handler to run once a second, DHCP_init, call
// DHCP_run until DHCP_IP_LEASED or DHCP_FAILED. Then either DHCP_stop, or
// keep calling DHCP_run whenever DHCP_due says so to keep the lease: the
// client renews it, and reports DHCP_FAILED once the address is no longer
// the node's to use (a NAK of a renewal, or the lease ran out unrenewed).
#pragma once

#include <stdint.h>

#define MAX_DHCP_RETRY 2
#define DHCP_WAIT_TIME 10

// A search for a lease (from DHCP_init, from the loss of a lease, or from
// the end of the last search) gives up with DHCP_FAILED, as a DISCOVER phase
// nobody answers does, once this many of its REQUESTs were NAKed or this
// many seconds passed without a lease: a server that NAKs everything, or
// servers that keep the client cycling, would otherwise hold the node
// without an address for good.
#ifndef MAX_DHCP_NAK
#define MAX_DHCP_NAK 3
#endif
#ifndef DHCP_SEARCH_TIME
#define DHCP_SEARCH_TIME 60
#endif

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

// Results of DHCP_run. DHCP_FAILED: no lease to use. A search found none
// (its DISCOVERs unanswered, or it ran into the bounds above), or a lease
// held was lost: a renewal NAKed, or the lease ran out. While a lease is
// held, a rediscovery round that finds nobody is not a failure.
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

// 1 when DHCP_run has work now or news to tell: a reply is awaited, a
// message is due, or a lease was just bound. 0 while the client is stopped,
// or bound with its renewal not yet due; then DHCP_run may wait. Reads only
// memory: asking costs no bus access.
uint8_t DHCP_due(void);
// Renew now rather than at half the lease (the link came back: the node may
// be on another network). A client that is looking for a lease starts a new
// DISCOVER at once instead; a stopped client ignores it.
void DHCP_renew(void);

void getIPfromDHCP(uint8_t* ip);
void getGWfromDHCP(uint8_t* ip);
void getSNfromDHCP(uint8_t* ip);
void getDNSfromDHCP(uint8_t* ip);
