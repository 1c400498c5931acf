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
#include "Sim/q8610/q8610_regs.h"

#ifdef LANRISE_COVERAGE
// gcc --coverage writes its counts at exit(), which _Exit skips.
extern "C" void __gcov_dump(void);
#endif

namespace lanrise::sim {

// The last station on the segment: it sees every frame another station sends,
// sends nothing, and hands each to the world.
class SegmentWatch : public Station {
 public:
  SegmentWatch(Segment& segment, World& world) : segment_(segment), world_(world) { segment_.attach(this); }
  ~SegmentWatch() override { segment_.detach(this); }
  void on_frame(std::span<const std::uint8_t> frame) override { world_.on_segment_frame(frame); }
  std::string station_name() const override { return "watch"; }

 private:
  Segment& segment_;
  World& world_;
};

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
constexpr std::string_view kFallbackLine = "DHCP fail!\r\n";
constexpr std::string_view kLinkLostLine = "PHY no link\r\n";
constexpr std::string_view kLinkLine = "PHY link\r\n";

// The node reads its link once a second: a restored link is noticed up to a
// second after it came back, and its lines follow.
constexpr Nanos kLinkWatchPeriod = std::chrono::seconds(1);

// Hosts that ping the addresses the node gave up, one each, beside the pinger.
constexpr Ip4 kFirstProberIp{192, 168, 1, 11};
constexpr MacAddress kFirstProberMac{0x02, 0x00, 0x00, 0x00, 0x00, 0x0B};
constexpr int kMaxProbers = 8;
// A node that keeps changing its address would flood the summary.
constexpr std::size_t kAddressLogLines = 20;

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

// The node's hardware address as its controller holds it (common block).
MacAddress node_mac(const Q8610Model& model) {
  MacAddress mac{};
  for (std::size_t i = 0; i < mac.size(); ++i) mac[i] = model.peek(static_cast<std::uint32_t>(q8610reg::kSHAR + i) << 8);
  return mac;
}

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
    server.nak_renewal = config_.dhcp_nak_renewal;
    server.move_renewal = config_.dhcp_move_renewal;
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
      second.nak_renewal.reset();
      second.move_renewal.reset();
      dhcp2_ = std::make_unique<DhcpServer>(*segment_, std::move(second));
    }
  }

  // Nothing is opened for a world that cannot run.
  if (!config_.tap_name.empty() && error_.empty()) {
    tap_ = std::make_unique<TapBridge>(*segment_, config_.tap_name);
    if (!tap_->ok() && error_.empty()) error_ = "--tap " + config_.tap_name + ": " + tap_->error();
    config_.realtime = true;
  }

  // Attached last, so it sees each frame after every other station has.
  watch_ = std::make_unique<SegmentWatch>(*segment_, *this);
  schedule_script();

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
  for (auto id : script_events_) clock_->cancel(id);
  probes_.clear();
  watch_.reset();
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
  on_console_line(line);
  // The end of the boot starts the idle count, and a line may settle a
  // scripted change: look again at the next advance.
  set_next_check(Nanos::min());
}

void World::on_console_line(std::string_view line) {
  if (line.starts_with(kPingLinePrefix)) {
    boot_ended_ = true;
    const auto address = parse_ip(line.substr(kPingLinePrefix.size()));
    if (!ping_line_at_) {
      ping_line_at_ = clock().now();
      ping_address_ = address;
    } else if (address != latest_ping_address_) {
      ++upkeep_.address_changes;
      upkeep_.address_log.push_back({clock().now(), address});
    }
    ++upkeep_.ping_lines;
    latest_ping_address_ = address;
    latest_ping_line_at_ = clock().now();
    if (address && std::find(printed_addresses_.begin(), printed_addresses_.end(), *address) == printed_addresses_.end())
      printed_addresses_.push_back(*address);
  } else if (line.starts_with(kVersionErrorPrefix)) {
    boot_ended_ = true;
  } else if (boot_ended_) {
    if (line == kFallbackLine) ++upkeep_.fallbacks;
    if (line == kLinkLostLine) ++upkeep_.link_lost;
    if (line == kLinkLine) ++upkeep_.link_regained;
  }
}

