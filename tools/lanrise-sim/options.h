// The command line of lanrise-sim: what each option sets, and the help text.
#pragma once

#include <span>
#include <string>

#include "Sim/world/world.h"

namespace lanrise::sim_cli {

struct SimOptions {
  sim::WorldConfig world;
  bool help = false;
  bool version = false;
  bool selftest = false;
  bool dhcp = false;           // the node's record asks for DHCP
  std::string serve_bus;       // tcp:HOST:PORT, empty when the firmware runs here
  std::string tap;             // TAP interface name, empty when none
};

struct ParseResult {
  SimOptions options;
  std::string error;  // one line naming the bad option; empty when the line was good
};

// Parses argv[1..]; "--name value" and "--name=value" are both accepted.
ParseResult parse_options(std::span<const char* const> args);

extern const char kHelpText[];

}  // namespace lanrise::sim_cli
