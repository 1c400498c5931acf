// The figures measured on an in-process node: the firmware's own socket layer
// and DHCP client against the simulated MCU, the controller model and the
// virtual segment. Exact and repeatable: virtual time and bus counts.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "Platform/host/host_mcu.h"
#include "bench/bench.h"
#include "dhcp.h"
#include "kel_interface.h"
#include "q8610.h"
#include "socket.h"
#include "tests/support/sim_node.h"

namespace lanrise::bench {
namespace {

using namespace std::chrono_literals;
using host::Mcu;
using host::Nanos;
using sim::Ip4;
using sim::WorldConfig;
using testing::NodeOptions;
using testing::SimNode;
using testing::static_node_record;

// ------------------------------------------------------------ bus and time units

// Dual-lane frames: four clocks carry one byte.
constexpr double kClocksPerByte = 4;
double ms(Nanos t) { return std::chrono::duration<double, std::milli>(t).count(); }

struct BusDelta {
  lanrise::host::HspiStats before = Mcu::instance().hspi_stats();
  std::uint64_t clocks() const { return Mcu::instance().hspi_stats().bus_clocks - before.bus_clocks; }
  std::uint64_t frames() const { return Mcu::instance().hspi_stats().frames - before.frames; }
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
}  // namespace

void measure_datagrams() {
  SimNode node(WorldConfig{}, NodeOptions{.record = static_node_record()});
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
  if (!node.faults().empty()) g_notes.push_back("datagram run: the model or the wire checks recorded an error");
}

namespace {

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
  SimNode node(c, NodeOptions{.back_to_back = back_to_back});
  LeaseRun r;
  BusDelta d;
  node.start_dhcp();
  const Nanos t0 = node.started_at();
  const uint8_t result = node.run_until_lease_or_failure(120s);
  r.took = node.now() - t0;
  r.clocks = d.clocks();
  r.frames = d.frames();
  r.leased = result == DHCP_IP_LEASED;
  node.stop_dhcp();
  // Payload of the exchange: the client's 548-byte messages and the server's
  // replies as they went on the wire, plus the 17-byte conflict probe.
  for (const auto& m : node.world().dhcp_server()->messages()) {
    r.payload_bytes += m.bytes.size();
    if (m.from_server && m.type == 5) r.ack_after = m.when - t0;
  }
  r.payload_bytes += 17;
  if (!node.faults().empty()) g_notes.push_back("lease run: the model or the wire checks recorded an error");
  return r;
}

// The conflict probe alone: a 17-byte datagram to an address nobody holds,
// with the controller's retry count at 3.
Nanos measure_probe() {
  SimNode node(WorldConfig{}, NodeOptions{.record = static_node_record()});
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

}  // namespace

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

}  // namespace lanrise::bench
