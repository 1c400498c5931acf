// lanrise-bench's pieces: the figures and their report (report.cpp), the
// measurements on an in-process node (measure_node.cpp), the measurements of
// whole lanrise-sim runs, the built image and the tick handler
// (measure_runs.cpp), and the command line (lanrise_bench.cpp).
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace lanrise::bench {

// ------------------------------------------------------------ the figures

struct Figure {
  std::string name;
  double value;
  std::string unit;
  std::optional<double> floor;
  std::string note;  // printed in the table only
};

// The simulated MCU takes over the C library's stdout for the firmware's
// console, so the bench writes through a stream of its own.
extern std::FILE* g_out;
// Why a figure is missing or doubtful, printed under the table.
extern std::vector<std::string> g_notes;

void add(std::string name, double value, std::string unit, std::optional<double> floor = std::nullopt,
         std::string note = {});
std::string number(double v);
void print_table();
bool write_json(const std::string& path);

// ------------------------------------------------------------ options

struct Options {
  std::string json;
  std::string sim;
  std::string tick_cost;
  std::string cross_build;
  std::string scenario_build;
  int reps = 3;
  bool wall = true;
};
extern Options g_opt;

// ------------------------------------------------------------ measurements

// In-process, on a simulated node (exact, virtual time and bus counts).
void measure_datagrams();
void measure_lease();
// Whole runs and built artefacts.
void measure_boot();
void measure_wall(int argc, char** argv);
void measure_image();
void measure_tick();

}  // namespace lanrise::bench
