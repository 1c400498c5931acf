// The summary of a run as the world writes it, for worlds that tests build
// and look at without ending the process.
#include <gtest/gtest.h>
#include <net/if.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "Sim/world/world.h"

namespace lanrise::sim {
namespace {

WorldConfig quiet() {
  WorldConfig c;
  c.run_control = false;
  c.echo_console = false;
  return c;
}

std::size_t count_starting(const std::vector<std::string>& lines, const std::string& prefix) {
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
}

// Writes to an unmapped common-block address, one protocol error each.
void bad_writes(World& world, int n) {
  const std::array<std::uint8_t, 1> data{0x55};
  for (int i = 0; i < n; ++i) world.model().bus_write({host::Lanes::dual, false, 0x60, 0xFFF0}, data);
}

TEST(Summary, ListsAFewProtocolErrorsAndCountsTheRest) {
  const struct {
    int errors;
    std::size_t listed;
    const char* rest;  // the line that counts the unlisted ones, or null
  } cases[] = {
      {0, 0, nullptr},
      {static_cast<int>(kSummaryDetailLines), kSummaryDetailLines, nullptr},
      {static_cast<int>(kSummaryDetailLines) + 926, kSummaryDetailLines,
       "lanrise-sim: ... and 926 more protocol errors, not listed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.errors);
    World world(quiet());
    bad_writes(world, c.errors);
    ASSERT_EQ(world.model().protocol_errors().size(), static_cast<std::size_t>(c.errors));
    const auto lines = world.summary_lines(RunEnd::idle);
    EXPECT_EQ(count_starting(lines, "lanrise-sim: protocol errors " + std::to_string(c.errors)), 1u);
    EXPECT_EQ(count_starting(lines, "lanrise-sim: protocol error at "), c.listed);
    EXPECT_EQ(count_starting(lines, "lanrise-sim: ... and "), c.rest ? 1u : 0u);
    if (c.rest) {
      EXPECT_NE(std::find(lines.begin(), lines.end(), c.rest), lines.end());
    }
  }
}

TEST(Summary, SaysWhenTheBootHadNotFinished) {
  const struct {
    RunEnd why;
    bool selftest;
    const char* line;  // or null: no such line
  } cases[] = {
      {RunEnd::max_time, false, "lanrise-sim: boot not finished when the run ended"},
      {RunEnd::stopped, false, "lanrise-sim: boot not finished when the run ended"},
      {RunEnd::max_time, true, "lanrise-sim: self-test not finished when the run ended"},
      {RunEnd::selftest, true, nullptr},
      {RunEnd::firmware_returned, false, nullptr},
  };
  for (const auto& c : cases) {
    WorldConfig config = quiet();
    config.selftest = c.selftest;
    World world(config);
    const auto lines = world.summary_lines(c.why);
    EXPECT_EQ(count_starting(lines, "lanrise-sim: " + std::string(c.selftest ? "self-test" : "boot") + " not finished"),
              c.line ? 1u : 0u)
        << static_cast<int>(c.why);
  }
}

TEST(Summary, ABridgedWorldHasNoSimulatedHosts) {
  WorldConfig config = quiet();
  config.tap_name = "lrnone0";
  config.dhcp_server = true;
  World world(config);
  EXPECT_NE(world.error().find("no simulated host"), std::string::npos) << world.error();
  // Refused before anything was opened: no device was made for it.
  EXPECT_EQ(::if_nametoindex("lrnone0"), 0u);
}

}  // namespace
}  // namespace lanrise::sim
