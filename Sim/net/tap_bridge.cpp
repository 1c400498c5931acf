// The TUN/TAP code lives here alone: it needs the kernel's headers, which
// must stay out of every file that sees the firmware's socket API.
#include "net/tap_bridge.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

namespace lanrise::sim {

namespace {

// Sole owner of a descriptor, with a negative value meaning none. Copying is deleted because two
// owners would close the same number twice.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes the old descriptor before taking the new one, so it must not be given the number it
  // already holds. Passing -1 just closes.
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

std::string open_failure(int err) {
  switch (err) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
      return "no /dev/net/tun: the kernel's tun module is missing or not loaded (modprobe tun)";
    case EACCES:
    case EPERM:
      return "no permission to open /dev/net/tun: run as root or with CAP_NET_ADMIN";
    default:
      return std::string("cannot open /dev/net/tun: ") + std::strerror(err);
  }
}

std::string attach_failure(const std::string& name, int err) {
  switch (err) {
    case EBUSY:
      return "TAP device " + name + " is busy: another process has it open";
    case EPERM:
    case EACCES:
      return "no permission to create or attach TAP device " + name +
             ": run as root or with CAP_NET_ADMIN, or make it persistent for this user (ip tuntap add)";
    case EINVAL:
      return "cannot attach to " + name + ": it exists but is not a TAP device without packet information";
    default:
      return "cannot attach to TAP device " + name + ": " + std::strerror(err);
  }
}

// Ethernet II with a jumbo margin; the kernel never hands a TAP reader more
// than the device's MTU plus its header.
constexpr std::size_t kMaxFrame = 65536;

}  // namespace

// IFNAMSIZ counts the terminating null, which leaves 15 usable characters.
std::size_t max_interface_name() { return IFNAMSIZ - 1; }

std::string interface_name_problem(std::string_view name) {
  if (name.empty()) return "it is empty";
  if (name.size() > max_interface_name())
    return "it has " + std::to_string(name.size()) + " characters, at most " + std::to_string(max_interface_name()) +
           " are allowed";
  if (name == "." || name == "..") return "'.' and '..' are reserved";
  int templates = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    // Unsigned, so that bytes from 0x80 up do not turn negative and fail the control character
    // test below.
    const auto c = static_cast<unsigned char>(name[i]);
    if (c == '/' || c == ':') return std::string("it contains '") + static_cast<char>(c) + "'";
    // The range covers tab to carriage return, 0x09 to 0x0D. It has to come before the control
    // character test, which would claim them too.
    if (c == ' ' || (c >= '\t' && c <= '\r')) return "it contains white space";
    if (c < 0x20 || c == 0x7F) return "it contains a control character";
    if (c == '%') {
      // "tap%d" passes, "tap%" fails for want of a next character, and "a%db%d" fails when the
      // second %d raises the count to 2.
      if (i + 1 >= name.size() || name[i + 1] != 'd' || ++templates > 1)
        return "'%' may only appear once, as %d (the kernel's number)";
      ++i;
    }
  }
  return {};
}

struct TapBridge::Impl {
  Impl(Segment& s, std::string n) : segment(s), name(std::move(n)) {}
  Segment& segment;
  std::string name;
  std::string device;
  std::string error;
  Fd fd;
  std::uint64_t to_device = 0;
  std::uint64_t from_device = 0;
  std::uint64_t write_errors = 0;
  std::uint64_t lost_while_down = 0;
  // Limits the hook to one call per outage; the next successful write clears it.
  bool told_down = false;
  std::function<void()> on_down;
};

