/*
 * Runs a single-threaded TCP server that turns numbered request messages from one client into
 * calls on a bus device and sends back an answer to each accepted request. An address string is
 * parsed into options, listen() binds a socket from them, and serve_session() then accepts a
 * client and loops: receive bytes, feed the decoder, check the message, call the device or the
 * reset callback, respond. listen() has to succeed before each session, because accepting a client
 * closes the listening socket. Waits are followed by sync_clock(), which pulls the virtual clock
 * up to elapsed wall time. Failures come back as a ServeEnd, which is_fault() sorts into normal
 * ends and faults.
 */
#include "bus_server/bus_server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <iostream>
#include <span>
#include <vector>

#include "bus_link/bus_protocol.h"

namespace lanrise::sim {

namespace bus = lanrise_bus;

namespace {

// A message that has begun must complete within this time: a lost byte
// otherwise leaves both ends waiting for each other.
constexpr int kInMessageTimeoutMs = 1000;
// Longest single poll() while no message is in progress. Between slices the loops bring the clock
// up to date and ask keep_going, so a larger value makes both a stop and the device's timers
// later.
constexpr int kPollSliceMs = 100;

// Owns a descriptor and closes it on scope exit, which covers the many return paths of
// serve_session(). Copying is deleted because two owners would close the same number twice, and by
// the second close it could belong to another open file.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Any count other than 2 or 4 maps to single, so the caller checks the count against the opcode
// first.
host::Lanes lanes_enum(std::uint8_t lanes) {
  return lanes == 2 ? host::Lanes::dual : lanes == 4 ? host::Lanes::quad : host::Lanes::single;
}

bool is_loopback(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(a);
    return (ntohl(in.sin_addr.s_addr) >> 24) == 127;
  }
  if (a.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(a).sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&in6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&in6) && in6.s6_addr[12] == 127;
  }
  return false;
}

// Anything that is not AF_INET is read as IPv6, so the caller must pass one of these two families.
// The brackets keep the port apart from the colons of the address.
std::string address_text(const sockaddr_storage& a) {
  char host[INET6_ADDRSTRLEN] = "?";
  if (a.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(a);
    ::inet_ntop(AF_INET, &in.sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(in.sin_port));
  }
  const auto& in6 = reinterpret_cast<const sockaddr_in6&>(a);
  ::inet_ntop(AF_INET6, &in6.sin6_addr, host, sizeof host);
  std::string out = "[";
  out.append(host).append("]:").append(std::to_string(ntohs(in6.sin6_port)));
  return out;
}

}  // namespace

// The switch has no default, so a compiler with switch warnings on can point out a new enumerator
// that was not sorted here. A value outside the enumeration falls through to the last line and
// counts as a fault.
bool is_fault(ServeEnd end) {
  switch (end) {
    case ServeEnd::client_left:
    case ServeEnd::stopped:
    case ServeEnd::never_connected:
      return false;
    case ServeEnd::protocol_error:
    case ServeEnd::hello_timeout:
    case ServeEnd::client_reset:
    case ServeEnd::client_stalled:
    case ServeEnd::failed:
      return true;
  }
  return true;
}

std::string printable_name(std::string_view raw) {
  constexpr std::size_t kMaxName = 64;
  std::string out;
  for (const char ch : raw) {
    const auto c = static_cast<unsigned char>(ch);
    // Dropped bytes do not count towards the limit, as this test comes before the length test.
    // Only the byte itself goes: ESC followed by "[31mBob" leaves "[31mBob". The unsigned cast
    // above makes bytes from 0x80 up compare as large values, not negative ones.
    if (c < 0x20 || c > 0x7E) continue;
    if (out.size() == kMaxName) break;
    out.push_back(ch);
  }
  return out;
}

