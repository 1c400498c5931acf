// The world a simulated node lives in: the virtual clock of the simulated MCU,
// the Ethernet segment, the Q8610 model on the HSPI bus and on the segment, the
// simulated hosts and DHCP servers, the console capture and the run control
// that decides when a scenario is over.
//
// The world never calls the firmware. The `lanrise-sim` command builds it and
// then plays the MCU's reset; tests that bring their own firmware calls build
// it with run control off and look at it afterwards.
#pragma once

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/host/host_mcu.h"
#include "Sim/net/hosts.h"
#include "Sim/net/output_file.h"
#include "Sim/net/segment.h"
#include "Sim/net/tap_bridge.h"
#include "Sim/q8610/q8610_model.h"

namespace lanrise::sim {

// A stretch of virtual time since power-on.
struct TimeWindow {
  std::int64_t start_ms = 0;
  std::int64_t length_ms = 0;
  std::int64_t end_ms() const { return start_ms + length_ms; }
};

// Every setting of a scenario. The defaults are the board as it ships: a
// Q8610 of the expected revision, a 100 Mbit/s full-duplex link from power-on,
// no DHCP server.
struct WorldConfig {
  // Run control. Idle counts only once the boot has come to its end (the ping
  // line or the version error printed): before that the firmware's own
  // one-second waits are silent on the bus and on the console.
  std::int64_t idle_ms = 1000;
  // The run ends at this instant of virtual time exactly, wherever the
  // firmware is; a run that had not finished its boot (or its self-test)
  // by then fails.
  std::optional<std::int64_t> max_ms;
  int ping_count = 0;  // 0: no ping phase
  bool run_control = true;  // off: nothing ends the process from on_advance
  bool selftest = false;    // the chip self-test runs instead of the firmware's main
  // Set by a signal handler of the caller (the signal's number): a real-time
  // run then ends with its summary at the next advance. Virtual-time runs do
  // not look at it.
  const volatile std::sig_atomic_t* stop_signal = nullptr;

  // Controller and PHY.
  std::optional<std::int64_t> link_up_ms;  // no link until then (virtual time since power-on)
  PhySpeed speed = PhySpeed::mbps100;
  PhyDuplex duplex = PhyDuplex::full;
  std::optional<std::uint8_t> chip_revision;
  bool chip_absent = false;
  // Every duration the controller contract leaves open drawn under this seed
  // instead of the model's fixed values.
  std::optional<std::uint64_t> model_stress_seed;
  bool attach_to_hspi = true;  // off when the bus arrives from elsewhere (QEMU)

  // Network.
  bool dhcp_server = false;
  std::uint32_t dhcp_lease_s = 86400;
  std::int64_t dhcp_delay_ms = 0;
  double dhcp_loss = 0.0;
  bool dhcp_nak = false;
  bool dhcp_second_server = false;
  bool dhcp_conflict = false;  // a host already holds the first address offered

  // Outputs.
  std::string pcap_path;
  std::string trace_bus_path;
  bool echo_console = true;  // console bytes to the process's real stdout
  bool realtime = false;
  // Bridges the segment to this TAP device; the run then goes on in real time
  // until max-ms (idle never ends it: real peers may come at any time). No
  // simulated host joins such a segment: it would answer real machines.
  std::string tap_name;

