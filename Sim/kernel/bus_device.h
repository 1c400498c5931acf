// What hangs off the simulated HSPI controller: a device that takes whole,
// decoded bus frames. The HSPI model does the clocking, phases and wire-format
// checks; the device sees one call per chip-select assertion.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace lanrise::host {

enum class Lanes : std::uint8_t { single = 1, dual = 2, quad = 4 };

struct BusFrameInfo {
  Lanes lanes;            // how the frame was clocked
  bool host_reads;        // the frame's data phase runs from device to host
  std::uint8_t opcode;    // first byte on the wire
  std::uint16_t address;  // 16-bit address phase, high byte first on the wire
};

class BusDevice {
 public:
  virtual ~BusDevice() = default;
  // A frame whose data phase carries data from the host (a write frame).
  virtual void bus_write(const BusFrameInfo& frame, std::span<const std::uint8_t> data) = 0;
  // A frame whose data phase carries data to the host: fill `out`.
  virtual void bus_read(const BusFrameInfo& frame, std::span<std::uint8_t> out) = 0;
};

}  // namespace lanrise::host
