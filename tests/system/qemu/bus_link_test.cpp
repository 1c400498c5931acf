// The bus link between the QEMU image and the host: the codec catches every
// garbled or lost byte, and the server turns messages into bus frames and
// ends the session with a NAK on each kind of fault.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Sim/kernel/virtual_clock.h"
#include "bus_link/bus_protocol.h"
#include "Sim/bus_server/bus_server.h"

namespace {

namespace bus = lanrise_bus;
using Bytes = std::vector<std::uint8_t>;

// Encodes into a buffer of the largest message size, then cuts it to the length encode() returns,
// so the result holds exactly the bytes that go on the wire.
Bytes message(std::uint8_t type, std::uint8_t seq, const Bytes& payload) {
  Bytes out(bus::kMaxMessage);
  out.resize(bus::encode(out.data(), type, seq, payload.data(), payload.size()));
  return out;
}

// The payload is the protocol version byte followed by the client's name, here "test". The server
// tests send it with sequence 0, so the message after it must carry 1.
Bytes hello(std::uint8_t seq = 0) { return message(bus::kHello, seq, {bus::kVersion, 't', 'e', 's', 't'}); }

// The outcome of decoding one message. `payload` stays empty in decode_first() unless the status
// is kComplete; `error` has a meaning only with kError.
struct Decoded {
  bus::Decoder::Status status = bus::Decoder::kNeedMore;
  std::uint8_t type = 0, seq = 0, error = 0;
  Bytes payload;
};

// Feeds `stream` until the first message ends (complete or broken); kNeedMore
// when the stream ran out inside a message.
Decoded decode_first(const Bytes& stream) {
  Bytes storage(bus::kMaxPayload);
  // The decoder writes the payload into storage it is given and does not own, so `storage` has to
  // outlive it.
  bus::Decoder dec(storage.data());
  Decoded d;
  for (std::uint8_t b : stream) {
    d.status = dec.feed(b);
    if (d.status == bus::Decoder::kNeedMore) continue;
    d.type = dec.type();
    d.seq = dec.seq();
    d.error = dec.error();
    if (d.status == bus::Decoder::kComplete) {
      d.payload.assign(storage.begin(), storage.begin() + static_cast<long>(dec.length()));
    }
    // Bytes behind the first finished message are left unread; expect_detected() relies on this to
    // judge only the damaged one.
    break;
  }
  return d;
}

TEST(BusCodec, RoundTripsEveryMessageShape) {
  Bytes big(bus::kMaxPayload);
  // 7 has no common factor with 256, so the pattern runs through all byte values before it repeats
  // (3, 10, 17, and so on), and a shifted or dropped byte shows in the comparison.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7 + 3);
  const struct {
    const char* name;
    std::uint8_t type, seq;
    Bytes payload;
  } cases[] = {
      {"empty ack", bus::kWriteAck, 0xFF, {}},
      {"read request", bus::kRead, 17, {0x43, 2, 0x30, 0x00, 0x00, 0x01}},
      {"largest write", bus::kWrite, 200, big},
      {"payload full of start bytes", bus::kReadData, 5, Bytes(64, bus::kStart)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Decoded d = decode_first(message(c.type, c.seq, c.payload));
    ASSERT_EQ(d.status, bus::Decoder::kComplete);
    EXPECT_EQ(d.type, c.type);
    EXPECT_EQ(d.seq, c.seq);
    EXPECT_EQ(d.payload, c.payload);
  }
}

// After a fault the receiver must either report an error or still be waiting
// for bytes (which the peer's time-out then turns into an error); it must
// never hand out a message that differs from what was sent.
void expect_detected(const Bytes& damaged, const Bytes& original_payload, std::uint8_t type, std::uint8_t seq) {
  // A message that lost a byte would merely leave the decoder waiting. The intact acknowledgement
  // appended here supplies the bytes it still wants, so a decoder that accepts them as part of the
  // damaged message is caught.
  Bytes stream = damaged;
  const Bytes next = message(bus::kWriteAck, static_cast<std::uint8_t>(seq + 1), {});
  stream.insert(stream.end(), next.begin(), next.end());
  const Decoded d = decode_first(stream);
  // Any complete message fails the check, including the appended acknowledgement: a decoder that
  // skipped the damage and picked up the next message would hide the fault from its caller.
  EXPECT_NE(d.status, bus::Decoder::kComplete)
      << "damaged message decoded as complete"
      << (d.type == type && d.seq == seq && d.payload == original_payload ? " (and equal to the original)" : "");
}

TEST(BusCodec, DetectsAFlippedBitOrByteAnywhere) {
  const Bytes payload = {0x60, 2, 0x41, 0x38, 192, 168, 1, 50};
  const Bytes good = message(bus::kWrite, 9, payload);
  // The lowest bit, the highest bit and all eight bits of a byte. Each is tried at every position,
  // so the start byte, header, payload and checksum are all covered.
  for (std::uint8_t flip : {0x01, 0x80, 0xFF}) {
    for (std::size_t pos = 0; pos < good.size(); ++pos) {
      SCOPED_TRACE("byte " + std::to_string(pos) + " xor " + std::to_string(flip));
      Bytes bad = good;
      bad[pos] ^= flip;
      expect_detected(bad, payload, bus::kWrite, 9);
    }
  }
}

TEST(BusCodec, DetectsALostByteAnywhere) {
  const Bytes payload = {0x43, 2, 0x00, 0x00, 0x00, 0x03};
  const Bytes good = message(bus::kRead, 3, payload);
  for (std::size_t pos = 0; pos < good.size(); ++pos) {
    SCOPED_TRACE("lost byte " + std::to_string(pos));
    Bytes bad = good;
    bad.erase(bad.begin() + static_cast<long>(pos));
    expect_detected(bad, payload, bus::kRead, 3);
  }
}

TEST(BusCodec, RefusesALengthOverTheLimit) {
  // Only the five header bytes are given: start, type, sequence and the length with its high byte
  // first. The error therefore has to come from the length itself, before any payload byte could
  // be written past the storage.
  const Bytes header = {bus::kStart, bus::kWrite, 0, static_cast<std::uint8_t>((bus::kMaxPayload + 1) >> 8),
                        static_cast<std::uint8_t>(bus::kMaxPayload + 1)};
  const Decoded d = decode_first(header);
  EXPECT_EQ(d.status, bus::Decoder::kError);
  EXPECT_EQ(d.error, bus::kErrTooLong);
}

TEST(BusAddress, ParsesTcpAddressesAndExplainsBadOnes) {
  std::string err;
  const auto ok = lanrise::sim::parse_bus_address("tcp:127.0.0.1:5555", &err);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->host, "127.0.0.1");
  EXPECT_EQ(ok->port, 5555);
  // In turn: no scheme, no port, an empty host, a port one above the 16-bit limit, trailing text
  // after the port, and a wrong scheme.
  for (const char* bad : {"127.0.0.1:5555", "tcp:127.0.0.1", "tcp::5555", "tcp:127.0.0.1:65536", "tcp:127.0.0.1:55x",
                          "udp:127.0.0.1:1"}) {
    SCOPED_TRACE(bad);
    // Cleared each time, so that a message left by the previous address cannot satisfy the check
    // below.
    err.clear();
    EXPECT_FALSE(lanrise::sim::parse_bus_address(bad, &err));
    EXPECT_FALSE(err.empty());
  }
}

// ---------------------------------------------------------------- server

struct Frame {
  lanrise::host::BusFrameInfo info;
  Bytes data;
};

// Stands in for the controller and notes each frame the server delivers. The calls come on the
// serving thread, so a test reads `frames` only after finish() has joined it.
class RecordingDevice : public lanrise::host::BusDevice {
 public:
  void bus_write(const lanrise::host::BusFrameInfo& f, std::span<const std::uint8_t> data) override {
    frames.push_back({f, Bytes(data.begin(), data.end())});
  }
  void bus_read(const lanrise::host::BusFrameInfo& f, std::span<std::uint8_t> out) override {
    // The data follows from the address: a read at 0x1234 gives 0x34, 0x35, 0x36, which lets a
    // test see that address and length both arrived intact.
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(f.address + i);
    frames.push_back({f, Bytes(out.begin(), out.end())});
  }
  std::vector<Frame> frames;
};

// One server on a loopback port, serving in a thread; the test is its client.
class ServerFixture {
 public:
  // Both hooks run before the serving thread exists, so they may set timers on the clock or change
  // the server's time-outs without locking.
  explicit ServerFixture(const std::function<void(lanrise::host::VirtualClock&)>& before_serving = {},
                         const std::function<void(lanrise::sim::BusServer&)>& configure = {})
      : server(clock, device) {
    if (before_serving) before_serving(clock);
    if (configure) configure(server);
    server.on_reset_pin = [this](bool high) { pins.push_back(high); };
    std::string err;
    // Port 0 lets the system choose a free port, so parallel test runs do not collide; the client
    // side asks server.port() for it. Listening starts before the thread does, so the connect
    // below cannot come too early.
    if (!server.listen({"127.0.0.1", 0}, &err)) throw std::runtime_error(err);
    thread = std::thread([this] {
      // `end` and `result` are written on this thread without a lock, and may be read only once it
      // has been joined.
      end = server.serve_session([this] { return !stop; });
      result = lanrise::sim::is_fault(end) ? 1 : 0;
    });
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(server.port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
  }
  ~ServerFixture() {
    // The flag and the closed socket both tell the server to end, so the join also returns when a
    // test left early on a failed assertion.
    stop = true;
    disconnect();
    // finish() or the test itself may have joined already, and joining a second time would throw.
    if (thread.joinable()) thread.join();
  }
  // MSG_NOSIGNAL turns a connection closed by the server into a failed assertion instead of a
  // SIGPIPE that kills the test program. The assertion leaves only this function; the test goes
  // on.
  void send(const Bytes& b) { ASSERT_EQ(::send(fd, b.data(), b.size(), MSG_NOSIGNAL), static_cast<ssize_t>(b.size())); }
  // The next response, or nullopt if none arrives within 3 s.
  std::optional<Decoded> receive() {
    Bytes storage(bus::kMaxPayload);
    bus::Decoder dec(storage.data());
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      // The limit applies to each wait for a byte, so it starts anew as long as the response keeps
      // coming.
      if (::poll(&p, 1, 3000) <= 0) return std::nullopt;
      std::uint8_t b;
      // One byte at a time, because the decoder lives for one call only: a larger read could
      // swallow the beginning of the next response and lose it.
      if (::recv(fd, &b, 1, 0) != 1) return std::nullopt;
      const auto st = dec.feed(b);
      if (st == bus::Decoder::kNeedMore) continue;
      Decoded d{st, dec.type(), dec.seq(), dec.error(), Bytes(storage.begin(), storage.begin() + static_cast<long>(dec.length()))};
      return d;
    }
  }
  void disconnect() {
    if (fd >= 0) ::close(fd);
    // Marks the descriptor as closed, so the destructor can call this after finish() without
    // closing a number that may by then belong to another socket.
    fd = -1;
  }
  // Closes the connection, waits for the session to end and returns 0 for a normal end or 1 for a
  // fault. Call it once at most, and not after joining the thread directly.
  int finish() {
    disconnect();
    thread.join();
    return result;
  }

