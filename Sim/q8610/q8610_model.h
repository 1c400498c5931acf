// Behavioural model of the Q8610 Ethernet controller, at register level behind
// the bus frames and at frame level on the Ethernet segment. It is written from
// what the controller does, not from the firmware: it includes no firmware
// header, and the constants both sides must agree on are its own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kernel/bus_device.h"
#include "kernel/virtual_clock.h"
#include "net/segment.h"

namespace lanrise::sim {

// Identity and lock values of the chip.
namespace q8610 {
inline constexpr std::uint8_t kCidr0 = 0x84;  // with RTL's low bits: identification word 0x8610
inline constexpr std::uint8_t kCidr1 = 0x10;
inline constexpr std::uint8_t kRevision = 0x11;
inline constexpr std::uint16_t kVersion = 0x4610;
inline constexpr std::uint8_t kChipUnlockKey = 0x5D;
inline constexpr std::uint8_t kChipLockValue = 0x96;
inline constexpr std::uint8_t kNetUnlockKey = 0x27;
inline constexpr std::uint8_t kNetLockValue = 0xB4;
inline constexpr std::uint8_t kPhyUnlockKey = 0xE9;
inline constexpr std::uint8_t kPhyLockValue = 0x4B;
}  // namespace q8610

struct ProtocolError {
  host::Nanos when;
  std::string what;
};

struct ModelCounters {
  std::uint64_t bus_frames = 0;
  std::uint64_t bus_read_frames = 0;
  std::uint64_t bus_write_frames = 0;
  std::uint64_t bus_bytes = 0;          // data-phase bytes
  std::uint64_t dropped_locked_writes = 0;
  std::uint64_t eth_frames_sent = 0;
  std::uint64_t eth_frames_received = 0;  // accepted for this node
  std::uint64_t dropped_datagrams = 0;    // no room in a socket's receive buffer
  std::uint64_t icmp_echo_replies = 0;
  std::uint64_t soft_resets = 0;
  std::uint64_t hard_resets = 0;
};

enum class PhySpeed { mbps10, mbps100 };
enum class PhyDuplex { half, full };

class Q8610Model : public host::BusDevice, public Station {
 public:
  // Attaches itself to `segment` (when not null) and detaches on destruction;
  // with a null segment every frame the chip would send is dropped.
  Q8610Model(host::VirtualClock& clock, Segment* segment);
  ~Q8610Model() override;

  // ---- bus side
  void bus_write(const host::BusFrameInfo& frame, std::span<const std::uint8_t> data) override;
  void bus_read(const host::BusFrameInfo& frame, std::span<std::uint8_t> out) override;

  // ---- Ethernet side
  void on_frame(std::span<const std::uint8_t> frame) override;
  std::string station_name() const override { return "q8610"; }

  // ---- pins
  // The reset pin, active low: held low, the chip ignores the bus (reads 0xFF)
  // and on release returns every register to its reset value.
  void set_reset_pin(bool level_high);

  // ---- scenario settings (backdoor)
  void set_revision(std::uint8_t rtl);
  void set_absent(bool absent);                // every bus read gives 0xFF, writes vanish
  void set_link(bool up);                      // cable and partner present
  void set_link_up_at(host::Nanos when);       // no link until then
  void set_phy_mode(PhySpeed speed, PhyDuplex duplex);
  void soft_reset();                           // as if SYCR0 had been written, over at once
  // Draws every duration the controller contract leaves open (command
  // acceptance, the status after OPEN and CLOSE, PHY access and reset, soft
  // reset, SEND to SENDOK, a datagram showing in Sn_RX_RSR) from a range,
  // under `seed`; without one, the model's fixed values. The same seed and
  // the same inputs give the same run.
  void set_timing_stress(std::optional<std::uint64_t> seed);

  // ---- backdoor reads for tests and the command line
  // Backdoor access, addrsel: offset << 8 | block. Neither checks access
  // rights nor locks nor records anything. poke of Sn_TX_WR or Sn_RX_RD moves
  // the chip's own end of that ring too (an empty ring at that position).
  std::uint8_t peek(std::uint32_t addrsel) const;
  void poke(std::uint32_t addrsel, std::uint8_t value);
  std::uint8_t sysr() const;
  const ModelCounters& counters() const;
  const std::vector<ProtocolError>& protocol_errors() const;
  void clear_protocol_errors();

  // Places a datagram in a socket's receive buffer as the chip stores it
  // (header, source address, port, payload), as if it had come off the wire.
  bool inject_datagram(int socket, std::span<const std::uint8_t> src_ip, std::uint16_t src_port,
                       std::span<const std::uint8_t> payload);
  // Raw receive-buffer contents for socket `socket`, written at the chip's
  // write pointer with RX_RSR grown by their length (for fuzzing the reader).
  bool inject_raw_rx(int socket, std::span<const std::uint8_t> bytes);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace lanrise::sim
