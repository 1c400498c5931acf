// One simulated node, in-process and in virtual time, for the scenario tests,
// the hostile-server tests and the bench: the world (clock, segment, Q8610
// model, simulated hosts, the DHCP servers its configuration asks for) with
// its run control off, the firmware brought up on it, and the application's
// DHCP polling loop.
//
// Nothing here depends on Google Test: the bench uses it as it is, and
// tests/support/node_test.h adds the teardown checks of a test.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "Platform/host/host_mcu.h"
#include "Sim/world/world.h"
#include "dhcp.h"
#include "dhcp_internal.h"
#include "kel_interface.h"
#include "mh245x_kit.h"
#include "q8610.h"
#include "tests/support/fast_arp.h"
#include "tests/support/firmware_bringup.h"

namespace lanrise::testing {

using namespace std::chrono_literals;
using host::Nanos;

// The node's static address on the simulated segment.
inline constexpr sim::Ip4 kNodeIp{192, 168, 1, 50};
inline kel_NetInfo static_node_record() { return static_record(kNodeIp, sim::kSubnetMask, kNodeMac); }

// Fills the client's message buffer before the run: a lease value made of it
// was read from outside every datagram the client received.
inline constexpr std::uint8_t kMarker = 0xEE;

struct NodeOptions {
  kel_NetInfo record = dhcp_record();
  // Shortens the controller's ARP retry time before every poll (fast_arp.h).
  bool fast_arp = false;
  // Polls DHCP_run back to back, as the application does; otherwise the loop
  // sleeps to the next interrupt between calls, which changes nothing the
  // client can see (its timers count whole seconds) and keeps long waits cheap.
  bool back_to_back = false;
};

struct RunResult {
  Nanos when;
  std::uint8_t value;
};

struct Transition {
  Nanos when;
  int from;
  int to;
  std::uint8_t result;
};

class SimNode {
 public:
  explicit SimNode(sim::WorldConfig config, NodeOptions options = {})
      : world_(quiet(std::move(config))), options_(options) {
    bring_up_firmware(options_.record);
    if (options_.fast_arp) keep_fast_arp(world_.model());
    buf_.fill(kMarker);
  }
  ~SimNode() { stop_dhcp(); }
  SimNode(const SimNode&) = delete;
  SimNode& operator=(const SimNode&) = delete;

  sim::World& world() { return world_; }
  sim::DhcpServer& server() { return *world_.dhcp_server(); }
  Nanos now() { return world_.clock().now(); }

  // The client on socket 0 with the node's buffer, ticked by the timer list
  // once a second, as the application's DHCP branch sets it up.
  void start_dhcp() {
    started_at_ = now();
    kel_add_timer(DHCP_time_handler, 1000);
    DHCP_init(0, buf_.data());
    dhcp_running_ = true;
  }
  void stop_dhcp() {
    if (!dhcp_running_) return;
    DHCP_stop();
    kel_delete_timer(DHCP_time_handler);
    dhcp_running_ = false;
  }
  // The instant DHCP_init was called: the client's set-up is part of its run.
  Nanos started_at() const { return started_at_; }
  std::array<std::uint8_t, DHCP_BUFFER_SIZE>& buffer() { return buf_; }

  // Polls DHCP_run until `done` accepts a result or `budget` of virtual time
  // passes; returns the last result.
  std::uint8_t run(const std::function<bool(std::uint8_t)>& done, Nanos budget) {
    const Nanos end = now() + budget;
    std::uint8_t r = DHCP_RUNNING;
    while (now() < end) {
      if (options_.fast_arp) keep_fast_arp(world_.model());
      const int from = dhcp_state;
      r = DHCP_run();
      results_.push_back({now(), r});
      if (dhcp_state != from) transitions_.push_back({now(), from, dhcp_state, r});
      if (done(r)) break;
      if (!options_.back_to_back) __WFI();
    }
    return r;
  }
  std::uint8_t run_until_lease_or_failure(Nanos budget = 120s) {
    return run([](std::uint8_t r) { return r == DHCP_IP_LEASED || r == DHCP_FAILED; }, budget);
  }
  // Keeps polling through every result, for the whole budget.
  void run_for(Nanos budget) {
    run([](std::uint8_t) { return false; }, budget);
  }
  std::vector<RunResult>& results() { return results_; }
  const std::vector<Transition>& transitions() const { return transitions_; }

  // Messages the client sent that the server saw, of one type.
  std::vector<sim::DhcpMessageRecord> client_messages(int type) {
    std::vector<sim::DhcpMessageRecord> out;
    for (const auto& m : server().messages())
      if (!m.from_server && m.type == type) out.push_back(m);
    return out;
  }
  sim::Ip4 controller_ip() {
    sim::Ip4 ip{};
    getSIPR(ip.data());
    return ip;
  }

  // What the controller model and the simulated HSPI controller recorded
  // against the firmware, one line each; empty for a clean run.
  std::vector<std::string> faults() {
    std::vector<std::string> out;
    for (const auto& e : world_.model().protocol_errors()) out.push_back("model protocol error: " + e.what);
    for (const auto& v : host::Mcu::instance().wire_violations()) out.push_back("wire violation: " + v.what);
    return out;
  }

 private:
  static sim::WorldConfig quiet(sim::WorldConfig c) {
    c.run_control = false;
    c.echo_console = false;
    return c;
  }

  sim::World world_;
  NodeOptions options_;
  alignas(8) std::array<std::uint8_t, DHCP_BUFFER_SIZE> buf_{};
  bool dhcp_running_ = false;
  Nanos started_at_{0};
  std::vector<RunResult> results_;
  std::vector<Transition> transitions_;
};

inline std::array<std::uint8_t, 4> ip_of(void (*getter)(std::uint8_t*)) {
  std::array<std::uint8_t, 4> ip{};
  getter(ip.data());
  return ip;
}

}  // namespace lanrise::testing
