// The bus link between the Cortex-M4 image running under QEMU (its kit's HSPI
// backend, Platform/mps2) and a host process that owns the controller model
// (Sim/bus_server). The image's UART1 is a serial byte stream to that process.
//
// Every message, in both directions:
//
//   byte 0       kStart (0xA5)
//   byte 1       type
//   byte 2       sequence number
//   bytes 3, 4   payload length, high byte first (at most kMaxPayload)
//   payload
//   2 bytes      CRC-16/CCITT-FALSE (poly 0x1021, init 0xFFFF) over bytes
//                1 .. end of payload, high byte first
//
// The link is strictly request/response: the image sends one request and waits
// for its response before it sends the next, so at most one message is in
// flight each way. The image numbers its requests 0, 1, 2, ... (mod 256),
// starting with kHello; a response carries the number of the request it
// answers. A receiver that sees a gap in the numbers has lost a whole message.
//
// A lost or garbled byte is always detected, never silently mis-read:
//   - a changed byte breaks the CRC (or the start byte or the length limit);
//   - a lost byte shifts the frame, so the CRC is computed over the wrong
//     bytes, or the message never completes because the peer is waiting for
//     the response: both sides give up on a partial message after a time-out;
//   - a lost message shows as a sequence gap.
// On any such error the host answers kNak (when it can) and ends the session
// with an error; the image prints a console line naming the error and halts.
// Nothing is retried: a UART over a local socket does not lose bytes, so an
// error means a broken peer, and carrying on could apply a wrong register write.
//
// Requests (image -> host) and their payloads:
//   kHello      kVersion, then an ASCII name of the image
//   kWrite      opcode, lanes as clocked, address high, address low, data...
//   kRead       opcode, lanes as clocked, address high, address low,
//               length high, length low
//   kResetPin   level of the controller's reset pin (0 low, 1 high)
// Responses (host -> image):
//   kHelloAck   kVersion
//   kWriteAck, kResetPinAck   empty
//   kReadData   exactly the requested number of data bytes
//   kNak        one error code (kErr...)
//
// "Lanes as clocked" is 1, 2 or 4: the lane count the image's HSPI frame was
// configured with. A frame of the firmware carries the same lane mode in its
// opcode bits 7..6; the host takes the lanes from the opcode, as the
// controller does, and treats a disagreement as a wire fault.
//
// This header is shared by the firmware platform (C++17, no heap, no
// exceptions) and the host (C++20); it includes nothing from the firmware.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace lanrise_bus {

inline constexpr uint8_t kStart = 0xA5;
inline constexpr uint8_t kVersion = 1;
inline constexpr size_t kHeaderSize = 5;
inline constexpr size_t kCrcSize = 2;
// Largest data phase of one HSPI frame, plus the four bytes in front of it.
inline constexpr size_t kMaxData = 4096;
inline constexpr size_t kMaxPayload = kMaxData + 4;
inline constexpr size_t kMaxMessage = kHeaderSize + kMaxPayload + kCrcSize;

// Message types.
inline constexpr uint8_t kHello = 0x01;
inline constexpr uint8_t kWrite = 0x02;
inline constexpr uint8_t kRead = 0x03;
inline constexpr uint8_t kResetPin = 0x04;
inline constexpr uint8_t kResponseBit = 0x80;
inline constexpr uint8_t kHelloAck = kHello | kResponseBit;
inline constexpr uint8_t kWriteAck = kWrite | kResponseBit;
inline constexpr uint8_t kReadData = kRead | kResponseBit;
inline constexpr uint8_t kResetPinAck = kResetPin | kResponseBit;
inline constexpr uint8_t kNak = 0xEE;

// Error codes carried by kNak (and used locally by both sides).
inline constexpr uint8_t kErrNone = 0;
inline constexpr uint8_t kErrBadStart = 1;
inline constexpr uint8_t kErrTooLong = 2;
inline constexpr uint8_t kErrBadCrc = 3;
inline constexpr uint8_t kErrSequence = 4;
inline constexpr uint8_t kErrBadType = 5;
inline constexpr uint8_t kErrBadPayload = 6;
inline constexpr uint8_t kErrTimeout = 7;
inline constexpr uint8_t kErrVersion = 8;

inline const char* error_name(uint8_t code) {
  switch (code) {
    case kErrNone: return "no error";
    case kErrBadStart: return "bad start byte";
    case kErrTooLong: return "length over limit";
    case kErrBadCrc: return "CRC mismatch";
    case kErrSequence: return "sequence gap";
    case kErrBadType: return "unexpected message type";
    case kErrBadPayload: return "malformed payload";
    case kErrTimeout: return "time-out inside a message";
    case kErrVersion: return "protocol version mismatch";
    default: return "unknown error";
  }
}