  // The clock and the device are declared before the server because it is constructed from them;
  // they are also destroyed after it.
  lanrise::host::VirtualClock clock;
  RecordingDevice device;
  lanrise::sim::BusServer server;
  std::vector<bool> pins;
  // Atomic because the test's thread sets it while the serving thread polls it.
  std::atomic<bool> stop{false};
  std::thread thread;
  int result = -1;
  lanrise::sim::ServeEnd end{};
  int fd = -1;
};

TEST(BusServer, TurnsMessagesIntoFramesAndPinChanges) {
  ServerFixture s;
  s.send(hello(0));
  auto r = s.receive();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->type, bus::kHelloAck);
  EXPECT_EQ(r->payload, Bytes{bus::kVersion});

  // Sequence numbers run on from the hello's 0 without a gap. The payload is the pin level: 0 is
  // recorded as false and 1 as true.
  s.send(message(bus::kResetPin, 1, {0}));
  r = s.receive();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->type, bus::kResetPinAck);
  s.send(message(bus::kResetPin, 2, {1}));
  ASSERT_TRUE(s.receive());

  // Dual-lane write of the source IP, then a dual-lane read of 3 bytes.
  s.send(message(bus::kWrite, 3, {0x60, 2, 0x41, 0x38, 192, 168, 1, 50}));
  r = s.receive();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->type, bus::kWriteAck);
  EXPECT_EQ(r->seq, 3);
  // A read carries opcode, lane count, a 16-bit address and a 16-bit length, high bytes first:
  // 0x1234 and 3 here.
  s.send(message(bus::kRead, 4, {0x45, 2, 0x12, 0x34, 0x00, 0x03}));
  r = s.receive();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->type, bus::kReadData);
  EXPECT_EQ(r->seq, 4);
  EXPECT_EQ(r->payload, (Bytes{0x34, 0x35, 0x36}));
  // An opcode with lane bits 11 is a single-lane frame.
  s.send(message(bus::kRead, 5, {0xC0, 1, 0x00, 0x04, 0x00, 0x01}));
  ASSERT_TRUE(s.receive());

  EXPECT_EQ(s.finish(), 0);
  EXPECT_EQ(s.server.errors(), 0u);
  // One write and two reads; the hello and the two pin changes are not bus frames.
  EXPECT_EQ(s.server.frames(), 3u);
  EXPECT_EQ(s.pins, (std::vector<bool>{false, true}));
  ASSERT_EQ(s.device.frames.size(), 3u);
  const auto& w = s.device.frames[0];
  EXPECT_EQ(w.info.lanes, lanrise::host::Lanes::dual);
  EXPECT_FALSE(w.info.host_reads);
  EXPECT_EQ(w.info.opcode, 0x60);
  EXPECT_EQ(w.info.address, 0x4138);
  EXPECT_EQ(w.data, (Bytes{192, 168, 1, 50}));
  const auto& rd = s.device.frames[1];
  EXPECT_TRUE(rd.info.host_reads);
  EXPECT_EQ(rd.info.opcode, 0x45);
  EXPECT_EQ(rd.info.address, 0x1234);
  EXPECT_EQ(s.device.frames[2].info.lanes, lanrise::host::Lanes::single);
}

