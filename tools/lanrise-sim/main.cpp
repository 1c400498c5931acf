// lanrise-sim: runs the Lanrise firmware against the simulated controller and
// network, or serves the simulated controller to the firmware under QEMU.
#include <csignal>
#include <cstdio>
#include <cstring>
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

volatile std::sig_atomic_t g_stop_signal = 0;

extern "C" void on_stop_signal(int sig) { g_stop_signal = sig; }

// A run held to the wall clock ends on SIGINT or SIGTERM with its summary; a
// second signal, with the default action restored, ends it at once.
void catch_stop_signals() {
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sa.sa_flags = SA_RESETHAND;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

int usage_error(const std::string& what) {
  std::fprintf(stderr, "lanrise-sim: %s\nTry 'lanrise-sim --help' for the options.\n", what.c_str());
  return 2;
}

// --help and --version: what reaches no one is no success.
int print_text(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "lanrise-sim: cannot write to stdout: %s\n", lanrise::sim::write_error_text(errno).c_str());
    return 1;
  }
  return 0;
}

int serve_bus(SimOptions& options) {
  using lanrise::sim::ServeEnd;
  std::string error;
  auto where = lanrise::sim::parse_bus_address(options.serve_bus, &error);
  if (!where) return usage_error("--serve-bus: " + error);
  where->allow_remote = options.serve_bus_remote;

  // The firmware runs elsewhere; its console arrives on QEMU's own stdout.
  options.world.attach_to_hspi = false;
  options.world.run_control = false;
  options.world.echo_console = false;
  options.world.realtime = true;
  options.world.stop_signal = &g_stop_signal;
  World world(options.world);
  if (!world.error().empty()) {
    std::fprintf(stderr, "lanrise-sim: %s\n", world.error().c_str());
    return 1;
  }
  lanrise::sim::BusServer server(world.clock(), world.model());
  server.on_reset_pin = [&world](bool level_high) { world.model().set_reset_pin(level_high); };
  server.hello_timeout = options.serve_bus_hello_ms != 0 ? std::chrono::milliseconds(options.serve_bus_hello_ms)
                                                         : std::chrono::milliseconds::max();
  lanrise::sim::ListenFailure why{};
  if (!server.listen(*where, &error, &why)) {
    if (why == lanrise::sim::ListenFailure::bad_address) return usage_error("--serve-bus: " + error);
    std::fprintf(stderr, "lanrise-sim: --serve-bus: %s\n", error.c_str());
    return 1;
  }
  if (!server.loopback())
    std::fprintf(stderr,
                 "lanrise-sim: warning: the bus is served on %s, reachable from other machines; its client gets raw "
                 "register access to the controller\n",
                 server.address().c_str());
  // Its own line, flushed, so that a script that asked for port 0 can read it.
  std::fprintf(stderr, "lanrise-sim: serving the bus on tcp:%s\n", server.address().c_str());
  std::fflush(stderr);

  const auto max_ms = options.world.max_ms;
  const ServeEnd end = server.serve_session([&world, max_ms] {
    if (world.pending_end()) return false;
    return !max_ms || world.clock().now() < std::chrono::milliseconds(*max_ms);
  });
  RunEnd run_end = RunEnd::bus_client_gone;
  switch (end) {
    case ServeEnd::client_left:
      break;
    case ServeEnd::stopped:
    case ServeEnd::never_connected:
      run_end = world.pending_end().value_or(RunEnd::max_time);
      break;
    case ServeEnd::protocol_error:
    case ServeEnd::hello_timeout:
    case ServeEnd::client_reset:
    case ServeEnd::client_stalled:
    case ServeEnd::failed:
      run_end = RunEnd::bus_session_failed;
      break;
  }
  if (!server.client_seen()) std::fprintf(stderr, "lanrise-sim: no bus client connected\n");
  world.finish(run_end, lanrise::sim::is_fault(end) ? 1 : world.verdict());
}

}  // namespace

int main(int argc, char** argv) {
  // A write to a pipe whose reader left, or past the file-size limit, is an
  // error to report, not a signal that ends the run without a word.
  (void)std::signal(SIGPIPE, SIG_IGN);
  (void)std::signal(SIGXFSZ, SIG_IGN);

  const auto parsed = lanrise::sim_cli::parse_options(
      std::span<const char* const>(const_cast<const char* const*>(argv) + 1, argc > 0 ? argc - 1 : 0));
  if (!parsed.error.empty()) return usage_error(parsed.error);
  SimOptions options = parsed.options;
  if (options.help) return print_text(lanrise::sim_cli::kHelpText);
  if (options.version) return print_text(std::string("lanrise-sim ") + LANRISE_SIM_VERSION + "\n");
  options.world.tap_name = options.tap;
  if (!options.serve_bus.empty() || !options.tap.empty() || options.world.realtime) {
    catch_stop_signals();
    options.world.stop_signal = &g_stop_signal;
  }
  if (!options.serve_bus.empty()) return serve_bus(options);

  World world(options.world);
  if (!world.error().empty()) {
    std::fprintf(stderr, "lanrise-sim: %s\n", world.error().c_str());
    return 1;
  }
  if (auto* tap = world.tap()) {
    std::fprintf(stderr, "lanrise-sim: bridged to TAP device %s\n", tap->device().c_str());
    if (!tap->device_up())
      std::fprintf(stderr, "lanrise-sim: warning: TAP device %s is down: frames to it are lost until it is up (ip link set %s up)\n",
                   tap->device().c_str(), tap->device().c_str());
    tap->on_device_down([tap] {
      std::fprintf(stderr, "lanrise-sim: TAP device %s is down: the frames sent to it are lost\n", tap->device().c_str());
    });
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
