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
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "Platform/host/host_mcu.h"
#include "Sim/world/world.h"
#include "dhcp.h"
#include "kel_interface.h"
#include "kel_platform.h"
#include "kelchip_conf.h"
#include "lanrise_config.h"
#include "mh245x_kit.h"
#include "q8610.h"
#include "socket.h"
#include "tests/support/firmware_bringup.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using lanrise::host::Mcu;
using lanrise::host::Nanos;
using lanrise::sim::Ip4;
using lanrise::sim::WorldConfig;

// ------------------------------------------------------------ the figures

struct Figure {
  std::string name;
  double value;
  std::string unit;
  std::optional<double> floor;
  std::string note;  // printed in the table only
};

std::vector<Figure> g_figures;
std::vector<std::string> g_notes;
// The simulated MCU takes over the C library's stdout for the firmware's
// console, so the bench writes through a stream of its own.
std::FILE* g_out = stdout;

void add(std::string name, double value, std::string unit, std::optional<double> floor = std::nullopt,
         std::string note = {}) {
  g_figures.push_back({std::move(name), value, std::move(unit), floor, std::move(note)});
}

std::string number(double v) {
  char buf[64];
  if (std::fabs(v - std::round(v)) < 1e-9 && std::fabs(v) < 1e15)
    std::snprintf(buf, sizeof buf, "%.0f", v);
  else if (std::fabs(v) >= 100)
    std::snprintf(buf, sizeof buf, "%.1f", v);
  else
    std::snprintf(buf, sizeof buf, "%.4g", v);
  return buf;
}

void print_table() {
  std::size_t wname = 6;
  for (const auto& f : g_figures) wname = std::max(wname, f.name.size());
  std::fprintf(g_out, "\n%-*s %14s %-6s %14s %9s  %s\n", static_cast<int>(wname), "figure", "value", "unit", "floor/ref",
              "x floor", "what");
  std::fprintf(g_out, "%s\n", std::string(wname + 65, '-').c_str());
  for (const auto& f : g_figures) {
    std::string fl = f.floor ? number(*f.floor) : "-";
    std::string ratio = (f.floor && *f.floor != 0) ? number(f.value / *f.floor) : "-";
    std::fprintf(g_out, "%-*s %14s %-6s %14s %9s  %s\n", static_cast<int>(wname), f.name.c_str(), number(f.value).c_str(),
                f.unit.c_str(), fl.c_str(), ratio.c_str(), f.note.c_str());
  }
  for (const auto& n : g_notes) std::fprintf(g_out, "note: %s\n", n.c_str());
}

std::string json_escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += c;
    }
  }
  return out;
}

std::string json_number(double v) {
  if (!std::isfinite(v)) return "null";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.10g", v);
  return buf;
}

bool write_json(const std::string& path) {
  std::ofstream out(path);
  if (!out) return false;
  out << "[\n";
  for (std::size_t i = 0; i < g_figures.size(); ++i) {
    const auto& f = g_figures[i];
    out << "  {\"name\": \"" << json_escape(f.name) << "\", \"value\": " << json_number(f.value) << ", \"unit\": \""
        << json_escape(f.unit) << "\", \"floor\": " << (f.floor ? json_number(*f.floor) : "null") << "}"
        << (i + 1 < g_figures.size() ? "," : "") << "\n";
  }
  out << "]\n";
  return static_cast<bool>(out);
}

// ------------------------------------------------------------ bus and time units

// Dual-lane frames: four clocks carry one byte.
constexpr double kClocksPerByte = 4;
// 115200 baud, 8N1: ten bit times per character.
constexpr double kConsoleCharSeconds = 10.0 / 115200.0;

double bus_clock_hz() { return static_cast<double>(Mcu::instance().hspi_input_clock_hz()) / 16.0; }
double ms(Nanos t) { return std::chrono::duration<double, std::milli>(t).count(); }

struct BusDelta {
  lanrise::host::HspiStats before = Mcu::instance().hspi_stats();
  std::uint64_t clocks() const { return Mcu::instance().hspi_stats().bus_clocks - before.bus_clocks; }
  std::uint64_t frames() const { return Mcu::instance().hspi_stats().frames - before.frames; }
};

// ------------------------------------------------------------ an in-process node

constexpr std::array<uint8_t, 6> kNodeMac = {LANRISE_OUI_0, LANRISE_OUI_1, LANRISE_OUI_2, 0x12, 0x22, 0x12};
constexpr Ip4 kNodeIp = {192, 168, 1, 50};

// The world with its run control off and the firmware's own bring-up calls,
// as the start-up sequence makes them up to the network record.
class Node {
 public:
  explicit Node(WorldConfig c, bool static_address) : world_(quiet(std::move(c))) {
    lanrise::testing::bring_up_firmware(static_address
                                            ? lanrise::testing::static_record(kNodeIp, lanrise::sim::kSubnetMask, kNodeMac)
                                            : lanrise::testing::dhcp_record(kNodeMac));
  }
  lanrise::sim::World& world() { return world_; }
  Nanos now() { return world_.clock().now(); }
  bool clean() {
    return world_.model().protocol_errors().empty() && Mcu::instance().wire_violations().empty();
  }

