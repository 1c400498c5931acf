// The figures measured on whole runs: the boot from lanrise-sim's own
// summary, the simulator's speed (Google Benchmark runs of whole processes,
// the median of the repetitions), the Cortex-M4 image from its size report,
// and the tick handler's cost under callgrind.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "Platform/host/host_mcu.h"
#include "bench/bench.h"

extern char** environ;

namespace lanrise::bench {
namespace {

namespace fs = std::filesystem;
using host::Mcu;

// 115200 baud, 8N1: ten bit times per character.
constexpr double kConsoleCharSeconds = 10.0 / 115200.0;

double bus_clock_hz() { return static_cast<double>(Mcu::instance().hspi_input_clock_hz()) / 16.0; }

// ------------------------------------------------------------ subprocesses

struct Proc {
  int status = -1;
  std::string out;  // stdout or stderr, as asked
  double wall_s = 0;
};

// Runs argv without a shell; captures one of its streams, the other goes to
// /dev/null.
Proc run_process(const std::vector<std::string>& args, bool capture_stderr) {
  Proc p;
  int fds[2];
  if (pipe(fds) != 0) return p;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, capture_stderr ? 1 : 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], capture_stderr ? 2 : 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  posix_spawn_file_actions_addclose(&fa, fds[1]);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  if (rc == 0) {
    char chunk[4096];
    ssize_t n;
    while ((n = read(fds[0], chunk, sizeof chunk)) > 0) p.out.append(chunk, static_cast<std::size_t>(n));
    int st = 0;
    waitpid(pid, &st, 0);
    p.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
  }
  close(fds[0]);
  p.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return p;
}

std::optional<double> match_number(const std::string& text, const std::string& pattern, int group = 1) {
  std::smatch m;
  if (!std::regex_search(text, m, std::regex(pattern))) return std::nullopt;
  return std::stod(m[group].str());
}

bool have_file(const std::string& p) { return !p.empty() && fs::exists(p); }

}  // namespace

// Figure 2: reset to the ping line of the static record, from the
// simulator's own summary of a full firmware run.
void measure_boot() {
  if (!have_file(g_opt.sim)) {
    g_notes.push_back("boot figures skipped: no lanrise-sim");
    return;
  }
  const Proc p = run_process({g_opt.sim}, true);
  const auto ping = match_number(p.out, R"(ping line at ([0-9.]+) s)");
  const auto chars = match_number(p.out, R"(console bytes ([0-9]+))");
  const auto clocks = match_number(p.out, R"(bus frames [0-9]+, bytes [0-9]+, clocks ([0-9]+))");
  if (p.status != 0 || !ping || !chars || !clocks) {
    g_notes.push_back("boot figures skipped: lanrise-sim run failed (status " + std::to_string(p.status) + ")");
    return;
  }
  // Identity attempt 1000 ms + reset pulse 1 + 2 + 100 ms + one link poll
  // 1000 ms (link up from power-on, right revision at the first attempt).
  const double waits = 1000 + 103 + 1000;
  const double console = *chars * kConsoleCharSeconds * 1e3;
  const double bus = *clocks / bus_clock_hz() * 1e3;
  const double total = *ping * 1e3;
  const double floor = waits + console + bus;
  add("boot.reset_to_ping", total, "ms", floor, "virtual, static record");
  add("boot.fixed_waits", waits, "ms", std::nullopt, "1000 identity + 103 reset + 1000 link poll");
  add("boot.console", console, "ms", std::nullopt, number(*chars) + " chars x 86.8 us");
  add("boot.bus", bus, "ms", std::nullopt, number(*clocks) + " clocks at " + number(bus_clock_hz() / 1e6) + " MHz");
  // kel_user_delay_ms restarts its count between two ticks, so each of the
  // two 1000 ms delays may end up to one tick early: the measured time can
  // sit just under this floor.
  add("boot.other", total - floor, "ms", std::nullopt,
      "measured - floor: CPU polls (+), delays ending up to 1 tick early (-)");
  add("boot.share.fixed_waits", 100 * waits / total, "%");
  add("boot.share.console", 100 * console / total, "%");
  add("boot.share.bus", 100 * bus / total, "%");
  add("boot.share.other", 100 * (total - floor) / total, "%");
}

