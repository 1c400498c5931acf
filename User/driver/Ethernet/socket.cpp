// Socket layer: Berkeley-style open/close and datagram transfer on the
// Q8610's hardware sockets, working directly on the socket registers.
#include "socket.h"

#include <string.h>

#include "kelchip_conf.h"
#include "q8610.h"
#include "q8610_datagram.h"

namespace {

uint16_t sock_any_port = SOCK_ANY_PORT_NUM;
uint16_t sock_io_mode = 0;
uint16_t sock_remained_size[_KELCHIP_SOCK_NUM_] = {};

// Last automatic port handed out is 0xFFEF; the top of the range is kept free.
constexpr uint16_t SOCK_ANY_PORT_END = 0xFFF0;

// The protocol value in the low nibble of Sn_MR: bit 3 marks the modes that
// can use IPv6 addresses, the low two bits give the family.
constexpr uint8_t PROTOCOL_MASK = 0x0F;
constexpr uint8_t PROTOCOL_IPV6_CAPABLE = 0x08;
constexpr uint8_t PROTOCOL_FAMILY_MASK = 0x03;
constexpr uint8_t PROTOCOL_FAMILY_UDP = Sn_MR_UDP4 & PROTOCOL_FAMILY_MASK;

// The option flag byte of `socket`: its high nibble goes to Sn_MR, its two
// low bits to Sn_MR2; bit 0 also makes the socket non-blocking, and bit 2 has
// no meaning and is refused.
constexpr uint8_t FLAG_MR_BITS = Sn_MR_MULTI | Sn_MR_BRDB | Sn_MR_ND | Sn_MR_UNIB;
constexpr uint8_t FLAG_MR2_BITS = Sn_MR2_DHAM | Sn_MR2_FARP;
constexpr uint8_t FLAG_NONBLOCK = 0x01;
constexpr uint8_t FLAG_RESERVED = 0x04;
// Option bits a TCP socket cannot take.
constexpr uint8_t FLAG_TCP_REJECTED = Sn_MR_MULTI | Sn_MR_UNIB;
static_assert(FLAG_MR_BITS == 0xF0 && FLAG_MR2_BITS == 0x03 && FLAG_TCP_REJECTED == 0x90,
              "the flag byte's layout");

uint8_t protocol_of(uint8_t mr) { return mr & PROTOCOL_MASK; }

bool is_udp_family(uint8_t proto) { return (proto & PROTOCOL_FAMILY_MASK) == PROTOCOL_FAMILY_UDP; }

bool is_ipv6_capable(uint8_t proto) { return (proto & PROTOCOL_IPV6_CAPABLE) != 0; }

bool is_datagram_mode(uint8_t proto) {
  switch (proto) {
    case Sn_MR_UDP4:
    case Sn_MR_IPRAW4:
    case Sn_MR_MACRAW:
    case Sn_MR_UDP6:
    case Sn_MR_IPRAW6:
    case Sn_MR_UDPD:
      return true;
    default:
      return false;
  }
}

// The controller clears Sn_CR once it has taken a command; nothing else on
// the socket may be touched before that.
void issue_command(uint8_t sn, uint8_t cmd) {
  KELCHIP_WRITE(_Sn_CR_(sn), cmd);
  while (KELCHIP_READ(_Sn_CR_(sn)) != 0) {
  }
}

void write_u16(uint32_t addrsel, uint16_t value) {
  KELCHIP_WRITE(addrsel, static_cast<uint8_t>(value >> 8));
  KELCHIP_WRITE(KELCHIP_OFFSET_INC(addrsel, 1), static_cast<uint8_t>(value));
}

// A byte sum of zero means every byte is zero (the sum cannot wrap to 0 for
// 16 bytes of at most 0xFF each).
bool all_zero(uint32_t addrsel, uint8_t* taddr, uint8_t n) {
  KELCHIP_READ_BUF(addrsel, taddr, n);
  uint16_t sum = 0;
  for (uint8_t i = 0; i < n; ++i) sum = static_cast<uint16_t>(sum + taddr[i]);
  return sum == 0;
}

bool is_nonblocking(uint8_t sn) { return (sock_io_mode & (1u << sn)) != 0; }

// Payload read shared by a fresh datagram and the continuation of one that a
// previous call left partly read.
int32_t take_payload(uint8_t sn, uint8_t* buf, uint16_t len) {
  uint16_t n = len < sock_remained_size[sn] ? len : sock_remained_size[sn];
  kel_recv_data(sn, buf, n);
  issue_command(sn, Sn_CR_RECV);
  sock_remained_size[sn] = static_cast<uint16_t>(sock_remained_size[sn] - n);
  if (sock_remained_size[sn] != 0) {
    sock_pack_info[sn] |= SOCK_PACK_PARTIAL;
  } else {
    // A continuation that finishes the datagram must not keep reporting it
    // as partial.
    sock_pack_info[sn] = static_cast<uint8_t>((sock_pack_info[sn] & ~SOCK_PACK_PARTIAL) | SOCK_PACK_DONE);
  }
  return n;
}

int32_t sendto_IO_6(uint8_t sn, uint8_t* buf, uint16_t len, uint8_t* addr, uint16_t port, uint8_t addrlen) {
  if (sn >= _KELCHIP_SOCK_NUM_) return SOCKERR_SOCKNUM;
  // Without it the send would go out with whatever the transmit buffer last
  // held, and report success.
  if (buf == nullptr && len != 0) return SOCKERR_NULLARG;
  const uint8_t proto = protocol_of(KELCHIP_READ(_Sn_MR_(sn)));
  if (!is_datagram_mode(proto)) return SOCKERR_SOCKMODE;

  uint8_t tcmd = Sn_CR_SEND;
  if (proto != Sn_MR_MACRAW) {
    if (addrlen == 16) {
      if (!is_ipv6_capable(proto)) return SOCKERR_SOCKMODE;
    } else if (addrlen == 4) {
      if (proto == Sn_MR_UDP6 || proto == Sn_MR_IPRAW6) return SOCKERR_SOCKMODE;
    } else {
      return SOCKERR_IPINVALID;
    }
    // The destination is copied straight from `addr`; a missing one would be
    // read from address 0.
    if (addr == nullptr) return SOCKERR_NULLARG;
    if (addrlen == 16) {
      KELCHIP_WRITE_BUF(_Sn_DIP6R_(sn), addr, 16);
      tcmd = Sn_CR_SEND6;
    } else {
      KELCHIP_WRITE_BUF(_Sn_DIPR_(sn), addr, 4);
    }
  }
  if (is_udp_family(proto)) {
    if (port == 0) return SOCKERR_NOPORT;
    write_u16(_Sn_DPORTR_(sn), port);
  }

  const uint16_t txmax = static_cast<uint16_t>(getSn_TxMAX(sn));
  if (len > txmax) len = txmax;

  for (;;) {
    const uint16_t freesize = getSn_TX_FSR(sn);
    if (getSn_SR(sn) == SOCK_CLOSED) return SOCKERR_CLOSED;
    if (is_nonblocking(sn) && len > freesize) return SOCK_WOULDBLOCK;
    if (len <= freesize) break;
  }

  kel_send_data(sn, buf, len);
  issue_command(sn, tcmd);

  // The controller ends every send with one of the two flags, also on a
  // non-blocking socket; SENDOK wins when both show.
  for (;;) {
    const uint8_t ir = KELCHIP_READ(_Sn_IR_(sn));
    if (ir & Sn_IR_SENDOK) {
      KELCHIP_WRITE(_Sn_IRCLR_(sn), Sn_IR_SENDOK);
      return len;
    }
    if (ir & Sn_IR_TIMEOUT) {
      KELCHIP_WRITE(_Sn_IRCLR_(sn), Sn_IR_TIMEOUT);
      return SOCKERR_SENDTIMEOUT;
    }
  }
}

int32_t recvfrom_IO_6(uint8_t sn, uint8_t* buf, uint16_t len, uint8_t* addr, uint16_t* port, uint8_t* addrlen) {
  if (sn >= _KELCHIP_SOCK_NUM_) return SOCKERR_SOCKNUM;
  const uint8_t mr = KELCHIP_READ(_Sn_MR_(sn));
  const uint8_t proto = protocol_of(mr);
  if (!is_datagram_mode(proto)) return SOCKERR_SOCKMODE;
  // Written for every datagram a UDP or IP raw socket takes (a MAC raw frame
  // has no source address); refused before the receive buffer is looked at.
  if (proto != Sn_MR_MACRAW && addrlen == nullptr) return SOCKERR_NULLARG;
  if (len == 0) return SOCKERR_DATALEN;
  // The payload would be copied to address 0.
  if (buf == nullptr) return SOCKERR_NULLARG;

  // The rest of a datagram that an earlier, shorter read left pending is
  // already in the buffer: deliver it without waiting and without taking a
  // new header, so the stream of datagrams stays aligned.
  if (sock_remained_size[sn] != 0) return take_payload(sn, buf, len);

  for (;;) {
    const uint16_t pending = getSn_RX_RSR(sn);
    if (getSn_SR(sn) == SOCK_CLOSED) return SOCKERR_CLOSED;
    if (pending != 0) break;
    if (is_nonblocking(sn)) return SOCK_WOULDBLOCK;
  }

  // A datagram is waiting: whatever the progress byte said about the last
  // one no longer holds, also when this call is refused below.
  sock_pack_info[sn] = 0;

  // Refuse a missing output before anything is taken: once the header is
  // consumed the next call would read address or port bytes as a header.
  if (proto != Sn_MR_MACRAW) {
    if (addr == nullptr) return SOCKERR_NULLARG;
    if (is_udp_family(proto) && port == nullptr) return SOCKERR_NULLARG;
  }

  // The first field is two bytes in every mode: info and length, or a MAC raw
  // frame's length.
  static_assert(MACRAW_LEN_SIZE == DGRAM_INFO_SIZE, "one read takes the first field of either header");
  uint8_t head[8];
  kel_recv_data(sn, head, DGRAM_INFO_SIZE);
  issue_command(sn, Sn_CR_RECV);

  uint16_t pack_len;
  if (proto == Sn_MR_MACRAW) {
    // A MAC raw frame carries a 2-byte length, high byte first, counting the
    // length field itself. Anything beyond an Ethernet frame means the buffer
    // is out of step with the frames in it; only closing the socket recovers.
    const int32_t frame_len = ((static_cast<int32_t>(head[0]) << 8) | head[1]) - MACRAW_LEN_SIZE;
    if (frame_len < 0 || frame_len > SOCK_MACRAW_MAX_FRAME) {
      close(sn);
      return SOCKERR_MACRAW_FRAMELEN;
    }
    pack_len = static_cast<uint16_t>(frame_len);
  } else {
    const uint8_t info = head[DGRAM_INFO_OFS];
    pack_len = dgram_payload_length(head);
    sock_pack_info[sn] = info & DGRAM_INFO_FLAGS;
    const uint8_t announced = dgram_addr_size(info);
    if (announced == DGRAM_ADDR6_SIZE && !is_ipv6_capable(proto)) {
      // An IPv4-only socket's caller gives room for 4 address bytes only. The
      // controller never marks an IPv6 source there, but the header comes out
      // of the receive buffer: take the 16 bytes it announces, so the stream
      // stays aligned, and hand over, and report, no more than the caller has
      // room for.
      uint8_t wide[DGRAM_ADDR6_SIZE];
      kel_recv_data(sn, wide, DGRAM_ADDR6_SIZE);
      memcpy(addr, wide, DGRAM_ADDR4_SIZE);
      *addrlen = DGRAM_ADDR4_SIZE;
    } else {
      kel_recv_data(sn, addr, announced);
      *addrlen = announced;
    }
    issue_command(sn, Sn_CR_RECV);
  }

  sock_remained_size[sn] = pack_len;
  sock_pack_info[sn] |= SOCK_PACK_BEGUN;

  if (is_udp_family(protocol_of(KELCHIP_READ(_Sn_MR_(sn))))) {
    kel_recv_data(sn, head, DGRAM_PORT_SIZE);
    *port = static_cast<uint16_t>((head[0] << 8) | head[1]);
    issue_command(sn, Sn_CR_RECV);
  }

  return take_payload(sn, buf, len);
}

}  // namespace