 private:
  static WorldConfig quiet(WorldConfig c) {
    c.run_control = false;
    c.echo_console = false;
    return c;
  }
  lanrise::sim::World world_;
};

void bus_figure(const std::string& what, std::uint64_t clocks, std::uint64_t payload_bytes, std::uint64_t frames,
                const std::string& note) {
  const double payload_clocks = kClocksPerByte * static_cast<double>(payload_bytes);
  add("bus." + what + ".clocks", static_cast<double>(clocks), "clk", payload_clocks,
      std::to_string(frames) + " frames; " + note);
  add("bus." + what + ".payload_clocks", payload_clocks, "clk", std::nullopt,
      std::to_string(payload_bytes) + " payload bytes x 4");
  add("bus." + what + ".efficiency", clocks ? 100.0 * payload_clocks / static_cast<double>(clocks) : 0, "%",
      std::nullopt, "payload clocks / bus clocks");
}

// Figure 1: one send and one receive of each size, and one register read.
void measure_datagrams() {
  Node node(WorldConfig{}, true);
  constexpr uint8_t sn = 1;
  if (socket(sn, Sn_MR_UDP, 40000, 0) != sn) {
    g_notes.push_back("datagram figures skipped: socket 1 did not open");
    return;
  }
  Ip4 dst = lanrise::sim::kPingerIp;
  std::vector<uint8_t> data(2048);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 1);
  // The first send resolves the destination's MAC; the figures are of sends
  // to a resolved peer.
  sendto_Q8x10(sn, data.data(), 16, dst.data(), 9, 4);

  for (uint16_t len : {uint16_t{16}, uint16_t{64}, uint16_t{548}, uint16_t{1472}, uint16_t{2048}}) {
    BusDelta d;
    const Nanos t0 = node.now();
    const int32_t sent = sendto_Q8x10(sn, data.data(), len, dst.data(), 9, 4);
    const Nanos took = node.now() - t0;
    if (sent < 0) {
      g_notes.push_back("sendto_Q8x10 of " + std::to_string(len) + " bytes failed: " + std::to_string(sent));
      continue;
    }
    bus_figure("sendto." + std::to_string(len), d.clocks(), static_cast<std::uint64_t>(sent), d.frames(),
               std::to_string(sent) + " bytes sent; call took " + number(ms(took)) + " ms virtual");
  }

  // A datagram stored with its 8-byte header (info, length, IPv4 source,
  // port) fills a 2 KiB receive buffer at 2040 payload bytes.
  std::vector<uint8_t> buf(2048);
  for (uint16_t len : {uint16_t{16}, uint16_t{64}, uint16_t{548}, uint16_t{1472}, uint16_t{2048}}) {
    const uint16_t stored = std::min<uint16_t>(len, 2040);
    if (!node.world().model().inject_datagram(sn, dst, 9, std::span<const uint8_t>(data.data(), stored))) {
      g_notes.push_back("could not place a " + std::to_string(stored) + "-byte datagram in the receive buffer");
      continue;
    }
    BusDelta d;
    std::array<uint8_t, 16> from{};
    uint16_t port = 0;
    uint8_t alen = 0;
    const int32_t got = recvfrom_Q8x10(sn, buf.data(), static_cast<uint16_t>(buf.size()), from.data(), &port, &alen);
    if (got != stored) {
      g_notes.push_back("recvfrom_Q8x10 of " + std::to_string(stored) + " bytes returned " + std::to_string(got));
      continue;
    }
    bus_figure("recvfrom." + std::to_string(len), d.clocks(), static_cast<std::uint64_t>(got), d.frames(),
               std::to_string(got) + " bytes received" + (stored != len ? " (clamped: 2 KiB buffer)" : ""));
  }

  {
    BusDelta d;
    volatile uint8_t sr = getSn_SR(sn);
    (void)sr;
    bus_figure("register_read", d.clocks(), 1, d.frames(), "getSn_SR: one KELCHIP_READ");
  }
  close(sn);
  if (!node.clean()) g_notes.push_back("datagram run: the model or the wire checks recorded an error");
}

// Figures 1 and 3: the whole DHCP lease against a server that answers at
// once. `back_to_back` polls DHCP_run as the application does; otherwise the
// loop sleeps to the next tick between calls.
struct LeaseRun {
  bool leased = false;
  Nanos took{0};
  Nanos ack_after{0};  // DHCP_init to the server's ACK
  std::uint64_t clocks = 0, frames = 0, payload_bytes = 0;
};

