// The durations the controller contract leaves to the chip: how long a socket
// command, a PHY management access, a PHY reset and a soft reset take, how
// long SENDOK waits after a datagram's last frame, how late the status after
// OPEN or CLOSE shows, and how late a stored datagram shows in Sn_RX_RSR.
//
// Unstressed, each is the model's fixed value (the run every transcript and
// trace of the project was made with). Under a seed, each event draws its own
// value from a range wide enough to bite a driver that leans on the fixed
// value, from a generator of its own, so that a seed names one run exactly.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "kernel/virtual_clock.h"

namespace lanrise::sim::q8610impl {

class Timings {
 public:
  using Nanos = host::Nanos;

  // Fixed values, also the lower ends of the stressed ranges where a longer
  // wait is the point.
  static constexpr Nanos kCommand = std::chrono::microseconds(1);
  static constexpr Nanos kPhyAccess = std::chrono::microseconds(5);
  static constexpr Nanos kPhyReset = std::chrono::microseconds(100);

  // Stressed ranges, and why they end where they do:
  // - a command: up to ten one-byte frames at the board's bus clock
  //   (2.6 us each), so that a driver reading Sn_CR once, or not at all,
  //   is caught touching the socket while the command is still pending;
  static constexpr Nanos kCommandMin = std::chrono::nanoseconds(500);
  static constexpr Nanos kCommandMax = std::chrono::microseconds(25);
  // - the status after OPEN or CLOSE: up to a dozen one-byte frames after
  //   Sn_CR has gone back to 0 (the socket layer polls Sn_SR for it), longer
  //   than the socket layer takes from an OPEN to its first SEND;
  static constexpr Nanos kStatusLagMax = std::chrono::microseconds(30);
  // - a management access: a clause-22 frame is 64 bits, 25.6 us at a
  //   2.5 MHz management clock; up to 64 us covers a 1 MHz one;
  static constexpr Nanos kPhyAccessMin = std::chrono::microseconds(1);
  static constexpr Nanos kPhyAccessMax = std::chrono::microseconds(64);
  // - a PHY reset: clause 22 allows a PHY half a second to clear its
  //   reset bit;
  static constexpr Nanos kPhyResetMin = std::chrono::microseconds(10);
  static constexpr Nanos kPhyResetMax = std::chrono::milliseconds(500);
  // - a soft reset, for the sockets only: the driver's own sequences go on
  //   with lock and address registers at once and reach a socket register
  //   no sooner than a few frames later, without a poll (there is nothing
  //   to poll), so the range ends short of two frames;
  static constexpr Nanos kSoftResetMax = std::chrono::microseconds(5);
  // - SENDOK after the last frame has left: the chip's own queueing, up to
  //   about the wire time of a full frame and a half;
  static constexpr Nanos kSendOkExtraMax = std::chrono::microseconds(200);
  // - a stored datagram in Sn_RX_RSR: up to the wire time of a full frame,
  //   and half the time just between the two byte reads of a reading.
  static constexpr Nanos kRxShowMax = std::chrono::microseconds(125);

  void set_seed(std::optional<std::uint64_t> seed) {
    seeded_ = seed.has_value();
    state_ = seed.value_or(0);
  }
  bool stressed() const { return seeded_; }

  Nanos command() { return seeded_ ? draw(kCommandMin, kCommandMax) : kCommand; }
  Nanos status_lag() { return seeded_ ? draw(Nanos{0}, kStatusLagMax) : Nanos{0}; }
  Nanos phy_access() { return seeded_ ? draw(kPhyAccessMin, kPhyAccessMax) : kPhyAccess; }
  Nanos phy_reset() { return seeded_ ? draw(kPhyResetMin, kPhyResetMax) : kPhyReset; }
  Nanos soft_reset() { return seeded_ ? draw(Nanos{0}, kSoftResetMax) : Nanos{0}; }
  Nanos send_ok_extra() { return seeded_ ? draw(Nanos{0}, kSendOkExtraMax) : Nanos{0}; }
  Nanos rx_show() { return seeded_ ? draw(Nanos{0}, kRxShowMax) : Nanos{0}; }
  // Whether a stored datagram shows only once a reading of Sn_RX_RSR has
  // taken its high byte, so that the two bytes of that reading disagree.
  bool rx_torn() { return seeded_ && (next() & 1) != 0; }

 private:
  // splitmix64: the same numbers from the same seed on every platform, which
  // the standard library's distributions do not promise.
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // A quarter of the draws at each end of the range, where a driver's
  // assumption breaks first; the rest spread evenly between.
  Nanos draw(Nanos lo, Nanos hi) {
    const std::uint64_t r = next();
    switch (r & 3) {
      case 0: return lo;
      case 1: return hi;
      default: return lo + Nanos(static_cast<Nanos::rep>((r >> 2) % static_cast<std::uint64_t>((hi - lo).count() + 1)));
    }
  }

  bool seeded_ = false;
  std::uint64_t state_ = 0;
};

}  // namespace lanrise::sim::q8610impl
