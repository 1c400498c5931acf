#include "Sim/world/world.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "Sim/net/packet.h"

#ifdef LANRISE_COVERAGE
// gcc --coverage writes its counts at exit(), which _Exit skips.
extern "C" void __gcov_dump(void);
#endif

namespace lanrise::sim {

namespace {

using host::Mcu;
using host::Nanos;
using std::chrono::milliseconds;

constexpr Nanos kPingInterval = std::chrono::seconds(1);
// A ping phase ends this long after the last echo request left the pinger.
constexpr Nanos kPingGrace = std::chrono::seconds(3);
// The pinger resolves the node with up to three ARP requests a second apart
// before its first echo; past this the phase ends even if not all were sent.
constexpr Nanos kPingArpAllowance = std::chrono::seconds(4);

constexpr std::string_view kPingLinePrefix = "please try ping ";
constexpr std::string_view kVersionErrorPrefix = "error, ";

std::optional<Ip4> parse_ip(std::string_view text) {
  Ip4 ip{};
  std::size_t pos = 0;
  for (std::size_t i = 0; i < ip.size(); ++i) {
    if (i > 0) {
      if (pos >= text.size() || text[pos] != '.') return std::nullopt;
      ++pos;
    }
    unsigned value = 0;
    std::size_t digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && digits < 3) {
      value = value * 10 + static_cast<unsigned>(text[pos] - '0');
      ++pos;
      ++digits;
    }
    if (digits == 0 || value > 255) return std::nullopt;
    ip[i] = static_cast<std::uint8_t>(value);
  }
  if (text.substr(pos) != "\r\n") return std::nullopt;
  return ip;
}

std::string ip_text(const Ip4& ip) {
  char buf[16];
  (void)std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", ip[0], ip[1], ip[2], ip[3]);
  return buf;
}

const char* end_text(RunEnd why) {
  switch (why) {
    case RunEnd::idle: return "idle";
    case RunEnd::max_time: return "max-ms";
    case RunEnd::ping_done: return "ping phase";
    case RunEnd::selftest: return "selftest";
    case RunEnd::bus_client_gone: return "bus client gone";
    case RunEnd::bus_session_failed: return "a fault of the bus session";
    case RunEnd::firmware_returned: return "firmware's main returning";
    case RunEnd::stopped: return "a signal";
    case RunEnd::output_failed: return "an output that cannot be written";
  }
  return "?";
}

// DHCP message types by their option 53 value, in the order a summary lists them.
struct DhcpTypeName {
  int type;
  const char* name;
  bool always;
};
constexpr std::array<DhcpTypeName, 8> kDhcpTypes{{
    {1, "DISCOVER", true},
    {2, "OFFER", true},
    {3, "REQUEST", true},
    {5, "ACK", true},
    {4, "DECLINE", false},
    {6, "NAK", false},
    {7, "RELEASE", false},
    {8, "INFORM", false},
}};

std::string dhcp_counts(const DhcpServer& server) {
  std::string out;
  for (const auto& t : kDhcpTypes) {
    auto n = std::count_if(server.messages().begin(), server.messages().end(),
                           [&](const DhcpMessageRecord& m) { return m.type == t.type; });
    if (n == 0 && !t.always) continue;
    if (!out.empty()) out += ", ";
    out += t.name;
    out += ' ';
    out += std::to_string(n);
  }
  return out;
}

std::string signal_text(int sig) {
  switch (sig) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return "signal " + std::to_string(sig);
  }
}

// Protocol errors and wire violations: the first kSummaryDetailLines in full,
// then how many more there were.
template <typename List>
void detail_lines(std::vector<std::string>& out, const std::string& p, const char* what, const List& list) {
  std::size_t shown = 0;
  for (const auto& e : list) {
    if (shown == kSummaryDetailLines) break;
    out.push_back(p + what + " at " + format_seconds(e.when) + " s: " + e.what);
    ++shown;
  }
  if (list.size() > shown)
    out.push_back(p + "... and " + std::to_string(list.size() - shown) + " more " + what + "s, not listed");
}

}  // namespace

std::string format_seconds(Nanos t) {
  const std::int64_t us = t.count() / 1000;
  char buf[32];
  (void)std::snprintf(buf, sizeof buf, "%" PRId64 ".%06" PRId64, us / 1'000'000, us % 1'000'000);
  return buf;
}