void World::on_segment_frame(std::span<const std::uint8_t> frame) {
  last_frame_at_ = clock_->now();
  if (scripted()) set_next_check(Nanos::min());
  const auto u = parse_udp_frame(frame);
  if (!u) return;
  const bool to_server = u->udp.src_port == dhcp::kClientPort && u->udp.dst_port == dhcp::kServerPort;
  const bool to_client = u->udp.src_port == dhcp::kServerPort && u->udp.dst_port == dhcp::kClientPort;
  if (!to_server && !to_client) return;
  const auto m = dhcp::MessageView::parse(u->udp.payload);
  if (!m) return;
  const MacAddress node = node_mac(*model_);
  if (m->client_mac() != node) return;
  const auto known = std::find(renewal_xids_.begin(), renewal_xids_.end(), m->xid());
  // The watch sees a frame after every other station, so the server has
  // heard this one already: the script's numbered renewal is over once it
  // has, and the node must be bound again after it.
  if (to_server && dhcp_ && !renewal_script_heard_) {
    const int n = std::max(config_.dhcp_nak_renewal.value_or(0), config_.dhcp_move_renewal.value_or(0));
    if (n > 0 && dhcp_->renewals_heard(node) >= n) {
      renewal_script_heard_ = true;
      script_over_at_ = std::max(script_over_at_, clock_->now());
    }
  }
  if (to_server) {
    // RENEWING and REBINDING clients, and only they, put their address in ciaddr.
    if (m->message_type() != dhcp::kRequest || m->ciaddr() == kZeroIp || known != renewal_xids_.end()) return;
    renewal_xids_.push_back(m->xid());
    renewal_answers_.push_back(0);
    ++upkeep_.renewals;
    upkeep_.renewal_times.push_back(clock_->now());
    return;
  }
  if (m->message_type() == dhcp::kAck) {
    node_acked_ = true;
    last_ack_at_ = clock_->now();
  }
  if (known == renewal_xids_.end()) return;
  int& answer = renewal_answers_[static_cast<std::size_t>(known - renewal_xids_.begin())];
  if (answer != 0) return;
  answer = m->message_type();
  if (answer == dhcp::kAck) ++upkeep_.renewals_acked;
  if (answer == dhcp::kNak) ++upkeep_.renewals_naked;
}

void World::schedule_script() {
  using std::chrono::milliseconds;
  for (const TimeWindow& w : config_.link_down) {
    script_events_.push_back(clock_->at(milliseconds(w.start_ms), [this] { model_->set_link(false); }));
    script_events_.push_back(clock_->at(milliseconds(w.end_ms()), [this] { model_->set_link(true); }));
    script_over_at_ = std::max(script_over_at_, Nanos(milliseconds(w.end_ms())));
    script_quiet_at_ = std::max(script_quiet_at_, Nanos(milliseconds(w.end_ms())) + kLinkWatchPeriod);
  }
  if (dhcp_) {
    for (const TimeWindow& w : config_.dhcp_server_down) {
      script_events_.push_back(clock_->at(milliseconds(w.start_ms), [this] { dhcp_->set_down(true); }));
      script_events_.push_back(clock_->at(milliseconds(w.end_ms()), [this] { dhcp_->set_down(false); }));
      script_over_at_ = std::max(script_over_at_, Nanos(milliseconds(w.end_ms())));
    }
  }
}

bool World::scripted() const {
  return !config_.link_down.empty() || (dhcp_ && (!config_.dhcp_server_down.empty() || config_.dhcp_nak_renewal ||
                                                  config_.dhcp_move_renewal));
}

