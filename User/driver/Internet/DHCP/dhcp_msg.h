// The DHCP message as it travels on the wire (RFC 2131), the constants of its
// header and the option codes (RFC 2132) the client knows.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define DHCP_BOOTREQUEST 1
#define DHCP_BOOTREPLY 2
#define DHCP_HTYPE10MB 1
#define DHCP_HTYPE100MB 2
#define DHCP_HLENETHERNET 6
#define DHCP_HOPS 0
#define DHCP_SECS 0
#define DHCP_FLAGSBROADCAST 0x8000
#define DHCP_FLAGSUNICAST 0x0000

#define OPT_SIZE 312
#define RIP_MSG_SIZE (236 + OPT_SIZE)

// Values of the message-type option.
#define DHCP_DISCOVER 1
#define DHCP_OFFER 2
#define DHCP_REQUEST 3
#define DHCP_DECLINE 4
#define DHCP_ACK 5
#define DHCP_NAK 6
#define DHCP_RELEASE 7
#define DHCP_INFORM 8

// Option codes, RFC 2132, in code order.
enum {
  padOption,
  subnetMask,
  timerOffset,
  routersOnSubnet,
  timeServer,
  nameServer,
  dns,
  logServer,
  cookieServer,
  lprServer,
  impressServer,
  resourceLocationServer,
  hostName,
  bootFileSize,
  meritDumpFile,
  domainName,
  swapServer,
  rootPath,
  extentionsPath,
  IPforwarding,
  nonLocalSourceRouting,
  policyFilter,
  maxDgramReasmSize,
  defaultIPTTL,
  pathMTUagingTimeout,
  pathMTUplateauTable,
  ifMTU,
  allSubnetsLocal,
  broadcastAddr,
  performMaskDiscovery,
  maskSupplier,
  performRouterDiscovery,
  routerSolicitationAddr,
  staticRoute,
  trailerEncapsulation,
  arpCacheTimeout,
  ethernetEncapsulation,
  tcpDefaultTTL,
  tcpKeepaliveInterval,
  tcpKeepaliveGarbage,
  nisDomainName,
  nisServers,
  ntpServers,
  vendorSpecificInfo,
  netBIOSnameServer,
  netBIOSdgramDistServer,
  netBIOSnodeType,
  netBIOSscope,
  xFontServer,
  xDisplayManager,
  dhcpRequestedIPaddr,
  dhcpIPaddrLeaseTime,
  dhcpOptionOverload,
  dhcpMessageType,
  dhcpServerIdentifier,
  dhcpParamRequest,
  dhcpMsg,
  dhcpMaxMsgSize,
  dhcpT1value,
  dhcpT2value,
  dhcpClassIdentifier,
  dhcpClientIdentifier,
  endOption = 255
};

static_assert(hostName == 12 && dhcpRequestedIPaddr == 50 && dhcpMessageType == 53, "option codes");
static_assert(dhcpClientIdentifier == 61, "option codes run 0..61 without a gap");

// Multi-byte numbers are in network byte order; the client reads and writes
// them byte by byte, never through the integer fields.
typedef struct {
  uint8_t op;
  uint8_t htype;
  uint8_t hlen;
  uint8_t hops;
  uint32_t xid;
  uint16_t secs;
  uint16_t flags;
  uint8_t ciaddr[4];
  uint8_t yiaddr[4];
  uint8_t siaddr[4];
  uint8_t giaddr[4];
  uint8_t chaddr[16];
  uint8_t sname[64];
  uint8_t file[128];
  uint8_t OPT[OPT_SIZE];
} RIP_MSG;

static_assert(sizeof(RIP_MSG) == RIP_MSG_SIZE && RIP_MSG_SIZE == 548, "RIP_MSG has no padding");
static_assert(offsetof(RIP_MSG, xid) == 4 && offsetof(RIP_MSG, secs) == 8 && offsetof(RIP_MSG, flags) == 10, "header");
static_assert(offsetof(RIP_MSG, ciaddr) == 12 && offsetof(RIP_MSG, yiaddr) == 16, "addresses");
static_assert(offsetof(RIP_MSG, siaddr) == 20 && offsetof(RIP_MSG, giaddr) == 24, "addresses");
static_assert(offsetof(RIP_MSG, chaddr) == 28 && offsetof(RIP_MSG, sname) == 44, "chaddr, sname");
static_assert(offsetof(RIP_MSG, file) == 108 && offsetof(RIP_MSG, OPT) == 236, "file, options");

// Offset of the first option in the message: the options area starts with
// the four bytes of the magic cookie.
#define DHCP_OPT_COOKIE_SIZE 4
#define DHCP_OPTIONS_OFS (offsetof(RIP_MSG, OPT) + DHCP_OPT_COOKIE_SIZE)
static_assert(DHCP_OPTIONS_OFS == 240, "options follow the cookie");
