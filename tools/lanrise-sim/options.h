// The command line of lanrise-sim: what each option sets, and the help text.
#pragma once

#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "Sim/world/world.h"

namespace lanrise::sim_cli {

// The cap of a run in virtual time when the command line sets none: ten
// virtual minutes, far past every boot, lease and fallback the firmware has,
// yet only seconds of wall time. Runs bridged to real peers (--tap,
// --serve-bus) have none. --max-ms 0 lifts it.
inline constexpr std::int64_t kDefaultMaxMs = std::int64_t{10} * 60 * 1000;

struct SimOptions {
  sim::WorldConfig world;
  bool help = false;
  bool version = false;
  bool selftest = false;
  bool dhcp = false;           // the node's record asks for DHCP
  std::string serve_bus;       // tcp:HOST:PORT, empty when the firmware runs here
  std::string tap;             // TAP interface name, empty when none
  bool serve_bus_remote = false;  // --serve-bus may listen beyond loopback
  // How long a bus client may take to send its hello; 0 waits without limit
  // (an image held at reset by a debugger).
  std::int64_t serve_bus_hello_ms = 5000;
  // Every option the line named, for the checks between options.
  std::set<std::string_view> given;
};

struct ParseResult {
  SimOptions options;
  std::string error;  // one line naming the bad option; empty when the line was good
};

// Parses argv[1..]; "--name value" and "--name=value" are both accepted.
// Options that contradict each other, or that have no effect in the mode
// the line asks for, are errors.
ParseResult parse_options(std::span<const char* const> args);

extern const char kHelpText[];

}  // namespace lanrise::sim_cli