// Does not throw when the device cannot be opened: each failure sets the error text and leaves no
// descriptor, after which on_frame and poll do nothing.
TapBridge::TapBridge(Segment& segment, std::string name) : impl_(std::make_unique<Impl>(segment, std::move(name))) {
  Impl& t = *impl_;
  if (const std::string why = interface_name_problem(t.name); !why.empty()) {
    t.error = "invalid interface name '" + t.name + "': " + why;
    return;
  }
  // Non-blocking mode is what ends the read loop in poll(): without it, the read after the last
  // waiting frame would block.
  const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    t.error = open_failure(errno);
    return;
  }
  t.fd.reset(fd);
  ifreq ifr{};
  // Without IFF_NO_PI the kernel would put a four-byte header before each frame, while both
  // directions here pass bare Ethernet frames.
  ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
  // The name was checked to be at most 15 characters and ifr starts zeroed, so a terminating null
  // remains.
  std::memcpy(ifr.ifr_name, t.name.c_str(), t.name.size());
  if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
    // The message is built before the descriptor is closed, since close may change errno.
    t.error = attach_failure(t.name, errno);
    t.fd.reset(-1);
    return;
  }
  // The kernel writes the final name back into ifr, so "tap%d" may come back as "tap0".
  t.device.assign(ifr.ifr_name, ::strnlen(ifr.ifr_name, IFNAMSIZ));
  segment.attach(this);
}

TapBridge::~TapBridge() { impl_->segment.detach(this); }

bool TapBridge::ok() const { return impl_->fd.get() >= 0; }
const std::string& TapBridge::error() const { return impl_->error; }
const std::string& TapBridge::device() const { return impl_->device; }
std::string TapBridge::station_name() const { return "tap:" + (impl_->device.empty() ? impl_->name : impl_->device); }

void TapBridge::on_frame(std::span<const std::uint8_t> frame) {
  if (!ok()) return;
  // One write is one frame on a TAP device. A device that is down answers
  // EIO; that frame is lost, as it would be on a cable nobody plugged in,
  // and the user is told.
  Impl& t = *impl_;
  if (::write(t.fd.get(), frame.data(), frame.size()) == static_cast<ssize_t>(frame.size())) {
    ++t.to_device;
    t.told_down = false;
    return;
  }
  // Saved at once because device_up() makes system calls that can overwrite errno.
  const int err = errno;
  ++t.write_errors;
  if (err == EIO || !device_up()) {
    ++t.lost_while_down;
    if (!t.told_down && t.on_down) t.on_down();
    t.told_down = true;
  }
}

bool TapBridge::device_up() const {
  const std::string& name = impl_->device.empty() ? impl_->name : impl_->device;
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return true;  // cannot tell: assume up rather than cry wolf
  ifreq ifr{};
  // The length is clamped because a name the constructor rejected can still reach this point.
  std::memcpy(ifr.ifr_name, name.c_str(), std::min(name.size(), std::size_t{IFNAMSIZ - 1}));
  // A failed query counts as up, as a failed socket() does, so only a definite answer reports the
  // device down.
  const bool up = ::ioctl(s, SIOCGIFFLAGS, &ifr) != 0 || (ifr.ifr_flags & IFF_UP) != 0;
  ::close(s);
  return up;
}

void TapBridge::on_device_down(std::function<void()> hook) { impl_->on_down = std::move(hook); }
std::uint64_t TapBridge::lost_while_down() const { return impl_->lost_while_down; }

int TapBridge::poll(host::Nanos max_wait) {
  if (!ok()) return 0;
  pollfd p{impl_->fd.get(), POLLIN, 0};
  // Rounded up so that a wait of 1 ns becomes 1 ms and not a busy loop of zero waits. Negative
  // waits are clamped to 0, since poll() takes a negative timeout as forever.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(std::max(max_wait, host::Nanos{0})).count();
  // A timeout and a failed or interrupted poll() both come back as no frames moved.
  if (::poll(&p, 1, static_cast<int>(ms)) <= 0 || (p.revents & POLLIN) == 0) return 0;
  std::vector<std::uint8_t> buf(kMaxFrame);
  int moved = 0;
  for (;;) {
    const ssize_t n = ::read(impl_->fd.get(), buf.data(), buf.size());
    if (n <= 0) break;  // EAGAIN: drained
    ++impl_->from_device;
    ++moved;
    // The span points into buf, which the next read overwrites, so its contents hold only for this
    // call.
    impl_->segment.send(this, std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)));
  }
  return moved;
}

std::uint64_t TapBridge::frames_to_device() const { return impl_->to_device; }
std::uint64_t TapBridge::frames_from_device() const { return impl_->from_device; }
std::uint64_t TapBridge::write_errors() const { return impl_->write_errors; }

}  // namespace lanrise::sim
