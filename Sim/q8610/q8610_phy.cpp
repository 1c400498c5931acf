// The PHY behind the management registers: BMCR, BMSR and the identity,
// the chip-side PHYSR, and the delay of a management access.
#include "q8610/q8610_model_impl.h"

namespace lanrise::sim {

using namespace q8610impl;
// Zeroing phy_reset_until ends a reset still in progress, so BMCR reads its reset value without
// the reset bit.
void Q8610Model::Impl::phy_hard_reset() {
  bmcr = kBmcrReset;
  phycr0 = 0;
  phycr1 = 0;
  phy_reset_until = Nanos{0};
}

// Restores BMCR only; phycr0 and phycr1 keep their values. phy_read() shows the reset bit until
// the deadline passes.
void Q8610Model::Impl::phy_reset(Nanos at) {
  bmcr = kBmcrReset;
  phy_reset_until = at + timings.phy_reset();
}

std::uint16_t Q8610Model::Impl::phy_read(std::uint8_t reg, Nanos at) const {
  switch (reg) {
    case kPhyBmcr: return at < phy_reset_until ? (kBmcrReset | kBmcrRst) : bmcr;
    case kPhyBmsr: return kBmsrBase | (link_up(at) ? (kBmsrLink | kBmsrAnDone) : 0);
    case kPhyId1: return kPhyId1Value;
    case kPhyId2: return kPhyId2Value;
    default: return 0;
  }
}

void Q8610Model::Impl::phy_write(std::uint8_t reg, std::uint16_t v, Nanos at) {
  if (reg != kPhyBmcr) return;  // the status and identity registers are read-only
  // A reset request discards the other bits of the value.
  if (v & kBmcrRst) {
    phy_reset(at);
    return;
  }
  bmcr = v & static_cast<std::uint16_t>(~kBmcrRestartAn);
}

std::uint8_t Q8610Model::Impl::physr() const {
  bool ten, half;
  // With auto-negotiation off BMCR decides alone: speed and duplex bits both clear give 10 Mbps
  // half duplex.
  if (bmcr & kBmcrAne) {
    ten = speed == PhySpeed::mbps10;
    half = duplex == PhyDuplex::half;
  } else {
    ten = (bmcr & kBmcrSpd) == 0;
    half = (bmcr & kBmcrDpx) == 0;
  }
  return static_cast<std::uint8_t>((link_up(now()) ? kPhysrLink : 0) | (ten ? kPhysr10 : 0) |
                                   (half ? kPhysrHalf : 0));
}

// Uses the register number and data latched at the PHYACR write. Clearing phy_cmd makes PHYACR
// read 0 and admits the next access.
void Q8610Model::Impl::complete_phy_access() {
  if (phy_cmd == kPhyacrRead)
    phydor = phy_read(phy_reg, phy_done);
  else
    phy_write(phy_reg, phy_data, phy_done);
  phy_cmd = 0;
}

}  // namespace lanrise::sim
