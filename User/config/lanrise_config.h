// Build settings of the Lanrise firmware. Every value can be overridden from
// the build (-DNAME=value); the defaults are those of the MH2457 board.
#pragma once

#include <stdint.h>

// The maker's three-byte OUI, first in the built-in MAC address and in the
// DHCP client's default hardware address. Until the board's real maker prefix
// is known this is the project's own locally administered prefix: bit 1 of the
// first byte set (local), bit 0 clear (unicast), bits 3..2 clear (the quadrant
// for administratively assigned addresses, where no company identifier
// lives), so that no simulated node claims a vendor's address block.
#ifndef LANRISE_OUI_0
#define LANRISE_OUI_0 0x62
#endif
#ifndef LANRISE_OUI_1
#define LANRISE_OUI_1 0x1D
#endif
#ifndef LANRISE_OUI_2
#define LANRISE_OUI_2 0xA7
#endif

// The Q8610's write-lock registers: the one-byte key that releases each lock
// and the byte that engages it again. They must match the controller. Six
// distinct bytes, none 0x00 or 0xFF (what a cleared or floating bus reads),
// and no key equal to any lock value, so a write meant to engage one lock can
// never release another.
#ifndef Q8610_CHPLCKR_UNLOCK_KEY
#define Q8610_CHPLCKR_UNLOCK_KEY 0x5D
#endif
#ifndef Q8610_CHPLCKR_LOCK_VALUE
#define Q8610_CHPLCKR_LOCK_VALUE 0x96
#endif
#ifndef Q8610_NETLCKR_UNLOCK_KEY
#define Q8610_NETLCKR_UNLOCK_KEY 0x27
#endif
#ifndef Q8610_NETLCKR_LOCK_VALUE
#define Q8610_NETLCKR_LOCK_VALUE 0xB4
#endif
#ifndef Q8610_PHYLCKR_UNLOCK_KEY
#define Q8610_PHYLCKR_UNLOCK_KEY 0xE9
#endif
#ifndef Q8610_PHYLCKR_LOCK_VALUE
#define Q8610_PHYLCKR_LOCK_VALUE 0x4B
#endif

// Quad-SPI bus: lane mode carried in every opcode, and the HSPI clock divider.
#define QSPI_SINGLE_MODE 0x00
#define QSPI_DUAL_MODE 0x40
#define QSPI_QUAD_MODE 0x80
#ifndef _KELCHIP_QSPI_MODE_
#define _KELCHIP_QSPI_MODE_ QSPI_DUAL_MODE
#endif
#ifndef Q8610_HSPI_CLK_DIV
#define Q8610_HSPI_CLK_DIV 16
#endif
#ifndef Q8610_HSPI_RX_SAMPLE_DELAY
#define Q8610_HSPI_RX_SAMPLE_DELAY 2
#endif
#ifndef Q8610_HSPI_MAX_PAYLOAD
#define Q8610_HSPI_MAX_PAYLOAD 4096
#endif

// Controller reset pulse, in milliseconds.
#ifndef Q8610_MODE_SETUP_MS
#define Q8610_MODE_SETUP_MS 1
#endif
#ifndef Q8610_RESET_LOW_MS
#define Q8610_RESET_LOW_MS 2
#endif
#ifndef Q8610_RESET_STABLE_MS
#define Q8610_RESET_STABLE_MS 100
#endif

// Whether the built-in network record asks for DHCP (1) or for its static
// settings (0, as the board ships).
#ifndef LANRISE_USE_DHCP
#define LANRISE_USE_DHCP 0
#endif