LeaseRun run_lease(bool back_to_back) {
  WorldConfig c;
  c.dhcp_server = true;
  Node node(c, false);
  std::array<uint8_t, 2048> buf{};
  LeaseRun r;
  BusDelta d;
  kel_add_timer(DHCP_time_handler, 1000);
  const Nanos t0 = node.now();
  DHCP_init(0, buf.data());
  const Nanos end = t0 + 120s;
  uint8_t result = DHCP_RUNNING;
  while (node.now() < end) {
    result = DHCP_run();
    if (result == DHCP_IP_LEASED || result == DHCP_FAILED) break;
    if (!back_to_back) __WFI();
  }
  r.took = node.now() - t0;
  r.clocks = d.clocks();
  r.frames = d.frames();
  r.leased = result == DHCP_IP_LEASED;
  DHCP_stop();
  kel_delete_timer(DHCP_time_handler);
  // Payload of the exchange: the client's 548-byte messages and the server's
  // replies as they went on the wire, plus the 17-byte conflict probe.
  for (const auto& m : node.world().dhcp_server()->messages()) {
    r.payload_bytes += m.bytes.size();
    if (m.from_server && m.type == 5) r.ack_after = m.when - t0;
  }
  r.payload_bytes += 17;
  if (!node.clean()) g_notes.push_back("lease run: the model or the wire checks recorded an error");
  return r;
}

// The conflict probe alone: a 17-byte datagram to an address nobody holds,
// with the controller's retry count at 3.
Nanos measure_probe() {
  Node node(WorldConfig{}, true);
  socket(1, Sn_MR_UDP, 40001, 0);
  const uint8_t saved = getRCR();
  setRCR(3);
  Ip4 nobody = {192, 168, 1, 222};
  char probe[] = "CHECK_IP_CONFLICT";
  BusDelta d;
  const Nanos t0 = node.now();
  const int32_t r = sendto_Q8x10(1, reinterpret_cast<uint8_t*>(probe), 17, nobody.data(), 5000, 4);
  const Nanos took = node.now() - t0;
  // sendto waits for SENDOK or TIMEOUT by reading Sn_IR back to back, so the
  // bus stays busy for the whole resolution time.
  bus_figure("probe", d.clocks(), 17, d.frames(), "the conflict probe alone (Sn_IR polled until TIMEOUT)");
  setRCR(saved);
  close(1);
  if (r != SOCKERR_SENDTIMEOUT) g_notes.push_back("probe to an unheld address did not time out: " + std::to_string(r));
  return took;
}

void measure_lease() {
  const LeaseRun poll = run_lease(true);
  const LeaseRun sleepy = run_lease(false);
  if (!poll.leased || !sleepy.leased) {
    g_notes.push_back("DHCP lease not bound within 120 s virtual");
    return;
  }
  bus_figure("dhcp_lease", poll.clocks, poll.payload_bytes, poll.frames,
             "DHCP_init to DHCP_IP_LEASED, DHCP_run polled back to back");
  bus_figure("dhcp_lease_tick_paced", sleepy.clocks, sleepy.payload_bytes, sleepy.frames,
             "same, one DHCP_run per tick");

  const Nanos probe = measure_probe();
  const double probe_ref = (3 + 1) * 200.0;  // RCR 3: first try and three retries, 200 ms each in the model
  add("dhcp.time_to_lease", ms(poll.took), "ms", probe_ref, "virtual, server answers at once; floor = the probe");
  add("dhcp.init_to_ack", ms(poll.ack_after), "ms", std::nullopt, "DISCOVER, OFFER, REQUEST, ACK");
  add("dhcp.ack_to_lease", ms(poll.took - poll.ack_after), "ms", probe_ref, "the conflict probe after the ACK");
  add("dhcp.probe_alone", ms(probe), "ms", probe_ref, "17-byte sendto, RCR 3, nobody answers");
  add("dhcp.probe_share", 100.0 * ms(poll.took - poll.ack_after) / ms(poll.took), "%", std::nullopt,
      "of the time to lease");
}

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
Options g_opt;

bool have_file(const std::string& p) { return !p.empty() && fs::exists(p); }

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

struct Capture : benchmark::BenchmarkReporter {
  benchmark::ConsoleReporter console;
  std::map<std::string, double> median_s;
  std::map<std::string, double> virtual_s;
  bool ReportContext(const Context& c) override { return console.ReportContext(c); }
  void ReportRuns(const std::vector<Run>& runs) override {
    console.ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Aggregate || r.aggregate_name != "median") continue;
      const std::string base = r.run_name.function_name;
      median_s[base] = r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit);
      auto it = r.counters.find("virtual_s");
      if (it != r.counters.end()) virtual_s[base] = it->second.value;
    }
  }
  void Finalize() override { console.Finalize(); }
};

void sim_run(benchmark::State& state, std::vector<std::string> args) {
  double virt = 0;
  for (auto _ : state) {
    const Proc p = run_process(args, true);
    if (p.status != 0) {
      state.SkipWithError("lanrise-sim failed");
      return;
    }
    virt = match_number(p.out, R"(virtual time ([0-9.]+) s)").value_or(0);
  }
  state.counters["virtual_s"] = virt;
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
    benchmark::RegisterBenchmark("sim_idle_3601s", sim_run, std::vector<std::string>{g_opt.sim, "--idle-ms", "3601000"})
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
  if (auto w = get("scenario_suite")) {
    add("tests.scenario_suite.wall", *w, "s", std::nullopt, "ctest -R scenario -j 8 in " + g_opt.scenario_build);
  }
}

}  // namespace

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
