// Frames the node sends and receives, as an independent dissector sees them:
// every capture is read back with tshark, which must find well-formed
// Ethernet/IPv4/UDP with correct checksums and, for a lease, the DHCP fields
// the client is built to send.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "Sim/world/world.h"
#include "kel_interface.h"
#include "kel_platform.h"
#include "kelchip_conf.h"
#include "mh245x_kit.h"
#include "socket.h"
#include "tests/support/firmware_bringup.h"

namespace {

namespace fs = std::filesystem;

bool have_tshark() { return std::system("command -v tshark >/dev/null 2>&1") == 0; }

// Runs a shell command and returns what it printed on stdout.
std::string run(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  std::array<char, 4096> chunk{};
  size_t n;
  while ((n = fread(chunk.data(), 1, chunk.size(), p)) > 0) out.append(chunk.data(), n);
  pclose(p);
  return out;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

fs::path scratch(const std::string& name) {
  const fs::path dir = fs::temp_directory_path() / ("lanrise-capture-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  return dir / name;
}

// Frames tshark flags: malformed, or a checksum it computed and found wrong.
std::string bad_frames(const fs::path& pcap, const std::string& except = "") {
  // A checksum status of 0 is tshark's "Bad".
  std::string filter = "(_ws.malformed || _ws.expert.severity >= error || ip.checksum.status == 0 || "
                       "udp.checksum.status == 0 || icmp.checksum.status == 0)";
  if (!except.empty()) filter += " && !(" + except + ")";
  return run("timeout 60 tshark -r '" + pcap.string() +
             "' -o ip.check_checksum:TRUE -o udp.check_checksum:TRUE -Y '" + filter + "' 2>&1 | grep -v 'Running as user'");
}

TEST(Capture, UdpEchoRoundTripIsWellFormedOnTheWire) {
  if (!have_tshark()) GTEST_SKIP() << "tshark is not installed";
  const fs::path pcap = scratch("echo.pcap");
  {
    lanrise::sim::WorldConfig config;
    config.run_control = false;
    config.echo_console = false;
    config.pcap_path = pcap.string();
    lanrise::sim::World world(config);
    lanrise::testing::bring_up_firmware(
        lanrise::testing::static_record({192, 168, 1, 50}, {255, 255, 255, 0}, lanrise::testing::kNodeMac));

    world.pinger().set_udp_echo(7);
    ASSERT_EQ(socket(1, Sn_MR_UDP, 40000, 0), 1);
    std::vector<uint8_t> data(1000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);
    lanrise::sim::Ip4 dst = lanrise::sim::kPingerIp;
    ASSERT_EQ(sendto_Q8x10(1, data.data(), static_cast<uint16_t>(data.size()), dst.data(), 7, 4), 1000);
    std::array<uint8_t, 2048> buf{};
    uint8_t from[4] = {};
    uint16_t port = 0;
    uint8_t alen = 0;
    ASSERT_EQ(recvfrom_Q8x10(1, buf.data(), buf.size(), from, &port, &alen), 1000);
    EXPECT_EQ(std::memcmp(buf.data(), data.data(), data.size()), 0);
    uint8_t sn = 1;
    close(sn);
    EXPECT_TRUE(world.model().protocol_errors().empty());
  }

  EXPECT_EQ(bad_frames(pcap), "");
  // Both directions of the echo, IPv4/UDP with the lengths sent.
  const auto udp = lines(run("tshark -r '" + pcap.string() +
                             "' -o udp.check_checksum:TRUE -Y 'udp.port == 7' -T fields -e ip.src -e udp.srcport "
                             "-e udp.dstport -e udp.length -e udp.checksum.status 2>/dev/null"));
  ASSERT_EQ(udp.size(), 2u);
  EXPECT_EQ(udp[0], "192.168.1.50\t40000\t7\t1008\t1");
  EXPECT_EQ(udp[1], "192.168.1.10\t7\t40000\t1008\t1");
  fs::remove_all(pcap.parent_path());
}

TEST(Capture, LeaseShowsTheFourMessagesWithTheClientsFields) {
  if (!have_tshark()) GTEST_SKIP() << "tshark is not installed";
  const fs::path pcap = scratch("lease.pcap");
  const std::string console =
      run(std::string(LANRISE_SIM_PATH) + " --dhcp --pcap '" + pcap.string() + "' 2>/dev/null");
  ASSERT_NE(console.find("DHCP success!"), std::string::npos) << console;

  EXPECT_EQ(bad_frames(pcap), "");
  // Nobody holds the offered address: the conflict probe's ARP requests go
  // unanswered (the first and three retries), so its datagram never leaves.
  const auto probe = lines(run("tshark -r '" + pcap.string() +
                               "' -Y 'arp.opcode == 1 && arp.dst.proto_ipv4 == 192.168.1.100' -T fields "
                               "-e arp.src.proto_ipv4 2>/dev/null"));
  EXPECT_EQ(probe, std::vector<std::string>(4, "0.0.0.0"));
  EXPECT_EQ(lines(run("tshark -r '" + pcap.string() + "' -Y 'udp.dstport == 5000' 2>/dev/null")).size(), 0u);

  const auto dhcp = lines(run("tshark -r '" + pcap.string() +
                              "' -Y dhcp -T fields -e dhcp.option.dhcp -e udp.length "
                              "-e dhcp.option.hostname -e dhcp.hw.mac_addr "
                              "-e dhcp.flags.bc 2>/dev/null"));
  ASSERT_EQ(dhcp.size(), 4u) << run("tshark -r '" + pcap.string() + "' 2>&1");
  // chaddr, then the client identifier's hardware address (tshark lists both).
  const std::string mac = lanrise::testing::mac_text(lanrise::testing::kNodeMac, false);
  const std::string kClient = "\t556\tKelvra122212\t" + mac + "," + mac + "\t";
  EXPECT_EQ(dhcp[0].substr(0, 1), "1");  // DISCOVER
  EXPECT_EQ(dhcp[0].substr(1), kClient + "1");
  EXPECT_EQ(dhcp[1].substr(0, 1), "2");  // OFFER
  EXPECT_EQ(dhcp[2].substr(0, 1), "3");  // REQUEST
  EXPECT_EQ(dhcp[2].substr(1), kClient + "1");
  EXPECT_EQ(dhcp[3].substr(0, 1), "5");  // ACK
  fs::remove_all(pcap.parent_path());
}

}  // namespace
