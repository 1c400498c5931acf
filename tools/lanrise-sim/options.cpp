/*
 * Turns the command line into a SimOptions, or into one error text, where an empty text means
 * success. A table ties each option name to a setter that checks the value and stores it;
 * parse_options walks the arguments from left to right, calls the matching setter and records the
 * name in `given`. Settings that depend on several options are worked out only after that loop, so
 * the order on the line does not affect them. The check for contradictory options comes last
 * because it reads those derived settings as well as `given`.
 */
#include "tools/lanrise-sim/options.h"

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "Sim/net/tap_bridge.h"

namespace lanrise::sim_cli {

// Defaults and ranges quoted here are plain text, not built from the constants the parser uses. A
// change to a default, a limit or a rule in check_modes has to be carried over by hand.
const char kHelpText[] =
    "Usage: lanrise-sim [OPTION]...\n"
    "Runs the Lanrise firmware against a simulated Q8610 controller and a virtual\n"
    "Ethernet segment, in virtual time. The node's console goes to stdout byte for\n"
    "byte; a summary of the run (lines starting \"lanrise-sim: \") goes to stderr.\n"
    "\n"
    "Run control:\n"
    "  --idle-ms N             end the run once nothing has been printed and no\n"
    "                          frame has crossed the segment for N ms (from 1),\n"
    "                          counted from the end of the boot (ping line or\n"
    "                          version error printed) (default 1000; refused with\n"
    "                          --tap, --serve-bus and --selftest); scripted changes\n"
    "                          (link or server down, a NAKed or moved renewal) hold\n"
    "                          it off until they have played out and the node is\n"
    "                          bound again\n"
    "  --max-ms N              end the run at N ms of virtual time at the latest\n"
    "                          (default 600000, ten virtual minutes; 0: no cap; with\n"
    "                          --tap and --serve-bus no cap unless given). A run the\n"
    "                          cap ends before its boot or self-test finished fails.\n"
    "                          Given without --idle-ms or --ping, the run goes on\n"
    "                          until then\n"
    "  --ping N                when idle, ping the node's printed address N times,\n"
    "                          one a second, from 192.168.1.10; the run fails with\n"
    "                          fewer than N replies; an address the node printed\n"
    "                          before and left is pinged once from 192.168.1.11\n"
    "                          (and up), and an answer fails the run\n"
    "  --realtime              hold the virtual clock to the wall clock\n"
    "  --selftest              run the chip self-test instead of the firmware's main;\n"
    "                          the run fails when the self-test does\n"
    "\n"
    "Controller and PHY:\n"
    "  --chip-revision NN      revision byte the controller reports, hexadecimal\n"
    "                          with or without 0x (default 11)\n"
    "  --chip-absent           no controller on the bus: every read gives 0xFF\n"
    "  --link-up-ms N          no link until N ms after power-on\n"
    "  --link-down-ms START:LEN\n"
    "                          no link from START ms after power-on for LEN ms, as\n"
    "                          a pulled cable (repeatable)\n"
    "  --phy MODE              10half, 10full, 100half or 100full (default 100full)\n"
    "  --model-stress SEED     draw every duration the controller contract leaves\n"
    "                          open (command acceptance, PHY access and reset, soft\n"
    "                          reset, SEND to SENDOK, a datagram showing in\n"
    "                          Sn_RX_RSR) from a wide range instead of the model's\n"
    "                          fixed value; the same SEED gives the same run\n"
    "\n"
    "Network (the node is on 192.168.1.0/24):\n"
    "  --dhcp                  the node's network record asks for DHCP\n"
    "  --dhcp-server KIND      none or sim (default: sim with --dhcp, else none;\n"
    "                          always none with --tap)\n"
    "  --dhcp-lease S          lease time in seconds (from 1; default 86400)\n"
    "  --dhcp-delay-ms N       the server answers N ms late\n"
    "  --dhcp-loss P           share (0 to 1) of the server's messages lost\n"
    "  --dhcp-nak              the server answers every REQUEST with a NAK\n"
    "  --dhcp-second-server    a second server (192.168.1.2, pool from .200) that\n"
    "                          answers after the first and never NAKs\n"
    "  --dhcp-conflict         a host already holds the first address offered\n"
    "  --dhcp-server-down-ms START:LEN\n"
    "                          the server hears and sends nothing from START ms\n"
    "                          after power-on for LEN ms; it keeps its leases\n"
    "                          (repeatable; a second server stays up)\n"
    "  --dhcp-nak-renewal N    the server NAKs the node's Nth renewal (1 = the first)\n"
    "                          and forgets its lease\n"
    "  --dhcp-move-renewal N   the server answers the node's Nth renewal with an ACK\n"
    "                          for another address of its pool\n"
    "\n"
    "Outputs (a file that cannot be written, then or later, fails the run):\n"
    "  --pcap FILE             capture every frame on the segment (pcap)\n"
    "  --trace-bus FILE        one line per controller bus frame (not the pcap file)\n"
    "\n"
    "Bridges (both run in real time; SIGINT or SIGTERM ends them with the summary):\n"
    "  --serve-bus tcp:HOST:PORT\n"
    "                          do not run the firmware here: serve the controller's\n"
    "                          bus to one client (the firmware image under QEMU)\n"
    "                          until it disconnects. HOST is a loopback address\n"
    "                          (127.0.0.1, localhost, [::1]); PORT 0 picks a free\n"
    "                          port, and the port used is printed. A client must send\n"
    "                          its hello within 5 s and keep reading its answers\n"
    "  --serve-bus-remote      let --serve-bus listen on any address (a warning is\n"
    "                          printed: the client gets raw register access)\n"
    "  --serve-bus-hello-ms N  how long a --serve-bus client may take to send its\n"
    "                          hello (default 5000; 0: no limit, for an image that a\n"
    "                          debugger holds at reset)\n"
    "  --tap IFNAME            bridge the segment to a Linux TAP device (created\n"
    "                          when missing; needs CAP_NET_ADMIN; IFNAME may hold one\n"
    "                          %d); runs until --max-ms or until stopped. Nothing\n"
    "                          simulated but the node joins a real network: no\n"
    "                          simulated DHCP server (--dhcp-server sim and the\n"
    "                          --dhcp-... server options are refused) and no\n"
    "                          simulated pinger (--ping is refused: ping the node\n"
    "                          from the real side)\n"
    "\n"
    "  --help                  show this text\n"
    "  --version               show the version\n"
    "\n"
    "Exit status: 0 clean run; 1 protocol error in the controller model, wire\n"
    "violation on the bus, missing ping replies, failed or unfinished self-test,\n"
    "boot unfinished when the cap or a signal ended the run, an output that could\n"
    "not be written, or a fault of the bus client; 2 usage error (also a --tap name\n"
    "that cannot be an interface, a --serve-bus host that does not resolve or a port\n"
    "in use).\n";

namespace {

using Setter = std::function<std::string(SimOptions&, std::string_view value)>;

// `takes_value` decides whether parse_options consumes a value, and the setter of an option
// without one gets an empty view. An error text must not name the option, because parse_options
// puts the name and a colon in front.
struct OptionInfo {
  std::string_view name;
  bool takes_value;
  Setter set;  // returns an error text without the option name, or empty
};

// The whole text must be a number: "12x", an empty text, a leading space or plus sign, and a value
// too large for 64 bits all give nullopt. A minus sign is accepted, so callers have to check the
// lower bound themselves.
std::optional<std::int64_t> parse_int(std::string_view text, int base = 10) {
  std::int64_t value = 0;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  if (first == last) return std::nullopt;
  auto [ptr, ec] = std::from_chars(first, last, value, base);
  if (ec != std::errc{} || ptr != last) return std::nullopt;
  return value;
}

// Comes to 31,622,400,000, more than a 32-bit int holds, so the LL suffix is needed to do the
// product in 64 bits.
constexpr std::int64_t kYearMs = 366LL * 24 * 3600 * 1000;

// A count of milliseconds or seconds: decimal, from `min`, at most a year.
std::string set_count(std::string_view value, std::int64_t& out, std::int64_t max = kYearMs, std::int64_t min = 0) {
  // `out` is written only once the range check has passed, so a refused value leaves the caller's
  // setting as it was.
  auto n = parse_int(value);
  if (!n || *n < min || *n > max)
    return "expected a whole number from " + std::to_string(min) + " to " + std::to_string(max) + ", got '" +
           std::string(value) + "'";
  out = *n;
  return {};
}

// START:LEN in ms, LEN at least 1, added to `windows`; windows may not overlap.
std::string add_window(std::string_view value, std::vector<sim::TimeWindow>& windows) {
  // Splits at the first colon. In "5000:10:3" the length part is "10:3", which the number parser
  // refuses. Both parts are capped at a year, so their sum stays far inside 64 bits.
  const auto colon = value.find(':');
  std::int64_t start = 0;
  std::int64_t length = 0;
  if (colon == std::string_view::npos || !set_count(value.substr(0, colon), start).empty() ||
      !set_count(value.substr(colon + 1), length).empty() || length == 0)
    return "expected START:LEN in ms, LEN at least 1, such as 5000:10000, got '" + std::string(value) + "'";
  const sim::TimeWindow w{start, length};
  for (const auto& other : windows) {
    // The end is exclusive, so windows may touch: after 1000:500, which ends at 1500, 1500:200 is
    // accepted, while 1400:200 is refused because 1400 < 1500 and 1000 < 1600.
    if (w.start_ms < other.end_ms() && other.start_ms < w.end_ms())
      return "window '" + std::string(value) + "' overlaps " + std::to_string(other.start_ms) + ":" +
             std::to_string(other.length_ms);
  }
  windows.push_back(w);
  return {};
}

// Counts renewals from 1. Zero passes set_count's default minimum and is caught afterwards, which
// gives it a message that explains the numbering. The limit of 1,000,000 makes the cast to int
// lossless, and `out` stays untouched on an error.
std::string set_renewal(std::string_view value, std::optional<int>& out) {
  std::int64_t n = 0;
  auto err = set_count(value, n, 1000000);
  if (err.empty() && n == 0) err = "expected at least 1 (the first renewal), got '0'";
  if (err.empty()) out = static_cast<int>(n);
  return err;
}

// The same file under two names: the same path once made absolute and
// normal, or (for files that exist) the same inode.
bool same_file(const std::string& a, const std::string& b) {
  namespace fs = std::filesystem;
  // weakly_canonical also works on paths whose last parts do not exist yet, so "out.txt" and
  // "./out.txt" compare equal before either has been created. The error_code overloads keep a
  // filesystem error from throwing.
  std::error_code ec1, ec2;
  const fs::path pa = fs::weakly_canonical(fs::absolute(a, ec1), ec1);
  const fs::path pb = fs::weakly_canonical(fs::absolute(b, ec2), ec2);
  if (!ec1 && !ec2 && pa == pb) return true;
  std::error_code ec;
  // Catches names that differ as paths but lead to one file, such as hard links. Existence is
  // tested first because there is nothing to compare for a missing file, and an error counts as
  // "not the same".
  return fs::exists(a, ec) && fs::exists(b, ec) && fs::equivalent(a, b, ec) && !ec;
}

// Names are matched in full, so the order of entries does not affect the lookup. It does affect
// first_dhcp_knob, which returns the first given entry it meets here.
const OptionInfo kOptions[] = {
    {"--help", false, [](SimOptions& o, std::string_view) { o.help = true; return std::string(); }},
    {"--version", false, [](SimOptions& o, std::string_view) { o.version = true; return std::string(); }},
    {"--idle-ms", true, [](SimOptions& o, std::string_view v) {
       std::int64_t n = 0;
       // The minimum of 1 refuses an idle time of zero.
       auto err = set_count(v, n, kYearMs, 1);
       if (err.empty()) o.world.idle_ms = n;
       return err;
     }},
    {"--max-ms", true, [](SimOptions& o, std::string_view v) {
       std::int64_t n = 0;
       auto err = set_count(v, n);
       // Zero means no cap and is stored as an empty optional. It still counts as given, which
       // keeps parse_options from putting the default cap back.
       if (err.empty()) o.world.max_ms = n == 0 ? std::nullopt : std::optional<std::int64_t>(n);
       return err;
     }},
    {"--link-up-ms", true, [](SimOptions& o, std::string_view v) {
       std::int64_t n = 0;
       auto err = set_count(v, n);
       if (err.empty()) o.world.link_up_ms = n;
       return err;
     }},
    {"--link-down-ms", true, [](SimOptions& o, std::string_view v) { return add_window(v, o.world.link_down); }},
    {"--phy", true, [](SimOptions& o, std::string_view v) {
       struct Mode { std::string_view name; sim::PhySpeed speed; sim::PhyDuplex duplex; };
       constexpr Mode modes[] = {
           {"10half", sim::PhySpeed::mbps10, sim::PhyDuplex::half},
           {"10full", sim::PhySpeed::mbps10, sim::PhyDuplex::full},
           {"100half", sim::PhySpeed::mbps100, sim::PhyDuplex::half},
           {"100full", sim::PhySpeed::mbps100, sim::PhyDuplex::full},
       };
       // The match is exact and case-sensitive, and speed and duplex are set together, so a
       // refused mode changes neither.
       for (const auto& m : modes) {
         if (v == m.name) {
           o.world.speed = m.speed;
           o.world.duplex = m.duplex;
           return std::string();
         }
       }
       return "expected 10half, 10full, 100half or 100full, got '" + std::string(v) + "'";
     }},
    {"--chip-revision", true, [](SimOptions& o, std::string_view v) {
       // Hexadecimal with or without 0x, as revision bytes are written.
       const std::string_view digits = v.starts_with("0x") || v.starts_with("0X") ? v.substr(2) : v;
       // from_chars does not take a 0x prefix in base 16, so it is cut off first. Signs are
       // refused here because parse_int would read "-0" as a valid 0. "0x1F" becomes 31, and a
       // bare "0x" leaves no digits and is refused.
       const std::optional<std::int64_t> n = digits.starts_with('-') || digits.starts_with('+') ? std::nullopt : parse_int(digits, 16);
       if (!n || *n < 0 || *n > 0xFF)
         return "expected a hexadecimal byte such as 11 or 0x11, got '" + std::string(v) + "'";
       o.world.chip_revision = static_cast<std::uint8_t>(*n);
       return std::string();
     }},
    {"--model-stress", true, [](SimOptions& o, std::string_view v) {
       const auto n = parse_int(v);
       // The seed is parsed as a signed number, so the largest one accepted is
       // 9223372036854775807, although it is stored unsigned.
       if (!n || *n < 0) return "expected a seed, a whole number from 0, got '" + std::string(v) + "'";
       o.world.model_stress_seed = static_cast<std::uint64_t>(*n);
       return std::string();
     }},
    {"--chip-absent", false, [](SimOptions& o, std::string_view) { o.world.chip_absent = true; return std::string(); }},
    {"--ping", true, [](SimOptions& o, std::string_view v) {
       std::int64_t n = 0;
       // A count of 0 is refused here, and parse_options tests for 0 to tell that no pings were
       // asked for.
       auto err = set_count(v, n, 100000, 1);
       if (err.empty()) o.world.ping_count = static_cast<int>(n);
       return err;
     }},
    {"--selftest", false, [](SimOptions& o, std::string_view) { o.selftest = true; return std::string(); }},
    {"--pcap", true, [](SimOptions& o, std::string_view v) {
       // An empty value can arrive through "--pcap=" or an empty argument. An empty path elsewhere
       // means that the output was not requested, so it must not pass as a file name.
       if (v.empty()) return std::string("expected a file name");
       o.world.pcap_path = std::string(v);
       return std::string();
     }},
    {"--trace-bus", true, [](SimOptions& o, std::string_view v) {
       if (v.empty()) return std::string("expected a file name");
       o.world.trace_bus_path = std::string(v);
       return std::string();
     }},
    {"--realtime", false, [](SimOptions& o, std::string_view) { o.world.realtime = true; return std::string(); }},
    {"--dhcp", false, [](SimOptions& o, std::string_view) { o.dhcp = true; return std::string(); }},
    {"--dhcp-server", true, [](SimOptions&, std::string_view v) {
       // Resolved after the whole line is read: it overrides what --dhcp implies.
       if (v != "none" && v != "sim") return "expected none or sim, got '" + std::string(v) + "'";
       return std::string();
     }},
    {"--dhcp-lease", true, [](SimOptions& o, std::string_view v) {
       std::int64_t n = 0;
       // The upper bound is the largest 32-bit unsigned value, 4294967295, in place of the usual
       // year, so the cast below cannot cut anything off.
       auto err = set_count(v, n, std::numeric_limits<std::uint32_t>::max(), 1);
       if (err.empty()) o.world.dhcp_lease_s = static_cast<std::uint32_t>(n);
       return err;
     }},
    {"--dhcp-delay-ms", true, [](SimOptions& o, std::string_view v) { return set_count(v, o.world.dhcp_delay_ms); }},
    {"--dhcp-loss", true, [](SimOptions& o, std::string_view v) {
       // strtod needs a terminated string, which a string_view does not promise, so the value is
       // copied first.
       const std::string text(v);
       char* end = nullptr;
       const double p = text.empty() ? -1.0 : std::strtod(text.c_str(), &end);
       // `end` has to reach the end of the text, which refuses "0.5x". The range test is written
       // as a negation so that "nan", which strtod accepts, fails it too: comparisons with NaN are
       // false.
       if (text.empty() || end != text.c_str() + text.size() || !(p >= 0.0 && p <= 1.0))
         return "expected a share from 0 to 1, got '" + text + "'";
       o.world.dhcp_loss = p;
       return std::string();
     }},
    {"--dhcp-nak", false, [](SimOptions& o, std::string_view) { o.world.dhcp_nak = true; return std::string(); }},
    {"--dhcp-second-server", false, [](SimOptions& o, std::string_view) { o.world.dhcp_second_server = true; return std::string(); }},
    {"--dhcp-conflict", false, [](SimOptions& o, std::string_view) { o.world.dhcp_conflict = true; return std::string(); }},
    {"--dhcp-server-down-ms", true,
     [](SimOptions& o, std::string_view v) { return add_window(v, o.world.dhcp_server_down); }},
    {"--dhcp-nak-renewal", true, [](SimOptions& o, std::string_view v) { return set_renewal(v, o.world.dhcp_nak_renewal); }},
    {"--dhcp-move-renewal", true,
     [](SimOptions& o, std::string_view v) { return set_renewal(v, o.world.dhcp_move_renewal); }},
    {"--serve-bus", true, [](SimOptions& o, std::string_view v) {
       // Only the prefix is checked here. Host and port are parsed when the bus is about to be
       // served, and a bad address is reported then as a usage error.
       if (!v.starts_with("tcp:")) return "expected tcp:HOST:PORT, got '" + std::string(v) + "'";
       o.serve_bus = std::string(v);
       return std::string();
     }},
    {"--serve-bus-remote", false, [](SimOptions& o, std::string_view) { o.serve_bus_remote = true; return std::string(); }},
    {"--serve-bus-hello-ms", true, [](SimOptions& o, std::string_view v) { return set_count(v, o.serve_bus_hello_ms); }},
    {"--tap", true, [](SimOptions& o, std::string_view v) {
       // An empty text from interface_name_problem means the name is usable; otherwise the text is
       // the reason added to the error.
       if (const std::string why = sim::interface_name_problem(v); !why.empty())
         return "invalid interface name '" + std::string(v) + "': " + why;
       o.tap = std::string(v);
       return std::string();
     }},
};

// The first option of the line that sets up the simulated DHCP server.
std::string_view first_dhcp_knob(const SimOptions& o) {
  // The search follows the table, not the line: with --dhcp-loss typed before --dhcp-lease,
  // --dhcp-lease is returned. The trailing dash in the prefix leaves out --dhcp itself, and
  // --dhcp-server is skipped because it chooses whether there is a server rather than configuring
  // one.
  for (const auto& s : kOptions)
    if (s.name.starts_with("--dhcp-") && s.name != "--dhcp-server" && o.given.contains(s.name)) return s.name;
  return {};
}

// Contradictions and options without effect, in the order they are checked;
// the first that holds is the error.
std::string check_modes(const SimOptions& o, std::optional<std::string_view> dhcp_server) {
  // Asks whether the option was typed, which the stored value cannot tell: an --idle-ms that
  // repeats the default still has to be refused where it has no effect.
  auto has = [&](std::string_view name) { return o.given.contains(name); };
  const bool tap = !o.tap.empty();
  const bool bus = !o.serve_bus.empty();
  const std::string_view knob = first_dhcp_knob(o);
  // Conditions and messages are all computed while the list is built, before any rule is looked
  // at. A message must therefore be harmless to build when its rule does not hold, as with an
  // empty `knob`.
  struct Rule {
    bool holds;
    std::string message;
  };
  // Order decides which message the user sees when several rules hold: --tap with --dhcp-loss and
  // no server stops at the --tap rule, not at "needs a DHCP server". An empty `dhcp_server`
  // compares unequal to "sim", so only an explicit choice triggers that rule. same_file is reached
  // only when both paths are set.
  const std::vector<Rule> rules = {
      {bus && tap, "--serve-bus and --tap cannot be used together"},
      {tap && dhcp_server == "sim",
       "--dhcp-server sim cannot be used with --tap: the simulated server would answer the real machines on " + o.tap +
           "'s network (a rogue DHCP server); use the network's own server"},
      {tap && !knob.empty(),
       std::string(knob) + " configures the simulated DHCP server, which --tap leaves out (it would answer real machines)"},
      {tap && has("--ping"),
       "--ping cannot be used with --tap: the simulated pinger would be a host on the real network; ping the node from "
       "the real side"},
      {tap && o.selftest, "--tap cannot be used with --selftest: the self-test sends nothing on the network"},
      {tap && has("--idle-ms"), "--idle-ms has no effect with --tap: a bridged run goes on until --max-ms or a signal"},
      {!knob.empty() && !o.world.dhcp_server, std::string(knob) + " needs a DHCP server (--dhcp or --dhcp-server sim)"},
      {bus && o.selftest, "--selftest runs here and cannot be used with --serve-bus"},
      {bus && has("--ping"), "--ping needs the node's console and cannot be used with --serve-bus"},
      {bus && !o.world.trace_bus_path.empty(),
       "--trace-bus traces the simulated MCU's bus and cannot be used with --serve-bus"},
      {bus && has("--idle-ms"),
       "--idle-ms has no effect with --serve-bus: the run goes on until the client leaves, --max-ms or a signal"},
      {!bus && o.serve_bus_remote, "--serve-bus-remote needs --serve-bus"},
      {!bus && has("--serve-bus-hello-ms"), "--serve-bus-hello-ms needs --serve-bus"},
      {o.selftest && (o.dhcp || has("--ping")),
       std::string(o.dhcp ? "--dhcp" : "--ping") + " needs the firmware's main and cannot be used with --selftest"},
      {o.selftest && has("--idle-ms"), "--idle-ms has no effect with --selftest: the self-test ends the run itself"},
      {!o.world.pcap_path.empty() && !o.world.trace_bus_path.empty() &&
           same_file(o.world.pcap_path, o.world.trace_bus_path),
       "--pcap and --trace-bus name the same file '" + o.world.pcap_path + "'"},
  };
  // Only the first message is returned, so a line with two contradictions reports the second one
  // after the first is corrected.
  for (const auto& rule : rules)
    if (rule.holds) return rule.message;
  return {};
}

}  // namespace

// `args` must not include the program name. Parsing stops at the first error, and `options` then
// holds whatever was set up to that point, so the caller has to test `error` before using it.
ParseResult parse_options(std::span<const char* const> args) {
  ParseResult r;
  std::optional<std::string_view> dhcp_server;

  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    // There are no positional arguments or short options, so "-h" ends here as well.
    if (!arg.starts_with("--")) {
      r.error = "unexpected argument '" + std::string(arg) + "'";
      return r;
    }
    const auto eq = arg.find('=');
    // Without an equals sign `eq` is npos and substr takes the whole argument. Only the first one
    // splits, so "--pcap=a=b" names the file "a=b".
    const std::string_view name = arg.substr(0, eq);
    const OptionInfo* option = nullptr;
    for (const auto& s : kOptions) {
      if (s.name == name) option = &s;
    }
    if (!option) {
      r.error = "unknown option '" + std::string(name) + "'";
      return r;
    }
    std::string_view value;
    if (option->takes_value) {
      if (eq != std::string_view::npos) {
        value = arg.substr(eq + 1);
      } else if (i + 1 < args.size()) {
        // The next argument is taken as it stands, even if it looks like an option: "--pcap
        // --dhcp" captures to a file called "--dhcp". Advancing `i` keeps the loop from reading it
        // again.
        value = args[++i];
      } else {
        r.error = std::string(name) + " needs a value";
        return r;
      }
    } else if (eq != std::string_view::npos) {
      r.error = std::string(name) + " takes no value";
      return r;
    }
    // Setters run in line order, so for a repeated option the last value wins, as in "--ping 3
    // --ping 5", which leaves 5. The two window options add to their list instead.
    if (auto err = option->set(r.options, value); !err.empty()) {
      r.error = std::string(name) + ": " + err;
      return r;
    }
    // Kept apart from the options because three cases matter later: not given, "none" and "sim".
    // Its setter only checks the spelling.
    if (name == "--dhcp-server") dhcp_server = value;
    // Stores the name from the table, a string literal, rather than the slice of the argument.
    r.options.given.insert(option->name);
  }

