// The boot of a node whose record asks for DHCP when no server answers: the
// client gives up, the record's static settings are applied again, and the
// report, the ping line and the controller all show them.
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <sstream>
#include <string>

#include "User/config/lanrise_config.h"
#include "tests/scenario/subprocess.h"

namespace {

using lanrise::test::RunResult;

std::optional<std::string> summary(const RunResult& r, const std::string& key) {
  std::istringstream in(r.err);
  const std::string prefix = "lanrise-sim: " + key;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
  }
  return std::nullopt;
}

std::string node_mac() {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02X:%02X:%02X:12:22:12", LANRISE_OUI_0, LANRISE_OUI_1, LANRISE_OUI_2);
  return buf;
}

TEST(BootWithoutADhcpServer, FallsBackToTheStaticRecordAndAnswersPingThere) {
  const RunResult r = lanrise::test::run_program(LANRISE_SIM_PATH, {"--dhcp", "--dhcp-server", "none", "--ping", "1"},
                                                 std::chrono::seconds(240));
  ASSERT_FALSE(r.timed_out);
  const std::string separator = std::string(100, '=') + "\r\n";
  EXPECT_EQ(r.out, "\r\nMH2457 Q8610 QSPI example start\r\n"
                   "Q8610 Lanrise example\r\n"
                   "PHY link\r\n"
                   "The current Mbtis speed : 100Mbps\r\n"
                   "The current Duplex Mode : Full-Duplex\r\n"
                   "DHCP running\r\n"
                   "DHCP fail!\r\n" +
                       separator +
                       " Q8610 network configuration : static\r\n\r\n"
                       " MAC         : " + node_mac() + "\r\n"
                       " IP          : 192.168.1.50\r\n"
                       " Subnet Mask : 255.255.255.0\r\n"
                       " Gateway     : 192.168.1.1\r\n"
                       " DNS         : 8.8.8.8\r\n" +
                       separator + "\r\n" + "please try ping 192.168.1.50\r\n");
  EXPECT_EQ(r.exit_status, 0) << r.err;
  // The controller holds the static address again: the pinger's ARP request
  // for 192.168.1.50 is answered, and so is the echo.
  EXPECT_EQ(summary(r, "ping replies "), "1/1") << r.err;
  EXPECT_EQ(summary(r, "protocol errors "), "0") << r.err;
  EXPECT_EQ(summary(r, "wire violations "), "0") << r.err;
  // Three DISCOVERs eleven seconds apart, given up at the check after the
  // third: 22 s after the boot's 2.15 s to the DHCP branch.
  const auto ping_line = summary(r, "ping line at ");
  ASSERT_TRUE(ping_line.has_value()) << r.err;
  const double at = std::stod(*ping_line);
  EXPECT_GT(at, 24.0) << r.err;
  EXPECT_LT(at, 24.5) << r.err;
}

}  // namespace
