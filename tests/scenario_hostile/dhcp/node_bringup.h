// The hostile-server scenarios bring the firmware up like every other
// in-process test, with a record that asks for DHCP.
#pragma once

#include <array>
#include <cstdint>

#include "tests/support/firmware_bringup.h"

namespace lanrise::testing {

inline void bring_up_firmware(const std::array<std::uint8_t, 6>& mac = kNodeMac) { bring_up_firmware(dhcp_record(mac)); }

}  // namespace lanrise::testing