  // Changes scripted after the boot, for the node's upkeep of its lease and
  // its link. Each holds off the idle end until it has played out (see
  // World::settled()).
  std::vector<TimeWindow> link_down;         // the PHY reports no link during each
  std::vector<TimeWindow> dhcp_server_down;  // the main server is down during each
  std::optional<int> dhcp_nak_renewal;       // the main server NAKs this renewal (1 = the first)
  std::optional<int> dhcp_move_renewal;      // ... ACKs it with another address
  // Off: idle no longer ends the run (max_ms does); it still starts a ping phase.
  bool idle_ends_run = true;
  // The node's record asks for DHCP: the summary reports the lease's upkeep.
  bool dhcp_client = false;
};

// Where the simulated hosts sit, on the node's own subnet.
inline constexpr Ip4 kPingerIp{192, 168, 1, 10};
inline constexpr MacAddress kPingerMac{0x02, 0x00, 0x00, 0x00, 0x00, 0x0A};
inline constexpr MacAddress kHolderMac{0x02, 0x00, 0x00, 0x00, 0x00, 0x64};
inline constexpr Ip4 kSubnetMask{255, 255, 255, 0};

enum class RunEnd {
  idle,
  max_time,
  ping_done,
  selftest,
  bus_client_gone,     // the client left between messages
  bus_session_failed,  // a fault of the client or the link (the bus server said which)
  firmware_returned,
  stopped,        // a signal (stop_signal)
  output_failed,  // the console, the capture or the trace could not be written
};

// At most this many protocol-error (or wire-violation) lines in a summary; the
// rest are counted. A broken bus client can cause thousands a second.
inline constexpr std::size_t kSummaryDetailLines = 20;

// What the node did after its boot, as the console and the segment show it.
struct UpkeepCounts {
  int renewals = 0;             // renewal transactions the node sent (REQUEST with ciaddr, one per xid)
  int renewals_acked = 0;
  int renewals_naked = 0;
  std::vector<host::Nanos> renewal_times;  // first copy of each on the wire
  int address_changes = 0;      // ping lines showing another address than the one before
  struct AddressChange {
    host::Nanos when;           // the ping line's end
    std::optional<Ip4> to;
  };
  std::vector<AddressChange> address_log;
  int fallbacks = 0;            // "DHCP fail!" after the boot
  int link_lost = 0;            // "PHY no link" after the boot
  int link_regained = 0;        // "PHY link" after the boot
  int ping_lines = 0;
};

class SegmentWatch;
class World {
 public:
  // Builds everything; a bad output path leaves `error()` set and the world
  // unusable for a run (the caller reports it).
  explicit World(WorldConfig config);
  ~World();
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  const std::string& error() const { return error_; }
  const WorldConfig& config() const { return config_; }

  host::VirtualClock& clock();
  Segment& segment() { return *segment_; }
  Q8610Model& model() { return *model_; }
  // The simulated host that pings the node; there is none on a TAP segment.
  SimHost& pinger() { return *pinger_; }
  TapBridge* tap() { return tap_.get(); }
  DhcpServer* dhcp_server() { return dhcp_.get(); }
  DhcpServer* second_dhcp_server() { return dhcp2_.get(); }

  // Console as the node printed it, byte for byte.
  const std::string& transcript() const { return transcript_; }
  std::optional<host::Nanos> ping_line_time() const { return ping_line_at_; }
  // The last console byte or frame on the segment: after the boot the node
  // reads its link and keeps its lease over the bus, so bus traffic does not
  // tell a quiet node from a busy one.
  host::Nanos last_activity() const;
  std::optional<Ip4> ping_line_address() const { return ping_address_; }
  // The address of the last ping line printed (the first one's, until another comes).
  std::optional<Ip4> current_address() const { return latest_ping_address_; }
  const UpkeepCounts& upkeep() const { return upkeep_; }

  // 0 clean; 1 when the model recorded a protocol error, the HSPI a wire
  // violation, a requested ping phase got fewer replies than asked for, or an
  // output could not be written.
  int verdict() const;
  std::vector<std::string> summary_lines(RunEnd why) const;

  // True once the boot came to its end: the ping line or the version error.
  bool boot_ended() const { return boot_ended_; }
  // "cannot write ...: reason", one for each output that failed.
  std::vector<std::string> output_errors() const;
  // For runs that end themselves outside on_advance (the bus server): why the
  // world wants the run to end now, if it does (a stop signal, an output
  // that failed).
  std::optional<RunEnd> pending_end() const;