std::optional<BusServerOptions> parse_bus_address(const std::string& where, std::string* error) {
  auto fail = [&](const std::string& why) -> std::optional<BusServerOptions> {
    if (error) *error = "bad bus address '" + where + "': " + why;
    return std::nullopt;
  };
  constexpr std::string_view kPrefix = "tcp:";
  if (where.rfind(kPrefix, 0) != 0) return fail("expected tcp:HOST:PORT");
  const std::string rest = where.substr(kPrefix.size());
  // Splits at the last colon, since an IPv6 host has colons of its own: "[::1]:5555" gives host
  // "[::1]" and port "5555". With the port left out, "[::1]" splits into "[:" and "1]", which the
  // bracket check below refuses.
  const auto colon = rest.rfind(':');
  if (colon == std::string::npos) return fail("expected tcp:HOST:PORT");
  BusServerOptions opt;
  opt.host = rest.substr(0, colon);
  const std::string port = rest.substr(colon + 1);
  if (opt.host.empty()) return fail("empty host");
  if (opt.host.front() == '[') {
    // Three characters is the least that leaves something between the brackets, so "[]" is refused
    // here.
    if (opt.host.size() < 3 || opt.host.back() != ']') return fail("an IPv6 address goes in brackets: tcp:[::1]:PORT");
    const std::string inner(opt.host.data() + 1, opt.host.size() - 2);
    opt.host = inner;
    in6_addr probe{};
    if (::inet_pton(AF_INET6, opt.host.c_str(), &probe) != 1) return fail("'" + opt.host + "' is not an IPv6 address");
    opt.ipv6 = true;
  } else if (opt.host.find(':') != std::string::npos) {
    // Without brackets, "::1:5555" could be an address with a port or an address alone, so it is
    // refused instead of guessed at.
    return fail("an IPv6 address goes in brackets: tcp:[::1]:PORT");
  }
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // from_chars stops at the first character that is no digit, so "80x" parses as 80 but leaves end
  // short of the string's end. "70000" fits in an unsigned and is caught by the range test; a
  // number too large for unsigned sets ec.
  if (port.empty() || ec != std::errc{} || end != port.data() + port.size() || value > 65535) {
    return fail("port must be a number from 0 to 65535");
  }
  opt.port = static_cast<std::uint16_t>(value);
  return opt;
}

// Both are kept as references, so the clock and the device must outlive the server.
BusServer::BusServer(host::VirtualClock& clock, host::BusDevice& device) : clock_(clock), device_(device) {}

BusServer::~BusServer() {
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

// Works on a local descriptor and stores it in the members only after everything has succeeded. A
// failed call therefore leaves an earlier listener, its port and its address as they were. Both
// out-pointers may be null.
bool BusServer::listen(const BusServerOptions& options, std::string* error, ListenFailure* why) {
  auto fail = [&](ListenFailure kind, const std::string& text) {
    if (error) *error = text;
    if (why) *why = kind;
    return false;
  };
  if (why) *why = ListenFailure::none;
  const int family = options.ipv6 ? AF_INET6 : AF_INET;
  const std::string shown = options.ipv6 ? "[" + options.host + "]" : options.host;
  const std::string port = std::to_string(options.port);
  if (options.ipv6) {
    // Asked before the address is looked at, so that a machine without
    // IPv6 says so instead of failing to resolve a literal.
    const int probe = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) {
      if (errno == EAFNOSUPPORT)
        return fail(ListenFailure::bad_address, "IPv6 is not supported on this machine; use an IPv4 address");
      return fail(ListenFailure::system, std::string("socket: ") + std::strerror(errno));
    }
    ::close(probe);
  }
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  // A bracketed host is already a literal, so no name lookup is done for it. An IPv4 host may be a
  // name.
  hints.ai_flags = options.ipv6 ? AI_NUMERICHOST : 0;
  addrinfo* found = nullptr;
  if (const int rc = ::getaddrinfo(options.host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return fail(ListenFailure::bad_address, "cannot resolve '" + options.host + "' to an IPv4 address: " + gai_strerror(rc));
  }
  sockaddr_storage addr{};
  const socklen_t addr_len = found->ai_addrlen;
  // Copied out because freeaddrinfo() releases the list. Only the first result is used, even if a
  // name resolves to several addresses.
  std::memcpy(&addr, found->ai_addr, addr_len);
  ::freeaddrinfo(found);
  // Tests the resolved address, not the text given, so a name is judged by where it leads. It
  // comes before the socket is bound, so a refused address is not opened even briefly.
  if (!is_loopback(addr) && !options.allow_remote) {
    return fail(ListenFailure::bad_address,
                shown + " is not a loopback address, and the bus client gets raw register access to the "
                        "controller: listen on 127.0.0.1 or [::1], or allow it with --serve-bus-remote");
  }

  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(ListenFailure::system, std::string("socket: ") + std::strerror(errno));
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Keeps an IPv6 listener to IPv6 traffic, so IPv4 clients do not arrive on it as mapped
  // addresses.
  if (options.ipv6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), addr_len) != 0 || ::listen(fd, 1) != 0) {
    // Saved first, because close() may overwrite errno before the message is built.
    const int err = errno;
    ::close(fd);
    const ListenFailure kind =
        err == EADDRINUSE || err == EADDRNOTAVAIL ? ListenFailure::bad_address : ListenFailure::system;
    std::string text = "cannot listen on " + shown + ":" + port + ": " + std::strerror(err);
    if (err == EADDRNOTAVAIL && options.ipv6) text += " (is IPv6 enabled on the loopback device?)";
    return fail(kind, text);
  }
  // Reads back what was bound: after a request for port 0, this is where the chosen port comes
  // from.
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = fd;
  port_ = ntohs(addr.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(addr).sin6_port
                                           : reinterpret_cast<sockaddr_in&>(addr).sin_port);
  address_ = address_text(addr);
  loopback_ = is_loopback(addr);
  return true;
}