TEST(BusServer, EndsTheSessionWithANakOnEachFault) {
  Bytes crc_broken = message(bus::kWrite, 1, {0x60, 2, 0x00, 0x10, 0xAA});
  // Behind the five header bytes, index 6 is the second payload byte, the lane count, which turns
  // from 2 into 3. The expected code is still the checksum one, so the checksum has to be judged
  // before the contents.
  crc_broken[6] ^= 0x01;
  Bytes truncated = message(bus::kWrite, 1, {0x60, 2, 0x00, 0x10, 0xAA});
  // Without its last byte the message is incomplete rather than wrong, so only the server's own
  // time-out can end it, and it must do so within the 3 s that receive() waits.
  truncated.pop_back();
  const struct {
    const char* name;
    bool send_hello;
    Bytes bad;
    std::uint8_t code;
  } cases[] = {
      {"flipped byte", true, crc_broken, bus::kErrBadCrc},
      {"lost byte, then silence", true, truncated, bus::kErrTimeout},
      {"sequence gap", true, message(bus::kWrite, 2, {0x60, 2, 0x00, 0x10, 0xAA}), bus::kErrSequence},
      {"lanes disagree with the opcode", true, message(bus::kWrite, 1, {0x60, 1, 0x00, 0x10, 0xAA}), bus::kErrBadPayload},
      {"read of zero bytes", true, message(bus::kRead, 1, {0x40, 2, 0x00, 0x00, 0x00, 0x00}), bus::kErrBadPayload},
      {"no hello first", false, message(bus::kWrite, 0, {0x60, 2, 0x00, 0x10, 0xAA}), bus::kErrBadType},
      {"wrong version", false, message(bus::kHello, 0, {bus::kVersion + 1}), bus::kErrVersion},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerFixture s;
    // The last two cases are about the first message of a session, so a valid hello before them
    // would change what is tested.
    if (c.send_hello) {
      s.send(hello(0));
      ASSERT_TRUE(s.receive());
    }
    s.send(c.bad);
    const auto r = s.receive();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->type, bus::kNak);
    EXPECT_EQ(r->payload, Bytes{c.code});
    EXPECT_EQ(s.finish(), 1);
    EXPECT_EQ(s.server.errors(), 1u);
    // The fault must be found before anything reaches the device: a broken message may not have a
    // partial effect on the controller.
    EXPECT_TRUE(s.device.frames.empty());
  }
}

