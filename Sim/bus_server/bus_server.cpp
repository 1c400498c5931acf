#include "bus_server/bus_server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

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
constexpr int kPollSliceMs = 100;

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

bool send_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

host::Lanes lanes_enum(std::uint8_t lanes) {
  return lanes == 2 ? host::Lanes::dual : lanes == 4 ? host::Lanes::quad : host::Lanes::single;
}

}  // namespace

std::optional<BusServerOptions> parse_bus_address(const std::string& where, std::string* error) {
  auto fail = [&](const std::string& why) -> std::optional<BusServerOptions> {
    if (error) *error = "bad bus address '" + where + "': " + why;
    return std::nullopt;
  };
  constexpr std::string_view kPrefix = "tcp:";
  if (where.rfind(kPrefix, 0) != 0) return fail("expected tcp:HOST:PORT");
  const std::string rest = where.substr(kPrefix.size());
  const auto colon = rest.rfind(':');
  if (colon == std::string::npos) return fail("expected tcp:HOST:PORT");
  BusServerOptions opt;
  opt.host = rest.substr(0, colon);
  const std::string port = rest.substr(colon + 1);
  if (opt.host.empty()) return fail("empty host");
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc{} || end != port.data() + port.size() || value > 65535) {
    return fail("port must be a number from 0 to 65535");
  }
  opt.port = static_cast<std::uint16_t>(value);
  return opt;
}

BusServer::BusServer(host::VirtualClock& clock, host::BusDevice& device) : clock_(clock), device_(device) {}

