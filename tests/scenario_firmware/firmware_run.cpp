/*
 * Runs the firmware's startup and main in a forked child against a simulated world, and hands the
 * parent a decoded result. The child installs a hook on the advance of virtual time; that hook
 * alone ends a normal run, first waiting for the ping line, then for quiet, then for echo replies.
 * Its report goes through a pipe as length-prefixed fields without names or tags, so the write
 * order in the child and the read order in the parent must change together. The parent drains the
 * pipe, reaps the child and only then decodes.
 */
#include "tests/scenario_firmware/firmware_run.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "Platform/host/host_mcu.h"
#include "kel_platform.h"
#include "mh245x_kit.h"
#include "dhcp_internal.h"
#include "user_main.h"

#ifdef LANRISE_COVERAGE
// gcc --coverage writes its counts at exit(), which the child's _Exit skips.
extern "C" void __gcov_dump(void);
#endif

namespace lanrise::testing {

namespace {

using host::Mcu;
using host::Nanos;
using namespace std::chrono_literals;

// Before the ping line nothing ends the run but the limit; looking this often
// costs nothing next to the bus frames in between.
constexpr Nanos kBootCheckStep = 10ms;
constexpr Nanos kPingInterval = 1s;
constexpr Nanos kPingAllowance = 6s;  // ARP, then the echoes and their replies
constexpr std::uint32_t kSocket0Status = 0x003001;  // Sn_SR of socket 0, as an address-select word

// The child's report: fields in a fixed order, each as a length and its bytes.
class Writer {
 public:
  // The length goes out as eight raw bytes in host order, which suits two halves of one forked
  // program: "abc" takes 11 bytes.
  void text(std::string_view s) {
    const std::uint64_t n = s.size();
    out_.append(reinterpret_cast<const char*>(&n), sizeof n);
    out_.append(s);
  }
  // Sent as decimal text, so negative values such as -1 pass through unchanged.
  void number(std::int64_t v) { text(std::to_string(v)); }
  template <std::size_t N>
  void bytes(const std::uint8_t (&b)[N]) {
    text(std::string_view(reinterpret_cast<const char*>(b), N));
  }
  const std::string& data() const { return out_; }

 private:
  std::string out_;
};

// The first field that does not fit clears ok_ for good; after that text() gives empty strings and
// number() gives 0. The caller can therefore decode straight through and test ok() once at the
// end.
class Reader {
 public:
  explicit Reader(std::string data) : in_(std::move(data)) {}
  bool ok() const { return ok_; }
  std::string text() {
    std::uint64_t n = 0;
    if (!ok_ || in_.size() - at_ < sizeof n) return fail();
    std::memcpy(&n, in_.data() + at_, sizeof n);
    at_ += sizeof n;
    // Compared with what is left, because at_ + n could overflow on a damaged length.
    if (in_.size() - at_ < n) return fail();
    std::string s = in_.substr(at_, n);
    at_ += n;
    return s;
  }
  std::int64_t number() {
    const std::string s = text();
    return ok_ && !s.empty() ? std::strtoll(s.c_str(), nullptr, 10) : 0;
  }
  template <std::size_t N>
  void bytes(std::array<std::uint8_t, N>& b) {
    const std::string s = text();
    if (s.size() == N) std::memcpy(b.data(), s.data(), N);
  }