// A scripted run is over once every change has played out and the node has
// come back to rest: each window closed, the numbered renewal heard, and a
// node that once had a lease confirmed by a server since then, holding the
// address it last printed.
bool World::settled() const {
  if (!scripted()) return true;
  if (clock_->now() < std::max(script_over_at_, script_quiet_at_)) return false;
  if (!dhcp_) return true;
  if ((config_.dhcp_nak_renewal || config_.dhcp_move_renewal) && !renewal_script_heard_) return false;
  if (!node_acked_) return true;
  if (last_ack_at_ <= script_over_at_) return false;
  const MacAddress node = node_mac(*model_);
  const DhcpServer* const servers[] = {dhcp_.get(), dhcp2_.get()};
  return std::ranges::any_of(servers, [&](const DhcpServer* server) {
    return server && latest_ping_address_ && server->bound_address(node) == latest_ping_address_;
  });
}

// After the boot the node watches its link and keeps its lease over the bus
// once a second and more, so bus traffic no longer tells a quiet node from a
// busy one: what it prints and what it puts on the segment do.
Nanos World::last_activity() const {
  Nanos last{0};
  if (last_console_at_) last = std::max(last, *last_console_at_);
  if (last_frame_at_) last = std::max(last, *last_frame_at_);
  return last;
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
    const bool probes_over = probes_done(now);
    if (pinger_->ping_replies() >= config_.ping_count && probes_over) finish(RunEnd::ping_done);
    if (!last_ping_sent_at_ && pinger_->pings_sent() >= config_.ping_count) last_ping_sent_at_ = now;
    if (last_ping_sent_at_ && now >= *last_ping_sent_at_ + kPingGrace && probes_over) finish(RunEnd::ping_done);
    if (now >= ping_deadline_) finish(RunEnd::ping_done);
    return;
  }

  if (!boot_ended_ || tap_ || !idle_counts()) {
    plan_next_check(now);
    return;
  }
  if (now < idle_deadline() || !settled()) {
    plan_next_check(now);
    return;
  }
  if (config_.ping_count > 0 && latest_ping_address_) {
    start_ping_phase();
  } else if (config_.idle_ends_run) {
    finish(RunEnd::idle);
  } else {
    plan_next_check(now);
  }
}

bool World::idle_counts() const { return config_.idle_ends_run || (config_.ping_count > 0 && !ping_started_); }

