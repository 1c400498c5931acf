// The firmware's build settings and the model each define the controller's
// lock bytes; a mismatch would let the model refuse every protected write.
#include <gtest/gtest.h>

#include <set>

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

// A key equal to another register's lock value, or to what an idle bus
// reads, would let a stray or misdirected write change a lock.
TEST(IdentityValues, LockKeysAndValuesAreDistinctAndNeverIdleBusBytes) {
  const unsigned keys[] = {Q8610_CHPLCKR_UNLOCK_KEY, Q8610_NETLCKR_UNLOCK_KEY, Q8610_PHYLCKR_UNLOCK_KEY};
  const unsigned values[] = {Q8610_CHPLCKR_LOCK_VALUE, Q8610_NETLCKR_LOCK_VALUE, Q8610_PHYLCKR_LOCK_VALUE};
  std::set<unsigned> all;
  for (unsigned b : keys) all.insert(b);
  for (unsigned b : values) all.insert(b);
  EXPECT_EQ(all.size(), 6u) << "six distinct bytes, so no unlock key equals any lock value";
  EXPECT_FALSE(all.count(0x00));
  EXPECT_FALSE(all.count(0xFF));
}

// The default MAC prefix is a locally administered unicast one, so no
// simulated node claims a vendor's block.
TEST(IdentityValues, DefaultPrefixIsLocalUnicast) {
  EXPECT_EQ(LANRISE_OUI_0 & 0x01, 0) << "multicast bit clear";
  EXPECT_EQ(LANRISE_OUI_0 & 0x02, 0x02) << "local bit set";
}

}  // namespace