TEST(BusServer, HoldsTheVirtualClockToTheWallClock) {
  // The timer runs on the server's thread; the test waits for that event
  // itself, not for a span of wall time, so a loaded machine only makes it
  // wait longer.
  using wall = std::chrono::steady_clock;
  // Declared before the fixture so that it is destroyed after it: the timer's callback uses the
  // promise on the serving thread, which the fixture's destructor joins.
  std::promise<wall::time_point> fired;
  auto fired_at = fired.get_future();
  // Taken before the server starts, so the measured span can only be longer than the timer's, and
  // the lower bound below holds on a slow machine too.
  const wall::time_point before = wall::now();
  ServerFixture s([&](lanrise::host::VirtualClock& clock) {
    clock.after(std::chrono::milliseconds(150), [&] { fired.set_value(wall::now()); });
  });
  s.send(hello(0));
  ASSERT_TRUE(s.receive());
  ASSERT_EQ(fired_at.wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "the device's timers must run while the client is idle";
  // Held to the wall clock, never ahead of it: 150 ms of virtual time take
  // at least 150 ms of wall time from the moment the server started.
  EXPECT_GE(fired_at.get() - before, std::chrono::milliseconds(150));
  EXPECT_EQ(s.finish(), 0);
}

TEST(BusAddress, TakesIPv6InBracketsOnly) {
  std::string err;
  const auto v6 = lanrise::sim::parse_bus_address("tcp:[::1]:5555", &err);
  ASSERT_TRUE(v6) << err;
  // The brackets only separate the address from the port and are not part of the host.
  EXPECT_EQ(v6->host, "::1");
  EXPECT_TRUE(v6->ipv6);
  EXPECT_EQ(v6->port, 5555);
  // No brackets, no closing bracket, nothing between them, and a name where an IPv6 address is
  // required.
  for (const char* bad : {"tcp:::1:5555", "tcp:[::1:5555", "tcp:[]:5555", "tcp:[localhost]:5555"}) {
    SCOPED_TRACE(bad);
    err.clear();
    EXPECT_FALSE(lanrise::sim::parse_bus_address(bad, &err));
    EXPECT_FALSE(err.empty());
  }
}

TEST(BusServer, RefusesToListenBeyondLoopbackUnlessAllowed) {
  lanrise::host::VirtualClock clock;
  RecordingDevice device;
  lanrise::sim::BusServer server(clock, device);
  std::string err;
  lanrise::sim::ListenFailure why{};
  EXPECT_FALSE(server.listen({"0.0.0.0", 0}, &err, &why));
  EXPECT_EQ(why, lanrise::sim::ListenFailure::bad_address);
  EXPECT_NE(err.find("not a loopback address"), std::string::npos) << err;
  // The same address as above succeeds once remote access is allowed, so the refusal came from the
  // rule and not from the address being unusable.
  lanrise::sim::BusServerOptions any{"0.0.0.0", 0};
  any.allow_remote = true;
  ASSERT_TRUE(server.listen(any, &err, &why)) << err;
  EXPECT_FALSE(server.loopback());
  // Listening again on the same object replaces the earlier socket's properties: loopback() must
  // follow the latest call.
  ASSERT_TRUE(server.listen({"127.0.0.1", 0}, &err, &why)) << err;
  EXPECT_TRUE(server.loopback());
  EXPECT_EQ(server.address(), "127.0.0.1:" + std::to_string(server.port()));
}

// Unprintable bytes are dropped, not replaced: a line break cannot start a forged output line, and
// an escape sequence loses its ESC but keeps the harmless rest. Bytes from 0x80 up go as well, and
// 100 characters are cut to 64.
TEST(BusServer, KeepsOnlyPrintableAsciiOfAHelloName) {
  const struct {
    std::string raw, shown;
  } cases[] = {
      {"qemu-mps2", "qemu-mps2"},
      {"a\r\nlanrise-sim: wire violations 0", "alanrise-sim: wire violations 0"},
      {"\x1b[31mred\x1b[0m", "[31mred[0m"},
      {std::string("nul\0byte", 8), "nulbyte"},
      {"caf\xc3\xa9 \x9b" "2J", "caf 2J"},
      {std::string(100, 'x'), std::string(64, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(lanrise::sim::printable_name(c.raw), c.shown);
  }
}

TEST(BusServer, AClientThatSendsNoHelloIsTimedOut) {
  ServerFixture s({}, [](lanrise::sim::BusServer& server) { server.hello_timeout = std::chrono::milliseconds(200); });
  const auto t0 = std::chrono::steady_clock::now();
  // Joined directly, because finish() would close the connection first and the session could then
  // end for that reason instead of the time-out.
  s.thread.join();
  // The bound is below the configured 200 ms because the server may have begun its wait before t0
  // was taken.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(150));
  EXPECT_EQ(s.end, lanrise::sim::ServeEnd::hello_timeout);
  EXPECT_EQ(s.result, 1);
}

// One server serves one client: after the hello is answered, a second connection must be refused
// outright and not left waiting in a queue.
TEST(BusServer, StopsListeningOnceAClientIsServed) {
  ServerFixture s;
  s.send(hello(0));
  ASSERT_TRUE(s.receive());
  const int second = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(s.server.port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_NE(::connect(second, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(errno, ECONNREFUSED);
  ::close(second);
  EXPECT_EQ(s.finish(), 0);
}

TEST(BusServer, AClientThatStopsReadingEndsTheSession) {
  ServerFixture s({}, [](lanrise::sim::BusServer& server) {
    server.send_stall_timeout = std::chrono::milliseconds(300);
  });
  // A small receive buffer fills after a few unread replies of 4096 bytes each, so the server's
  // sending stalls soon.
  const int small = 4096;
  ::setsockopt(s.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  s.send(hello(0));
  // Requests for the largest block, never read, until the server stops
  // taking them.
  std::uint8_t seq = 1;
  Bytes req = message(bus::kRead, seq, {0x40, 2, 0x00, 0x00, 0x10, 0x00});
  // A non-blocking send may take only part of a request. The count lets the next send continue
  // inside the same message, as starting over would garble the stream.
  std::size_t sent = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    // MSG_DONTWAIT keeps the test from blocking for good once the server, stuck in its own send,
    // no longer reads.
    const ssize_t n = ::send(s.fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;  // the server has gone
    if (n <= 0) {
      pollfd p{s.fd, POLLOUT | POLLRDHUP, 0};
      ::poll(&p, 1, 20);
      // The server closing its side is the expected way out of the loop; the 20 ms poll keeps the
      // wait from spinning.
      if (p.revents & (POLLERR | POLLHUP | POLLRDHUP)) break;
      continue;
    }
    sent += static_cast<std::size_t>(n);
    if (sent == req.size()) {
      sent = 0;
      req = message(bus::kRead, ++seq, {0x40, 2, 0x00, 0x00, 0x10, 0x00});
    }
  }
  s.thread.join();
  EXPECT_EQ(s.end, lanrise::sim::ServeEnd::client_stalled);
  EXPECT_GT(s.server.frames(), 0u);
}

TEST(BusServer, AResetInsideAMessageIsAFault) {
  ServerFixture s;
  s.send(hello(0));
  ASSERT_TRUE(s.receive());
  Bytes half = message(bus::kWrite, 1, {0x60, 2, 0x00, 0x10, 0xAA});
  // Four bytes end inside the five-byte header, before the low byte of the length.
  half.resize(4);
  s.send(half);
  // Gives the server time to take in the partial message before the connection is reset.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Lingering switched on with a time of zero makes close() reset the connection instead of ending
  // it in order; finish() does that close.
  const linger l{1, 0};
  ::setsockopt(s.fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  EXPECT_EQ(s.finish(), 1);
  EXPECT_EQ(s.end, lanrise::sim::ServeEnd::client_reset);
}

}  // namespace