Nanos World::idle_deadline() const {
  const Nanos last = std::max(last_activity(), scripted() ? std::max(script_over_at_, script_quiet_at_) : Nanos{0});
  const Nanos idle = milliseconds(config_.idle_ms);
  return idle <= Nanos::max() - last ? last + idle : Nanos::max();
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
  // A run not yet settled past its idle deadline waits for what can settle
  // it: a console line or a frame, which both ask for a new look.
  if (boot_ended_ && idle_counts()) {
    const Nanos idle_at = idle_deadline();
    if (now < idle_at || settled()) next = std::min(next, idle_at);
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
  if (!pinger_) return;
  ping_started_ = true;
  set_next_check(Nanos::min());
  const Nanos now = clock().now();
  ping_deadline_ = now + kPingArpAllowance + kPingInterval * (config_.ping_count - 1) + kPingGrace;
  pinger_->ping(*latest_ping_address_, config_.ping_count, kPingInterval);
  start_probes();
}

// An address the node printed and then left must go unanswered: a fresh host
// (nothing cached) pings each one once, so its ARP requests meet nobody.
void World::start_probes() {
  std::uint8_t n = 0;
  for (const Ip4& address : printed_addresses_) {
    if (address == latest_ping_address_ || n == kMaxProbers) continue;
    Ip4 ip = kFirstProberIp;
    MacAddress mac = kFirstProberMac;
    ip[3] = static_cast<std::uint8_t>(ip[3] + n);
    mac[5] = static_cast<std::uint8_t>(mac[5] + n);
    probes_.push_back(
        Probe{address, std::make_unique<SimHost>(*segment_, "prober" + std::to_string(n + 1), mac, ip, kSubnetMask)});
    probes_.back().host->ping(address, 1, kPingInterval);
    ++n;
  }
  probes_end_ = clock_->now() + kPingArpAllowance;
}

bool World::probes_done(Nanos now) const {
  return probes_.empty() || now >= probes_end_ ||
         std::all_of(probes_.begin(), probes_.end(), [](const Probe& p) { return p.answered(); });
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
  for (const Probe& probe : probes_) {
    if (probe.answered()) return 1;
  }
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
    // The lease is the last ACK the node did not decline afterwards; an ACK
    // of a renewal extends a lease, it binds none.
    std::optional<Nanos> bound;
    for (const DhcpServer* server : {dhcp_.get(), dhcp2_.get()}) {
      if (!server) continue;
      for (const auto& m : server->messages()) {
        if (!m.from_server || m.type != dhcp::kAck) continue;
        const auto v = dhcp::MessageView::parse(m.bytes);
        if (v && std::find(renewal_xids_.begin(), renewal_xids_.end(), v->xid()) != renewal_xids_.end()) continue;
        bound = std::max(bound.value_or(m.when), m.when);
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
    if (!config_.dhcp_server_down.empty())
      out.push_back(p + "dhcp server down " + std::to_string(config_.dhcp_server_down.size()) + " time(s), " +
                    std::to_string(dhcp_->messages_missed_while_down()) + " DHCP messages missed");
  }

  // What the node did after its boot.
  if (config_.attach_to_hspi && ping_line_at_) {
    if (upkeep_.ping_lines > 1)
      out.push_back(p + "ping lines " + std::to_string(upkeep_.ping_lines) + ", last at " +
                    format_seconds(*latest_ping_line_at_) + " s" +
                    (latest_ping_address_ ? " (" + ip_text(*latest_ping_address_) + ")" : std::string(" (no address)")));
    if (config_.dhcp_client) {
      const int unanswered = upkeep_.renewals - upkeep_.renewals_acked - upkeep_.renewals_naked;
      out.push_back(p + "renewals " + std::to_string(upkeep_.renewals) + " (ACK " +
                    std::to_string(upkeep_.renewals_acked) + ", NAK " + std::to_string(upkeep_.renewals_naked) +
                    ", unanswered " + std::to_string(unanswered) + ")");
      out.push_back(p + "address changes " + std::to_string(upkeep_.address_changes));
      const std::size_t shown = std::min<std::size_t>(upkeep_.address_log.size(), kAddressLogLines);
      for (std::size_t i = 0; i < shown; ++i) {
        const auto& c = upkeep_.address_log[i];
        out.push_back(p + "address change at " + format_seconds(c.when) + " s to " +
                      (c.to ? ip_text(*c.to) : std::string("no address")));
      }
      if (upkeep_.address_log.size() > shown)
        out.push_back(p + "... and " + std::to_string(upkeep_.address_log.size() - shown) +
                      " more address changes, not listed");
      out.push_back(p + "fallbacks to static " + std::to_string(upkeep_.fallbacks));
    }
    out.push_back(p + "link changes " + std::to_string(upkeep_.link_lost + upkeep_.link_regained) + " (lost " +
                  std::to_string(upkeep_.link_lost) + ", regained " + std::to_string(upkeep_.link_regained) + ")");
  }
  // A time limit may cut a script short, with the node still between two of
  // its states: say so, so that a quiet summary is not taken for the end.
  if (config_.attach_to_hspi && scripted() && !settled())
    out.push_back(p + "scripted changes not over when the run ended (a window still open, the numbered renewal "
                      "not yet heard, or the node not bound again)");
  for (const Probe& probe : probes_)
    out.push_back(p + "earlier address " + ip_text(probe.address) +
                  (probe.answered() ? " still answered" : " no longer answered"));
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