uint8_t sock_pack_info[_KELCHIP_SOCK_NUM_] = {};

int8_t socket(uint8_t sn, uint8_t protocol, uint16_t port, uint8_t flag) {
  if (sn >= _KELCHIP_SOCK_NUM_) return SOCKERR_SOCKNUM;

  uint8_t taddr[16];
  switch (protocol_of(protocol)) {
    case Sn_MR_TCP4:
      if (all_zero(_SIPR_, taddr, 4)) return SOCKERR_IPINVALID;
      break;
    case Sn_MR_TCP6:
      if (all_zero(_LLAR_, taddr, 16)) return SOCKERR_IPINVALID;
      break;
    case Sn_MR_TCPD:
      if (all_zero(_SIPR_, taddr, 4)) return SOCKERR_IPINVALID;
      if (all_zero(_LLAR_, taddr, 16)) return SOCKERR_IPINVALID;
      break;
    case Sn_MR_UDP4:
    case Sn_MR_IPRAW4:
    case Sn_MR_MACRAW:
    case Sn_MR_UDP6:
    case Sn_MR_IPRAW6:
    case Sn_MR_UDPD:
      break;
    default:
      return SOCKERR_SOCKMODE;
  }

  if (flag & FLAG_RESERVED) return SOCKERR_BADFLAG;
  if (flag != 0) {
    switch (protocol_of(protocol)) {
      case Sn_MR_TCP4:
      case Sn_MR_TCP6:
      case Sn_MR_TCPD:
        if (flag & FLAG_TCP_REJECTED) return SOCKERR_BADFLAG;
        break;
      case Sn_MR_IPRAW4:
      case Sn_MR_IPRAW6:
        return SOCKERR_BADFLAG;
      case Sn_MR_MACRAW:
        if (flag & FLAG_MR2_BITS) return SOCKERR_BADFLAG;
        break;
      default:
        break;
    }
  }

  close(sn);
  KELCHIP_WRITE(_Sn_MR_(sn), static_cast<uint8_t>(protocol | (flag & FLAG_MR_BITS)));
  KELCHIP_WRITE(_Sn_MR2_(sn), static_cast<uint8_t>(flag & FLAG_MR2_BITS));
  if (port == 0) {
    port = sock_any_port++;
    if (sock_any_port == SOCK_ANY_PORT_END) sock_any_port = SOCK_ANY_PORT_NUM;
  }
  write_u16(_Sn_PORTR_(sn), port);
  issue_command(sn, Sn_CR_OPEN);

  if (flag & FLAG_NONBLOCK) {
    sock_io_mode = static_cast<uint16_t>(sock_io_mode | (1u << sn));
  } else {
    sock_io_mode = static_cast<uint16_t>(sock_io_mode & ~(1u << sn));
  }
  sock_remained_size[sn] = 0;
  sock_pack_info[sn] = SOCK_PACK_DONE;

  while (KELCHIP_READ(_Sn_SR_(sn)) == SOCK_CLOSED) {
  }
  return static_cast<int8_t>(sn);
}

int8_t close(uint8_t sn) {
  if (sn >= _KELCHIP_SOCK_NUM_) return SOCKERR_SOCKNUM;
  issue_command(sn, Sn_CR_CLOSE);
  KELCHIP_WRITE(_Sn_IRCLR_(sn), 0xFF);
  sock_io_mode = static_cast<uint16_t>(sock_io_mode & ~(1u << sn));
  sock_remained_size[sn] = 0;
  sock_pack_info[sn] = 0;
  while (KELCHIP_READ(_Sn_SR_(sn)) != SOCK_CLOSED) {
  }
  return SOCK_SUCCESS;
}

int32_t sendto_Q8x10(uint8_t sn, uint8_t* buf, uint16_t len, uint8_t* addr, uint16_t port, uint8_t addrlen) {
  return sendto_IO_6(sn, buf, len, addr, port, addrlen);
}

int32_t recvfrom_Q8x10(uint8_t sn, uint8_t* buf, uint16_t len, uint8_t* addr, uint16_t* port, uint8_t* addrlen) {
  return recvfrom_IO_6(sn, buf, len, addr, port, addrlen);
}
