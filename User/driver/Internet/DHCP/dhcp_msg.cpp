// DHCP client, the message side: the builders of what the client sends and
// the parser of what it receives, over the layout of dhcp_msg.h. The state
// machine that decides when each is used lives in dhcp.cpp.
#include <stddef.h>
#include <string.h>

#include "dhcp.h"
#include "dhcp_internal.h"
#include "dhcp_msg.h"
#include "kelchip_conf.h"
#include "lanrise_config.h"
#include "q8610.h"
#include "socket.h"

namespace {

const uint8_t kBroadcast[4] = {255, 255, 255, 255};

constexpr uint16_t kOptStart = DHCP_OPTIONS_OFS;
constexpr size_t kXidOfs = offsetof(RIP_MSG, xid);
constexpr size_t kSecsOfs = offsetof(RIP_MSG, secs);
constexpr size_t kFlagsOfs = offsetof(RIP_MSG, flags);

uint8_t* msg_bytes() { return reinterpret_cast<uint8_t*>(pDHCPMSG); }

void put_u16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

void put_u32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

uint32_t get_u32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// Option writers: each returns the OPT index after what it wrote.
uint16_t put_opt(uint16_t k, uint8_t code, const uint8_t* value, uint8_t n) {
  uint8_t* opt = pDHCPMSG->OPT;
  opt[k++] = code;
  opt[k++] = n;
  for (uint8_t i = 0; i < n; ++i) opt[k++] = value[i];
  return k;
}

uint16_t put_client_id(uint16_t k) {
  uint8_t id[7] = {DHCP_HTYPE10MB};
  memcpy(&id[1], DHCP_CHADDR, 6);
  return put_opt(k, dhcpClientIdentifier, id, sizeof id);
}

uint16_t put_host_name(uint16_t k) {
  uint8_t* opt = pDHCPMSG->OPT;
  opt[k++] = hostName;
  const uint16_t len_at = k++;
  uint8_t n = 0;
  while (HOST_NAME[n] != 0) opt[k++] = HOST_NAME[n++];
  for (uint8_t i = 3; i < 6; ++i) {
    opt[k++] = static_cast<uint8_t>(NibbleToHex(DHCP_CHADDR[i] >> 4));
    opt[k++] = static_cast<uint8_t>(NibbleToHex(DHCP_CHADDR[i]));
  }
  opt[len_at] = static_cast<uint8_t>(n + 6);
  return k;
}

// Every message rewrites all 548 bytes, so nothing of a reply that was read
// into the same buffer goes out again.
void end_options_and_send(uint16_t k, const uint8_t* dest) {
  uint8_t* opt = pDHCPMSG->OPT;
  opt[k++] = endOption;
  while (k < OPT_SIZE) opt[k++] = 0;
  uint8_t to[4];
  memcpy(to, dest, 4);
  sendto_Q8x10(DHCP_SOCKET, msg_bytes(), RIP_MSG_SIZE, to, DHCP_SERVER_PORT, 4);
}

bool same4(const uint8_t* a, const uint8_t* b) { return memcmp(a, b, 4) == 0; }

bool is_zero4(const uint8_t* a) {
  static const uint8_t zero[4] = {0, 0, 0, 0};
  return same4(a, zero);
}

// An address no server may hand out: unspecified, limited broadcast,
// loopback or multicast. Binding it would make the node unreachable or
// answer for addresses that are not its own.
bool unusable_lease_address(const uint8_t* ip) {
  return is_zero4(ip) || same4(ip, kBroadcast) || ip[0] == 127 || (ip[0] & 0xF0) == 0xE0;
}

// Ones from the top, then zeros: the host bits below the lowest one bit fill
// up to a power of two less one.
bool contiguous_mask(const uint8_t* mask) {
  const uint32_t host = ~get_u32(mask);
  return (host & (host + 1)) == 0;
}

}  // namespace

char NibbleToHex(uint8_t nibble) {
  nibble &= 0x0F;
  return static_cast<char>(nibble < 10 ? nibble + 0x30 : nibble + 0x37);
}