World::World(WorldConfig config) : config_(std::move(config)) {
  auto& mcu = Mcu::instance();
  mcu.power_on_reset();
  auto& clk = mcu.clock();
  mcu_ = &mcu;
  clock_ = &clk;

  segment_ = std::make_unique<Segment>(clk);
  if (!config_.pcap_path.empty()) {
    if (!segment_->open_pcap(config_.pcap_path))
      error_ = "cannot write the capture file '" + config_.pcap_path + "': " + segment_->pcap_file().error();
    segment_->pcap_file().on_failure([this] { note_output_failure(); });
  }
  const bool bridged = !config_.tap_name.empty();
  if (bridged && (config_.dhcp_server || config_.ping_count > 0) && error_.empty())
    error_ = "--tap " + config_.tap_name + ": no simulated host may join a segment bridged to a real network";

  model_ = std::make_unique<Q8610Model>(clk, segment_.get());
  segment_->attach(model_.get());
  if (config_.chip_revision) model_->set_revision(*config_.chip_revision);
  model_->set_absent(config_.chip_absent);
  model_->set_timing_stress(config_.model_stress_seed);
  model_->set_phy_mode(config_.speed, config_.duplex);
  model_->set_link(true);
  if (config_.link_up_ms) model_->set_link_up_at(milliseconds(*config_.link_up_ms));

  if (config_.attach_to_hspi) mcu.attach_bus_device(model_.get());
  // PA0 is the controller's active-low reset line.
  mcu.on_pin_change([this](const host::PinChange& change) {
    if (change.port == 'A' && change.pin == 0) model_->set_reset_pin(change.level);
  });

  // On a bridged segment the pinger would answer ARP for its address on the
  // real network.
  if (!bridged) pinger_ = std::make_unique<SimHost>(*segment_, "pinger", kPingerMac, kPingerIp, kSubnetMask);

  if (config_.dhcp_server && !bridged) {
    DhcpServerConfig server;
    server.lease_seconds = config_.dhcp_lease_s;
    server.reply_delay = milliseconds(config_.dhcp_delay_ms);
    server.loss = config_.dhcp_loss;
    server.nak_requests = config_.dhcp_nak;
    if (config_.dhcp_conflict) {
      // The holder answers ARP for the address, so the node's conflict probe
      // finds it taken and the node must decline.
      server.offer_override = server.pool_first;
      holder_ = std::make_unique<SimHost>(*segment_, "holder", kHolderMac, server.pool_first, server.netmask);
    }
    // The segment hands frames to stations in the order they attached, so the
    // main server answers first and the second one competes with it.
    DhcpServerConfig second = server;
    dhcp_ = std::make_unique<DhcpServer>(*segment_, std::move(server));
    if (config_.dhcp_second_server) {
      second.name = "dhcp2";
      second.mac = MacAddress{0x02, 0x00, 0x00, 0x00, 0x00, 0x68};
      second.server_ip = Ip4{192, 168, 1, 2};
      second.pool_first = Ip4{192, 168, 1, 200};
      second.pool_size = 20;
      second.seed = second.seed + 1;
      second.offer_override.reset();
      second.nak_requests = false;
      dhcp2_ = std::make_unique<DhcpServer>(*segment_, std::move(second));
    }
  }

  // Nothing is opened for a world that cannot run.
  if (!config_.tap_name.empty() && error_.empty()) {
    tap_ = std::make_unique<TapBridge>(*segment_, config_.tap_name);
    if (!tap_->ok() && error_.empty()) error_ = "--tap " + config_.tap_name + ": " + tap_->error();
    config_.realtime = true;
  }

  if (!config_.trace_bus_path.empty()) {
    if (!trace_.open(config_.trace_bus_path)) {
      if (error_.empty()) error_ = "cannot write the bus trace file '" + config_.trace_bus_path + "': " + trace_.error();
    } else {
      // Unbuffered: the trace matters most for a run that hangs and is killed.
      trace_.on_failure([this] { note_output_failure(); });
      mcu.set_bus_trace(&trace_.stream());
    }
  }

  // The firmware's printf takes over the process's stdout stream, so the
  // console goes out through a stream of its own on the same descriptor.
  if (config_.echo_console) {
    const int fd = ::dup(STDOUT_FILENO);
    if (fd >= 0) console_out_ = ::fdopen(fd, "w");
  }
  mcu.on_console_byte([this](std::uint8_t byte) { on_console_byte(byte); });
  if (config_.run_control)
    mcu.on_advance([this] {
      if (clock_->now() >= next_check_) on_advance();
    });
  if (config_.realtime) clk.set_realtime(true);
  // An event, not a check after each advance: a long wait (the reset pulse,
  // a one-second delay) would otherwise carry the run past the cap.
  if (config_.run_control && config_.max_ms)
    max_event_ = clk.at(milliseconds(*config_.max_ms), [this] {
      if (!finishing_) finish(RunEnd::max_time);
    });
}

