// Chip identity and register self-test.
#include "lanrise.h"

#include <stdio.h>

#include "q8610.h"

namespace {

inline const char* lanrise_mode_name(void) {
  switch (_KELCHIP_QSPI_MODE_) {
    case QSPI_SINGLE_MODE:
      return "QSPI_SINGLE_MODE";
    case QSPI_DUAL_MODE:
      return "QSPI_DUAL_MODE";
    case QSPI_QUAD_MODE:
      return "QSPI_QUAD_MODE";
    default:
      return "UNKNOWN";
  }
}

// The original value goes back before anything is compared, so the register
// keeps its content whenever the bus works at all.
inline bool lanrise_read_write_test(void) {
  uint8_t original = KELCHIP_READ(_Sn_TTLR_(LANRISE_TEST_SOCKET));
  uint8_t test_value = (uint8_t)(original ^ LANRISE_TEST_PATTERN);
  KELCHIP_WRITE(_Sn_TTLR_(LANRISE_TEST_SOCKET), test_value);
  uint8_t readback = KELCHIP_READ(_Sn_TTLR_(LANRISE_TEST_SOCKET));
  KELCHIP_WRITE(_Sn_TTLR_(LANRISE_TEST_SOCKET), original);
  if (readback != test_value) return false;
  return KELCHIP_READ(_Sn_TTLR_(LANRISE_TEST_SOCKET)) == original;
}

}  // namespace

int lanrise(void) {
  uint16_t cidr = getCIDR();
  uint8_t rtl = getRTL();
  bool known = cidr == LANRISE_CIDR_EXPECTED && rtl == LANRISE_RTL_EXPECTED;
  const char* chip = known ? "Q8610" : "UNKNOWN";
  printf("Mode: %s\r\n", lanrise_mode_name());
  printf("CIDR: 0x%04X\r\n", cidr);
  printf("RTL: 0x%02X\r\n", rtl);
  printf("CHIP: %s\r\n", chip);
  if (!known) return -1;
  return lanrise_read_write_test() ? 0 : -1;
}
