// lanrise-sim against peers on this machine, in real time: bus clients on
// loopback (well-behaved, silent, greedy, rude) and a capture reader that
// leaves.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bus_link/bus_protocol.h"
#include "tests/scenario/subprocess.h"

namespace {

namespace bus = lanrise_bus;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using lanrise::test::RunOptions;
using lanrise::test::RunResult;

// Encodes into a buffer of the largest message size, then cuts it to the length encode() returns,
// so that size() is exactly what goes on the wire.
Bytes message(std::uint8_t type, std::uint8_t seq, const Bytes& payload) {
  Bytes out(bus::kMaxMessage);
  out.resize(bus::encode(out.data(), type, seq, payload.data(), payload.size()));
  return out;
}

// The payload is the version byte followed by the name's characters, with no terminator. It takes
// sequence number 0; the requests in the tests below start at 1.
Bytes hello(const std::string& name = "test") {
  Bytes p{bus::kVersion};
  p.insert(p.end(), name.begin(), name.end());
  return message(bus::kHello, 0, p);
}

// Owns one descriptor and closes it at the end of the scope; -1 stands for none. It can't be
// copied, because two owners would close the same number twice, and the second close could hit a
// descriptor opened in between. A failed connect_to() can be wrapped as it is.
class Socket {
 public:
  explicit Socket(int fd = -1) : fd_(fd) {}
  ~Socket() { reset(); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Connects to 127.0.0.1:port; -1 when refused.
int connect_to(std::uint16_t port, int rcvbuf = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Set before connect, because TCP settles its window scaling in the handshake and a later change
  // would not be fully reflected in it.
  if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// True when a single send took the whole message; a partial send counts as failure. MSG_NOSIGNAL
// makes a closed peer an error return here, where SIGPIPE would end the test program.
bool send_bytes(int fd, const Bytes& b) {
  return ::send(fd, b.data(), b.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(b.size());
}

// The first byte of an answer within `limit`.
bool answered(int fd, std::chrono::milliseconds limit = 3000ms) {
  pollfd p{fd, POLLIN, 0};
  std::uint8_t b;
  // MSG_PEEK leaves the byte in the queue for a later read. If the server closes instead of
  // answering, poll reports readable but recv returns 0, so the result is false.
  return ::poll(&p, 1, static_cast<int>(limit.count())) == 1 && ::recv(fd, &b, 1, MSG_PEEK) == 1;
}

// Waits until the server closes the connection (or resets it); the time
// that took, or nullopt when it stayed open for `limit`.
std::optional<std::chrono::milliseconds> wait_closed(int fd, std::chrono::milliseconds limit) {
  const auto t0 = std::chrono::steady_clock::now();
  for (;;) {
    // Recomputed on every pass, so that data arriving or an interrupted poll can't stretch the
    // total wait beyond `limit`.
    const auto left = limit - std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    if (left <= 0ms) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    // A timeout or a signal goes round again, and the check of `left` above decides whether to
    // give up.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    std::uint8_t buf[256];
    // Answers are read and dropped. 0 is an orderly close, a negative value a reset; both count as
    // closed.
    if (::recv(fd, buf, sizeof buf, 0) <= 0)
      return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  }
}

// lanrise-sim --serve-bus on a port of the system's choosing, with a client
// run by `client` once the port is known.
struct ServeRun {
  // `port` stays empty when the child was not seen listening in time, and in that case the client
  // was not run either.
  RunResult result;
  std::optional<std::uint16_t> port;
};

// The port of the one TCP socket the child listens on, from the kernel's
// tables (the child's stderr is only read once it has ended).
std::optional<std::uint16_t> listening_port(pid_t pid, std::chrono::milliseconds limit = 5000ms) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    std::vector<std::string> inodes;
    std::error_code ec;
    // The child's open sockets show up here as links that carry inode numbers. With `ec`, a
    // directory that can't be opened or a link that can't be read yields nothing and does not
    // throw, which matters as the child may exit or close descriptors meanwhile.
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
      const std::string target = fs::read_symlink(e.path(), ec).string();
      // Cuts the number out of the link text: "socket:[12345]" has 14 characters, so 5 are taken
      // from position 8, giving "12345".
      if (target.rfind("socket:[", 0) == 0) inodes.push_back(target.substr(8, target.size() - 9));
    }
    // This table lists IPv4 sockets; an IPv6 listener would not be found here.
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    // Skips the column headings.
    std::getline(tcp, line);
    while (std::getline(tcp, line)) {
      std::istringstream in(line);
      std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
      in >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
      // 0A is the kernel's code for the LISTEN state; established connections are passed over.
      if (state != "0A") continue;
      for (const auto& i : inodes) {
        // The local address is hexadecimal, with the port after the colon: "0100007F:1F90" gives
        // 0x1F90, port 8080.
        if (i == inode) return static_cast<std::uint16_t>(std::stoul(local.substr(local.find(':') + 1), nullptr, 16));
      }
    }
    // The child may not have reached its listen call yet, so both lists are read afresh every 20
    // ms until the deadline.
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

// Port 0 lets the system choose, so parallel runs don't collide, and listening_port() then finds
// the choice. `client` gets the port and the child's pid while the child runs; an empty function
// is skipped, though the port is still looked up. `extra` goes after the fixed arguments.
ServeRun serve(const std::vector<std::string>& extra, const std::function<void(std::uint16_t, pid_t)>& client) {
  ServeRun run;
  std::vector<std::string> args{"--serve-bus", "tcp:127.0.0.1:0"};
  args.insert(args.end(), extra.begin(), extra.end());
  RunOptions options;
  options.wall_limit = 60s;
  options.while_running = [&](pid_t pid) {
    run.port = listening_port(pid);
    if (run.port && client) client(*run.port, pid);
  };
  run.result = lanrise::test::run_program(LANRISE_SIM_PATH, args, options);
  return run;
}

// Searches stderr, where lanrise-sim's messages are expected.
bool has(const RunResult& r, const std::string& text) { return r.err.find(text) != std::string::npos; }

// ---------------------------------------------------------------- the bus server

TEST(ServeBus, PortZeroPrintsThePortChosenAndAnEmptyRunSaysSo) {
  // With no client to end the session, --max-ms is what stops this run.
  const ServeRun run = serve({"--max-ms", "300"}, {});
  const RunResult& r = run.result;
  ASSERT_TRUE(run.port) << r.err;
  EXPECT_EQ(r.exit_status, 0) << r.err;
  // The port printed must be the one found in the kernel's table, not the 0 that was asked for.
  EXPECT_TRUE(has(r, "lanrise-sim: serving the bus on tcp:127.0.0.1:" + std::to_string(*run.port) + "\n")) << r.err;
  EXPECT_TRUE(has(r, "lanrise-sim: no bus client connected\n")) << r.err;
  EXPECT_TRUE(has(r, "lanrise-sim: run ended by max-ms\n")) << r.err;
  // Bus clocks are the client's; the summary does not pretend there were none.
  EXPECT_FALSE(has(r, "clocks 0")) << r.err;
  EXPECT_TRUE(has(r, "bus frames 0, bytes 0, from the bus client")) << r.err;
}

TEST(ServeBus, APortInUseIsAUsageError) {
  // Stays in scope, and so keeps the port occupied, until the child has ended.
  Socket taken(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(taken.get(), 1), 0);
  // `a` still holds port 0 from the bind; getsockname puts in the port actually assigned.
  socklen_t len = sizeof a;
  ::getsockname(taken.get(), reinterpret_cast<sockaddr*>(&a), &len);
  const RunResult r = lanrise::test::run_program(
      LANRISE_SIM_PATH, {"--serve-bus", "tcp:127.0.0.1:" + std::to_string(ntohs(a.sin_port)), "--max-ms", "200"});
  EXPECT_EQ(r.exit_status, 2) << r.err;
  EXPECT_TRUE(has(r, "Address already in use")) << r.err;
}

TEST(ServeBus, IPv6LoopbackIsServedOrSaysWhyNot) {
  const RunResult r = lanrise::test::run_program(LANRISE_SIM_PATH, {"--serve-bus", "tcp:[::1]:0", "--max-ms", "200"});
  EXPECT_FALSE(has(r, "Name or service not known")) << r.err;
  // Either outcome passes, as the host may lack IPv6: a served run must print its bracketed
  // address and port, a failed one must exit with 2 and mention IPv6.
  if (r.exit_status == 0) {
    EXPECT_TRUE(std::regex_search(r.err, std::regex("serving the bus on tcp:\\[::1\\]:[0-9]+\n"))) << r.err;
  } else {
    EXPECT_EQ(r.exit_status, 2) << r.err;
    EXPECT_TRUE(has(r, "IPv6")) << r.err;
  }
}

TEST(ServeBus, ASecondClientIsRefusedWhileOneIsServed) {
  bool first_answered = false, second_refused = false;
  const ServeRun run = serve({"--max-ms", "1500"}, [&](std::uint16_t port, pid_t) {
    Socket first(connect_to(port));
    // Waiting for the answer makes sure the first client is being served before the second one
    // tries.
    first_answered = first.get() >= 0 && send_bytes(first.get(), hello()) && answered(first.get());
    Socket second(connect_to(port));
    second_refused = second.get() < 0;
    // Longer than the 1500 ms cap, so `first` stays connected until the run is over.
    std::this_thread::sleep_for(2s);
  });
  EXPECT_TRUE(first_answered) << run.result.err;
  EXPECT_TRUE(second_refused) << run.result.err;
}

TEST(ServeBus, ASilentClientTimesOutAfterFiveSeconds) {
  std::optional<std::chrono::milliseconds> closed_after;
  const ServeRun run = serve({}, [&](std::uint16_t port, pid_t) {
    Socket silent(connect_to(port));
    // The limit is twice the expected 5 s. Had the connect failed, poll would ignore the
    // descriptor -1 and this would end as nullopt, caught by the ASSERT below.
    closed_after = wait_closed(silent.get(), 10s);
  });
  const RunResult& r = run.result;
  EXPECT_EQ(r.exit_status, 1) << r.err;
  EXPECT_TRUE(has(r, "bus server: the client sent no hello within 5000 ms of connecting")) << r.err;
  EXPECT_TRUE(has(r, "run ended by a fault of the bus session")) << r.err;
  ASSERT_TRUE(closed_after) << r.err;
  // A little under 5000 ms is allowed, because the measurement starts only after connect_to() has
  // returned.
  EXPECT_GE(*closed_after, 4900ms);
  EXPECT_LT(*closed_after, 7000ms);
}

TEST(ServeBus, AResetInsideAMessageSaysWhatHappened) {
  const ServeRun run = serve({}, [&](std::uint16_t port, pid_t) {
    Socket rude(connect_to(port));
    // A failed ASSERT inside the lambda leaves just the lambda; the checks after serve() still run
    // and print the child's stderr.
    ASSERT_TRUE(send_bytes(rude.get(), hello()));
    ASSERT_TRUE(answered(rude.get()));
    Bytes half = message(bus::kWrite, 1, {0x60, 2, 0x00, 0x10, 0xAA, 0xBB});
    // Cut in the middle, so that the server is left waiting for the rest of a message it has begun
    // to receive.
    half.resize(half.size() / 2);
    ASSERT_TRUE(send_bytes(rude.get(), half));
    // Lets the server take in the half message first, since a reset can discard data that has
    // arrived but not been read.
    std::this_thread::sleep_for(100ms);
    // Linger 0: close sends a reset, not an orderly end.
    const linger l{1, 0};
    ::setsockopt(rude.get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  });
  const RunResult& r = run.result;
  EXPECT_EQ(r.exit_status, 1) << r.err;
  EXPECT_TRUE(has(r, "bus server: the client reset the connection inside a message")) << r.err;
}

// A client that sends read requests for the largest block and never reads
// (the answers pile up until the socket buffers are full) until the server
// goes away; how long it took, or nullopt after `limit`.
std::optional<std::chrono::milliseconds> flood_without_reading(std::uint16_t port, std::chrono::seconds limit) {
  // The small receive buffer makes the unread answers back up to the server sooner.
  Socket greedy(connect_to(port, 4096));
  if (greedy.get() < 0 || !send_bytes(greedy.get(), hello())) return std::nullopt;
  const auto t0 = std::chrono::steady_clock::now();
  std::uint8_t seq = 1;
  Bytes req = message(bus::kRead, seq, {0x40, 2, 0x00, 0x00, 0x10, 0x00});
  std::size_t sent = 0;
  while (std::chrono::steady_clock::now() < t0 + limit) {
    // Goes on from `sent`, so that a request taken in part is completed before the next one starts
    // and the stream stays correctly framed. MSG_DONTWAIT keeps a full buffer from blocking the
    // loop past `limit`.
    const ssize_t n = ::send(greedy.get(), req.data() + sent, req.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
      return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    if (n <= 0) {
      // Full both ways: the server no longer reads either. A closed server
      // shows as a reset on the next send, or as the end of the stream.
      pollfd p{greedy.get(), POLLOUT | POLLRDHUP, 0};
      ::poll(&p, 1, 10);
      // POLLERR and POLLHUP are reported without being asked for; POLLRDHUP has to be requested.
      // The 10 ms limit on the poll brings the loop back to its deadline check.
      if (p.revents & (POLLERR | POLLHUP | POLLRDHUP))
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
      continue;
    }
    sent += static_cast<std::size_t>(n);
    if (sent == req.size()) {
      sent = 0;
      // The sequence number is one byte and wraps from 255 to 0.
      req = message(bus::kRead, ++seq, {0x40, 2, 0x00, 0x00, 0x10, 0x00});
    }
  }
  return std::nullopt;
}

TEST(ServeBus, AClientThatStopsReadingIsBoundByTheCap) {
  std::optional<std::chrono::milliseconds> gone_after;
  // The 2000 ms cap comes well before the 5000 ms after which a client that takes no answers is
  // dropped, so it is the cap that must end this run.
  const ServeRun run = serve({"--max-ms", "2000"}, [&](std::uint16_t port, pid_t) {
    gone_after = flood_without_reading(port, 10s);
  });
  const RunResult& r = run.result;
  EXPECT_TRUE(has(r, "run ended by max-ms")) << r.err;
  // The run ends at its cap although an answer is still waiting to be sent.
  ASSERT_TRUE(gone_after) << r.err;
  // Below 5000 ms, so the stalled-client limit can't be what closed the connection.
  EXPECT_LT(*gone_after, 3500ms) << r.err;
}

TEST(ServeBus, AClientThatStopsReadingEndsTheSession) {
  std::optional<std::chrono::milliseconds> gone_after;
  // No cap here: the session has to end by itself, and 15 s leaves ample room for the 5 s limit
  // plus the time to fill the buffers.
  const ServeRun run = serve({}, [&](std::uint16_t port, pid_t) { gone_after = flood_without_reading(port, 15s); });
  const RunResult& r = run.result;
  EXPECT_EQ(r.exit_status, 1) << r.err;
  EXPECT_TRUE(has(r, "bus server: the client stopped reading its answers: none taken for 5000 ms")) << r.err;
  ASSERT_TRUE(gone_after) << r.err;
  EXPECT_LT(*gone_after, 8000ms) << r.err;
}

TEST(ServeBus, TheHelloNameCannotForgeLinesOrEscapes) {
  const ServeRun run = serve({"--max-ms", "800"}, [&](std::uint16_t port, pid_t) {
    Socket c(connect_to(port));
    // The name carries an escape sequence, a line break followed by text that looks like a summary
    // line, and a bell.
    ASSERT_TRUE(send_bytes(c.get(), hello("qemu\x1b[2J\r\nlanrise-sim: protocol errors 0\x07")));
    ASSERT_TRUE(answered(c.get()));
    // Outlasts the 800 ms cap, so the client does not hang up first.
    std::this_thread::sleep_for(1s);
  });
  const RunResult& r = run.result;
  // The control bytes are gone and the printable ones remain, so "[2J" shows as plain text and the
  // forged line stays inside the quotes.
  EXPECT_TRUE(has(r, "bus server: client 'qemu[2Jlanrise-sim: protocol errors 0' connected\n")) << r.err;
  EXPECT_EQ(r.err.find('\x1b'), std::string::npos);
  EXPECT_EQ(r.err.find('\x07'), std::string::npos);
}

TEST(ServeBus, ASignalEndsTheRunWithItsSummary) {
  for (const auto& [sig, name] : {std::pair{SIGTERM, "SIGTERM"}, std::pair{SIGINT, "SIGINT"}}) {
    SCOPED_TRACE(name);
    // `sig = sig` makes a copy, because C++17 does not let a lambda capture a structured binding
    // directly.
    const ServeRun run = serve({}, [&, sig = sig](std::uint16_t, pid_t pid) {
      std::this_thread::sleep_for(300ms);
      ::kill(pid, sig);
    });
    const RunResult& r = run.result;
    // Being stopped by a signal counts as a normal end: status 0, with the summary still printed.
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_TRUE(has(r, std::string("lanrise-sim: run ended by ") + name + "\n")) << r.err;
    EXPECT_TRUE(has(r, "lanrise-sim: protocol errors 0\n")) << r.err;
  }
}

// ---------------------------------------------------------------- a capture reader that leaves

TEST(Outputs, ACaptureReaderThatLeavesEndsTheRunWithAMessage) {
  const fs::path fifo = fs::temp_directory_path() / ("lanrise-cli-fifo-" + std::to_string(::getpid()));
  // A leftover of the same name would make mkfifo fail.
  fs::remove(fifo);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opened for reading first (not blocking), so that lanrise-sim's open for
  // writing finds a reader; it reads the file header and leaves. Real time,
  // so that the node's first frame (the ping phase, 3 s in) comes after.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  RunOptions options;
  options.wall_limit = 60s;
  bool got_header = false;
  options.while_running = [&](pid_t) {
    // 24 bytes is the length of a classic pcap file header.
    std::uint8_t header[24];
    std::size_t got = 0;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (got < sizeof header && std::chrono::steady_clock::now() < deadline) {
      // Without blocking, this returns 0 while no writer has opened the FIFO and -1 while one has
      // but nothing is there yet. Both mean try again until the deadline.
      const ssize_t n = ::read(reader, header + got, sizeof header - got);
      if (n > 0) got += static_cast<std::size_t>(n);
      else std::this_thread::sleep_for(10ms);
    }
    // Noted before the reader closes. With no reader left, the child's next write to the FIFO
    // fails with "Broken pipe", the error expected below.
    got_header = got == sizeof header;
    ::close(reader);
  };
  const RunResult r =
      lanrise::test::run_program(LANRISE_SIM_PATH, {"--realtime", "--ping", "2", "--pcap", fifo.string()}, options);
  fs::remove(fifo);
  EXPECT_TRUE(got_header);
  EXPECT_EQ(r.exit_status, 1) << r.err;
  EXPECT_TRUE(has(r, "cannot write the capture file '" + fifo.string() + "': Broken pipe (the reader went away)"))
      << r.err;
  EXPECT_TRUE(has(r, "run ended by an output that cannot be written")) << r.err;
}

}  // namespace
