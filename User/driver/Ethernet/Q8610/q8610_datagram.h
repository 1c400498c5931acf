// How the Q8610 stores each datagram it receives, ahead of the payload in the
// socket's receive buffer. The socket layer takes it apart field by field,
// one Sn_CR_RECV per field, so the offsets below are also the order of the
// reads.
//
// UDP and IP raw sockets:
//
//   offset  size     field
//   0       1        info byte: bit 7 IPv6 source, bits 6..3 further flags
//                    (kept, not interpreted), bits 2..0 payload length 10..8
//   1       1        payload length 7..0
//   2       4 or 16  source address
//   6 or 18 2        source port, high byte first (UDP only)
//   then             payload
//
// MAC raw sockets: a 2-byte length, high byte first, that counts itself,
// then the frame.
#pragma once

#include <stdint.h>

// Info byte and payload length.
constexpr uint8_t DGRAM_INFO_OFS = 0;
constexpr uint8_t DGRAM_LEN_LOW_OFS = 1;
constexpr uint8_t DGRAM_INFO_SIZE = 2;

constexpr uint8_t DGRAM_INFO_IPV6 = 0x80;
// The bits of the info byte the socket layer keeps in its progress byte
// (IPv6 and the further flags).
constexpr uint8_t DGRAM_INFO_FLAGS = 0xF8;
constexpr uint8_t DGRAM_INFO_LEN_HIGH = 0x07;

// Source address and port, after the info bytes.
constexpr uint8_t DGRAM_ADDR_OFS = DGRAM_INFO_SIZE;
constexpr uint8_t DGRAM_ADDR4_SIZE = 4;
constexpr uint8_t DGRAM_ADDR6_SIZE = 16;
constexpr uint8_t DGRAM_PORT_SIZE = 2;

// The 11-bit payload length: at most 2047 bytes, the payload alone.
constexpr uint16_t DGRAM_MAX_PAYLOAD = 0x07FF;

inline uint16_t dgram_payload_length(const uint8_t* info) {
  return static_cast<uint16_t>(((info[DGRAM_INFO_OFS] & DGRAM_INFO_LEN_HIGH) << 8) | info[DGRAM_LEN_LOW_OFS]);
}

inline uint8_t dgram_addr_size(uint8_t info_byte) {
  return (info_byte & DGRAM_INFO_IPV6) ? DGRAM_ADDR6_SIZE : DGRAM_ADDR4_SIZE;
}

// MAC raw frames.
constexpr uint8_t MACRAW_LEN_SIZE = 2;
