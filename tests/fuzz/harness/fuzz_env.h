// One simulated node per fuzzing process: the simulated MCU, a Q8610 model on
// no Ethernet segment at all (it still ends every send with SENDOK or, after
// its ARP retries, TIMEOUT), and the firmware brought up on it with the DHCP
// client's one-second timer on the tick. Built once; every iteration then
// starts from a client state the harness drives it to.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "Platform/host/host_mcu.h"
#include "Sim/q8610/q8610_model.h"
#include "tests/support/fast_arp.h"

namespace lanrise::fuzz {

class FuzzNode {
 public:
  static FuzzNode& get();

  sim::Q8610Model& model() { return *model_; }
  host::VirtualClock& clock() { return host::Mcu::instance().clock(); }

  // Arms the virtual-time watchdog: an iteration that runs longer than
  // `limit` of virtual time is a hang, reported and ended as a crash so that
  // libFuzzer keeps the input.
  void start_iteration(host::Nanos limit) {
    testing::keep_fast_arp(*model_);
    deadline_ = clock().now() + limit;
    armed_ = true;
  }
  void end_iteration() { armed_ = false; }

 private:
  FuzzNode();
  std::unique_ptr<sim::Q8610Model> model_;
  host::Nanos deadline_{};
  bool armed_ = false;
};

}  // namespace lanrise::fuzz
