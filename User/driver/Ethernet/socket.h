// Socket layer of the Q8610 driver: open and close the controller's hardware
// sockets and move datagrams (UDP, IP raw, MAC raw) through their buffers.
//
// `socket` and `close` keep their Berkeley-style names with C++ linkage, so
// they never collide with the C library's symbols of the same name.
#pragma once

#include <stdint.h>

// Result codes. Calls return a socket number, a byte count or SOCK_SUCCESS on
// success and one of the negative codes on failure.
#define SOCK_SUCCESS 1
#define SOCK_WOULDBLOCK 0
#define SOCKERR_SOCKNUM (-1)
#define SOCKERR_CLOSED (-4)
#define SOCKERR_SOCKMODE (-5)
#define SOCKERR_BADFLAG (-6)
#define SOCKERR_NULLARG (-10)
#define SOCKERR_NOPORT (-11)
#define SOCKERR_IPINVALID (-12)
#define SOCKERR_SENDTIMEOUT (-13)
#define SOCKERR_DATALEN (-14)
// A MAC raw socket received a frame longer than an Ethernet frame can be; the
// receive buffer can no longer be trusted, so the socket has been closed.
#define SOCKERR_MACRAW_FRAMELEN (-1001)

// First automatic local port; automatic ports cycle through 0xC000..0xFFEF.
#define SOCK_ANY_PORT_NUM 0xC000

// Receive progress byte of a socket (sock_pack_info[sn]).
#define SOCK_PACK_BEGUN 0x02
#define SOCK_PACK_PARTIAL 0x04
#define SOCK_PACK_DONE 0x08
#define SOCK_PACK_IPV6 0x80

// Largest frame a MAC raw socket delivers (Ethernet II without FCS).
#define SOCK_MACRAW_MAX_FRAME 1514

extern uint8_t sock_pack_info[8];

int8_t socket(uint8_t sn, uint8_t protocol, uint16_t port, uint8_t flag);
int8_t close(uint8_t sn);

int32_t sendto_Q8x10(uint8_t sn, uint8_t* buf, uint16_t len, uint8_t* addr, uint16_t port, uint8_t addrlen);
int32_t recvfrom_Q8x10(uint8_t sn, uint8_t* buf, uint16_t len, uint8_t* addr, uint16_t* port, uint8_t* addrlen);
