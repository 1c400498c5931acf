// Boot scenarios of the node as a user sees them: lanrise-sim run as its own
// process, console on stdout, summary on stderr, all in virtual time.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "User/config/lanrise_config.h"
#include "tests/scenario/subprocess.h"
#include "tests/support/console_text.h"

namespace {

using lanrise::test::RunResult;

RunResult sim(const std::vector<std::string>& args) { return lanrise::test::run_program(LANRISE_SIM_PATH, args); }

// ---------------------------------------------------------------- expected console texts

using lanrise::testing::console::kBanner;
using lanrise::testing::console::kExampleLine;
using lanrise::testing::console::kStaticRecord;
using lanrise::testing::console::NetSettings;
using lanrise::testing::console::phy_lines;
using lanrise::testing::console::report_and_ping;

std::string static_boot(int mbps = 100, const std::string& duplex = "Full-Duplex", int no_link_lines = 0) {
  std::string s = kBanner + kExampleLine;
  for (int i = 0; i < no_link_lines; ++i) s += "PHY no link\r\n";
  return s + phy_lines(mbps, duplex) + report_and_ping(kStaticRecord);
}

// ---------------------------------------------------------------- summary lines

// The rest of the summary line "lanrise-sim: <key>...", or nullopt.
std::optional<std::string> summary(const RunResult& r, const std::string& key) {
  std::istringstream in(r.err);
  const std::string prefix = "lanrise-sim: " + key;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
  }
  return std::nullopt;
}

// Seconds from a summary value such as "1.106000 s ...".
double seconds(const std::optional<std::string>& value) {
  return value ? std::stod(*value) : -1.0;
}

void expect_clean_model(const RunResult& r) {
  EXPECT_EQ(summary(r, "protocol errors "), "0") << r.err;
  EXPECT_EQ(summary(r, "wire violations "), "0") << r.err;
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// ---------------------------------------------------------------- the boot

TEST(BootScenario, StaticRecordBootsToThePingInvitationByteForByte) {
  const RunResult r = sim({});
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.out, static_boot());
  EXPECT_EQ(r.exit_status, 0) << r.err;
  expect_clean_model(r);
  EXPECT_EQ(summary(r, "run ended by "), "idle");

  // The run ends one idle period (1000 ms) after the boot's last output.
  const double ping_at = seconds(summary(r, "ping line at "));
  const double end_at = seconds(summary(r, "virtual time "));
  EXPECT_GT(ping_at, 2.0) << r.err;  // reset pulse, then two one-second waits at least
  EXPECT_LT(ping_at, 3.0) << r.err;
  EXPECT_NEAR(end_at - ping_at, 1.0, 0.01) << r.err;
  EXPECT_NE(summary(r, "ping line at ")->find("(192.168.1.50)"), std::string::npos) << r.err;
}

struct PhyCase {
  const char* option;
  int mbps;
  const char* duplex;
};

class PhyModeScenario : public ::testing::TestWithParam<PhyCase> {};

TEST_P(PhyModeScenario, ReportsTheNegotiatedSpeedAndDuplex) {
  const PhyCase& c = GetParam();
  const RunResult r = sim({"--phy", c.option});
  EXPECT_EQ(r.out, static_boot(c.mbps, c.duplex));
  EXPECT_EQ(r.exit_status, 0) << r.err;
  expect_clean_model(r);
}

INSTANTIATE_TEST_SUITE_P(Modes, PhyModeScenario,
                         ::testing::Values(PhyCase{"10half", 10, "Half-Duplex"}, PhyCase{"10full", 10, "Full-Duplex"},
                                           PhyCase{"100half", 100, "Half-Duplex"},
                                           PhyCase{"100full", 100, "Full-Duplex"}),
                         [](const auto& info) { return std::string("phy_") + info.param.option; });

TEST(BootScenario, LinkThatComesUpLateIsPolledOnceASecond) {
  // The first link poll comes about 2.1 s after power-on (reset pulse, the
  // identity check's 1 s wait, the link wait's own 1 s); a link that appears
  // at 4.6 s is therefore missed at about 2.1, 3.1 and 4.1 s and found at 5.1 s.
  const RunResult r = sim({"--link-up-ms", "4600"});
  EXPECT_EQ(r.out, static_boot(100, "Full-Duplex", 3));
  EXPECT_EQ(r.exit_status, 0) << r.err;
  expect_clean_model(r);
  const double ping_at = seconds(summary(r, "ping line at "));
  EXPECT_GT(ping_at, 5.0) << r.err;
  EXPECT_LT(ping_at, 6.0) << r.err;
}

