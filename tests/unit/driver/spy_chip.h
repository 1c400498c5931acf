// A register-level fake Q8610 behind the driver's hooks: it records every hook
// call in order and serves reads from a byte map per (block, offset), with
// optional scripted read sequences and a small clause 22 PHY behind the
// management registers.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <deque>
#include <functional>
#include <string>
#include <map>
#include <span>
#include <utility>
#include <vector>

#include "kelchip_conf.h"

namespace spy {

enum class Kind { enter, select, read, write, deselect, exit };

struct Event {
  Kind kind;
  std::uint8_t opcode = 0;
  std::uint16_t addr = 0;
  std::vector<std::uint8_t> data{};  // bytes moved (read: as returned)
  std::uint16_t len = 0;
  bool operator==(const Event&) const = default;
};

// One single-byte or buffer transfer as the test wants to see it.
struct Xfer {
  bool write;
  std::uint32_t addrsel;
  std::vector<std::uint8_t> data;
  bool operator==(const Xfer&) const = default;
};

class Chip {
 public:
  Chip();
  ~Chip();
  Chip(const Chip&) = delete;
  Chip& operator=(const Chip&) = delete;

  // Registers all three hook pairs with the driver.
  void attach();

  void set(std::uint32_t addrsel, std::uint8_t v) { mem_[key(addrsel)] = v; }
  void set16(std::uint32_t addrsel, std::uint16_t v) {
    set(addrsel, static_cast<std::uint8_t>(v >> 8));
    set(KELCHIP_OFFSET_INC(addrsel, 1), static_cast<std::uint8_t>(v));
  }
  void set_bytes(std::uint32_t addrsel, std::span<const std::uint8_t> bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i) set(KELCHIP_OFFSET_INC(addrsel, i), bytes[i]);
  }
  std::uint8_t get(std::uint32_t addrsel) const {
    auto it = mem_.find(key(addrsel));
    return it == mem_.end() ? 0 : it->second;
  }
  std::uint16_t get16(std::uint32_t addrsel) const {
    return static_cast<std::uint16_t>(get(addrsel) << 8 | get(KELCHIP_OFFSET_INC(addrsel, 1)));
  }
  // Successive reads of this byte return these values; the last one sticks.
  void script(std::uint32_t addrsel, std::vector<std::uint8_t> values) {
    scripts_[key(addrsel)] = std::deque<std::uint8_t>(values.begin(), values.end());
  }

  std::uint16_t phy[32] = {};
  std::map<std::uint8_t, std::deque<std::uint16_t>> phy_script;  // per PHY register, reads
  bool lose_writes = false;
  // Called when SYCR0 gets the reset command.
  std::vector<std::uint32_t> cleared_by_reset;

  const std::vector<Event>& events() const { return events_; }
  std::vector<Xfer> transfers() const;
  std::vector<std::uint8_t> writes_to(std::uint32_t addrsel) const;
  std::size_t accesses_to(std::uint32_t addrsel) const;
  void clear_log() { events_.clear(); }

  static Chip* current;

  void on_read(std::uint8_t opcode, std::uint16_t addr, std::uint8_t* buf, std::uint16_t len);
  void on_write(std::uint8_t opcode, std::uint16_t addr, const std::uint8_t* buf, std::uint16_t len);
  void log(Kind k) { events_.push_back(Event{k}); }

 private:
  static std::pair<std::uint8_t, std::uint16_t> key(std::uint32_t addrsel) {
    return {static_cast<std::uint8_t>(addrsel & 0xFF), static_cast<std::uint16_t>((addrsel >> 8) & 0xFFFF)};
  }
  std::uint8_t read_byte(std::uint32_t addrsel);
  void write_byte(std::uint32_t addrsel, std::uint8_t v);

  std::map<std::pair<std::uint8_t, std::uint16_t>, std::uint8_t> mem_;
  std::map<std::pair<std::uint8_t, std::uint16_t>, std::deque<std::uint8_t>> scripts_;
  std::vector<Event> events_;
};

// The address-select word of a frame: offset << 8 | block.
inline std::uint32_t addrsel_of(std::uint8_t opcode, std::uint16_t addr) {
  return static_cast<std::uint32_t>(addr) << 8 | (opcode & 0x1Fu);
}

// Runs `check` in a fresh run of this test binary (the threadsafe death-test
// style re-executes it), for what holds only before any test has changed the
// driver's state: the record and RAM copies the image starts with.
inline void expect_in_fresh_process(const std::function<bool()>& check) {
  const std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(check() ? 0 : 1), ::testing::ExitedWithCode(0), "");
  GTEST_FLAG_SET(death_test_style, style);
}

}  // namespace spy
