// The TUN/TAP code lives here alone: it needs the kernel's headers, which
// must stay out of every file that sees the firmware's socket API.
#include "net/tap_bridge.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

namespace lanrise::sim {

namespace {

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
};

TapBridge::TapBridge(Segment& segment, std::string name) : impl_(std::make_unique<Impl>(segment, std::move(name))) {
  Impl& t = *impl_;
  if (t.name.empty() || t.name.size() >= IFNAMSIZ) {
    t.error = "TAP device name \"" + t.name + "\" must have 1 to " + std::to_string(IFNAMSIZ - 1) + " characters";
    return;
  }
  const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    t.error = open_failure(errno);
    return;
  }
  t.fd.reset(fd);
  ifreq ifr{};
  ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
  std::memcpy(ifr.ifr_name, t.name.c_str(), t.name.size());
  if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
    t.error = attach_failure(t.name, errno);
    t.fd.reset(-1);
    return;
  }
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
  // EIO; that frame is lost, as it would be on a cable nobody plugged in.
  if (::write(impl_->fd.get(), frame.data(), frame.size()) == static_cast<ssize_t>(frame.size()))
    ++impl_->to_device;
  else
    ++impl_->write_errors;
}

int TapBridge::poll(host::Nanos max_wait) {
  if (!ok()) return 0;
  pollfd p{impl_->fd.get(), POLLIN, 0};
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(std::max(max_wait, host::Nanos{0})).count();
  if (::poll(&p, 1, static_cast<int>(ms)) <= 0 || (p.revents & POLLIN) == 0) return 0;
  std::vector<std::uint8_t> buf(kMaxFrame);
  int moved = 0;
  for (;;) {
    const ssize_t n = ::read(impl_->fd.get(), buf.data(), buf.size());
    if (n <= 0) break;  // EAGAIN: drained
    ++impl_->from_device;
    ++moved;
    impl_->segment.send(this, std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)));
  }
  return moved;
}

std::uint64_t TapBridge::frames_to_device() const { return impl_->to_device; }
std::uint64_t TapBridge::frames_from_device() const { return impl_->from_device; }
std::uint64_t TapBridge::write_errors() const { return impl_->write_errors; }

}  // namespace lanrise::sim
