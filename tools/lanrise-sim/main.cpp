// lanrise-sim: runs the Lanrise firmware against the simulated controller and
// network, or serves the simulated controller to the firmware under QEMU.
#include <cstdio>
#include <span>
#include <string>

#include "Sim/bus_server/bus_server.h"
#include "Sim/world/world.h"
#include "tools/lanrise-sim/firmware_entry.h"
#include "tools/lanrise-sim/options.h"

#ifndef LANRISE_SIM_VERSION
#define LANRISE_SIM_VERSION "0"
#endif

namespace {

using lanrise::sim::RunEnd;
using lanrise::sim::World;
using lanrise::sim_cli::SimOptions;

int usage_error(const std::string& what) {
  std::fprintf(stderr, "lanrise-sim: %s\nTry 'lanrise-sim --help' for the options.\n", what.c_str());
  return 2;
}

int serve_bus(SimOptions& options) {
  std::string error;
  const auto where = lanrise::sim::parse_bus_address(options.serve_bus, &error);
  if (!where) return usage_error("--serve-bus: " + error);

  // The firmware runs elsewhere; its console arrives on QEMU's own stdout.
  options.world.attach_to_hspi = false;
  options.world.run_control = false;
  options.world.echo_console = false;
  options.world.realtime = true;
  World world(options.world);
  if (!world.error().empty()) {
    std::fprintf(stderr, "lanrise-sim: %s\n", world.error().c_str());
    return 1;
  }
  lanrise::sim::BusServer server(world.clock(), world.model());
  server.on_reset_pin = [&world](bool level_high) { world.model().set_reset_pin(level_high); };
  if (!server.listen(*where, &error)) {
    std::fprintf(stderr, "lanrise-sim: --serve-bus: %s\n", error.c_str());
    return 1;
  }
  const auto max_ms = options.world.max_ms;
  const int served = server.serve([&world, max_ms] {
    return !max_ms || world.clock().now() < std::chrono::milliseconds(*max_ms);
  });
  world.finish(RunEnd::bus_client_gone, served != 0 ? 1 : world.verdict());
}

}  // namespace

int main(int argc, char** argv) {
  const auto parsed = lanrise::sim_cli::parse_options(
      std::span<const char* const>(const_cast<const char* const*>(argv) + 1, argc > 0 ? argc - 1 : 0));
  if (!parsed.error.empty()) return usage_error(parsed.error);
  SimOptions options = parsed.options;
  if (options.help) {
    std::fputs(lanrise::sim_cli::kHelpText, stdout);
    return 0;
  }
  if (options.version) {
    std::printf("lanrise-sim %s\n", LANRISE_SIM_VERSION);
    return 0;
  }
  options.world.tap_name = options.tap;
  if (!options.serve_bus.empty()) return serve_bus(options);

  World world(options.world);
  if (!world.error().empty()) {
    std::fprintf(stderr, "lanrise-sim: %s\n", world.error().c_str());
    return 1;
  }
  lanrise_sim_redirect_console();

  if (options.selftest) {
    const int result = lanrise_sim_run_selftest();
    std::fprintf(stderr, "lanrise-sim: selftest result: %d\n", result);
    world.finish(RunEnd::selftest, result == 0 && world.verdict() == 0 ? 0 : 1);
  }

  if (options.dhcp) lanrise_sim_record_asks_for_dhcp();
  // Never returns on a working firmware: the world ends the run.
  lanrise_sim_run_firmware();
  std::fflush(stdout);
  std::fprintf(stderr, "lanrise-sim: the firmware's main returned\n");
  world.finish(RunEnd::firmware_returned, 1);
}