BusServer::~BusServer() {
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

bool BusServer::listen(const BusServerOptions& options, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(options.port);
  if (const int rc = ::getaddrinfo(options.host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return fail("cannot resolve '" + options.host + "': " + gai_strerror(rc));
  }
  sockaddr_in addr{};
  std::memcpy(&addr, found->ai_addr, sizeof addr);
  ::freeaddrinfo(found);

  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(std::string("socket: ") + std::strerror(errno));
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0) {
    const std::string why = std::strerror(errno);
    ::close(fd);
    return fail("cannot listen on " + options.host + ":" + port + ": " + why);
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = fd;
  port_ = ntohs(addr.sin_port);
  return true;
}

void BusServer::sync_clock() {
  if (!clock_synced_) {
    clock_.set_realtime(true);
    virtual_origin_ = clock_.now();
    wall_origin_ = std::chrono::steady_clock::now();
    clock_synced_ = true;
  }
  const auto wall = std::chrono::duration_cast<host::Nanos>(std::chrono::steady_clock::now() - wall_origin_);
  const host::Nanos target = virtual_origin_ + wall;
  if (target > clock_.now()) clock_.advance_to(target);
}

int BusServer::serve(const std::function<bool()>& keep_going) {
  if (listen_fd_ < 0) {
    std::cerr << "bus server: serve() before listen()\n";
    return 1;
  }
  sync_clock();
  int client = -1;
  while (client < 0) {
    pollfd p{listen_fd_, POLLIN, 0};
    const int rc = ::poll(&p, 1, kPollSliceMs);
    sync_clock();
    if (keep_going && !keep_going()) return 0;
    if (rc > 0) client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  }
  Fd conn(client);
  const int one = 1;
  ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  std::vector<std::uint8_t> payload(bus::kMaxPayload);
  std::vector<std::uint8_t> out(bus::kMaxMessage);
  std::vector<std::uint8_t> reply(bus::kMaxPayload);
  bus::Decoder dec(payload.data());
  std::optional<std::uint8_t> last_seq;
  std::array<std::uint8_t, 4096> inbuf{};
  std::size_t in_len = 0, in_pos = 0;

  auto respond = [&](std::uint8_t type, std::uint8_t seq, std::span<const std::uint8_t> data) {
    const std::size_t n = bus::encode(out.data(), type, seq, data.data(), data.size());
    return send_all(client, std::span(out.data(), n));
  };
  auto protocol_error = [&](std::uint8_t code, std::uint8_t seq, const std::string& detail) {
    ++errors_;
    std::cerr << "bus server: protocol error: " << bus::error_name(code);
    if (!detail.empty()) std::cerr << " (" << detail << ")";
    std::cerr << ", after " << frames_ << " frames\n";
    const std::uint8_t c[1] = {code};
    respond(bus::kNak, seq, c);
    return 1;
  };

  for (;;) {
    if (in_pos == in_len) {
      pollfd p{client, POLLIN, 0};
      const int rc = ::poll(&p, 1, dec.in_message() ? kInMessageTimeoutMs : kPollSliceMs);
      sync_clock();
      if (rc == 0) {
        if (dec.in_message()) return protocol_error(bus::kErrTimeout, dec.seq(), "partial message");
        if (keep_going && !keep_going()) return 0;
        continue;
      }
      if (rc < 0) {
        if (errno == EINTR) continue;
        std::cerr << "bus server: poll: " << std::strerror(errno) << "\n";
        return 1;
      }
      const ssize_t n = ::recv(client, inbuf.data(), inbuf.size(), 0);
      if (n == 0) {
        if (dec.in_message()) return protocol_error(bus::kErrTimeout, dec.seq(), "client left inside a message");
        return 0;
      }
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        if (errno == ECONNRESET) return dec.in_message() ? 1 : 0;
        std::cerr << "bus server: recv: " << std::strerror(errno) << "\n";
        return 1;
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
    if (seq != want) {
      return protocol_error(bus::kErrSequence, seq,
                            "got " + std::to_string(seq) + ", expected " + std::to_string(want));
    }
    if (!last_seq && dec.type() != bus::kHello) return protocol_error(bus::kErrBadType, seq, "first message is not a hello");
    last_seq = seq;

    const std::uint8_t* pl = payload.data();
    const std::size_t len = dec.length();
    sync_clock();
    switch (dec.type()) {
      case bus::kHello: {
        if (len < 1 || pl[0] != bus::kVersion) return protocol_error(bus::kErrVersion, seq, "");
        std::cerr << "bus server: client '" << std::string(reinterpret_cast<const char*>(pl + 1), len - 1)
                  << "' connected\n";
        const std::uint8_t v[1] = {bus::kVersion};
        if (!respond(bus::kHelloAck, seq, v)) return 1;
        break;
      }
      case bus::kResetPin: {
        if (len != 1 || pl[0] > 1) return protocol_error(bus::kErrBadPayload, seq, "reset pin level");
        if (on_reset_pin) on_reset_pin(pl[0] == 1);
        if (!respond(bus::kResetPinAck, seq, {})) return 1;
        break;
      }
      case bus::kWrite:
      case bus::kRead: {
        const bool is_read = dec.type() == bus::kRead;
        if (len < 4 || (is_read && len != 6)) return protocol_error(bus::kErrBadPayload, seq, "frame header");
        const std::uint8_t opcode = pl[0];
        const std::uint8_t clocked = pl[1];
        if (clocked != bus::lanes_from_opcode(opcode)) {
          return protocol_error(bus::kErrBadPayload, seq,
                                "frame clocked on " + std::to_string(clocked) + " lanes, opcode says " +
                                    std::to_string(bus::lanes_from_opcode(opcode)));
        }
        const host::BusFrameInfo info{lanes_enum(clocked), is_read, opcode,
                                      static_cast<std::uint16_t>((pl[2] << 8) | pl[3])};
        if (is_read) {
          const std::size_t n = static_cast<std::size_t>((pl[4] << 8) | pl[5]);
          if (n == 0 || n > bus::kMaxData) return protocol_error(bus::kErrBadPayload, seq, "read length");
          ++frames_;
          std::span<std::uint8_t> data(reply.data(), n);
          device_.bus_read(info, data);
          if (!respond(bus::kReadData, seq, data)) return 1;
        } else {
          if (len - 4 > bus::kMaxData) return protocol_error(bus::kErrBadPayload, seq, "write length");
          ++frames_;
          device_.bus_write(info, std::span<const std::uint8_t>(pl + 4, len - 4));
          if (!respond(bus::kWriteAck, seq, {})) return 1;
        }
        break;
      }
      default:
        return protocol_error(bus::kErrBadType, seq, "type " + std::to_string(dec.type()));
    }
  }
}

}  // namespace lanrise::sim