// Sends all the bytes or says why not. The stall time runs from the last progress, not from the
// start, so a slow client that keeps taking a few bytes is not cut off.
BusServer::SendResult BusServer::send_all(int fd, std::span<const std::uint8_t> bytes,
                                          const std::function<bool()>& keep_going) {
  auto last_progress = std::chrono::steady_clock::now();
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into EPIPE instead of a SIGPIPE that would
    // kill the process. MSG_DONTWAIT makes a full buffer return at once, so the waiting happens in
    // the poll() below.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      bytes = bytes.subspan(static_cast<std::size_t>(n));
      last_progress = std::chrono::steady_clock::now();
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      // No message for these two here: the peer is gone, and respond() reports that itself.
      if (errno == ECONNRESET || errno == EPIPE) return SendResult::failed;
      std::cerr << "bus server: send: " << std::strerror(errno) << "\n";
      return SendResult::failed;
    }
    // The client's window is full: it has not read what it was sent. Wait
    // in slices, so that the cap and a stop still end the run.
    pollfd p{fd, POLLOUT, 0};
    ::poll(&p, 1, kPollSliceMs);
    sync_clock();
    if (keep_going && !keep_going()) return SendResult::stopped;
    if (std::chrono::steady_clock::now() - last_progress >= send_stall_timeout) return SendResult::stalled;
  }
  return SendResult::sent;
}

// The first call fixes a pair of origins, and later calls compute the target from them, so
// rounding and late calls do not add up. With a virtual origin of 2 s and 300 ms elapsed, the
// target is 2.3 s. The origins stay for the life of the server, also across sessions.
void BusServer::sync_clock() {
  if (!clock_synced_) {
    clock_.set_realtime(true);
    virtual_origin_ = clock_.now();
    wall_origin_ = std::chrono::steady_clock::now();
    clock_synced_ = true;
  }
  const auto wall = std::chrono::duration_cast<host::Nanos>(std::chrono::steady_clock::now() - wall_origin_);
  const host::Nanos target = virtual_origin_ + wall;
  // The clock may already be at or past the target; it is then left alone, since it must not go
  // backwards.
  if (target > clock_.now()) clock_.advance_to(target);
}

int BusServer::serve(const std::function<bool()>& keep_going) { return is_fault(serve_session(keep_going)) ? 1 : 0; }

