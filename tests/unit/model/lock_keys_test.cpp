// The firmware's build settings and the model each define the controller's
// lock bytes; a mismatch would let the model refuse every protected write.
#include <gtest/gtest.h>

#include "lanrise_config.h"
#include "Sim/q8610/q8610_model.h"

namespace {

namespace q = lanrise::sim::q8610;

TEST(ModelLockKeys, FirmwareAndModelAgree) {
  struct Pair {
    const char* name;
    unsigned firmware;
    unsigned model;
  };
  const Pair pairs[] = {
      {"chip unlock", Q8610_CHPLCKR_UNLOCK_KEY, q::kChipUnlockKey},
      {"chip lock", Q8610_CHPLCKR_LOCK_VALUE, q::kChipLockValue},
      {"net unlock", Q8610_NETLCKR_UNLOCK_KEY, q::kNetUnlockKey},
      {"net lock", Q8610_NETLCKR_LOCK_VALUE, q::kNetLockValue},
      {"phy unlock", Q8610_PHYLCKR_UNLOCK_KEY, q::kPhyUnlockKey},
      {"phy lock", Q8610_PHYLCKR_LOCK_VALUE, q::kPhyLockValue},
  };
  for (const Pair& p : pairs) EXPECT_EQ(p.firmware, p.model) << p.name;
}

}  // namespace