World::~World() {
  auto& mcu = Mcu::instance();
  if (max_event_) mcu.clock().cancel(*max_event_);
  mcu.on_advance({});
  mcu.on_console_byte({});
  mcu.on_pin_change({});
  mcu.set_bus_trace(nullptr);
  mcu.attach_bus_device(nullptr);
  tap_.reset();
  if (segment_ && model_) segment_->detach(model_.get());
  // A run that ends through finish() has flushed it and reported a failure
  // there; this close is for a world torn down in-process.
  if (console_out_) (void)std::fclose(console_out_);
}

host::VirtualClock& World::clock() { return Mcu::instance().clock(); }

void World::on_console_byte(std::uint8_t byte) {
  transcript_.push_back(static_cast<char>(byte));
  last_console_at_ = clock().now();
  if (console_out_ && console_error_.empty()) {
    if (std::fputc(byte, console_out_) == EOF || (byte == '\n' && std::fflush(console_out_) != 0))
      note_console_failure(errno);
  }
  if (byte != '\n') return;
  const std::string_view line = std::string_view(transcript_).substr(line_start_);
  line_start_ = transcript_.size();
  if (line.starts_with(kPingLinePrefix)) {
    boot_ended_ = true;
    if (!ping_line_at_) {
      ping_line_at_ = clock().now();
      ping_address_ = parse_ip(line.substr(kPingLinePrefix.size()));
    }
  } else if (line.starts_with(kVersionErrorPrefix)) {
    boot_ended_ = true;
  }
  // The end of the boot starts the idle count: look again at the next advance.
  set_next_check(Nanos::min());
}

void World::note_console_failure(int err) {
  console_error_ = write_error_text(err);
  note_output_failure();
}

void World::note_output_failure() {
  // Called from inside the failing write, deep in a platform call: the run
  // ends at the next advance instead.
  output_failed_ = true;
  if (config_.run_control) set_next_check(Nanos::min());
}

std::optional<RunEnd> World::pending_end() const {
  if (output_failed_) return RunEnd::output_failed;
  if (config_.stop_signal && *config_.stop_signal != 0) return RunEnd::stopped;
  return std::nullopt;
}

std::vector<std::string> World::output_errors() const {
  std::vector<std::string> out;
  if (!console_error_.empty()) out.push_back("cannot write the console to stdout: " + console_error_);
  if (!config_.pcap_path.empty() && segment_->pcap_file().failed())
    out.push_back("cannot write the capture file '" + config_.pcap_path + "': " + segment_->pcap_file().error());
  if (trace_.failed())
    out.push_back("cannot write the bus trace file '" + config_.trace_bus_path + "': " + trace_.error());
  return out;
}

