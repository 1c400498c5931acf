// Client side of the bus link (protocol in Protocol/bus_link/bus_protocol.h),
// over the CMSDK UART1. Strictly one request at a time: send, then wait for
// the response with the same sequence number. Any detected fault prints a
// console line and halts the image (no retry: see the protocol header).
#include <stdio.h>

#include "bus_link/bus_protocol.h"
#include "mh245x_kit.h"
#include "mps2_hw.h"

namespace {

namespace bus = lanrise_bus;

// Longest wait for a response, and for the next byte once one has begun.
constexpr uint32_t kResponseTimeoutMs = 5000;

uint8_t tx_buf[bus::kMaxMessage];
uint8_t rx_payload[bus::kMaxPayload];
uint8_t seq = 0;
bool started = false;

mps2::CmsdkUart* link() { return mps2::uart(mps2::kUart1Base); }

[[noreturn]] void link_fault(const char* what, uint8_t request_seq) {
  static char line[96];
  snprintf(line, sizeof line, "bus link error: %s (request %u)\r\n", what, static_cast<unsigned>(request_seq));
  mps2::halt(line);
}

void send_bytes(const uint8_t* p, size_t n) {
  mps2::CmsdkUart* u = link();
  for (size_t i = 0; i < n; ++i) {
    while (u->STATE & mps2::kUartStateTxFull) {
    }
    u->DATA = p[i];
  }
}

// Sends one request and returns the length of the response payload, which
// must be of type `want` (kNak halts with the host's reason).
// The request's payload is already in place at tx_buf + kHeaderSize.
size_t transact(uint8_t type, size_t len, uint8_t want) {
  const uint8_t my_seq = seq++;
  uint8_t* payload = tx_buf + bus::kHeaderSize;
  const size_t n = bus::encode(tx_buf, type, my_seq, payload, len);
  if (n == 0) link_fault("request too long", my_seq);
  send_bytes(tx_buf, n);

  bus::Decoder dec(rx_payload);
  mps2::CmsdkUart* u = link();
  const uint32_t limit = kResponseTimeoutMs * mps2::cycles_per_ms();
  uint32_t since = mps2::cycles_now();
  for (;;) {
    if ((u->STATE & mps2::kUartStateRxFull) == 0) {
      if (mps2::cycles_now() - since >= limit) {
        link_fault(dec.in_message() ? bus::error_name(bus::kErrTimeout) : "no response from the host", my_seq);
      }
      continue;
    }
    since = mps2::cycles_now();
    const auto st = dec.feed(static_cast<uint8_t>(u->DATA));
    if (st == bus::Decoder::kNeedMore) continue;
    if (st == bus::Decoder::kError) link_fault(bus::error_name(dec.error()), my_seq);
    break;
  }
  if (dec.seq() != my_seq) link_fault(bus::error_name(bus::kErrSequence), my_seq);
  if (dec.type() == bus::kNak) {
    link_fault(dec.length() >= 1 ? bus::error_name(rx_payload[0]) : "host refused the request", my_seq);
  }
  if (dec.type() != want) link_fault(bus::error_name(bus::kErrBadType), my_seq);
  return dec.length();
}

}  // namespace

namespace mps2 {

void bus_link_start() {
  if (started) return;
  started = true;
  CmsdkUart* u = link();
  u->CTRL = 0;
  uint32_t div = SystemCoreClock / 115200;
  if (div < kUartMinBauddiv) div = kUartMinBauddiv;
  u->BAUDDIV = div;
  u->CTRL = kUartCtrlTxEn | kUartCtrlRxEn;
  // A byte left in the receiver from before this run would start a bogus
  // response.
  while (u->STATE & kUartStateRxFull) (void)u->DATA;

  static const char kName[] = "lanrise-mps2-an386";
  uint8_t* hello = tx_buf + bus::kHeaderSize;
  hello[0] = bus::kVersion;
  for (size_t i = 0; i + 1 < sizeof kName; ++i) hello[1 + i] = static_cast<uint8_t>(kName[i]);
  const size_t n = transact(bus::kHello, sizeof kName, bus::kHelloAck);
  if (n != 1 || rx_payload[0] != bus::kVersion) link_fault(bus::error_name(bus::kErrVersion), static_cast<uint8_t>(seq - 1));
}

uint8_t* bus_link_write_data() { return tx_buf + bus::kHeaderSize + 4; }

void bus_link_write(uint8_t opcode, uint8_t lanes, uint16_t addr, uint32_t len) {
  uint8_t* payload = tx_buf + bus::kHeaderSize;
  payload[0] = opcode;
  payload[1] = lanes;
  payload[2] = static_cast<uint8_t>(addr >> 8);
  payload[3] = static_cast<uint8_t>(addr);
  if (transact(bus::kWrite, 4 + len, bus::kWriteAck) != 0) {
    link_fault(bus::error_name(bus::kErrBadPayload), static_cast<uint8_t>(seq - 1));
  }
}

const uint8_t* bus_link_read(uint8_t opcode, uint8_t lanes, uint16_t addr, uint32_t len) {
  uint8_t* payload = tx_buf + bus::kHeaderSize;
  payload[0] = opcode;
  payload[1] = lanes;
  payload[2] = static_cast<uint8_t>(addr >> 8);
  payload[3] = static_cast<uint8_t>(addr);
  payload[4] = static_cast<uint8_t>(len >> 8);
  payload[5] = static_cast<uint8_t>(len);
  if (transact(bus::kRead, 6, bus::kReadData) != len) {
    link_fault(bus::error_name(bus::kErrBadPayload), static_cast<uint8_t>(seq - 1));
  }
  return rx_payload;
}

void bus_link_reset_pin(bool level_high) {
  tx_buf[bus::kHeaderSize] = static_cast<uint8_t>(level_high ? 1 : 0);
  if (transact(bus::kResetPin, 1, bus::kResetPinAck) != 0) {
    link_fault(bus::error_name(bus::kErrBadPayload), static_cast<uint8_t>(seq - 1));
  }
}

}  // namespace mps2