ServeEnd BusServer::serve_session(const std::function<bool()>& keep_going) {
  if (listen_fd_ < 0) {
    std::cerr << "bus server: serve() before listen()\n";
    return ServeEnd::failed;
  }
  sync_clock();
  int client = -1;
  while (client < 0) {
    pollfd p{listen_fd_, POLLIN, 0};
    const int rc = ::poll(&p, 1, kPollSliceMs);
    sync_clock();
    // Asked before accept, so a stop wins over a client that is just arriving, and the listening
    // socket stays open. If accept4() fails, client stays -1 and the loop waits again.
    if (keep_going && !keep_going()) return ServeEnd::never_connected;
    if (rc > 0) client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  }
  // One client at a time: from here on the system refuses others, instead
  // of leaving them connected to a server that never answers.
  ::close(listen_fd_);
  listen_fd_ = -1;
  client_seen_ = true;
  Fd conn(client);
  const int one = 1;
  ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const auto connected_at = std::chrono::steady_clock::now();

  // The decoder writes message contents here, so pl below is good only until the next feed(). Read
  // data needs its own buffer, as respond() encodes from reply into out.
  std::vector<std::uint8_t> payload(bus::kMaxPayload);
  std::vector<std::uint8_t> out(bus::kMaxMessage);
  std::vector<std::uint8_t> reply(bus::kMaxPayload);
  bus::Decoder dec(payload.data());
  // Empty until a valid first message has been accepted; this is also what keeps the hello
  // deadline running.
  std::optional<std::uint8_t> last_seq;
  std::array<std::uint8_t, 4096> inbuf{};
  std::size_t in_len = 0, in_pos = 0;

  // The end a failed answer means: the cap or a stop, a client that no
  // longer reads, or one that went away.
  std::optional<ServeEnd> send_end;
  // Returns false only after setting send_end, which is why callers can return *send_end without
  // testing it.
  auto respond = [&](std::uint8_t type, std::uint8_t seq, std::span<const std::uint8_t> data) {
    const std::size_t n = bus::encode(out.data(), type, seq, data.data(), data.size());
    switch (send_all(client, std::span(out.data(), n), keep_going)) {
      case SendResult::sent:
        return true;
      case SendResult::stopped:
        send_end = ServeEnd::stopped;
        return false;
      case SendResult::stalled:
        std::cerr << "bus server: the client stopped reading its answers: none taken for "
                  << send_stall_timeout.count() << " ms, after " << frames_ << " frames\n";
        send_end = ServeEnd::client_stalled;
        return false;
      case SendResult::failed:
        std::cerr << "bus server: the client went away before it took its answer, after " << frames_ << " frames\n";
        send_end = ServeEnd::client_reset;
        return false;
    }
    return false;
  };
  // The result of sending the NAK is ignored: even if the client is already gone, the session ends
  // as a protocol error.
  auto protocol_error = [&](std::uint8_t code, std::uint8_t seq, const std::string& detail) {
    ++errors_;
    std::cerr << "bus server: protocol error: " << bus::error_name(code);
    if (!detail.empty()) std::cerr << " (" << detail << ")";
    std::cerr << ", after " << frames_ << " frames\n";
    const std::uint8_t c[1] = {code};
    respond(bus::kNak, seq, c);
    return ServeEnd::protocol_error;
  };

  for (;;) {
    // Waits for the socket only when the buffer is used up. One recv() may bring several messages
    // or a part of one, and the rest is handled before more is read.
    if (in_pos == in_len) {
      int wait_ms = dec.in_message() ? kInMessageTimeoutMs : kPollSliceMs;
      if (!last_seq) {
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - connected_at);
        if (waited >= hello_timeout) {
          std::cerr << "bus server: the client sent no hello within " << hello_timeout.count() << " ms of connecting\n";
          return ServeEnd::hello_timeout;
        }
        // Shortens the wait to what is left of the hello deadline: 4950 ms after connecting, with
        // the default 5000, it waits at most 50 ms.
        wait_ms = static_cast<int>(std::min<std::int64_t>(wait_ms, (hello_timeout - waited).count()));
      }
      pollfd p{client, POLLIN, 0};
      const int rc = ::poll(&p, 1, wait_ms);
      sync_clock();
      if (rc == 0) {
        // A wait cut short by the hello deadline is not a full message timeout. The loop goes
        // round again, and the deadline check above ends the session as hello_timeout.
        if (dec.in_message() && wait_ms == kInMessageTimeoutMs)
          return protocol_error(bus::kErrTimeout, dec.seq(), "partial message");
        if (keep_going && !keep_going()) return ServeEnd::stopped;
        continue;
      }
      if (rc < 0) {
        if (errno == EINTR) continue;
        std::cerr << "bus server: poll: " << std::strerror(errno) << "\n";
        return ServeEnd::failed;
      }
      const ssize_t n = ::recv(client, inbuf.data(), inbuf.size(), 0);
      if (n == 0) {
        // A close is a normal end only between messages; inside one, the request was cut off.
        if (dec.in_message()) return protocol_error(bus::kErrTimeout, dec.seq(), "client left inside a message");
        return ServeEnd::client_left;
      }
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        if (errno == ECONNRESET) {
          if (dec.in_message()) {
            std::cerr << "bus server: the client reset the connection inside a message, after " << frames_
                      << " frames\n";
            return ServeEnd::client_reset;
          }
          std::cerr << "bus server: the client reset the connection between messages, after " << frames_
                    << " frames\n";
          return ServeEnd::client_left;
        }
        std::cerr << "bus server: recv: " << std::strerror(errno) << "\n";
        return ServeEnd::failed;
      }
      in_len = static_cast<std::size_t>(n);
      in_pos = 0;
    }
    const auto st = dec.feed(inbuf[in_pos++]);
    if (st == bus::Decoder::kNeedMore) continue;
    const std::uint8_t seq = dec.seq();
    if (st == bus::Decoder::kError) return protocol_error(dec.error(), seq, "");

    // Requests are numbered from the hello on; any other number means a
    // whole message went missing.
    const std::uint8_t want = last_seq ? static_cast<std::uint8_t>(*last_seq + 1) : 0;
    // The hello must carry number 0. After 255, the cast to eight bits turns 256 back into 0, so a
    // long session goes on counting.
    if (seq != want) {
      return protocol_error(bus::kErrSequence, seq,
                            "got " + std::to_string(seq) + ", expected " + std::to_string(want));
    }
    if (!last_seq && dec.type() != bus::kHello) return protocol_error(bus::kErrBadType, seq, "first message is not a hello");
    last_seq = seq;

    const std::uint8_t* pl = payload.data();
    const std::size_t len = dec.length();
    // Brings the clock up to date before the device is called, so that it handles the frame at the
    // current time, not at that of the last poll().
    sync_clock();
    switch (dec.type()) {
      case bus::kHello: {
        // The payload is a version byte followed by the name. The length test protects both pl[0]
        // and the len - 1 below; a length of 1 gives an empty name.
        if (len < 1 || pl[0] != bus::kVersion) return protocol_error(bus::kErrVersion, seq, "");
        client_name_ = printable_name(std::string_view(reinterpret_cast<const char*>(pl + 1), len - 1));
        std::cerr << "bus server: client '" << client_name_ << "' connected\n";
        const std::uint8_t v[1] = {bus::kVersion};
        if (!respond(bus::kHelloAck, seq, v)) return *send_end;
        break;
      }
      case bus::kResetPin: {
        if (len != 1 || pl[0] > 1) return protocol_error(bus::kErrBadPayload, seq, "reset pin level");
        // The callback returns before the acknowledgement is sent, so a client that has the answer
        // knows the level was passed on.
        if (on_reset_pin) on_reset_pin(pl[0] == 1);
        if (!respond(bus::kResetPinAck, seq, {})) return *send_end;
        break;
      }
      case bus::kWrite:
      case bus::kRead: {
        const bool is_read = dec.type() == bus::kRead;
        // Both kinds start with opcode, lane count and a two-byte address. A read adds a two-byte
        // length, which makes exactly 6; a write carries its data from byte 4 on and may have
        // none.
        if (len < 4 || (is_read && len != 6)) return protocol_error(bus::kErrBadPayload, seq, "frame header");
        const std::uint8_t opcode = pl[0];
        const std::uint8_t clocked = pl[1];
        if (clocked != bus::lanes_from_opcode(opcode)) {
          return protocol_error(bus::kErrBadPayload, seq,
                                "frame clocked on " + std::to_string(clocked) + " lanes, opcode says " +
                                    std::to_string(bus::lanes_from_opcode(opcode)));
        }
        // The address comes high byte first: 0x03 then 0x08 gives 0x0308.
        const host::BusFrameInfo info{lanes_enum(clocked), is_read, opcode,
                                      static_cast<std::uint16_t>((pl[2] << 8) | pl[3])};
        if (is_read) {
          const std::size_t n = static_cast<std::size_t>((pl[4] << 8) | pl[5]);
          if (n == 0 || n > bus::kMaxData) return protocol_error(bus::kErrBadPayload, seq, "read length");
          // Counted before the device call and the answer, so the count printed when an answer
          // fails includes this frame.
          ++frames_;
          // The device must fill the whole span: reply is reused from read to read, and bytes it
          // leaves alone would be sent as they were.
          std::span<std::uint8_t> data(reply.data(), n);
          device_.bus_read(info, data);
          if (!respond(bus::kReadData, seq, data)) return *send_end;
        } else {
          // The header check above ensures len is at least 4, so this unsigned subtraction cannot
          // wrap round.
          if (len - 4 > bus::kMaxData) return protocol_error(bus::kErrBadPayload, seq, "write length");
          ++frames_;
          device_.bus_write(info, std::span<const std::uint8_t>(pl + 4, len - 4));
          if (!respond(bus::kWriteAck, seq, {})) return *send_end;
        }
        break;
      }
      default:
        return protocol_error(bus::kErrBadType, seq, "type " + std::to_string(dec.type()));
    }
  }
}

}  // namespace lanrise::sim