// Figure 5: the Cortex-M4 image, split by the image's own size report.
void measure_image() {
  const fs::path dir = fs::path(g_opt.cross_build) / "Platform" / "mps2";
  const fs::path elf = dir / "lanrise.elf", map = dir / "lanrise.map";
  if (g_opt.cross_build.empty() || !fs::exists(elf) || !fs::exists(map)) {
    g_notes.push_back("image figures skipped: no cross build at '" + g_opt.cross_build + "' (bench/run.sh builds it when arm-none-eabi-g++ exists)");
    return;
  }
  // Budgets as the cross build was configured; the report runs with huge
  // ones so that it never treats the image as over budget (it would delete it).
  double flash_budget = 65536, ram_budget = 40960;
  std::ifstream cache(fs::path(g_opt.cross_build) / "CMakeCache.txt");
  for (std::string line; std::getline(cache, line);) {
    if (auto v = match_number(line, R"(^LANRISE_FLASH_BUDGET:[A-Z]+=([0-9]+))")) flash_budget = *v;
    if (auto v = match_number(line, R"(^LANRISE_RAM_BUDGET:[A-Z]+=([0-9]+))")) ram_budget = *v;
  }
  const Proc p = run_process({"cmake", "-DELF=" + elf.string(), "-DMAP=" + map.string(), "-DSIZE=arm-none-eabi-size",
                              "-DREADELF=arm-none-eabi-readelf", "-DFLASH_BUDGET=1000000000",
                              "-DRAM_BUDGET=1000000000", "-P",
                              std::string(LANRISE_SOURCE_DIR) + "/Platform/mps2/size_report.cmake"},
                             true);
  std::smatch f, r;
  const std::string& t = p.out;
  if (p.status != 0 ||
      !std::regex_search(t, f, std::regex(R"(flash: firmware ([0-9]+), C library ([0-9]+), platform ([0-9]+), other ([0-9]+))")) ||
      !std::regex_search(t, r, std::regex(R"(RAM: +firmware ([0-9]+), C library ([0-9]+), platform ([0-9]+), other ([0-9]+), stack and heap ([0-9]+))"))) {
    g_notes.push_back("image figures skipped: the size report could not be read");
    return;
  }
  const char* parts[] = {"firmware", "clib", "platform", "other"};
  double flash_total = 0, ram_total = 0;
  for (int i = 0; i < 4; ++i) {
    add(std::string("image.flash.") + parts[i], std::stod(f[i + 1]), "B");
    flash_total += std::stod(f[i + 1]);
  }
  add("image.flash.total", flash_total, "B", flash_budget, "reference = flash budget");
  for (int i = 0; i < 4; ++i) {
    add(std::string("image.ram.") + parts[i], std::stod(r[i + 1]), "B");
    ram_total += std::stod(r[i + 1]);
  }
  add("image.ram.stack_and_heap", std::stod(r[5]), "B", std::nullopt, "16 KiB stack + 8 KiB heap");
  ram_total += std::stod(r[5]);
  add("image.ram.total", ram_total, "B", ram_budget, "reference = RAM budget");
}

// Figure 6: instructions per tick, counted by callgrind around the handler.
void measure_tick() {
  if (!have_file(g_opt.tick_cost)) {
    g_notes.push_back("tick figures skipped: no lanrise-tick-cost");
    return;
  }
  if (run_process({"valgrind", "--version"}, false).status != 0) {
    g_notes.push_back("tick figures skipped: valgrind not found");
    return;
  }
  constexpr long kCalls = 100000;
  const fs::path out = fs::temp_directory_path() / ("lanrise-bench-callgrind." + std::to_string(getpid()));
  for (const char* mode : {"none", "dhcp"}) {
    const Proc p = run_process({"valgrind", "--tool=callgrind", "--callgrind-out-file=" + out.string(),
                                "--toggle-collect=kel_timer_handler*", g_opt.tick_cost, mode,
                                std::to_string(kCalls)},
                               true);
    std::ifstream in(out);
    std::stringstream ss;
    ss << in.rdbuf();
    std::error_code ec;
    fs::remove(out, ec);
    auto total = match_number(ss.str(), R"((?:^|\n)totals: ([0-9]+))");
    if (!total) total = match_number(ss.str(), R"((?:^|\n)summary: ([0-9]+))");
    if (p.status != 0 || !total) {
      g_notes.push_back(std::string("tick figure '") + mode + "' skipped: callgrind run failed");
      continue;
    }
    const double per_call = *total / kCalls;
    const std::string m = mode;
    add("tick.instructions." + m, per_call, "instr", std::nullopt,
        m == "none" ? "kel_timer_handler, empty timer list" : "DHCP timer registered (fires 1 in 1000)");
    // 300 MHz, taking one instruction per cycle: 300000 per millisecond.
    add("tick.share_of_ms." + m, 100.0 * per_call / 300000.0, "%", std::nullopt, "at 300 MHz, ~1 instr/cycle");
  }
  g_notes.push_back("tick instructions are x86-64 instructions of the host-release build (callgrind), not Thumb-2");
}

