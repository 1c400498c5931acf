// The firmware's own bring-up calls, as the start-up sequence makes them up to
// the network stage, for tests and benchmarks that drive the socket layer or
// the DHCP client in-process: pins, bus, (optionally) the 1 ms tick, hooks,
// the controller's reset pulse, 2 KB socket buffers each way, and a network
// record. The console banner, the identity check and the link wait are left
// out.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>

#include "kel_interface.h"
#include "kel_platform.h"
#include "kelchip_conf.h"
#include "mh245x_kit.h"
#include "node_identity.h"

namespace lanrise::testing {

// A record that asks for DHCP: only the MAC address is set.
inline kel_NetInfo dhcp_record(const std::array<std::uint8_t, 6>& mac = kNodeMac) {
  kel_NetInfo info{};
  std::memcpy(info.mac, mac.data(), mac.size());
  info.ipmode = NETINFO_DHCP_V4;
  info.dhcp = NETINFO_DHCP;
  return info;
}

// A static record on the simulated segment's subnet.
inline kel_NetInfo static_record(const std::array<std::uint8_t, 4>& ip, const std::array<std::uint8_t, 4>& mask,
                                 const std::array<std::uint8_t, 6>& mac = kNodeMac) {
  kel_NetInfo info{};
  std::memcpy(info.mac, mac.data(), mac.size());
  std::memcpy(info.ip, ip.data(), ip.size());
  std::memcpy(info.sn, mask.data(), mask.size());
  info.ipmode = NETINFO_STATIC_V4;
  info.dhcp = NETINFO_STATIC;
  return info;
}

// `start_tick` off leaves SysTick stopped, for tests that deliver the
// millisecond ticks themselves: the reset pulse waits with SystemDelay, so
// nothing here needs the tick.
inline void bring_up_firmware(const kel_NetInfo& record, bool start_tick = true) {
  SystemInit();  // the MCU's reset: clock tree first, as the start-up code does
  kelchip_gpio_init();
  hspi_init();
  if (start_tick) kel_tim_irq_enable();
  kelchip_spi_cb_reg();
  kelchip_reset();
  std::uint8_t tx[8] = {2, 2, 2, 2, 2, 2, 2, 2};
  std::uint8_t rx[8] = {2, 2, 2, 2, 2, 2, 2, 2};
  kelchip_init(tx, rx);
  kel_NetInfo applied = record;
  kelchip_setnetinfo(&applied);
}

}  // namespace lanrise::testing
