// Stand-alone chip self-test: prints the bus mode and the controller's
// identity and proves a register read-back. Needs the bus hooks registered
// and the controller out of reset; uses socket 0's TTL register for a moment.
#pragma once

#include <stdint.h>

#define LANRISE_CIDR_EXPECTED ((uint16_t)0x8610)
#define LANRISE_RTL_EXPECTED 0x11
#define LANRISE_TEST_SOCKET 0
#define LANRISE_TEST_PATTERN 0x5A

// 0 when identity and read-back pass, -1 otherwise.
int lanrise(void);