// ------------------------------------------------------------ wall time (Google Benchmark)

namespace {

struct Capture : benchmark::BenchmarkReporter {
  benchmark::ConsoleReporter console;
  std::map<std::string, double> median_s;
  std::map<std::string, double> virtual_s;
  std::map<std::string, double> bus_frames;
  bool ReportContext(const Context& c) override { return console.ReportContext(c); }
  void ReportRuns(const std::vector<Run>& runs) override {
    console.ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Aggregate || r.aggregate_name != "median") continue;
      const std::string base = r.run_name.function_name;
      median_s[base] = r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit);
      auto it = r.counters.find("virtual_s");
      if (it != r.counters.end()) virtual_s[base] = it->second.value;
      if (auto f = r.counters.find("bus_frames"); f != r.counters.end()) bus_frames[base] = f->second.value;
    }
  }
  void Finalize() override { console.Finalize(); }
};

void sim_run(benchmark::State& state, std::vector<std::string> args) {
  double virt = 0;
  double frames = 0;
  for (auto _ : state) {
    const Proc p = run_process(args, true);
    if (p.status != 0) {
      state.SkipWithError("lanrise-sim failed");
      return;
    }
    virt = match_number(p.out, R"(virtual time ([0-9.]+) s)").value_or(0);
    frames = match_number(p.out, R"(bus frames ([0-9]+))").value_or(0);
  }
  state.counters["virtual_s"] = virt;
  state.counters["bus_frames"] = frames;
}

void scenario_suite(benchmark::State& state) {
  for (auto _ : state) {
    const Proc p = run_process({"ctest", "--test-dir", g_opt.scenario_build, "-R", "scenario", "-j", "8"}, false);
    if (p.status != 0) {
      state.SkipWithError("ctest -R scenario failed");
      return;
    }
    state.counters["tests"] = match_number(p.out, R"(tests passed, [0-9]+ tests failed out of ([0-9]+))").value_or(0);
  }
}

}  // namespace

