#include "tools/lanrise-sim/options.h"

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <limits>
#include <optional>
#include <string_view>
#include <system_error>

namespace lanrise::sim_cli {

const char kHelpText[] =
    "Usage: lanrise-sim [OPTION]...\n"
    "Runs the Lanrise firmware against a simulated Q8610 controller and a virtual\n"
    "Ethernet segment, in virtual time. The node's console goes to stdout byte for\n"
    "byte; a summary of the run (lines starting \"lanrise-sim: \") goes to stderr.\n"
    "\n"
    "Run control:\n"
    "  --idle-ms N             end the run once nothing has crossed the bus or the\n"
    "                          console for N ms, counted from the end of the boot\n"
    "                          (ping line or version error printed) (default 1000)\n"
    "  --max-ms N              end the run at N ms of virtual time at the latest\n"
    "  --ping N                when idle, ping the node's printed address N times,\n"
    "                          one a second, from 192.168.1.10; the run fails with\n"
    "                          fewer than N replies\n"
    "  --realtime              hold the virtual clock to the wall clock\n"
    "  --selftest              run the chip self-test instead of the firmware's main;\n"
    "                          the run fails when the self-test does\n"
    "\n"
    "Controller and PHY:\n"
    "  --chip-revision 0xNN    revision byte the controller reports (default 0x11)\n"
    "  --chip-absent           no controller on the bus: every read gives 0xFF\n"
    "  --link-up-ms N          no link until N ms after power-on\n"
    "  --phy MODE              10half, 10full, 100half or 100full (default 100full)\n"
    "  --model-stress SEED     draw every duration the controller contract leaves\n"
    "                          open (command acceptance, PHY access and reset, soft\n"
    "                          reset, SEND to SENDOK, a datagram showing in\n"
    "                          Sn_RX_RSR) from a wide range instead of the model's\n"
    "                          fixed value; the same SEED gives the same run\n"
    "\n"
    "Network (the node is on 192.168.1.0/24):\n"
    "  --dhcp                  the node's network record asks for DHCP\n"
    "  --dhcp-server KIND      none or sim (default: sim with --dhcp, else none)\n"
    "  --dhcp-lease S          lease time in seconds (default 86400)\n"
    "  --dhcp-delay-ms N       the server answers N ms late\n"
    "  --dhcp-loss P           share (0 to 1) of the server's messages lost\n"
    "  --dhcp-nak              the server answers every REQUEST with a NAK\n"
    "  --dhcp-second-server    a second server (192.168.1.2, pool from .200) that\n"
    "                          answers after the first and never NAKs\n"
    "  --dhcp-conflict         a host already holds the first address offered\n"
    "\n"
    "Outputs:\n"
    "  --pcap FILE             capture every frame on the segment (pcap)\n"
    "  --trace-bus FILE        one line per controller bus frame\n"
    "\n"
    "Bridges (both run in real time):\n"
    "  --serve-bus tcp:HOST:PORT\n"
    "                          do not run the firmware here: serve the controller's\n"
    "                          bus to one client (the firmware image under QEMU)\n"
    "                          until it disconnects\n"
    "  --tap IFNAME            bridge the segment to a Linux TAP device (created\n"
    "                          when missing; needs CAP_NET_ADMIN); runs until\n"
    "                          --max-ms or until stopped\n"
    "\n"
    "  --help                  show this text\n"
    "  --version               show the version\n"
    "\n"
    "Exit status: 0 clean run; 1 protocol error in the controller model, wire\n"
    "violation on the bus, missing ping replies or failed self-test; 2 usage error.\n";

namespace {

using Setter = std::function<std::string(SimOptions&, std::string_view value)>;

struct OptionInfo {
  std::string_view name;
  bool takes_value;
  Setter set;  // returns an error text without the option name, or empty
};

std::optional<std::int64_t> parse_int(std::string_view text, int base = 10) {
  std::int64_t value = 0;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  if (first == last) return std::nullopt;
  auto [ptr, ec] = std::from_chars(first, last, value, base);
  if (ec != std::errc{} || ptr != last) return std::nullopt;
  return value;
}

// A count of milliseconds or seconds: decimal, 0 or more, at most a year.
std::string set_count(std::string_view value, std::int64_t& out, std::int64_t max = 366LL * 24 * 3600 * 1000) {
  auto n = parse_int(value);
  if (!n || *n < 0 || *n > max) return "expected a whole number from 0 to " + std::to_string(max) + ", got '" + std::string(value) + "'";
  out = *n;
  return {};
}

const OptionInfo kOptions[] = {
    {"--help", false, [](SimOptions& o, std::string_view) { o.help = true; return std::string(); }},
    {"--version", false, [](SimOptions& o, std::string_view) { o.version = true; return std::string(); }},
    {"--idle-ms", true, [](SimOptions& o, std::string_view v) {
       std::int64_t n = 0;
       auto err = set_count(v, n);
       if (err.empty() && n == 0) err = "expected at least 1, got '0'";
       if (err.empty()) o.world.idle_ms = n;
       return err;
     }},
    {"--max-ms", true, [](SimOptions& o, std::string_view v) {
       std::int64_t n = 0;
       auto err = set_count(v, n);
       if (err.empty()) o.world.max_ms = n;
       return err;
     }},
    {"--link-up-ms", true, [](SimOptions& o, std::string_view v) {
       std::int64_t n = 0;
       auto err = set_count(v, n);
       if (err.empty()) o.world.link_up_ms = n;
       return err;
     }},
    {"--phy", true, [](SimOptions& o, std::string_view v) {
       struct Mode { std::string_view name; sim::PhySpeed speed; sim::PhyDuplex duplex; };
       constexpr Mode modes[] = {
           {"10half", sim::PhySpeed::mbps10, sim::PhyDuplex::half},
           {"10full", sim::PhySpeed::mbps10, sim::PhyDuplex::full},
           {"100half", sim::PhySpeed::mbps100, sim::PhyDuplex::half},
           {"100full", sim::PhySpeed::mbps100, sim::PhyDuplex::full},
       };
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
       std::optional<std::int64_t> n;
       if (v.starts_with("0x") || v.starts_with("0X")) n = parse_int(v.substr(2), 16);
       else n = parse_int(v);
       if (!n || *n < 0 || *n > 0xFF) return "expected a byte such as 0x11, got '" + std::string(v) + "'";
       o.world.chip_revision = static_cast<std::uint8_t>(*n);
       return std::string();
     }},
    {"--model-stress", true, [](SimOptions& o, std::string_view v) {
       const auto n = parse_int(v);
       if (!n || *n < 0) return "expected a seed, a whole number from 0, got '" + std::string(v) + "'";
       o.world.model_stress_seed = static_cast<std::uint64_t>(*n);
       return std::string();
     }},
    {"--chip-absent", false, [](SimOptions& o, std::string_view) { o.world.chip_absent = true; return std::string(); }},
    {"--ping", true, [](SimOptions& o, std::string_view v) {
       std::int64_t n = 0;
       auto err = set_count(v, n, 100000);
       if (err.empty() && n == 0) err = "expected at least 1, got '0'";
       if (err.empty()) o.world.ping_count = static_cast<int>(n);
       return err;
     }},
    {"--selftest", false, [](SimOptions& o, std::string_view) { o.selftest = true; return std::string(); }},
    {"--pcap", true, [](SimOptions& o, std::string_view v) {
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
       auto err = set_count(v, n, std::numeric_limits<std::uint32_t>::max());
       if (err.empty() && n == 0) err = "expected at least 1, got '0'";
       if (err.empty()) o.world.dhcp_lease_s = static_cast<std::uint32_t>(n);
       return err;
     }},
    {"--dhcp-delay-ms", true, [](SimOptions& o, std::string_view v) { return set_count(v, o.world.dhcp_delay_ms); }},
    {"--dhcp-loss", true, [](SimOptions& o, std::string_view v) {
       const std::string text(v);
       char* end = nullptr;
       const double p = text.empty() ? -1.0 : std::strtod(text.c_str(), &end);
       if (text.empty() || end != text.c_str() + text.size() || !(p >= 0.0 && p <= 1.0))
         return "expected a share from 0 to 1, got '" + text + "'";
       o.world.dhcp_loss = p;
       return std::string();
     }},
    {"--dhcp-nak", false, [](SimOptions& o, std::string_view) { o.world.dhcp_nak = true; return std::string(); }},
    {"--dhcp-second-server", false, [](SimOptions& o, std::string_view) { o.world.dhcp_second_server = true; return std::string(); }},
    {"--dhcp-conflict", false, [](SimOptions& o, std::string_view) { o.world.dhcp_conflict = true; return std::string(); }},
    {"--serve-bus", true, [](SimOptions& o, std::string_view v) {
       if (!v.starts_with("tcp:")) return "expected tcp:HOST:PORT, got '" + std::string(v) + "'";
       o.serve_bus = std::string(v);
       return std::string();
     }},
    {"--tap", true, [](SimOptions& o, std::string_view v) {
       if (v.empty()) return std::string("expected an interface name");
       o.tap = std::string(v);
       return std::string();
     }},
};

}  // namespace

ParseResult parse_options(std::span<const char* const> args) {
  ParseResult r;
  std::optional<std::string_view> dhcp_server;
  bool dhcp_knob = false;
  std::string_view dhcp_knob_name;

  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (!arg.starts_with("--")) {
      r.error = "unexpected argument '" + std::string(arg) + "'";
      return r;
    }
    const auto eq = arg.find('=');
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
        value = args[++i];
      } else {
        r.error = std::string(name) + " needs a value";
        return r;
      }
    } else if (eq != std::string_view::npos) {
      r.error = std::string(name) + " takes no value";
      return r;
    }
    if (auto err = option->set(r.options, value); !err.empty()) {
      r.error = std::string(name) + ": " + err;
      return r;
    }
    if (name == "--dhcp-server") dhcp_server = value;
    if (name.starts_with("--dhcp-") && name != "--dhcp-server") {
      dhcp_knob = true;
      dhcp_knob_name = name;
    }
  }

  auto& o = r.options;
  o.world.dhcp_server = dhcp_server ? *dhcp_server == "sim" : o.dhcp;
  if (o.help || o.version) return r;
  if (dhcp_knob && !o.world.dhcp_server) {
    r.error = std::string(dhcp_knob_name) + " needs a DHCP server (--dhcp or --dhcp-server sim)";
  } else if (!o.serve_bus.empty() && !o.tap.empty()) {
    r.error = "--serve-bus and --tap cannot be used together";
  } else if (!o.serve_bus.empty() && o.selftest) {
    r.error = "--selftest runs here and cannot be used with --serve-bus";
  } else if (!o.serve_bus.empty() && o.world.ping_count > 0) {
    r.error = "--ping needs the node's console and cannot be used with --serve-bus";
  } else if (!o.serve_bus.empty() && !o.world.trace_bus_path.empty()) {
    r.error = "--trace-bus traces the simulated MCU's bus and cannot be used with --serve-bus";
  } else if (o.selftest && (o.dhcp || o.world.ping_count > 0)) {
    r.error = std::string(o.dhcp ? "--dhcp" : "--ping") + " needs the firmware's main and cannot be used with --selftest";
  }
  return r;
}

}  // namespace lanrise::sim_cli
