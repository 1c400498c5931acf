// lanrise-sim's command line, run as its own process in virtual time: which
// lines it refuses and how, how every run ends, and what it says when an
// output cannot be written.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/scenario/subprocess.h"

namespace {

namespace fs = std::filesystem;
using lanrise::test::RunOptions;
using lanrise::test::RunResult;

RunResult sim(const std::vector<std::string>& args, const RunOptions& options = {}) {
  return lanrise::test::run_program(LANRISE_SIM_PATH, args, options);
}

// The rest of the summary line "lanrise-sim: <key>...", or nullopt.
std::optional<std::string> summary(const RunResult& r, const std::string& key) {
  std::istringstream in(r.err);
  const std::string prefix = "lanrise-sim: " + key;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
  }
  return std::nullopt;
}

bool has_line(const RunResult& r, const std::string& key) { return summary(r, key).has_value(); }

// A folder of its own for the files a test writes, removed afterwards.
class TempDir {
 public:
  TempDir() : path_(fs::temp_directory_path() / ("lanrise-cli-" + std::to_string(::getpid()) + "-" + std::to_string(next_++))) {
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string file(const std::string& name) const { return (path_ / name).string(); }
  const fs::path& path() const { return path_; }

 private:
  static inline int next_ = 0;
  fs::path path_;
};

// ---------------------------------------------------------------- usage errors

struct Refused {
  std::vector<std::string> args;
  std::string says;  // the message must contain this
};

std::string joined(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) out += (out.empty() ? "" : " ") + a;
  return out;
}
void PrintTo(const Refused& c, std::ostream* os) { *os << joined(c.args); }

class RefusedLine : public ::testing::TestWithParam<Refused> {};

