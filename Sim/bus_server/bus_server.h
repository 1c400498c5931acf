// Host end of the bus link (protocol in Protocol/bus_link/bus_protocol.h): a
// TCP server that QEMU's second serial port connects to. Each bus frame the
// image's HSPI controller clocked becomes one call on the attached BusDevice,
// with the virtual clock held to the wall clock so that the device's own timers run.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kernel/bus_device.h"
#include "kernel/virtual_clock.h"

namespace lanrise::sim {

struct BusServerOptions {
  std::string host;
  std::uint16_t port;
  bool ipv6 = false;  // HOST was written in brackets: an IPv6 address
  // The client gets raw register access to the controller, so only a
  // loopback address is taken unless this is set.
  bool allow_remote = false;
};

// "tcp:HOST:PORT" -> options, or nullopt with *error set. HOST is an IPv4
// address, a name, or an IPv6 address in brackets (tcp:[::1]:5555); PORT 0
// asks the system for a free port (see BusServer::port()).
std::optional<BusServerOptions> parse_bus_address(const std::string& where, std::string* error);

// Why a listen failed: the address given cannot be used (a name that does
// not resolve, a port in use, a remote address not allowed), or the system
// refused for another reason.
enum class ListenFailure { none, bad_address, system };

// How a session ended.
enum class ServeEnd {
  client_left,      // the client closed the connection between messages
  stopped,          // keep_going() said stop while a client was served
  never_connected,  // keep_going() said stop before any client came
  protocol_error,   // a broken message (answered with a NAK)
  hello_timeout,    // a client that connected but sent no hello in time
  client_reset,     // the connection was reset inside a message
  client_stalled,   // the client stopped reading its answers
  failed,           // the system failed the server (poll, recv)
};
// True for the ends that are a fault of the session.
bool is_fault(ServeEnd end);

// Printable ASCII of a client's hello name, at most 64 characters: the rest
// (control characters, escapes, bytes of other encodings) is dropped, so a
// client cannot forge lines of the summary or drive the terminal.
std::string printable_name(std::string_view raw);

class BusServer {
 public:
  BusServer(host::VirtualClock& clock, host::BusDevice& device);
  ~BusServer();
  BusServer(const BusServer&) = delete;
  BusServer& operator=(const BusServer&) = delete;

  std::function<void(bool level_high)> on_reset_pin;  // set by the caller
  std::function<void(std::uint8_t)> on_console_byte;  // unused: the console is QEMU's own first serial port

  bool listen(const BusServerOptions& options, std::string* error, ListenFailure* why = nullptr);
  // The port actually listened on (useful after asking for port 0).
  std::uint16_t port() const { return port_; }
  // "127.0.0.1:5555" or "[::1]:5555", as listened on.
  const std::string& address() const { return address_; }
  bool loopback() const { return loopback_; }

  // Accepts one client, stops listening (a second client is refused by the
  // system), and serves it until it disconnects, a fault ends the session,
  // or keep_going() returns false (checked at least every 100 ms, also while
  // an answer waits for the client to read). Each fault is reported on
  // stderr with what happened, and a broken message is answered with a NAK.
  ServeEnd serve_session(const std::function<bool()>& keep_going);
  // serve_session(), as 0 for an end that is no fault and 1 for a fault.
  int serve(const std::function<bool()>& keep_going);

  // A client must send its hello this soon after connecting.
  std::chrono::milliseconds hello_timeout{5000};
  // A client that takes no byte of an answer for this long has stopped
  // reading; the session ends.
  std::chrono::milliseconds send_stall_timeout{5000};
  // Whether any client connected.
  bool client_seen() const { return client_seen_; }
  const std::string& client_name() const { return client_name_; }

  std::uint64_t frames() const { return frames_; }
  std::uint64_t errors() const { return errors_; }

 private:
  void sync_clock();
  enum class SendResult { sent, stopped, stalled, failed };
  SendResult send_all(int fd, std::span<const std::uint8_t> bytes, const std::function<bool()>& keep_going);

  host::VirtualClock& clock_;
  host::BusDevice& device_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::string address_;
  bool loopback_ = false;
  bool client_seen_ = false;
  std::string client_name_;
  std::uint64_t frames_ = 0;
  std::uint64_t errors_ = 0;
  bool clock_synced_ = false;
  host::Nanos virtual_origin_{0};
  std::chrono::steady_clock::time_point wall_origin_{};
};

}  // namespace lanrise::sim