void World::on_advance() {
  if (finishing_) return;
  const Nanos now = clock_->now();
  if (auto why = pending_end()) finish(*why);
  if (config_.max_ms && now >= milliseconds(*config_.max_ms)) finish(RunEnd::max_time);
  // Held to the wall clock, a millisecond of virtual time is one of real time:
  // frames from the device wait at most that long.
  if (tap_ && tap_->ok() && now - tap_polled_at_ >= milliseconds(1)) {
    tap_polled_at_ = now;
    tap_->poll(Nanos{0});
  }

  if (ping_started_) {
    if (pinger_->ping_replies() >= config_.ping_count) finish(RunEnd::ping_done);
    if (!last_ping_sent_at_ && pinger_->pings_sent() >= config_.ping_count) last_ping_sent_at_ = now;
    if (last_ping_sent_at_ && now >= *last_ping_sent_at_ + kPingGrace) finish(RunEnd::ping_done);
    if (now >= ping_deadline_) finish(RunEnd::ping_done);
    return;
  }

  if (!boot_ended_ || tap_) {
    plan_next_check(now);
    return;
  }
  if (now - last_activity() < milliseconds(config_.idle_ms)) {
    plan_next_check(now);
    return;
  }
  if (config_.ping_count > 0 && ping_address_) {
    start_ping_phase();
  } else {
    finish(RunEnd::idle);
  }
}

void World::plan_next_check(Nanos now) {
  // The ping phase and a bridge look at the world on every advance, and so
  // does a run held to the wall clock, which a signal may end; so does
  // anything not covered below.
  if (ping_started_ || tap_ || config_.realtime) {
    set_next_check(Nanos::min());
    return;
  }
  Nanos next = Nanos::max();
  if (config_.max_ms) next = std::min(next, Nanos(milliseconds(*config_.max_ms)));
  if (boot_ended_) {
    const Nanos last = last_activity();
    const Nanos idle = milliseconds(config_.idle_ms);
    if (idle <= Nanos::max() - last) next = std::min(next, last + idle);
  }
  // Never later than needed, never a skip of the instant just checked.
  set_next_check(next > now ? next : Nanos::min());
}

// After the boot the node watches its link and keeps its lease over the bus
// once a second and more, so bus traffic no longer tells a quiet node from a
// busy one: what it prints and what it puts on the segment do.
Nanos World::last_activity() const {
  const Nanos console = last_console_at_.value_or(Nanos{0});
  return std::max(console, segment_->last_frame_end());
}

void World::set_next_check(Nanos t) {
  next_check_ = t;
  // The platform then skips the hook altogether until then.
  if (config_.run_control) mcu_->set_advance_deadline(t);
}

void World::start_ping_phase() {
  if (!pinger_) return;
  ping_started_ = true;
  set_next_check(Nanos::min());
  const Nanos now = clock().now();
  ping_deadline_ = now + kPingArpAllowance + kPingInterval * (config_.ping_count - 1) + kPingGrace;
  pinger_->ping(*ping_address_, config_.ping_count, kPingInterval);
}

bool World::unfinished(RunEnd why) const {
  if (!config_.attach_to_hspi) return false;  // the firmware runs elsewhere
  if (config_.selftest) return why != RunEnd::selftest;
  return !boot_ended_ && (why == RunEnd::max_time || why == RunEnd::stopped || why == RunEnd::output_failed);
}

int World::verdict() const {
  if (output_failed_ || !output_errors().empty()) return 1;
  if (!model_->protocol_errors().empty()) return 1;
  if (!Mcu::instance().wire_violations().empty()) return 1;
  if (config_.ping_count > 0 && (!pinger_ || pinger_->ping_replies() < config_.ping_count)) return 1;
  return 0;
}

