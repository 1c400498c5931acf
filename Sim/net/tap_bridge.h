// A bridge between the virtual segment and a Linux TAP device, so real
// programs (ping, a DHCP server, tshark) can talk to the simulated stations.
//
// Frames the segment delivers are written to the device; frames the kernel
// sends on the device are put on the segment by poll(), which the real-time
// run loop calls between clock advances. The segment itself knows nothing of
// this: the bridge is an ordinary station.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "kernel/virtual_clock.h"
#include "net/segment.h"

namespace lanrise::sim {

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

  std::uint64_t frames_to_device() const;
  std::uint64_t frames_from_device() const;
  std::uint64_t write_errors() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace lanrise::sim