void makeDHCPMSG(void) {
  RIP_MSG* m = pDHCPMSG;
  m->op = DHCP_BOOTREQUEST;
  m->htype = DHCP_HTYPE10MB;
  m->hlen = DHCP_HLENETHERNET;
  m->hops = DHCP_HOPS;
  uint8_t* b = msg_bytes();
  put_u32(&b[kXidOfs], DHCP_XID);
  put_u16(&b[kSecsOfs], DHCP_SECS);
  put_u16(&b[kFlagsOfs], DHCP_FLAGSBROADCAST);
  memset(m->ciaddr, 0, 4);
  memset(m->yiaddr, 0, 4);
  memset(m->siaddr, 0, 4);
  memset(m->giaddr, 0, 4);
  memset(m->chaddr, 0, sizeof m->chaddr);
  memcpy(m->chaddr, DHCP_CHADDR, 6);
  memset(m->sname, 0, sizeof m->sname);
  memset(m->file, 0, sizeof m->file);
  put_u32(m->OPT, MAGIC_COOKIE);
}

void send_DHCP_DISCOVER(void) {
  makeDHCPMSG();
  memset(DHCP_SIP, 0, 4);
  memset(DHCP_REAL_SIP, 0, 4);

  uint16_t k = DHCP_OPT_COOKIE_SIZE;
  const uint8_t type = DHCP_DISCOVER;
  k = put_opt(k, dhcpMessageType, &type, 1);
  k = put_client_id(k);
  k = put_host_name(k);
  const uint8_t params[] = {subnetMask, routersOnSubnet, dns, domainName, dhcpT1value, dhcpT2value};
  k = put_opt(k, dhcpParamRequest, params, sizeof params);
  end_options_and_send(k, kBroadcast);
}

void send_DHCP_REQUEST(void) {
  makeDHCPMSG();
  uint8_t dest[4];
  if (dhcp_state == STATE_DHCP_LEASED || dhcp_state == STATE_DHCP_REREQUEST) {
    put_u16(&msg_bytes()[kFlagsOfs], DHCP_FLAGSUNICAST);
    memcpy(pDHCPMSG->ciaddr, DHCP_allocated_ip, 4);
    memcpy(dest, DHCP_SIP, 4);
  } else {
    memcpy(dest, kBroadcast, 4);
  }

  uint16_t k = DHCP_OPT_COOKIE_SIZE;
  const uint8_t type = DHCP_REQUEST;
  k = put_opt(k, dhcpMessageType, &type, 1);
  k = put_client_id(k);
  if (dest[3] == 255) {
    k = put_opt(k, dhcpRequestedIPaddr, DHCP_allocated_ip, 4);
    k = put_opt(k, dhcpServerIdentifier, DHCP_SIP, 4);
  }
  k = put_host_name(k);
  const uint8_t params[] = {subnetMask,  routersOnSubnet, dns, domainName, dhcpT1value, dhcpT2value, performRouterDiscovery,
                            staticRoute};
  k = put_opt(k, dhcpParamRequest, params, sizeof params);
  end_options_and_send(k, dest);
}

void send_DHCP_DECLINE(void) {
  makeDHCPMSG();
  put_u16(&msg_bytes()[kFlagsOfs], DHCP_FLAGSUNICAST);

  uint16_t k = DHCP_OPT_COOKIE_SIZE;
  const uint8_t type = DHCP_DECLINE;
  k = put_opt(k, dhcpMessageType, &type, 1);
  k = put_client_id(k);
  k = put_opt(k, dhcpRequestedIPaddr, DHCP_allocated_ip, 4);
  k = put_opt(k, dhcpServerIdentifier, DHCP_SIP, 4);
  end_options_and_send(k, kBroadcast);
}