  auto& o = r.options;
  // Either bridge makes the run open-ended, so the default cap below is left out for both.
  const bool bridged = !o.tap.empty() || !o.serve_bus.empty();
  // On a real network the only DHCP server is the network's own.
  o.world.dhcp_server = dhcp_server ? *dhcp_server == "sim" : o.dhcp && o.tap.empty();
  // Looks at `given`, not at whether max_ms is empty, because an explicit --max-ms 0 also leaves
  // it empty and must stay without a cap.
  if (!o.given.contains("--max-ms") && !bridged) o.world.max_ms = kDefaultMaxMs;
  // A World is built from the WorldConfig alone, so the two choices stored outside it are copied
  // in.
  o.world.selftest = o.selftest;
  o.world.dhcp_client = o.dhcp;
  // A time limit given on its own is the length of the run asked for: a
  // bound node is quiet for most of a lease, and idle would end it early.
  if (o.given.contains("--max-ms") && o.world.max_ms && !o.given.contains("--idle-ms") && o.world.ping_count == 0)
    o.world.idle_ends_run = false;
  // Help and version skip the mode check, so "--help --serve-bus-remote" still prints the help. An
  // unknown option or a bad value has already returned its error by then.
  if (o.help || o.version) return r;
  // Has to follow the assignments above: the rule for options that need a DHCP server reads the
  // final dhcp_server setting, not what was typed.
  r.error = check_modes(o, dhcp_server);
  return r;
}

}  // namespace lanrise::sim_cli
