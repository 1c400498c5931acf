// Runs the whole firmware, from the MCU's reset through the firmware's own
// main, against a simulated world in a child process, and brings back what a
// test needs to judge the run: the console byte for byte, the built-in
// network record as the firmware left it, and every protocol error and wire
// violation. The firmware never returns, so the child ends itself once the
// node has been quiet for a while after its ping line (or at a time limit),
// all in virtual time.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Sim/world/world.h"

namespace lanrise::testing {

struct FirmwareRunConfig {
  sim::WorldConfig world;        // run control and console echo are turned off
  bool dhcp = false;             // the built-in record asks for DHCP
  host::Nanos idle{std::chrono::seconds(1)};    // nothing printed or sent after the ping line, ending the run
  host::Nanos limit{std::chrono::seconds(120)}; // virtual time at which the run ends regardless
  int pings = 0;                 // echo requests to the printed address once idle
};

struct FirmwareRunResult {
  std::string failure;           // why the child did not report, empty when it did
  bool ended_idle = false;       // false: the time limit ended it
  std::string console;
  host::Nanos end{0};
  std::optional<host::Nanos> ping_line_at;
  // The built-in record after the run.
  std::uint8_t record_dhcp = 0;
  std::uint8_t record_ipmode = 0;
  std::array<std::uint8_t, 4> record_ip{}, record_sn{}, record_gw{}, record_dns{};
  std::vector<std::string> protocol_errors;
  std::vector<std::string> wire_violations;
  int ping_replies = 0;
  // Socket 0 (the DHCP client's) as the controller holds it at the end, and
  // the client's one-second ticks counted after the ping line: none once the
  // client's timer has been removed.
  std::uint8_t socket0_status = 0xFF;
  std::int64_t dhcp_ticks_after_ping_line = 0;
  std::vector<int> dhcp_types;   // option 53 of every message the main server saw or sent
};

FirmwareRunResult run_whole_firmware(const FirmwareRunConfig& config);

}  // namespace lanrise::testing
