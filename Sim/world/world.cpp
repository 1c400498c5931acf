#include "Sim/world/world.h"

#include <unistd.h>

#include <algorithm>
#include <array>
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
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", ip[0], ip[1], ip[2], ip[3]);
  return buf;
}

const char* end_text(RunEnd why) {
  switch (why) {
    case RunEnd::idle: return "idle";
    case RunEnd::max_time: return "max-ms";
    case RunEnd::ping_done: return "ping phase";
    case RunEnd::selftest: return "selftest";
    case RunEnd::bus_client_gone: return "bus client gone";
    case RunEnd::firmware_returned: return "firmware's main returning";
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

}  // namespace

std::string format_seconds(Nanos t) {
  const std::int64_t us = t.count() / 1000;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%" PRId64 ".%06" PRId64, us / 1'000'000, us % 1'000'000);
  return buf;
}

World::World(WorldConfig config) : config_(std::move(config)) {
  auto& mcu = Mcu::instance();
  mcu.power_on_reset();
  auto& clk = mcu.clock();
  mcu_ = &mcu;
  clock_ = &clk;

  segment_ = std::make_unique<Segment>(clk);
  if (!config_.pcap_path.empty() && !segment_->open_pcap(config_.pcap_path))
    error_ = "cannot write the capture file '" + config_.pcap_path + "'";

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

  pinger_ = std::make_unique<SimHost>(*segment_, "pinger", kPingerMac, kPingerIp, kSubnetMask);

  if (config_.dhcp_server) {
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

  if (!config_.tap_name.empty()) {
    tap_ = std::make_unique<TapBridge>(*segment_, config_.tap_name);
    if (!tap_->ok() && error_.empty()) error_ = "--tap " + config_.tap_name + ": " + tap_->error();
    config_.realtime = true;
  }

  if (!config_.trace_bus_path.empty()) {
    trace_.open(config_.trace_bus_path, std::ios::out | std::ios::trunc);
    if (!trace_) {
      if (error_.empty()) error_ = "cannot write the bus trace file '" + config_.trace_bus_path + "'";
    } else {
      // Unbuffered: the trace matters most for a run that hangs and is killed.
      trace_ << std::unitbuf;
      mcu.set_bus_trace(&trace_);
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
}

World::~World() {
  auto& mcu = Mcu::instance();
  mcu.on_advance({});
  mcu.on_console_byte({});
  mcu.on_pin_change({});
  mcu.set_bus_trace(nullptr);
  mcu.attach_bus_device(nullptr);
  tap_.reset();
  if (segment_ && model_) segment_->detach(model_.get());
  if (console_out_) std::fclose(console_out_);
}

host::VirtualClock& World::clock() { return Mcu::instance().clock(); }

void World::on_console_byte(std::uint8_t byte) {
  transcript_.push_back(static_cast<char>(byte));
  last_console_at_ = clock().now();
  if (console_out_) {
    std::fputc(byte, console_out_);
    if (byte == '\n') std::fflush(console_out_);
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

void World::on_advance() {
  if (finishing_) return;
  const Nanos now = clock_->now();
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
  if (now - mcu_->last_activity() < milliseconds(config_.idle_ms)) {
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
  // The ping phase and a bridge look at the world on every advance; so does
  // anything not covered below.
  if (ping_started_ || tap_) {
    set_next_check(Nanos::min());
    return;
  }
  Nanos next = Nanos::max();
  if (config_.max_ms) next = std::min(next, Nanos(milliseconds(*config_.max_ms)));
  if (boot_ended_) {
    const Nanos last = mcu_->last_activity();
    const Nanos idle = milliseconds(config_.idle_ms);
    if (idle <= Nanos::max() - last) next = std::min(next, last + idle);
  }
  // Never later than needed, never a skip of the instant just checked.
  set_next_check(next > now ? next : Nanos::min());
}

void World::set_next_check(Nanos t) {
  next_check_ = t;
  // The platform then skips the hook altogether until then.
  if (config_.run_control) mcu_->set_advance_deadline(t);
}

void World::start_ping_phase() {
  ping_started_ = true;
  set_next_check(Nanos::min());
  const Nanos now = clock().now();
  ping_deadline_ = now + kPingArpAllowance + kPingInterval * (config_.ping_count - 1) + kPingGrace;
  pinger_->ping(*ping_address_, config_.ping_count, kPingInterval);
}

int World::verdict() const {
  if (!model_->protocol_errors().empty()) return 1;
  if (!Mcu::instance().wire_violations().empty()) return 1;
  if (config_.ping_count > 0 && pinger_->ping_replies() < config_.ping_count) return 1;
  return 0;
}

std::vector<std::string> World::summary_lines(RunEnd why) const {
  const std::string p = "lanrise-sim: ";
  std::vector<std::string> out;
  auto& mcu = Mcu::instance();
  out.push_back(p + "virtual time " + format_seconds(mcu.clock().now()) + " s");
  out.push_back(p + "run ended by " + end_text(why));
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
  out.push_back(p + "bus frames " + std::to_string(counters.bus_frames) + ", bytes " +
                std::to_string(counters.bus_bytes) + ", clocks " + std::to_string(mcu.hspi_stats().bus_clocks));

  const auto& errors = model_->protocol_errors();
  out.push_back(p + "protocol errors " + std::to_string(errors.size()));
  for (const auto& e : errors) out.push_back(p + "protocol error at " + format_seconds(e.when) + " s: " + e.what);
  const auto& violations = mcu.wire_violations();
  out.push_back(p + "wire violations " + std::to_string(violations.size()));
  for (const auto& v : violations)
    out.push_back(p + "wire violation at " + format_seconds(v.when) + " s: " + v.what);

  if (config_.ping_count > 0)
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

void World::close_outputs() {
  auto& mcu = Mcu::instance();
  mcu.set_bus_trace(nullptr);
  if (trace_.is_open()) trace_.close();
  if (console_out_) std::fflush(console_out_);
  // The capture is complete only once the segment has closed its file.
  segment_->close_pcap();
}

void World::finish(RunEnd why, std::optional<int> status) {
  finishing_ = true;
  // Whatever the firmware's stream still holds belongs to the transcript.
  std::fflush(stdout);
  const int st = status.value_or(verdict());
  const auto lines = summary_lines(why);
  if (console_out_) std::fflush(console_out_);
  for (const auto& line : lines) std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
  close_outputs();
#ifdef LANRISE_COVERAGE
  __gcov_dump();
#endif
  std::_Exit(st);
}

}  // namespace lanrise::sim
