/*
 * Builds the one node in a fixed order: MCU reset, model attached with link up, callbacks, then
 * firmware bring-up, so the firmware finds a chip on the bus from its first access. The advance
 * callback enforces the deadline set by start_iteration, and only while armed_ is true.
 */
#include "fuzz_env.h"

#include "tests/support/firmware_bringup.h"
#include "dhcp.h"
#include "kel_interface.h"

namespace lanrise::fuzz {

FuzzNode& FuzzNode::get() {
  static FuzzNode node;
  return node;
}

FuzzNode::FuzzNode() {
  auto& mcu = host::Mcu::instance();
  mcu.power_on_reset();
  model_ = std::make_unique<sim::Q8610Model>(mcu.clock(), nullptr);
  model_->set_link(true);
  mcu.attach_bus_device(model_.get());
  // Passes port A pin 0 on to the model as its reset line.
  mcu.on_pin_change([this](const host::PinChange& change) {
    if (change.port == 'A' && change.pin == 0) model_->set_reset_pin(change.level);
  });
  mcu.on_console_byte([](std::uint8_t) {});
  mcu.on_advance([this] {
    if (armed_ && clock().now() > deadline_) {
      std::fprintf(stderr, "hang: one input ran past its virtual-time budget (now %lld ns)\n",
                   static_cast<long long>(clock().now().count()));
      std::abort();
    }
  });
  testing::bring_up_firmware(testing::dhcp_record());
  kel_add_timer(DHCP_time_handler, 1000);
}

}  // namespace lanrise::fuzz