inline constexpr uint16_t crc16_update(uint16_t crc, uint8_t byte) {
  crc = static_cast<uint16_t>(crc ^ (static_cast<uint16_t>(byte) << 8));
  for (int bit = 0; bit < 8; ++bit) {
    crc = (crc & 0x8000u) ? static_cast<uint16_t>((crc << 1) ^ 0x1021u) : static_cast<uint16_t>(crc << 1);
  }
  return crc;
}

inline constexpr uint16_t crc16(const uint8_t* data, size_t len, uint16_t crc = 0xFFFF) {
  for (size_t i = 0; i < len; ++i) crc = crc16_update(crc, data[i]);
  return crc;
}

// The standard check value of CRC-16/CCITT-FALSE over "123456789".
inline constexpr uint8_t kCrcCheckInput[9] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
static_assert(crc16(kCrcCheckInput, 9) == 0x29B1);

// Writes a whole message into `out` (room for kMaxMessage bytes or at least
// kHeaderSize + len + kCrcSize); returns its length, 0 if `len` is too long.
inline size_t encode(uint8_t* out, uint8_t type, uint8_t seq, const uint8_t* payload, size_t len) {
  if (len > kMaxPayload) return 0;
  out[0] = kStart;
  out[1] = type;
  out[2] = seq;
  out[3] = static_cast<uint8_t>(len >> 8);
  out[4] = static_cast<uint8_t>(len);
  for (size_t i = 0; i < len; ++i) out[kHeaderSize + i] = payload[i];
  const uint16_t crc = crc16(out + 1, kHeaderSize - 1 + len);
  out[kHeaderSize + len] = static_cast<uint8_t>(crc >> 8);
  out[kHeaderSize + len + 1] = static_cast<uint8_t>(crc);
  return kHeaderSize + len + kCrcSize;
}

// Byte-at-a-time receiver. feed() returns kNeedMore until a message is
// complete (kComplete: type(), seq(), payload() valid until the next feed) or
// broken (kError: error() tells why). After either, the next feed starts a
// new message. The payload lands in caller-owned storage of kMaxPayload bytes.
class Decoder {
 public:
  enum Status { kNeedMore, kComplete, kError };

  explicit Decoder(uint8_t* payload_storage) : payload_(payload_storage) {}

  Status feed(uint8_t byte) {
    if (done_) reset();
    switch (pos_) {
      case 0:
        if (byte != kStart) return fail(kErrBadStart);
        break;
      case 1: type_ = byte; break;
      case 2: seq_ = byte; break;
      case 3: len_ = static_cast<size_t>(byte) << 8; break;
      case 4:
        len_ |= byte;
        if (len_ > kMaxPayload) return fail(kErrTooLong);
        break;
      default: {
        const size_t i = pos_ - kHeaderSize;
        if (i < len_) {
          payload_[i] = byte;
        } else if (i == len_) {
          crc_rx_ = static_cast<uint16_t>(byte << 8);
        } else {
          crc_rx_ = static_cast<uint16_t>(crc_rx_ | byte);
          done_ = true;
          if (crc_rx_ != crc_) {
            error_ = kErrBadCrc;
            return kError;
          }
          return kComplete;
        }
      }
    }
    if (pos_ >= 1 && pos_ < kHeaderSize + len_) crc_ = crc16_update(crc_, byte);
    ++pos_;
    return kNeedMore;
  }

  // True while a message has begun but is not complete: a time-out now means
  // a byte was lost.
  bool in_message() const { return !done_ && pos_ != 0; }
  void reset() {
    pos_ = 0;
    len_ = 0;
    crc_ = 0xFFFF;
    crc_rx_ = 0;
    done_ = false;
    error_ = kErrNone;
  }

  uint8_t type() const { return type_; }
  uint8_t seq() const { return seq_; }
  size_t length() const { return len_; }
  const uint8_t* payload() const { return payload_; }
  uint8_t error() const { return error_; }

 private:
  Status fail(uint8_t code) {
    error_ = code;
    done_ = true;
    return kError;
  }

  uint8_t* payload_;
  size_t pos_ = 0;
  size_t len_ = 0;
  uint16_t crc_ = 0xFFFF;
  uint16_t crc_rx_ = 0;
  uint8_t type_ = 0;
  uint8_t seq_ = 0;
  bool done_ = false;
  uint8_t error_ = kErrNone;
};

// Lanes of a frame from its opcode bits 7..6, as the controller decodes them:
// 01 dual, 10 quad, anything else single.
inline constexpr uint8_t lanes_from_opcode(uint8_t opcode) {
  return (opcode & 0xC0) == 0x40 ? 2 : (opcode & 0xC0) == 0x80 ? 4 : 1;
}

}  // namespace lanrise_bus