  // Prints the summary to stderr, flushes every output and ends the process
  // with `status` (the verdict when none is given). The firmware never
  // returns, so this is the only way a run ends.
  [[noreturn]] void finish(RunEnd why, std::optional<int> status = std::nullopt);

 private:
  friend class SegmentWatch;
  void on_console_byte(std::uint8_t byte);
  void on_console_line(std::string_view line);
  void on_segment_frame(std::span<const std::uint8_t> frame);
  void schedule_script();
  bool scripted() const;
  bool settled() const;
  void start_probes();
  bool probes_done(host::Nanos now) const;
  bool idle_counts() const;
  host::Nanos idle_deadline() const;
  void on_advance();
  void start_ping_phase();
  void plan_next_check(host::Nanos now);
  void set_next_check(host::Nanos t);
  bool close_outputs();
  void note_output_failure();
  void note_console_failure(int err);
  bool unfinished(RunEnd why) const;

  WorldConfig config_;
  std::string error_;
  std::unique_ptr<Segment> segment_;
  std::unique_ptr<Q8610Model> model_;
  std::unique_ptr<SimHost> pinger_;
  std::unique_ptr<SimHost> holder_;
  std::unique_ptr<DhcpServer> dhcp_;
  std::unique_ptr<DhcpServer> dhcp2_;
  std::unique_ptr<TapBridge> tap_;
  host::Nanos tap_polled_at_{0};
  OutputFile trace_;
  std::FILE* console_out_ = nullptr;
  std::string console_error_;
  bool output_failed_ = false;
  std::optional<host::VirtualClock::EventId> max_event_;
  int stopped_by_ = 0;

  std::string transcript_;
  std::size_t line_start_ = 0;
  bool boot_ended_ = false;
  std::optional<host::Nanos> ping_line_at_;
  std::optional<Ip4> ping_address_;
  bool ping_started_ = false;
  std::optional<host::Nanos> last_ping_sent_at_;
  host::Nanos ping_deadline_{0};
  std::optional<host::Nanos> last_console_at_;
  bool finishing_ = false;
  // The hook runs after every advance inside a platform call, millions of
  // times a run: it compares the clock with the earliest instant at which
  // any of its checks could change its answer and returns at once before it.
  // Activity only moves the idle deadline later, so a deadline taken from an
  // older last_activity is early, never late.
  host::Mcu* mcu_ = nullptr;
  host::VirtualClock* clock_ = nullptr;
  host::Nanos next_check_ = host::Nanos::min();

  // After the boot the node polls its controller at the tick, so idle means
  // nothing printed and nothing on the segment; the watch sees every frame.
  std::unique_ptr<SegmentWatch> watch_;
  std::optional<host::Nanos> last_frame_at_;
  std::vector<host::VirtualClock::EventId> script_events_;
  host::Nanos script_over_at_{0};  // the last window closed, the numbered renewal heard
  host::Nanos script_quiet_at_{0};  // ... and the node had time to notice a restored link
  UpkeepCounts upkeep_;
  std::vector<std::uint32_t> renewal_xids_;
  std::vector<int> renewal_answers_;  // 0 none yet, else the DHCP message type
  bool node_acked_ = false;           // some server bound the node at least once
  host::Nanos last_ack_at_{0};        // the last ACK to the node on the wire
  bool renewal_script_heard_ = false; // the numbered renewal reached the server
  std::optional<Ip4> latest_ping_address_;
  std::optional<host::Nanos> latest_ping_line_at_;
  std::vector<Ip4> printed_addresses_;
  // Hosts that ping each address the node printed before its current one.
  struct Probe {
    Ip4 address;
    std::unique_ptr<SimHost> host;
    bool answered() const { return host->ping_replies() > 0 || host->arp_lookup(address).has_value(); }
  };
  std::vector<Probe> probes_;
  host::Nanos probes_end_{0};
};

// "1.234567" for a virtual time, the form every summary line uses.
std::string format_seconds(host::Nanos t);

}  // namespace lanrise::sim
