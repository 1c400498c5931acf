// lanrise-bench: the measured figures of the node and of its simulator, each
// beside the floor it cannot beat (or a reference it is judged against).
//
//   lanrise-bench [--json FILE] [--reps N] [--sim PATH] [--cross-build DIR]
//                 [--scenario-build DIR] [--no-wall] [--benchmark_... flags]
//
// Virtual-time and bus figures are exact and repeatable: the firmware runs
// in-process against the simulated MCU, the controller model and the virtual
// segment. Wall-time figures are Google Benchmark runs of whole processes,
// reported as the median of the repetitions.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Platform/host/host_mcu.h"
#include "bench/bench.h"

using namespace lanrise::bench;
using lanrise::host::Mcu;

Options lanrise::bench::g_opt;

int main(int argc, char** argv) {
  const std::string src = LANRISE_SOURCE_DIR;
#ifdef LANRISE_SIM
  g_opt.sim = LANRISE_SIM;
#endif
  g_opt.tick_cost = LANRISE_TICK_COST;
  g_opt.cross_build = src + "/build/cross";
  g_opt.scenario_build = src + "/build/host-asan";
  std::vector<char*> rest{argv[0]};
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](std::string& into) {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "lanrise-bench: %s needs a value\n", a.c_str());
        std::exit(2);
      }
      into = argv[++i];
    };
    if (a == "--json") value(g_opt.json);
    else if (a == "--sim") value(g_opt.sim);
    else if (a == "--cross-build") value(g_opt.cross_build);
    else if (a == "--scenario-build") value(g_opt.scenario_build);
    else if (a == "--no-wall") g_opt.wall = false;
    else if (a == "--reps") {
      std::string v;
      value(v);
      g_opt.reps = std::atoi(v.c_str());
    } else if (a == "--help") {
      std::printf(
          "usage: lanrise-bench [--json FILE] [--reps N] [--sim PATH] [--cross-build DIR]\n"
          "                     [--scenario-build DIR] [--no-wall] [--benchmark_... flags]\n");
      return 0;
    } else {
      rest.push_back(argv[i]);
    }
  }

  if (const int fd = ::dup(STDOUT_FILENO); fd >= 0) {
    if (std::FILE* f = ::fdopen(fd, "w")) g_out = f;
  }
  measure_datagrams();
  measure_lease();
  Mcu::instance().power_on_reset();  // gives stdout back
  measure_boot();
  if (g_opt.wall) {
    int n = static_cast<int>(rest.size());
    rest.push_back(nullptr);
    measure_wall(n, rest.data());
  } else {
    g_notes.push_back("wall-time figures skipped (--no-wall)");
  }
  measure_image();
  measure_tick();

  print_table();
  std::fflush(g_out);
  if (!g_opt.json.empty() && !write_json(g_opt.json)) {
    std::fprintf(stderr, "lanrise-bench: cannot write %s\n", g_opt.json.c_str());
    return 1;
  }
  return 0;
}