TEST_P(RefusedLine, IsAUsageErrorThatSaysWhy) {
  TempDir dir;
  std::vector<std::string> args = GetParam().args;
  // "@" stands for the test's own folder, so path cases write nowhere else.
  for (auto& a : args) {
    if (a.rfind('@', 0) == 0) a = dir.path().string() + a.substr(1);
  }
  const RunResult r = sim(args);
  EXPECT_EQ(r.exit_status, 2) << r.err;
  EXPECT_TRUE(r.out.empty()) << r.out;
  std::istringstream in(r.err);
  std::string first;
  std::getline(in, first);
  EXPECT_EQ(first.rfind("lanrise-sim: ", 0), 0u) << r.err;
  EXPECT_NE(first.find(GetParam().says), std::string::npos) << r.err;
  // Nothing was created for a line that was refused.
  EXPECT_TRUE(fs::is_empty(dir.path())) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Lines, RefusedLine,
    ::testing::Values(
        // Names no interface can have.
        Refused{{"--tap", "a/b"}, "invalid interface name"}, Refused{{"--tap", "a b"}, "invalid interface name"},
        Refused{{"--tap", "a:b"}, "invalid interface name"}, Refused{{"--tap", "."}, "invalid interface name"},
        Refused{{"--tap", ".."}, "invalid interface name"}, Refused{{"--tap", "%"}, "invalid interface name"},
        Refused{{"--tap", "a%d%d"}, "invalid interface name"}, Refused{{"--tap", "tab\tx"}, "invalid interface name"},
        Refused{{"--tap", "sixteen-chars-xx"}, "at most 15"},
        // Simulated hosts stay off a real network.
        Refused{{"--tap", "lr0", "--dhcp", "--dhcp-server", "sim"}, "rogue DHCP server"},
        Refused{{"--tap", "lr0", "--dhcp", "--dhcp-nak"}, "--dhcp-nak configures the simulated DHCP server"},
        Refused{{"--tap", "lr0", "--ping", "3"}, "ping the node from the real side"},
        // Options with no effect in the mode asked for.
        Refused{{"--tap", "lr0", "--selftest"}, "--tap cannot be used with --selftest"},
        Refused{{"--tap", "lr0", "--idle-ms", "500"}, "--idle-ms has no effect with --tap"},
        Refused{{"--serve-bus", "tcp:127.0.0.1:0", "--idle-ms", "500"}, "--idle-ms has no effect with --serve-bus"},
        Refused{{"--selftest", "--idle-ms", "500"}, "--idle-ms has no effect with --selftest"},
        Refused{{"--serve-bus-remote"}, "needs --serve-bus"},
        // One file cannot be both outputs, however it is spelt.
        Refused{{"--pcap", "@/out", "--trace-bus", "@/out"}, "name the same file"},
        Refused{{"--pcap", "@/out", "--trace-bus", "@/./out"}, "name the same file"},
        Refused{{"--pcap", "@/sub/../out", "--trace-bus", "@//out"}, "name the same file"},
        // Ranges say where they start.
        Refused{{"--idle-ms", "0"}, "from 1 to"}, Refused{{"--ping", "0"}, "from 1 to"},
        Refused{{"--dhcp", "--dhcp-lease", "0"}, "from 1 to"}, Refused{{"--max-ms", "-1"}, "from 0 to"},
        // Revision bytes are hexadecimal.
        Refused{{"--chip-revision", "100"}, "hexadecimal byte"}, Refused{{"--chip-revision", "0x"}, "hexadecimal byte"},
        Refused{{"--chip-revision", "-1"}, "hexadecimal byte"}, Refused{{"--chip-revision", "+11"}, "hexadecimal byte"},
        Refused{{"--chip-revision", "0xg1"}, "hexadecimal byte"},
        // The bus server's address: loopback only, a name that resolves.
        Refused{{"--serve-bus", "tcp:0.0.0.0:0", "--max-ms", "100"}, "not a loopback address"},
        Refused{{"--serve-bus", "tcp:lanrise-no-such-host.invalid:0", "--max-ms", "100"}, "cannot resolve"},
        Refused{{"--serve-bus", "tcp:::1:5555"}, "in brackets"},
        Refused{{"--serve-bus", "tcp:[127.0.0.1]:5555"}, "not an IPv6 address"}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(CommandLine, HelpStatesTheCapAndWhatATapRunLeavesOut) {
  const RunResult r = sim({"--help"});
  EXPECT_EQ(r.exit_status, 0);
  for (const char* text : {"default 600000, ten virtual minutes; 0: no cap", "--serve-bus-remote",
                           "no\n                          simulated DHCP server", "no\n                          simulated pinger",
                           "hexadecimal"}) {
    EXPECT_NE(r.out.find(text), std::string::npos) << text;
  }
}

TEST(CommandLine, TwoDifferentOutputFilesAreFine) {
  TempDir dir;
  const RunResult r = sim({"--pcap", dir.file("a.pcap"), "--trace-bus", dir.file("a.trace")});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_GT(fs::file_size(dir.file("a.trace")), 0u);
}

// ---------------------------------------------------------------- how runs end

struct RevisionCase {
  std::string value;
  bool boots;  // true: ping line; false: the version error naming `shown`
  std::string shown;
};
void PrintTo(const RevisionCase& c, std::ostream* os) { *os << c.value; }

class ChipRevision : public ::testing::TestWithParam<RevisionCase> {};

TEST_P(ChipRevision, IsReadAsHexadecimal) {
  const RunResult r = sim({"--chip-revision", GetParam().value});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  if (GetParam().boots) {
    EXPECT_NE(r.out.find("please try ping"), std::string::npos) << r.out;
  } else {
    EXPECT_NE(r.out.find("read Q8610 version value = 0x" + GetParam().shown + "\r\n"), std::string::npos) << r.out;
  }
}

INSTANTIATE_TEST_SUITE_P(Values, ChipRevision,
                         ::testing::Values(RevisionCase{"11", true, ""}, RevisionCase{"0x11", true, ""},
                                           RevisionCase{"0X11", true, ""}, RevisionCase{"21", false, "21"},
                                           RevisionCase{"0x21", false, "21"}),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

struct EndCase {
  std::string name;
  std::vector<std::string> args;
  int exit_status;
  std::string ended_by;
  std::string virtual_time;  // empty: not checked
  std::optional<std::string> unfinished;  // the "... not finished" line, or none
};
void PrintTo(const EndCase& c, std::ostream* os) { *os << joined(c.args); }

class RunEnds : public ::testing::TestWithParam<EndCase> {};

TEST_P(RunEnds, WithATruthfulStatusAndSummary) {
  const EndCase& c = GetParam();
  const RunResult r = sim(c.args);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_status, c.exit_status) << r.err;
  EXPECT_EQ(summary(r, "run ended by "), c.ended_by) << r.err;
  if (!c.virtual_time.empty()) {
    EXPECT_EQ(summary(r, "virtual time "), c.virtual_time + " s") << r.err;
  }
  if (c.unfinished) {
    EXPECT_TRUE(has_line(r, *c.unfinished + " not finished when the run ended")) << r.err;
  } else {
    EXPECT_EQ(r.err.find("not finished"), std::string::npos) << r.err;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Runs, RunEnds,
    ::testing::Values(
        // A link that never comes up: the default cap of ten virtual minutes.
        EndCase{"LinkNeverUp", {"--link-up-ms", "700000"}, 1, "max-ms", "600.000000", "boot"},
        // A server that NAKs every REQUEST, under an explicit cap.
        EndCase{"NakedForEver", {"--dhcp", "--dhcp-nak", "--max-ms", "6000"}, 1, "max-ms", "6.000000", "boot"},
        // The cap falls inside the identity check's one-second wait, and ends it there.
        EndCase{"CapInsideAWait", {"--max-ms", "1500"}, 1, "max-ms", "1.500000", "boot"},
        // The cap falls inside the reset pulse of the self-test.
        EndCase{"SelftestCutOff", {"--selftest", "--max-ms", "50"}, 1, "max-ms", "0.050000", "self-test"},
        EndCase{"SelftestInTime", {"--selftest", "--max-ms", "5000"}, 0, "selftest", "", std::nullopt},
        // A boot that finished, then the cap: a clean run.
        EndCase{"CapAfterTheBoot", {"--idle-ms", "100000", "--max-ms", "5000"}, 0, "max-ms", "5.000000", std::nullopt},
        // No cap at all: the run ends as it always did.
        EndCase{"NoCap", {"--max-ms", "0"}, 0, "idle", "3.153034", std::nullopt}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------- outputs that fail

struct OutputCase {
  std::string name;
  std::vector<std::string> args;  // "@" stands for the test's folder
  std::optional<std::string> stdout_path;
  std::optional<long> file_size_limit;
  std::string says;  // a line of stderr contains this
};
void PrintTo(const OutputCase& c, std::ostream* os) { *os << joined(c.args); }

class OutputFailure : public ::testing::TestWithParam<OutputCase> {};

TEST_P(OutputFailure, EndsTheRunWithAReasonAndExitOne) {
  const OutputCase& c = GetParam();
  TempDir dir;
  std::vector<std::string> args = c.args;
  for (auto& a : args) {
    if (a.rfind('@', 0) == 0) a = dir.path().string() + a.substr(1);
  }
  RunOptions options;
  options.stdout_path = c.stdout_path;
  options.file_size_limit = c.file_size_limit;
  const RunResult r = sim(args, options);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_status, 1) << r.err;
  std::string says = c.says;
  if (const auto at = says.find('@'); at != std::string::npos) says.replace(at, 1, dir.path().string());
  EXPECT_NE(r.err.find(says), std::string::npos) << r.err;
  if (c.file_size_limit) {
    for (const auto& e : fs::directory_iterator(dir.path()))
      EXPECT_LE(fs::file_size(e.path()), static_cast<std::uintmax_t>(*c.file_size_limit)) << e.path();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, OutputFailure,
    ::testing::Values(
        OutputCase{"TraceToAFullDevice", {"--trace-bus", "/dev/full"}, {}, {},
                   "cannot write the bus trace file '/dev/full': No space left on device"},
        OutputCase{"CaptureToAFullDevice", {"--pcap", "/dev/full"}, {}, {},
                   "cannot write the capture file '/dev/full': No space left on device"},
        OutputCase{"TraceWhereNoFileCanBe", {"--trace-bus", "/proc/lanrise-x"}, {}, {},
                   "cannot write the bus trace file '/proc/lanrise-x': No such file or directory"},
        OutputCase{"ConsoleToAFullDevice", {}, "/dev/full", {},
                   "cannot write the console to stdout: No space left on device"},
        OutputCase{"HelpToAFullDevice", {"--help"}, "/dev/full", {}, "cannot write to stdout: No space left on device"},
        OutputCase{"TraceCutBySizeLimit", {"--trace-bus", "@/t"}, {}, 2000,
                   "cannot write the bus trace file '@/t': File too large"},
        OutputCase{"CaptureCutBySizeLimit", {"--ping", "3", "--pcap", "@/p"}, {}, 300,
                   "cannot write the capture file '@/p': File too large"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
