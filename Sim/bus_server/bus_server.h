// Host end of the bus link (protocol in Protocol/bus_link/bus_protocol.h): a
// TCP server that QEMU's second serial port connects to. Each bus frame the
// image's HSPI controller clocked becomes one call on the attached BusDevice,
// with the virtual clock held to the wall clock so that the device's own timers run.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "kernel/bus_device.h"
#include "kernel/virtual_clock.h"

namespace lanrise::sim {

struct BusServerOptions {
  std::string host;
  std::uint16_t port;
};

// "tcp:HOST:PORT" -> options, or nullopt with *error set. HOST is an IPv4
// address or a name; PORT 0 asks the system for a free port (see
// BusServer::port()).
std::optional<BusServerOptions> parse_bus_address(const std::string& where, std::string* error);

class BusServer {
 public:
  BusServer(host::VirtualClock& clock, host::BusDevice& device);
  ~BusServer();
  BusServer(const BusServer&) = delete;
  BusServer& operator=(const BusServer&) = delete;

  std::function<void(bool level_high)> on_reset_pin;  // set by the caller
  std::function<void(std::uint8_t)> on_console_byte;  // unused: the console is QEMU's own first serial port

  bool listen(const BusServerOptions& options, std::string* error);
  // The port actually listened on (useful after asking for port 0).
  std::uint16_t port() const { return port_; }

  // Accepts one client and serves it until it disconnects or keep_going()
  // returns false (checked at least every 100 ms). Returns 0 on a clean end,
  // 1 on a protocol error (reported to stderr, and to the client as a NAK).
  int serve(const std::function<bool()>& keep_going);

  std::uint64_t frames() const { return frames_; }
  std::uint64_t errors() const { return errors_; }

 private:
  void sync_clock();

  host::VirtualClock& clock_;
  host::BusDevice& device_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::uint64_t frames_ = 0;
  std::uint64_t errors_ = 0;
  bool clock_synced_ = false;
  host::Nanos virtual_origin_{0};
  std::chrono::steady_clock::time_point wall_origin_{};
};

}  // namespace lanrise::sim
