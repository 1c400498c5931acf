// The firmware's own bring-up calls that make the controller usable for the
// socket layer and the DHCP client, without the console banner, the identity
// check and the link wait of the full start-up: pins, bus, tick, hooks, reset
// pulse, 2 KB socket buffers each way, and a network record that asks for DHCP.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>

#include "kel_interface.h"
#include "kel_platform.h"
#include "kelchip_conf.h"
#include "mh245x_kit.h"

namespace lanrise::testing {

// Locally administered, ends in 0x12 0x22 0x12 so the client's xid and host
// name are the ones its own documentation works out.
inline constexpr std::array<std::uint8_t, 6> kNodeMac{0x02, 0x4C, 0x52, 0x12, 0x22, 0x12};

inline void bring_up_firmware(const std::array<std::uint8_t, 6>& mac = kNodeMac) {
  SystemInit();  // the MCU's reset: clock tree first, as the start-up code does
  kelchip_gpio_init();
  hspi_init();
  kel_tim_irq_enable();
  kelchip_spi_cb_reg();
  kelchip_reset();
  std::uint8_t tx[8] = {2, 2, 2, 2, 2, 2, 2, 2};
  std::uint8_t rx[8] = {2, 2, 2, 2, 2, 2, 2, 2};
  kelchip_init(tx, rx);
  kel_NetInfo info{};
  std::memcpy(info.mac, mac.data(), mac.size());
  info.ipmode = NETINFO_DHCP_V4;
  info.dhcp = NETINFO_DHCP;
  kelchip_setnetinfo(&info);
}

}  // namespace lanrise::testing
