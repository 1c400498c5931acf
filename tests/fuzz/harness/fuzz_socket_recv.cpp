// The socket layer's datagram reader under arbitrary receive-buffer contents.
//
// Input: byte 0 chooses the socket mode (UDP, IP raw, MAC raw) and the room
// the caller offers; the rest is written into the socket's receive buffer as
// if the controller had stored it, header bytes included. The harness then
// reads as a careful caller would: a bounded number of calls, each only while
// something is pending, with every output buffer exactly as large as the
// caller contract asks, so an overrun shows as a sanitizer finding.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "fuzz_env.h"
#include "q8610.h"
#include "socket.h"

namespace {

using namespace lanrise;
using namespace std::chrono_literals;

struct Mode {
  std::uint8_t sn;
  std::uint8_t protocol;
  std::uint8_t flag;       // UDP reads non-blocking; the raw modes take no flag for it
  std::size_t addr_room;   // what the caller contract asks for the mode
  bool has_port;
};

constexpr Mode kModes[] = {
    {1, Sn_MR_UDP4, 0x01, 4, true},
    {2, Sn_MR_IPRAW4, 0x00, 4, false},
    {0, Sn_MR_MACRAW, 0x00, 16, false},
    {3, Sn_MR_UDPD, 0x01, 16, true},
};
constexpr std::uint16_t kRooms[] = {2048, 300, 17, 1};
constexpr int kMaxReads = 8;
constexpr std::size_t kRxBuffer = 2048;

[[noreturn]] void finding(const char* what) {
  std::fprintf(stderr, "finding: %s\n", what);
  std::abort();
}

bool something_pending(std::uint8_t sn) {
  return getSn_RX_RSR(sn) != 0 || (sock_pack_info[sn] & SOCK_PACK_PARTIAL) != 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  auto& node = fuzz::FuzzNode::get();
  const Mode& mode = kModes[data[0] % std::size(kModes)];
  const std::uint16_t room = kRooms[(data[0] >> 2) & 0x03];
  std::span<const std::uint8_t> raw(data + 1, std::min(size - 1, kRxBuffer));

  node.start_iteration(10s);
  node.model().clear_protocol_errors();
  if (socket(mode.sn, mode.protocol, 5000, mode.flag) != mode.sn) finding("socket refused a valid open");
  if (!raw.empty() && !node.model().inject_raw_rx(mode.sn, raw)) finding("the model refused raw bytes that fit");

  auto out = std::make_unique<std::uint8_t[]>(room);
  auto addr = std::make_unique<std::uint8_t[]>(mode.addr_room);
  for (int i = 0; i < kMaxReads && something_pending(mode.sn); ++i) {
    std::uint16_t port = 0;
    std::uint8_t addrlen = 0;
    const std::int32_t got = recvfrom_Q8x10(mode.sn, out.get(), room, addr.get(),
                                            mode.has_port ? &port : nullptr, &addrlen);
    if (got > room) finding("recvfrom returned more than the room it was given");
    if (got <= 0) break;
  }
  close(mode.sn);
  node.end_iteration();
  return 0;
}