void measure_wall(int argc, char** argv) {
  bool any = false;
  const int reps = std::max(1, g_opt.reps);
  if (have_file(g_opt.sim)) {
    any = true;
    benchmark::RegisterBenchmark("sim_dhcp_no_server", sim_run,
                                 std::vector<std::string>{g_opt.sim, "--dhcp", "--dhcp-server", "none"})
        ->Iterations(1)->Repetitions(reps)->UseRealTime()->Unit(benchmark::kMillisecond);
    // The idle node's speed by difference: the same boot, then 1 s or an hour
    // of idle (an idle node costs so little that a shorter span is noise).
    benchmark::RegisterBenchmark("sim_idle_1s", sim_run, std::vector<std::string>{g_opt.sim, "--idle-ms", "1000"})
        ->Iterations(1)->Repetitions(reps)->UseRealTime()->Unit(benchmark::kMillisecond);
    // No cap: the default of ten virtual minutes would cut the hour short.
    benchmark::RegisterBenchmark("sim_idle_3601s", sim_run,
                                 std::vector<std::string>{g_opt.sim, "--idle-ms", "3601000", "--max-ms", "0"})
        ->Iterations(1)->Repetitions(reps)->UseRealTime()->Unit(benchmark::kMillisecond);
    // A bound node keeps its lease and watches its link at the tick: its bus
    // frames over an hour without a renewal (the default lease is a day), and
    // its speed over a whole day with the one renewal at half of it, each by
    // difference with a run of the same boot and 10 s.
    for (const char* ms : {"10000", "3610000", "86410000"})
      benchmark::RegisterBenchmark((std::string("sim_bound_") + ms + "ms").c_str(), sim_run,
                                   std::vector<std::string>{g_opt.sim, "--dhcp", "--max-ms", ms})
          ->Iterations(1)->Repetitions(reps)->UseRealTime()->Unit(benchmark::kMillisecond);
  } else {
    g_notes.push_back("simulator speed skipped: no lanrise-sim");
  }
  const bool suite = !g_opt.scenario_build.empty() && fs::exists(fs::path(g_opt.scenario_build) / "CTestTestfile.cmake");
  if (suite) {
    any = true;
    benchmark::RegisterBenchmark("scenario_suite", scenario_suite)
        ->Iterations(1)->Repetitions(reps)->UseRealTime()->Unit(benchmark::kMillisecond);
  } else {
    g_notes.push_back("scenario suite wall time skipped: no test build at '" + g_opt.scenario_build +
                      "' (build the host-asan tests, or pass --scenario-build DIR)");
  }
  if (!any) return;
  benchmark::Initialize(&argc, argv);
  Capture cap;
  benchmark::RunSpecifiedBenchmarks(&cap);
  benchmark::Shutdown();

  auto get = [&](const std::string& n) -> std::optional<double> {
    auto it = cap.median_s.find(n);
    return it == cap.median_s.end() ? std::nullopt : std::optional<double>(it->second);
  };
  if (auto w = get("sim_dhcp_no_server"); w && *w > 0) {
    const double v = cap.virtual_s["sim_dhcp_no_server"];
    add("sim.dhcp_no_server.wall", *w, "s", std::nullopt, "median of " + std::to_string(reps) + ", " + number(v) + " s virtual");
    add("sim.dhcp_no_server.speed", v / *w, "vs/s", 1.0, "virtual s per wall s; reference = real time");
  }
  auto w1 = get("sim_idle_1s"), w61 = get("sim_idle_3601s");
  if (w1 && w61) {
    const double dv = cap.virtual_s["sim_idle_3601s"] - cap.virtual_s["sim_idle_1s"];
    const double dw = *w61 - *w1;
    add("sim.boot_and_1s_idle.wall", *w1, "s", std::nullopt, "median of " + std::to_string(reps));
    add("sim.idle.speed", dw > 0 ? dv / dw : INFINITY, "vs/s", 1.0,
        number(dv) + " s idle in " + number(dw * 1e3) + " ms wall (3601 s minus 1 s idle runs)");
  }
  auto b10 = get("sim_bound_10000ms"), bhour = get("sim_bound_3610000ms"), bday = get("sim_bound_86410000ms");
  if (b10 && bhour && bday) {
    const double v10 = cap.virtual_s["sim_bound_10000ms"];
    const double dv_hour = cap.virtual_s["sim_bound_3610000ms"] - v10;
    const double df_hour = cap.bus_frames["sim_bound_3610000ms"] - cap.bus_frames["sim_bound_10000ms"];
    add("bound.bus_frames_per_s", dv_hour > 0 ? df_hour / dv_hour : 0, "frames/s", 10.0,
        number(df_hour) + " frames in " + number(dv_hour) + " s bound and idle; reference = at most 10");
    const double dv_day = cap.virtual_s["sim_bound_86410000ms"] - v10;
    const double dw_day = *bday - *b10;
    add("sim.bound_day.wall", *bday, "s", std::nullopt, "median of " + std::to_string(reps) + ", boot + 86400 s bound");
    add("sim.bound_day.speed", dw_day > 0 ? dv_day / dw_day : INFINITY, "vs/s", 10000.0,
        number(dv_day) + " s bound in " + number(dw_day * 1e3) + " ms wall; reference = at least 10000");
  }
  if (auto w = get("scenario_suite")) {
    add("tests.scenario_suite.wall", *w, "s", std::nullopt, "ctest -R scenario -j 8 in " + g_opt.scenario_build);
  }
}

}  // namespace lanrise::bench