struct WrongChipCase {
  std::vector<std::string> args;
  const char* read_value;  // second value of the error line
};

class WrongChipScenario : public ::testing::TestWithParam<WrongChipCase> {};

TEST_P(WrongChipScenario, GivesUpAfterSixAttemptsAndHalts) {
  std::vector<std::string> args = GetParam().args;
  args.insert(args.end(), {"--max-ms", "8000"});
  const RunResult r = sim(args);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.out, kBanner + kExampleLine + "error, Q8610 version is 0x11, but read Q8610 version value = 0x" +
                       GetParam().read_value + "\r\n");
  EXPECT_EQ(r.exit_status, 0) << r.err;
  expect_clean_model(r);
  EXPECT_EQ(summary(r, "ping line "), "never printed");
  // Six one-second attempts after the reset pulse, then the error line.
  const std::string console = summary(r, "console bytes ").value_or("");
  const auto at = console.find("last at ");
  ASSERT_NE(at, std::string::npos) << r.err;
  const double last = std::stod(console.substr(at + 8));
  EXPECT_GT(last, 6.0) << r.err;
  EXPECT_LT(last, 6.5) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Chips, WrongChipScenario,
    ::testing::Values(
        // Identification matches (low bits of 0x21 are those of 0x11): the revision is shown.
        WrongChipCase{{"--chip-revision", "0x21"}, "21"},
        // Low revision bits enter the identification word: 0x10 breaks it, so 0x00.
        WrongChipCase{{"--chip-revision", "0x10"}, "00"},
        // Nothing on the bus: every byte reads 0xFF, the identification fails.
        WrongChipCase{{"--chip-absent"}, "00"}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(BootScenario, PingPhaseGetsEveryEchoAnswered) {
  const RunResult r = sim({"--ping", "3"});
  EXPECT_EQ(r.out, static_boot());
  EXPECT_EQ(r.exit_status, 0) << r.err;
  expect_clean_model(r);
  EXPECT_EQ(summary(r, "ping replies "), "3/3") << r.err;
  EXPECT_EQ(summary(r, "run ended by "), "ping phase");
}

TEST(BootScenario, PingWithoutANodeFailsTheRun) {
  // The boot halts on the identity check, so no address is ever offered to ping.
  const RunResult r = sim({"--chip-absent", "--ping", "2", "--max-ms", "9000"});
  EXPECT_EQ(r.exit_status, 1) << r.err;
  EXPECT_EQ(summary(r, "ping replies "), "0/2") << r.err;
}

struct DhcpCase {
  std::vector<std::string> args;
  std::string leased;         // address the report and the ping line show
  std::string main_messages;  // the main server's view of the exchange
};

class DhcpBootScenario : public ::testing::TestWithParam<DhcpCase> {};

TEST_P(DhcpBootScenario, LeaseFromTheSimulatedServerIsReportedAndPinged) {
  std::vector<std::string> args{"--dhcp", "--ping", "1"};
  args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
  const RunResult r = sim(args);
  ASSERT_FALSE(r.timed_out);
  const NetSettings lease{"DHCP", GetParam().leased, "255.255.255.0", "192.168.1.1", "192.168.1.1"};
  EXPECT_EQ(r.out, kBanner + kExampleLine + phy_lines(100, "Full-Duplex") + "DHCP running\r\nDHCP success!\r\n" +
                       report_and_ping(lease));
  EXPECT_EQ(r.exit_status, 0) << r.err;
  expect_clean_model(r);
  EXPECT_EQ(summary(r, "dhcp messages "), GetParam().main_messages) << r.err;
  EXPECT_EQ(summary(r, "ping replies "), "1/1") << r.err;
  // The lease binds before the node prints the address it holds.
  const double bound = seconds(summary(r, "lease bound at "));
  EXPECT_GT(bound, 0.0) << r.err;
  EXPECT_LT(bound, seconds(summary(r, "ping line at "))) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Servers, DhcpBootScenario,
    ::testing::Values(DhcpCase{{}, "192.168.1.100", "DISCOVER 1, OFFER 1, REQUEST 1, ACK 1"},
                      // The holder answers the probe for .100: the node declines and takes the next.
                      DhcpCase{{"--dhcp-conflict"}, "192.168.1.101", "DISCOVER 2, OFFER 2, REQUEST 2, ACK 2, DECLINE 1"},
                      // Both servers offer; the node takes the first offer, from the main server.
                      DhcpCase{{"--dhcp-second-server"}, "192.168.1.100", "DISCOVER 1, OFFER 1, REQUEST 1, ACK 1"}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

// ---------------------------------------------------------------- self-test

struct SelftestCase {
  std::vector<std::string> args;
  std::string cidr, rtl, chip;
  int result;
  int exit_status;
};

class SelftestScenario : public ::testing::TestWithParam<SelftestCase> {};

TEST_P(SelftestScenario, PrintsIdentityAndReportsTheResult) {
  const SelftestCase& c = GetParam();
  std::vector<std::string> args{"--selftest"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  const RunResult r = sim(args);
  EXPECT_EQ(r.out, "Mode: QSPI_DUAL_MODE\r\nCIDR: 0x" + c.cidr + "\r\nRTL: 0x" + c.rtl + "\r\nCHIP: " + c.chip + "\r\n");
  EXPECT_EQ(summary(r, "selftest result: "), std::to_string(c.result)) << r.err;
  EXPECT_EQ(r.exit_status, c.exit_status) << r.err;
  expect_clean_model(r);
}

INSTANTIATE_TEST_SUITE_P(Chips, SelftestScenario,
                         ::testing::Values(SelftestCase{{}, "8610", "11", "Q8610", 0, 0},
                                           SelftestCase{{"--chip-revision", "0x12"}, "8410", "12", "UNKNOWN", -1, 1},
                                           SelftestCase{{"--chip-absent"}, "FFFF", "FF", "UNKNOWN", -1, 1}),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

// ---------------------------------------------------------------- command line

struct UsageCase {
  std::vector<std::string> args;
  std::string named;  // what the one-line message must name
};

class UsageError : public ::testing::TestWithParam<UsageCase> {};

TEST_P(UsageError, NamesTheBadOptionAndPointsToHelp) {
  const RunResult r = sim(GetParam().args);
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_TRUE(r.out.empty()) << r.out;
  std::istringstream in(r.err);
  std::string first, second, rest;
  std::getline(in, first);
  std::getline(in, second);
  std::getline(in, rest, '\0');
  EXPECT_EQ(first.rfind("lanrise-sim: ", 0), 0u) << r.err;
  EXPECT_NE(first.find(GetParam().named), std::string::npos) << r.err;
  EXPECT_NE(second.find("--help"), std::string::npos) << r.err;
  EXPECT_TRUE(rest.empty()) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Lines, UsageError,
    ::testing::Values(UsageCase{{"--bogus"}, "--bogus"}, UsageCase{{"--phy", "1000full"}, "--phy"},
                      UsageCase{{"--idle-ms", "soon"}, "--idle-ms"}, UsageCase{{"--idle-ms"}, "--idle-ms"},
                      UsageCase{{"--idle-ms", "0"}, "--idle-ms"}, UsageCase{{"--max-ms", "-5"}, "--max-ms"},
                      UsageCase{{"--ping", "3x"}, "--ping"}, UsageCase{{"--chip-revision", "0x100"}, "--chip-revision"},
                      UsageCase{{"--chip-revision", "0xg1"}, "--chip-revision"},
                      UsageCase{{"--dhcp", "--dhcp-loss", "1.5"}, "--dhcp-loss"},
                      UsageCase{{"--dhcp", "--dhcp-loss", "0.5x"}, "--dhcp-loss"},
                      UsageCase{{"--dhcp-server", "dnsmasq"}, "--dhcp-server"},
                      UsageCase{{"--dhcp-nak"}, "--dhcp-nak"},
                      UsageCase{{"--dhcp", "--dhcp-server", "none", "--dhcp-lease", "60"}, "--dhcp-lease"},
                      UsageCase{{"--selftest=yes"}, "--selftest"}, UsageCase{{"--serve-bus", "udp:1:2"}, "--serve-bus"},
                      UsageCase{{"--selftest", "--ping", "1"}, "--ping"}, UsageCase{{"stray"}, "stray"},
                      UsageCase{{"--model-stress", "x"}, "--model-stress"},
                      UsageCase{{"--model-stress", "-1"}, "--model-stress"}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(CommandLine, HelpDocumentsEveryOption) {
  const RunResult r = sim({"--help"});
  EXPECT_EQ(r.exit_status, 0);
  for (const char* option :
       {"--idle-ms", "--max-ms", "--link-up-ms", "--phy", "--chip-revision", "--chip-absent", "--ping", "--selftest",
        "--pcap", "--trace-bus", "--realtime", "--dhcp ", "--dhcp-server", "--dhcp-lease", "--dhcp-delay-ms",
        "--dhcp-loss", "--dhcp-nak", "--dhcp-second-server", "--dhcp-conflict", "--serve-bus", "--tap", "--help",
        "--version", "--model-stress"}) {
    EXPECT_NE(r.out.find(option), std::string::npos) << option;
  }
}

TEST(CommandLine, OptionValueMayFollowAnEqualsSign) {
  const RunResult r = sim({"--phy=10half", "--idle-ms=200"});
  EXPECT_EQ(r.out, static_boot(10, "Half-Duplex"));
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_NEAR(seconds(summary(r, "virtual time ")) - seconds(summary(r, "ping line at ")), 0.2, 0.01) << r.err;
}

// ---------------------------------------------------------------- determinism and outputs

TEST(BootScenario, TwoRunsWithTheSameInputsAreTheSameRun) {
  const auto dir = std::filesystem::temp_directory_path() / ("lanrise-scenario-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::vector<RunResult> runs;
  for (const char* name : {"a", "b"}) {
    const auto base = dir / name;
    runs.push_back(sim({"--ping", "2", "--pcap", base.string() + ".pcap", "--trace-bus", base.string() + ".trace"}));
  }
  for (const auto& r : runs) {
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, static_boot());
  }
  EXPECT_EQ(runs[0].err, runs[1].err);

  const std::string pcap = read_file(dir / "a.pcap");
  const std::string trace = read_file(dir / "a.trace");
  // Classic pcap (micro- or nanosecond stamps), then at least the ARP and echo frames.
  ASSERT_GE(pcap.size(), 24u);
  EXPECT_EQ(pcap.substr(2, 2), std::string("\xb2\xa1", 2));
  EXPECT_GT(pcap.size(), 24u + 4 * 76u);
  EXPECT_EQ(trace.rfind("t=", 0), 0u) << trace.substr(0, 200);
  EXPECT_EQ(pcap, read_file(dir / "b.pcap"));
  EXPECT_EQ(trace, read_file(dir / "b.trace"));
  std::filesystem::remove_all(dir);
}

// The stressed model draws its timings under the seed: the console is the
// same as ever, the bus trace is the seed's own, and the same seed repeats.
TEST(BootScenario, ModelStressSeedNamesOneRunAndChangesOnlyTheTiming) {
  const auto dir = std::filesystem::temp_directory_path() / ("lanrise-stress-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::vector<std::string> traces;
  for (const char* seed : {"5", "5", "6"}) {
    const auto trace = dir / ("seed" + std::string(seed) + "-" + std::to_string(traces.size()) + ".trace");
    const RunResult r = sim({"--model-stress", seed, "--trace-bus", trace.string()});
    EXPECT_EQ(r.out, static_boot());
    EXPECT_EQ(r.exit_status, 0) << r.err;
    expect_clean_model(r);
    EXPECT_EQ(summary(r, "model stress seed "), seed) << r.err;
    traces.push_back(read_file(trace));
  }
  EXPECT_EQ(traces[0], traces[1]);
  EXPECT_NE(traces[0], traces[2]);
  EXPECT_EQ(summary(sim({}), "model stress seed "), std::nullopt) << "the fixed timing says nothing";
  std::filesystem::remove_all(dir);
}

}  // namespace