std::vector<std::string> World::summary_lines(RunEnd why) const {
  const std::string p = "lanrise-sim: ";
  std::vector<std::string> out;
  auto& mcu = Mcu::instance();
  out.push_back(p + "virtual time " + format_seconds(mcu.clock().now()) + " s");
  out.push_back(p + "run ended by " + (why == RunEnd::stopped ? signal_text(stopped_by_) : std::string(end_text(why))));
  if (unfinished(why))
    out.push_back(p + (config_.selftest ? "self-test" : "boot") + " not finished when the run ended");
  if (config_.model_stress_seed) out.push_back(p + "model stress seed " + std::to_string(*config_.model_stress_seed));
  // With the bus served to the firmware elsewhere, its console is not seen here.
  if (config_.attach_to_hspi) {
    if (ping_line_at_) {
      out.push_back(p + "ping line at " + format_seconds(*ping_line_at_) + " s" +
                    (ping_address_ ? " (" + ip_text(*ping_address_) + ")" : std::string(" (no address)")));
    } else {
      out.push_back(p + "ping line never printed");
    }
    out.push_back(p + "console bytes " + std::to_string(transcript_.size()) +
                  (last_console_at_ ? ", last at " + format_seconds(*last_console_at_) + " s" : std::string()));
  }

  const auto& counters = model_->counters();
  if (config_.attach_to_hspi) {
    out.push_back(p + "bus frames " + std::to_string(counters.bus_frames) + ", bytes " +
                  std::to_string(counters.bus_bytes) + ", clocks " + std::to_string(mcu.hspi_stats().bus_clocks));
  } else {
    // The frames were clocked by the client's own HSPI controller; only their
    // contents crossed the link.
    out.push_back(p + "bus frames " + std::to_string(counters.bus_frames) + ", bytes " +
                  std::to_string(counters.bus_bytes) + ", from the bus client (its bus clocks are not seen here)");
  }

  const auto& errors = model_->protocol_errors();
  out.push_back(p + "protocol errors " + std::to_string(errors.size()));
  detail_lines(out, p, "protocol error", errors);
  const auto& violations = mcu.wire_violations();
  out.push_back(p + "wire violations " + std::to_string(violations.size()));
  detail_lines(out, p, "wire violation", violations);

  if (tap_ && tap_->ok()) {
    std::string line = p + "tap " + tap_->device() + ": frames to the device " +
                       std::to_string(tap_->frames_to_device()) + ", from the device " +
                       std::to_string(tap_->frames_from_device()) + ", write errors " +
                       std::to_string(tap_->write_errors());
    if (tap_->lost_while_down() > 0)
      line += " (" + std::to_string(tap_->lost_while_down()) + " while the device was down)";
    out.push_back(line);
  }

  if (config_.ping_count > 0 && pinger_)
    out.push_back(p + "ping replies " + std::to_string(pinger_->ping_replies()) + "/" +
                  std::to_string(config_.ping_count));

  if (dhcp_) {
    // The lease is the last ACK the node did not decline afterwards.
    std::optional<Nanos> bound;
    for (const DhcpServer* server : {dhcp_.get(), dhcp2_.get()}) {
      if (!server) continue;
      for (const auto& m : server->messages()) {
        if (m.from_server && m.type == dhcp::kAck) bound = std::max(bound.value_or(m.when), m.when);
      }
    }
    for (const DhcpServer* server : {dhcp_.get(), dhcp2_.get()}) {
      if (!server || !bound) continue;
      for (const auto& m : server->messages()) {
        if (!m.from_server && m.type == dhcp::kDecline && m.when >= *bound) bound.reset();
        if (!bound) break;
      }
    }
    out.push_back(p + (bound ? "lease bound at " + format_seconds(*bound) + " s" : std::string("lease never bound")));
    out.push_back(p + "dhcp messages " + dhcp_counts(*dhcp_));
    if (dhcp2_) out.push_back(p + "second dhcp server messages " + dhcp_counts(*dhcp2_));
  }
  return out;
}

bool World::close_outputs() {
  auto& mcu = Mcu::instance();
  mcu.set_bus_trace(nullptr);
  bool ok = trace_.close();
  if (console_out_ && console_error_.empty() && std::fflush(console_out_) != 0) {
    note_console_failure(errno);
    ok = false;
  }
  // The capture is complete only once the segment has closed its file.
  return segment_->close_pcap() && ok;
}

void World::finish(RunEnd why, std::optional<int> status) {
  finishing_ = true;
  if (why == RunEnd::stopped && config_.stop_signal) stopped_by_ = *config_.stop_signal;
  // Whatever the firmware's stream still holds belongs to the transcript.
  std::fflush(stdout);
  // Closed before the summary, so that the summary can say which did not
  // make it to its file.
  const bool outputs_ok = close_outputs();
  int st = status.value_or(verdict());
  if (!outputs_ok || unfinished(why)) st = 1;
  auto lines = summary_lines(why);
  for (const auto& e : output_errors()) lines.push_back("lanrise-sim: " + e);
  for (const auto& line : lines) std::fprintf(stderr, "%s\n", line.c_str());
  if (std::fflush(stderr) != 0 || std::ferror(stderr)) st = 1;
#ifdef LANRISE_COVERAGE
  __gcov_dump();
#endif
  std::_Exit(st);
}

}  // namespace lanrise::sim
