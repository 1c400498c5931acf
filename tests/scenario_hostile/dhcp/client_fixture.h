// The DHCP client at client level on a simulated node: the world (clock,
// segment, Q8610 model, DHCP server) with its run control off, the firmware
// brought up on it, and a polling loop that plays the application's
// back-to-back DHCP_run calls in virtual time.
//
// Between two calls the loop sleeps to the next tick (__WFI): nothing the
// client reacts to changes faster than that (replies wake it as they land;
// its timers count whole seconds), and it keeps long waits cheap.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <vector>

#include "Sim/net/packet.h"
#include "Sim/world/world.h"
#include "dhcp.h"
#include "dhcp_internal.h"
#include "kel_interface.h"
#include "mh245x_kit.h"
#include "fast_arp.h"
#include "node_bringup.h"
#include "q8610.h"
#include "socket.h"

namespace lanrise::testing {

using namespace std::chrono_literals;
using host::Nanos;

// Fills the message buffer before the run: a lease value made of it was read
// from outside every datagram the client received.
inline constexpr std::uint8_t kMarker = 0xEE;

struct Transition {
  Nanos when;
  int from;
  int to;
  std::uint8_t result;
};

inline std::vector<Nanos>& tick_times() {
  static std::vector<Nanos> times;
  return times;
}

// The client's one-second tick as the timer list calls it, with the moment of
// every call kept so that tests can check the timer fires exactly once a
// second and time the client's rules against it.
inline void recorded_dhcp_tick() {
  tick_times().push_back(host::Mcu::instance().clock().now());
  DHCP_time_handler();
}

inline sim::WorldConfig quiet(sim::WorldConfig c) {
  c.run_control = false;
  c.echo_console = false;
  return c;
}

class ClientNode {
 public:
  explicit ClientNode(sim::WorldConfig config) : world_(quiet(std::move(config))) {
    bring_up_firmware();
    keep_fast_arp(world_.model());
    buf_.fill(kMarker);
  }
  ~ClientNode() {
    if (started_) {
      DHCP_stop();
      kel_delete_timer(recorded_dhcp_tick);
    }
  }

  sim::World& world() { return world_; }
  sim::DhcpServer& server() { return *world_.dhcp_server(); }
  Nanos now() { return world_.clock().now(); }
  std::array<std::uint8_t, DHCP_BUFFER_SIZE>& buffer() { return buf_; }
  const std::vector<Transition>& transitions() const { return transitions_; }

  void start() {
    tick_times().clear();
    kel_add_timer(recorded_dhcp_tick, 1000);
    DHCP_init(0, buf_.data());
    started_ = true;
  }

  // Polls until `done` accepts a result or `budget` of virtual time passes;
  // returns the last result.
  std::uint8_t run(const std::function<bool(std::uint8_t)>& done, Nanos budget) {
    const Nanos end = now() + budget;
    std::uint8_t r = DHCP_RUNNING;
    while (now() < end) {
      keep_fast_arp(world_.model());
      const int from = dhcp_state;
      r = DHCP_run();
      if (dhcp_state != from) transitions_.push_back({now(), from, dhcp_state, r});
      if (done(r)) break;
      __WFI();
    }
    return r;
  }
  std::uint8_t run_until_lease_or_failure(Nanos budget) {
    return run([](std::uint8_t r) { return r == DHCP_IP_LEASED || r == DHCP_FAILED; }, budget);
  }
  // Keeps polling through every result, for the whole budget.
  void run_for(Nanos budget) {
    run([](std::uint8_t) { return false; }, budget);
  }

  std::array<std::uint8_t, 4> controller_ip() {
    std::array<std::uint8_t, 4> ip{};
    getSIPR(ip.data());
    return ip;
  }

  // Messages the client sent that the server saw, of one type.
  std::vector<sim::DhcpMessageRecord> client_messages(int type) {
    std::vector<sim::DhcpMessageRecord> out;
    for (const auto& m : server().messages())
      if (!m.from_server && m.type == type) out.push_back(m);
    return out;
  }

  void expect_clean_controller() {
    for (const auto& e : world_.model().protocol_errors()) ADD_FAILURE() << "model protocol error: " << e.what;
    for (const auto& v : host::Mcu::instance().wire_violations()) ADD_FAILURE() << "wire violation: " << v.what;
  }

 private:
  sim::World world_;
  alignas(8) std::array<std::uint8_t, DHCP_BUFFER_SIZE> buf_{};
  std::vector<Transition> transitions_;
  bool started_ = false;
};

inline std::array<std::uint8_t, 4> ip_of(void (*getter)(std::uint8_t*)) {
  std::array<std::uint8_t, 4> ip{};
  getter(ip.data());
  return ip;
}

}  // namespace lanrise::testing
