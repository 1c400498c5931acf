// A bridge between the virtual segment and a Linux TAP device, so real
// programs (ping, a DHCP server, tshark) can talk to the simulated stations.
//
// Frames the segment delivers are written to the device; frames the kernel
// sends on the device are put on the segment by poll(), which the real-time
// run loop calls between clock advances. The segment itself knows nothing of
// this: the bridge is an ordinary station.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "kernel/virtual_clock.h"
#include "net/segment.h"

namespace lanrise::sim {

// Why `name` cannot name a Linux network interface, or empty when it can: 1
// to 15 characters, not "." or "..", no '/', ':', white space or control
// character, and '%' only in one "%d" (the kernel then picks the number).
std::string interface_name_problem(std::string_view name);
// The longest name the kernel takes.
std::size_t max_interface_name();

class TapBridge : public Station {
 public:
  // Opens /dev/net/tun for the TAP device `name` (created when it does not
  // exist; a persistent device is attached to). Check ok() and error().
  TapBridge(Segment& segment, std::string name);
  ~TapBridge() override;
  TapBridge(const TapBridge&) = delete;
  TapBridge& operator=(const TapBridge&) = delete;

  bool ok() const;
  // Why opening failed, naming what is missing; empty when ok().
  const std::string& error() const;
  // The device name the kernel gave (it may differ when `name` held a %d).
  const std::string& device() const;

  void on_frame(std::span<const std::uint8_t> frame) override;
  std::string station_name() const override;

  // Waits up to `max_wait` for the device to have a frame, then puts every
  // frame waiting on the segment. Returns the number of frames moved.
  int poll(host::Nanos max_wait);

  // Whether the kernel has the device up (IFF_UP). A device that is down
  // refuses every frame written to it.
  bool device_up() const;

  std::uint64_t frames_to_device() const;
  std::uint64_t frames_from_device() const;
  // Frames the device refused, and how many of those because it was down.
  std::uint64_t write_errors() const;
  std::uint64_t lost_while_down() const;
  // Called at the first frame refused because the device is down (and again
  // after it has taken frames once more), so the user hears of it at once.
  void on_device_down(std::function<void()> hook);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace lanrise::sim
