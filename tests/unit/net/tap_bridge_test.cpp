/*
 * Tests the bridge between the simulated segment and a real TAP device of the Linux kernel. The
 * tests that need a device run in a forked child, which moves into a network namespace of its own
 * and reports through its exit code: 0 for success, kSkip when the system does not allow the
 * setup, any other number for the step that failed. The remaining tests cover interface names and
 * need no device.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "Sim/net/hosts.h"
#include "Sim/net/tap_bridge.h"

namespace lanrise::sim {
namespace {

using namespace std::chrono_literals;

constexpr int kSkip = 77;

// Gives the kernel side of the TAP device 10.77.0.1/24 and brings it up.
bool configure(const std::string& dev) {
  // The socket carries no traffic; the interface ioctls just need one to work on.
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  ifreq ifr{};
  // The structure starts zeroed and at most 15 characters are copied, so the name stays
  // terminated.
  std::strncpy(ifr.ifr_name, dev.c_str(), IFNAMSIZ - 1);
  auto* sin = reinterpret_cast<sockaddr_in*>(&ifr.ifr_addr);
  sin->sin_family = AF_INET;
  ::inet_pton(AF_INET, "10.77.0.1", &sin->sin_addr);
  bool ok = ::ioctl(s, SIOCSIFADDR, &ifr) == 0;
  ::inet_pton(AF_INET, "255.255.255.0", &sin->sin_addr);
  ok = ok && ::ioctl(s, SIOCSIFNETMASK, &ifr) == 0;
  // Address and flags share a union in ifreq, so the flags can only be read once the address and
  // the mask are set. Reading them first lets IFF_UP be added without clearing the others.
  ok = ok && ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP;
  ok = ok && ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  ::close(s);
  return ok;
}

// In a network namespace of its own: the kernel sends a datagram through
// the TAP device to a simulated host, resolving it by ARP across the bridge.
int kernel_reaches_simulated_host() {
  // Moves only the calling process, which is why this runs in a child. Without the privilege for
  // it the test is skipped, not failed.
  if (::unshare(CLONE_NEWNET) != 0) return kSkip;
  host::VirtualClock clock;
  Segment segment{clock};
  TapBridge bridge{segment, "lrtap0"};
  if (!bridge.ok()) return kSkip;
  // The address lies in the /24 given to the device, so the kernel looks for it directly on the
  // link, by ARP, without a gateway.
  SimHost host{segment, "peer", {2, 0, 0, 0, 0x77, 2}, {10, 77, 0, 2}, {255, 255, 255, 0}};
  if (!configure(bridge.device())) return 2;

  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9000);
  ::inet_pton(AF_INET, "10.77.0.2", &to.sin_addr);
  const char msg[] = "across the bridge";
  // Success only means that the kernel took the datagram; it still has to resolve the address
  // first. The terminating zero of the text is left out.
  if (::sendto(s, msg, sizeof msg - 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) return 3;
  // Two clocks have to move: poll deals with the real device, and advancing the virtual clock lets
  // frames cross the segment. The ARP request, its reply and the datagram take several rounds, and
  // the limit of 300 ends the loop if nothing arrives.
  for (int i = 0; i < 300 && host.received_udp().empty(); ++i) {
    bridge.poll(10ms);
    clock.advance(1ms);
  }
  ::close(s);
  if (host.received_udp().size() != 1) return 4;
  const UdpDatagram& d = host.received_udp()[0];
  if (std::string(d.payload.begin(), d.payload.end()) != "across the bridge" || d.dst_port != 9000) return 5;
  if (host.arp_requests_answered() < 1 || bridge.frames_to_device() < 1) return 6;
  return 0;
}

TEST(TapBridge, KernelReachesASimulatedHostThroughTheDevice) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // Leaves with _exit, so the child does not return into the test runner or run the parent's exit
  // handlers.
  if (pid == 0) ::_exit(kernel_reaches_simulated_host());
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A child killed by a signal has no exit code, so a crash fails here and is not mistaken for a
  // numbered step.
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == kSkip) GTEST_SKIP() << "no network namespace or TAP device available";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "step that failed (see the code)";
}

// In a namespace of its own: a device nobody brought up refuses frames, and
// the bridge says so once instead of dropping them without a word.
int down_device_is_reported() {
  if (::unshare(CLONE_NEWNET) != 0) return kSkip;
  host::VirtualClock clock;
  Segment segment{clock};
  // The kernel replaces %d with the first free number, which is 0 in a fresh namespace.
  TapBridge bridge{segment, "lrdown%d"};
  if (!bridge.ok()) return kSkip;
  if (bridge.device() != "lrdown0") return 2;  // the name the kernel gave
  if (bridge.device_up()) return 3;
  int told = 0;
  bridge.on_device_down([&] { ++told; });
  const std::vector<std::uint8_t> frame(60, 0xFF);
  // Both frames are lost and both are counted, but the callback runs only for the first.
  bridge.on_frame(frame);
  bridge.on_frame(frame);
  if (bridge.write_errors() != 2 || bridge.lost_while_down() != 2 || bridge.frames_to_device() != 0) return 4;
  if (told != 1) return 5;
  return 0;
}

TEST(TapBridge, ADeviceThatIsDownIsReportedOnce) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) ::_exit(down_device_is_reported());
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == kSkip) GTEST_SKIP() << "no network namespace or TAP device available";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "step that failed (see the code)";
}

TEST(TapBridge, InterfaceNamesTheKernelRefusesAreCaughtFirst) {
  // Linux allows 15 characters and a terminating zero, hence the pair of names with 15 and 16. A
  // percent sign is accepted only as a single %d, the place for the kernel's number.
  const struct {
    const char* name;
    bool valid;
  } cases[] = {
      {"lrtap0", true},   {"tap%d", true},     {"a-b_c.d", true},    {"fifteen-chars-x", true},
      {"", false},        {"sixteen-chars-xx", false}, {".", false}, {"..", false},
      {"a/b", false},     {"a b", false},      {"a:b", false},       {"a\tb", false},
      {"a\nb", false},    {"a\x1b", false},    {"%", false},         {"a%s", false},
      {"a%d%d", false},   {"%d%", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(interface_name_problem(c.name).empty(), c.valid) << interface_name_problem(c.name);
  }
}

TEST(TapBridge, NameTooLongIsReportedNotOpened) {
  host::VirtualClock clock;
  Segment segment{clock};
  // The name has 29 characters. A bridge that could not open its device must stay off the segment,
  // so that no frames are handed to it.
  TapBridge bridge{segment, "a-name-far-too-long-for-linux"};
  EXPECT_FALSE(bridge.ok());
  EXPECT_NE(bridge.error().find("characters"), std::string::npos) << bridge.error();
  EXPECT_FALSE(segment.attached(&bridge));
}

}  // namespace
}  // namespace lanrise::sim