 private:
  std::string fail() {
    ok_ = false;
    return {};
  }
  std::string in_;
  std::size_t at_ = 0;
  bool ok_ = true;
};

// A pipe may accept only part of the data, hence the loop. An error ends it silently, and the
// parent then finds the report short.
void write_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// End of file comes only once every copy of the write end is closed, so the parent must close its
// own copy before calling this.
std::string read_all(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// In the child: builds the world, plays the MCU's reset and runs the firmware
// until the run is judged over, then writes the report and ends the process.
[[noreturn]] void child(const FirmwareRunConfig& config, int fd) {
  sim::WorldConfig wc = config.world;
  wc.run_control = false;
  wc.echo_console = false;
  sim::World world(wc);
  Mcu& mcu = Mcu::instance();
  if (!world.error().empty()) {
    std::fprintf(stderr, "world: %s\n", world.error().c_str());
    std::_Exit(3);
  }
  mcu.redirect_stdout(kel_console_fputc);
  default_net_info.dhcp = config.dhcp ? NETINFO_DHCP : NETINFO_STATIC;

  bool pinging = false;
  std::optional<std::uint32_t> ticks_at_ping_line;
  Nanos ping_end{0};
  // Never returns. With idle false the run was stopped by the limit.
  auto report = [&](bool idle) {
    std::fflush(stdout);  // what the firmware's stream still holds is console
    Writer w;
    w.number(idle ? 1 : 0);
    w.text(world.transcript());
    w.number(world.clock().now().count());
    // -1 means no ping line was seen; the parent keeps only values from 0 up.
    w.number(world.ping_line_time() ? world.ping_line_time()->count() : -1);
    w.number(default_net_info.dhcp);
    w.number(default_net_info.ipmode);
    w.bytes(default_net_info.ip);
    w.bytes(default_net_info.sn);
    w.bytes(default_net_info.gw);
    w.bytes(default_net_info.dns);
    const auto& errors = world.model().protocol_errors();
    w.number(static_cast<std::int64_t>(errors.size()));
    for (const auto& e : errors) w.text(e.what);
    const auto& violations = mcu.wire_violations();
    w.number(static_cast<std::int64_t>(violations.size()));
    for (const auto& v : violations) w.text(v.what);
    w.number(world.pinger().ping_replies());
    w.number(world.model().peek(kSocket0Status));
    w.number(ticks_at_ping_line ? static_cast<std::int64_t>(dhcp_tick_1s - *ticks_at_ping_line) : 0);
    const auto* server = world.dhcp_server();
    w.number(server ? static_cast<std::int64_t>(server->messages().size()) : 0);
    if (server)
      for (const auto& m : server->messages()) w.number(m.type);
    write_all(fd, w.data());
#ifdef LANRISE_COVERAGE
    __gcov_dump();
#endif
    // Called from inside the running firmware, so the process ends here without unwinding the
    // stack or running exit handlers.
    std::_Exit(0);
  };

  mcu.on_advance([&] {
    const Nanos now = world.clock().now();
    // Tested first, so the limit overrides every later phase, pinging included.
    if (now >= config.limit) report(false);
    const auto ping_line = world.ping_line_time();
    if (!ping_line) {
      mcu.set_advance_deadline(std::min(config.limit, now + kBootCheckStep));
      return;
    }
    if (!ticks_at_ping_line) ticks_at_ping_line = dhcp_tick_1s;
    if (pinging) {
      if (world.pinger().ping_replies() >= config.pings || now >= ping_end) report(true);
      return;  // every advance: a reply may come at any time
    }
    // Activity only moves the idle point later, so an early look is harmless.
    const Nanos quiet_at = std::max(world.last_activity(), *ping_line) + config.idle;
    if (now < quiet_at) {
      // With the ping line at 24 s, the last activity at 25 s and an idle time of 2 s, the next
      // look is due at 27 s, or at the limit if that is sooner.
      mcu.set_advance_deadline(std::min(config.limit, quiet_at));
      return;
    }
    const auto address = world.ping_line_address();
    if (config.pings == 0 || !address) report(true);
    pinging = true;
    // Three pings allow 6 + 3 = 9 s. Running out of this time still reports idle, so missing
    // replies show only in the reply count.
    ping_end = now + kPingAllowance + kPingInterval * config.pings;
    world.pinger().ping(*address, config.pings, kPingInterval);
    mcu.set_advance_deadline(Nanos::min());
  });

  SystemInit();
  lanrise_firmware_main();
  std::fprintf(stderr, "the firmware's main returned\n");
  std::_Exit(4);
}

}  // namespace

// Forking gives each run its own copy of the firmware's globals and the Mcu instance, so one run
// leaves nothing behind for the next. A non-empty failure marks a run whose other fields may be
// unset or incomplete.
FirmwareRunResult run_whole_firmware(const FirmwareRunConfig& config) {
  FirmwareRunResult r;
  int fds[2];
  if (::pipe(fds) != 0) {
    r.failure = std::string("pipe: ") + std::strerror(errno);
    return r;
  }
  // Nothing buffered in this process may be written twice by the child.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    r.failure = std::string("fork: ") + std::strerror(errno);
    ::close(fds[0]);
    ::close(fds[1]);
    return r;
  }
  if (pid == 0) {
    ::close(fds[0]);
    child(config, fds[1]);
  }
  ::close(fds[1]);
  // Read before waiting: a report larger than the pipe holds would block the child's write, and
  // waitpid would then never return.
  Reader in(read_all(fds[0]));
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    r.failure = WIFEXITED(status) ? "the run's process exited with " + std::to_string(WEXITSTATUS(status))
                                  : "the run's process was killed by signal " + std::to_string(WTERMSIG(status));
    return r;
  }

  r.ended_idle = in.number() == 1;
  r.console = in.text();
  r.end = Nanos(in.number());
  const std::int64_t ping_line = in.number();
  if (ping_line >= 0) r.ping_line_at = Nanos(ping_line);
  r.record_dhcp = static_cast<std::uint8_t>(in.number());
  r.record_ipmode = static_cast<std::uint8_t>(in.number());
  in.bytes(r.record_ip);
  in.bytes(r.record_sn);
  in.bytes(r.record_gw);
  in.bytes(r.record_dns);
  // Each list is a count followed by its items; testing ok() stops the loop early when the report
  // ends before the count is reached.
  for (std::int64_t n = in.number(); n > 0 && in.ok(); --n) r.protocol_errors.push_back(in.text());
  for (std::int64_t n = in.number(); n > 0 && in.ok(); --n) r.wire_violations.push_back(in.text());
  r.ping_replies = static_cast<int>(in.number());
  r.socket0_status = static_cast<std::uint8_t>(in.number());
  r.dhcp_ticks_after_ping_line = in.number();
  for (std::int64_t n = in.number(); n > 0 && in.ok(); --n) r.dhcp_types.push_back(static_cast<int>(in.number()));
  if (!in.ok()) r.failure = "the run's report was cut short";
  return r;
}

}  // namespace lanrise::testing
