/*
 * Stands in for the chip behind the driver's hooks, so tests can run register accesses without
 * hardware and inspect the traffic. Once attached, the hooks forward to the current Chip, which
 * answers reads from scripts or stored bytes, applies writes and logs an event for each call.
 * Reset and PHY commands take effect inside the write itself. The query methods derive their
 * results from that log.
 */
#include "spy_chip.h"

namespace spy {

Chip* Chip::current = nullptr;

namespace {
void h_enter() { Chip::current->log(Kind::enter); }
void h_exit() { Chip::current->log(Kind::exit); }
void h_select() { Chip::current->log(Kind::select); }
void h_deselect() { Chip::current->log(Kind::deselect); }
void h_read(std::uint8_t op, std::uint16_t addr, std::uint8_t* buf, std::uint16_t len) {
  Chip::current->on_read(op, addr, buf, len);
}
void h_write(std::uint8_t op, std::uint16_t addr, std::uint8_t* buf, std::uint16_t len) {
  Chip::current->on_write(op, addr, buf, len);
}
}  // namespace

// The hooks carry no context argument, so they find their spy through this one pointer. Keep only
// one Chip alive at a time.
Chip::Chip() { current = this; }
// Whatever the test registered, the driver's defaults are back once the chip
// is gone: an access after this test must not reach a destroyed spy.
Chip::~Chip() {
  reg_kelchip_cris_cbfunc(nullptr, nullptr);
  reg_kelchip_cs_cbfunc(nullptr, nullptr);
  reg_kelchip_qspi_cbfunc(nullptr, nullptr);
  current = nullptr;
}

void Chip::attach() {
  reg_kelchip_cris_cbfunc(h_enter, h_exit);
  reg_kelchip_cs_cbfunc(h_select, h_deselect);
  reg_kelchip_qspi_cbfunc(h_read, h_write);
}

std::uint8_t Chip::read_byte(std::uint32_t a) {
  auto s = scripts_.find(key(a));
  if (s != scripts_.end() && !s->second.empty()) {
    std::uint8_t v = s->second.front();
    // The last value is kept and repeats, so a polling loop can read on after the script has run
    // down.
    if (s->second.size() > 1) s->second.pop_front();
    return v;
  }
  return get(a);
}

void Chip::write_byte(std::uint32_t a, std::uint8_t v) {
  // A lost write changes nothing in the chip but is still logged by the caller.
  if (lose_writes) return;
  set(a, v);
  if (a == _SYCR0_ && v == SYCR0_RST) {
    for (std::uint32_t r : cleared_by_reset) set(r, 0);
  }
  if (a == _PHYACR_) {
    // Five bits select one of 32 PHY registers.
    std::uint8_t reg = get(_PHYRAR_) & 0x1F;
    if (v == PHYACR_READ) {
      std::uint16_t val = phy[reg];
      auto s = phy_script.find(reg);
      if (s != phy_script.end() && !s->second.empty()) {
        val = s->second.front();
        if (s->second.size() > 1) s->second.pop_front();
      }
      set(_PHYDOR_, static_cast<std::uint8_t>(val));
      set(KELCHIP_OFFSET_INC(_PHYDOR_, 1), static_cast<std::uint8_t>(val >> 8));
    } else if (v == PHYACR_WRITE) {
      phy[reg] = static_cast<std::uint16_t>(get(_PHYDIR_) | get(KELCHIP_OFFSET_INC(_PHYDIR_, 1)) << 8);
    }
    set(_PHYACR_, 0);  // the access completes at once
  }
}

void Chip::on_read(std::uint8_t op, std::uint16_t addr, std::uint8_t* buf, std::uint16_t len) {
  Event e{Kind::read, op, addr, {}, len};
  for (std::uint16_t i = 0; i < len; ++i) {
    // The cast wraps the address at 16 bits, so the byte after 0xFFFF comes from 0x0000 of the
    // same block.
    buf[i] = read_byte(addrsel_of(op, static_cast<std::uint16_t>(addr + i)));
    e.data.push_back(buf[i]);
  }
  events_.push_back(std::move(e));
}

void Chip::on_write(std::uint8_t op, std::uint16_t addr, const std::uint8_t* buf, std::uint16_t len) {
  Event e{Kind::write, op, addr, {}, len};
  for (std::uint16_t i = 0; i < len; ++i) {
    write_byte(addrsel_of(op, static_cast<std::uint16_t>(addr + i)), buf[i]);
    e.data.push_back(buf[i]);
  }
  events_.push_back(std::move(e));
}

std::vector<Xfer> Chip::transfers() const {
  std::vector<Xfer> out;
  for (const Event& e : events_) {
    if (e.kind == Kind::read || e.kind == Kind::write) {
      out.push_back(Xfer{e.kind == Kind::write, addrsel_of(e.opcode, e.addr), e.data});
    }
  }
  return out;
}

std::vector<std::uint8_t> Chip::writes_to(std::uint32_t a) const {
  std::vector<std::uint8_t> out;
  for (const Xfer& x : transfers()) {
    // Buffer writes are left out, even when they start at this address.
    if (x.write && x.addrsel == a && x.data.size() == 1) out.push_back(x.data[0]);
  }
  return out;
}

std::size_t Chip::accesses_to(std::uint32_t a) const {
  std::size_t n = 0;
  // Compares start addresses only, so a longer transfer that merely runs across the address is not
  // counted.
  for (const Xfer& x : transfers()) n += x.addrsel == a;
  return n;
}

}  // namespace spy