int8_t parseDHCPMSG(void) {
  uint16_t pending = getSn_RX_RSR(DHCP_SOCKET);
  if (pending == 0) return 0;
  // The receive buffer may hold several datagrams and more bytes than the
  // message buffer; never ask for more than the buffer can take.
  if (pending > DHCP_BUFFER_SIZE) pending = DHCP_BUFFER_SIZE;

  // Zeroed so that a call that returns early (an error, or the tail of a
  // datagram) cannot pass the sender filters below with stale stack values.
  uint8_t svr_addr[6] = {0, 0, 0, 0, 0, 0};
  uint16_t svr_port = 0;
  uint8_t addr_len = 0;
  const int32_t got = recvfrom_Q8x10(DHCP_SOCKET, msg_bytes(), pending, svr_addr, &svr_port, &addr_len);
  // An error code is not a length: the datagram (if any) is gone, nothing
  // valid is in the buffer.
  if (got < 0) return 0;
  const uint16_t len = static_cast<uint16_t>(got);

  if (svr_port != DHCP_SERVER_PORT) return 0;

  // Only a server's reply to this client's current transaction, with the
  // options area marked by the cookie, is read: anything else would let a
  // stray datagram (another client's request, a stale transaction, a short
  // fragment) steer the client or be parsed from old buffer contents.
  const uint8_t* b = msg_bytes();
  if (len < kOptStart) return 0;
  if (pDHCPMSG->op != DHCP_BOOTREPLY) return 0;
  if (get_u32(&b[kXidOfs]) != DHCP_XID) return 0;
  if (get_u32(pDHCPMSG->OPT) != MAGIC_COOKIE) return 0;

  if (memcmp(pDHCPMSG->chaddr, DHCP_CHADDR, 6) != 0) return 0;

  if (!is_zero4(DHCP_SIP) && !same4(svr_addr, DHCP_SIP) && !same4(svr_addr, DHCP_REAL_SIP)) return 0;

  // The walk collects into locals and commits only an accepted reply, so a
  // reply refused after the walk leaves the client state untouched.
  uint8_t sn[4], gw[4], dnsv[4], sip[4], real_sip[4];
  memcpy(sn, DHCP_allocated_sn, 4);
  memcpy(gw, DHCP_allocated_gw, 4);
  memcpy(dnsv, DHCP_allocated_dns, 4);
  memcpy(sip, DHCP_SIP, 4);
  memcpy(real_sip, DHCP_REAL_SIP, 4);
  uint32_t lease = dhcp_lease_time;
  uint8_t type = 0;

  // Every read stays inside the received datagram: an option cut off by its
  // end is not used and ends the walk, since the bytes after it belong to
  // whatever message was in the buffer before.
  uint16_t p = kOptStart;
  const uint16_t e = len;
  auto need = [&](uint16_t n) { return static_cast<uint32_t>(p) + n <= e; };
  bool mask_given = false;
  while (p < e) {
    const uint8_t code = b[p];
    if (code == padOption) {
      ++p;
      continue;
    }
    if (code == endOption || !need(2)) break;
    const uint8_t opt_len = b[p + 1];
    const uint8_t* value = &b[p + 2];
    // The one-byte and four-byte options advance by the sizes RFC 2132 gives
    // them whatever their length byte says; router and server lists by
    // their length, of which only the first address is read.
    uint16_t reads = 0;
    uint16_t advance = static_cast<uint16_t>(2 + opt_len);
    switch (code) {
      case dhcpMessageType:
        reads = 1;
        advance = 3;
        break;
      case subnetMask:
      case dhcpIPaddrLeaseTime:
      case dhcpServerIdentifier:
        reads = 4;
        advance = 6;
        break;
      case routersOnSubnet:
      case dns:
        reads = opt_len < 4 ? 4 : opt_len;
        break;
      default:
        break;
    }
    if (!need(static_cast<uint16_t>(2 + reads))) break;
    switch (code) {
      case dhcpMessageType:
        type = value[0];
        break;
      case subnetMask:
        memcpy(sn, value, 4);
        mask_given = true;
        break;
      case routersOnSubnet:
        memcpy(gw, value, 4);
        break;
      case dns:
        memcpy(dnsv, value, 4);
        break;
      case dhcpIPaddrLeaseTime:
        lease = get_u32(value);
        break;
      case dhcpServerIdentifier:
        memcpy(sip, value, 4);
        memcpy(real_sip, svr_addr, 4);
        break;
      default:
        break;
    }
    p = static_cast<uint16_t>(p + advance);
  }

  // An offer or acknowledgement of an address no host may hold is no reply
  // at all: binding it would cut the node off the network. So is a mask with
  // a hole in it: the controller would take hosts of other networks for
  // neighbours and its own for strangers.
  if ((type == DHCP_OFFER || type == DHCP_ACK) && unusable_lease_address(pDHCPMSG->yiaddr)) return 0;
  if (mask_given && !contiguous_mask(sn)) return 0;

  memcpy(DHCP_allocated_sn, sn, 4);
  memcpy(DHCP_allocated_gw, gw, 4);
  memcpy(DHCP_allocated_dns, dnsv, 4);
  memcpy(DHCP_SIP, sip, 4);
  memcpy(DHCP_REAL_SIP, real_sip, 4);
  dhcp_lease_time = lease;
  return static_cast<int8_t>(type);
}
