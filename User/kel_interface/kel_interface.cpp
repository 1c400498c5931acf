// Bring-up of the Q8610 node and the millisecond timer list.
#include "kel_interface.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "dhcp.h"
#include "kel_platform.h"
#include "mh245x_kit.h"
#include "socket.h"

// ============================================================ timer list
namespace {

kel_timer* kel_timer_head = nullptr;
volatile uint32_t kel_delay_ms_count = 0;

kel_timer* create_kel_timer_node(void (*func)(void), uint32_t time) {
  kel_timer* node = (kel_timer*)malloc(sizeof(kel_timer));
  if (node == nullptr) {
    printf("Memory allocation failed.\n");
    return nullptr;
  }
  node->func = func;
  node->trigger_time = time;
  node->count_time = 0;
  node->next = nullptr;
  return node;
}

}  // namespace

// The tick handler may walk the list between any two statements of the main
// flow: a node is complete before the single store that links it, and is
// unlinked by a single store before it is freed. The signal fences keep the
// compiler from moving those stores across the node's own initialisation or
// release.
void kel_add_timer(void (*func)(void), uint32_t time) {
  kel_timer* node = create_kel_timer_node(func, time);
  if (node == nullptr) return;
  std::atomic_signal_fence(std::memory_order_release);
  if (kel_timer_head == nullptr) {
    kel_timer_head = node;
    return;
  }
  kel_timer* tail = kel_timer_head;
  while (tail->next != nullptr) tail = tail->next;
  tail->next = node;
}

// cppcheck-suppress constParameter ; a function pointer has no pointee to make const
void kel_delete_timer(void (*func)(void)) {
  kel_timer* prev = nullptr;
  for (kel_timer* node = kel_timer_head; node != nullptr; prev = node, node = node->next) {
    if (node->func != func) continue;
    if (prev == nullptr) {
      kel_timer_head = node->next;
    } else {
      prev->next = node->next;
    }
    std::atomic_signal_fence(std::memory_order_seq_cst);
    free(node);
    return;
  }
}

void kel_timer_handler(void) {
  kel_delay_ms_count = kel_delay_ms_count + 1;
  for (kel_timer* node = kel_timer_head; node != nullptr; node = node->next) {
    node->count_time++;
    if (node->count_time >= node->trigger_time) {
      node->count_time = 0;
      node->func();
    }
  }
}

void kel_user_delay_ms(uint32_t nms) {
  kel_delay_ms_count = 0;
  while (kel_delay_ms_count < nms) {
    __WFI();
  }
}

// ============================================================ identity check
uint8_t getVERSIONR(void) {
  if (getCIDR() == Q8610_CIDR_EXPECTED) return getRTL();
  return 0;
}

void kelchip_version_check(void) {
  uint8_t error_count = 0;
  for (;;) {
    kel_user_delay_ms(1000);
    if (getVERSIONR() == Q8610_VERSION) return;
    error_count++;
    if (error_count > 5) break;
  }
  printf("error, Q8610 version is 0x%02x, but read Q8610 version value = 0x%02x\r\n", Q8610_VERSION,
         getVERSIONR());
  for (;;) {
    __WFI();
  }
}

// ============================================================ link wait
void kel_print_phy_info(void) {
  uint8_t physr = KELCHIP_READ(_PHYSR_);
  printf("The current Mbtis speed : %dMbps\r\n", (physr & PHYSR_SPD_10M) ? 10 : 100);
  printf("The current Duplex Mode : %s\r\n", (physr & PHYSR_DPX_HALF) ? "Half-Duplex" : "Full-Duplex");
}

void kel_phy_link_check(void) {
  uint8_t phy_link_status;
  do {
    kel_user_delay_ms(1000);
    ctlkelchip(CW_GET_PHYLINK, &phy_link_status);
    if (phy_link_status == PHY_LINK_ON) {
      printf("PHY link\r\n");
      kel_print_phy_info();
    } else {
      printf("PHY no link\r\n");
    }
  } while (phy_link_status == PHY_LINK_OFF);
}

// The tick must run before the first delay, and the bus hooks must be in
// place before the reset pulse and the first register access.
void kelchip_initialize(void) {
  kel_tim_irq_enable();
  kelchip_spi_cb_reg();
  kelchip_reset();
  kelchip_version_check();
  kel_phy_link_check();
}

// ============================================================ network
namespace {

// What runs on after the ping line. The DHCP client keeps a lease that
// start-up bound (lease_upkeep); the controller then holds either that lease
// (on_lease) or, once it was lost, the record's static settings while the
// client looks for a new one. The record is the one network_init applied.
kel_NetInfo* upkeep_record = nullptr;
bool lease_upkeep = false;
bool on_lease = false;
uint8_t applied_ip[4] = {0, 0, 0, 0};

bool link_seen_up = true;
volatile uint8_t link_poll_due = 0;

void link_poll_tick(void) { link_poll_due = 1; }

void apply_lease(const kel_NetInfo* record) {
  kel_NetInfo lease;
  memset(&lease, 0, sizeof lease);
  memcpy(lease.mac, record->mac, sizeof lease.mac);
  getIPfromDHCP(lease.ip);
  getGWfromDHCP(lease.gw);
  getSNfromDHCP(lease.sn);
  getDNSfromDHCP(lease.dns);
  lease.ipmode = NETINFO_DHCP_V4;
  lease.dhcp = NETINFO_DHCP;
  kelchip_setnetinfo(&lease);
  memcpy(applied_ip, lease.ip, sizeof applied_ip);
}

// The record itself stays a DHCP record: the client goes on looking for a
// lease behind these settings.
void apply_static(const kel_NetInfo* record) {
  kel_NetInfo fallback = *record;
  fallback.dhcp = NETINFO_STATIC;
  fallback.ipmode = NETINFO_STATIC_V4;
  kelchip_setnetinfo(&fallback);
}

void stop_lease_upkeep() {
  if (!lease_upkeep) return;
  DHCP_stop();
  kel_delete_timer(DHCP_time_handler);
  lease_upkeep = false;
  on_lease = false;
}

uint8_t kel_dhcp_process(uint8_t sn, uint8_t* buffer, const kel_NetInfo* fallback_info) {
  kel_add_timer(DHCP_time_handler, 1000);
  DHCP_init(sn, buffer);
  printf("DHCP running\r\n");
  uint8_t ret;
  do {
    ret = DHCP_run();
  } while (ret != DHCP_IP_LEASED && ret != DHCP_FAILED);
  bool leased = ret == DHCP_IP_LEASED;
  printf("DHCP %s!\r\n", leased ? "success" : "fail");
  if (!leased) {
    DHCP_stop();
    kel_delete_timer(DHCP_time_handler);
    return 0;
  }
  // The client and its timer stay to keep the lease. Its socket is closed
  // all the same, so that start-up looks the same on the bus whether or not
  // the lease is kept; DHCP_run opens it again when it next has work.
  close(sn);
  apply_lease(fallback_info);
  return 1;
}

void print_ping_line() {
  kel_NetInfo net_info;
  kelchip_getnetinfo(&net_info);
  printf("please try ping %d.%d.%d.%d\r\n", net_info.ip[0], net_info.ip[1], net_info.ip[2], net_info.ip[3]);
}

// What the client's result means for the controller's settings. Only a
// change is applied and reported; a renewal that keeps the address, and a
// search that fails while the lease still holds or after it was lost
// already, print nothing.
void keep_lease(uint8_t result) {
  switch (result) {
    case DHCP_FAILED:
      if (!on_lease) return;
      on_lease = false;
      printf("DHCP %s!\r\n", "fail");
      apply_static(upkeep_record);
      break;
    case DHCP_IP_LEASED:
    case DHCP_IP_CHANGED: {
      uint8_t ip[4];
      getIPfromDHCP(ip);
      if (on_lease && memcmp(ip, applied_ip, sizeof ip) == 0) return;
      if (!on_lease) printf("DHCP %s!\r\n", "success");
      on_lease = true;
      apply_lease(upkeep_record);
      break;
    }
    default:
      return;
  }
  print_network_information();
  print_ping_line();
}

void watch_link() {
  uint8_t link = PHY_LINK_OFF;
  ctlkelchip(CW_GET_PHYLINK, &link);
  const bool up = link == PHY_LINK_ON;
  if (up == link_seen_up) return;
  link_seen_up = up;
  if (!up) {
    printf("PHY no link\r\n");
    return;
  }
  printf("PHY link\r\n");
  kel_print_phy_info();
  // Plugged in again, the node may be on another network: ask at once
  // whether the lease still holds there.
  if (lease_upkeep) DHCP_renew();
}

const char kSeparator[] =
    "===================================================================================================="
    "\r\n";
static_assert(sizeof kSeparator == 100 + 2 + 1, "separator is 100 '=' and CR LF");

}  // namespace

void network_init(uint8_t* ethernet_buff, kel_NetInfo* conf_info) {
  if (conf_info == nullptr) return;
  // The DHCP client would build its messages in the missing buffer; such a
  // call is ignored like one without a record.
  if (ethernet_buff == nullptr && conf_info->dhcp == NETINFO_DHCP) return;
  stop_lease_upkeep();
  upkeep_record = conf_info;
  uint8_t tx_size[_KELCHIP_SOCK_NUM_] = {2, 2, 2, 2, 2, 2, 2, 2};
  uint8_t rx_size[_KELCHIP_SOCK_NUM_] = {2, 2, 2, 2, 2, 2, 2, 2};
  kelchip_init(tx_size, rx_size);
  conf_info->ipmode = (conf_info->dhcp == NETINFO_DHCP) ? NETINFO_DHCP_V4 : NETINFO_STATIC_V4;
  kelchip_setnetinfo(conf_info);
  if (conf_info->dhcp == NETINFO_DHCP) {
    if (kel_dhcp_process(0, ethernet_buff, conf_info) == 0) {
      conf_info->dhcp = NETINFO_STATIC;
      conf_info->ipmode = NETINFO_STATIC_V4;
      kelchip_setnetinfo(conf_info);
    } else {
      lease_upkeep = true;
      on_lease = true;
    }
  }
  print_network_information();
}

void print_ping_invitation(void) { print_ping_line(); }

void network_upkeep_start(void) {
  kel_delete_timer(link_poll_tick);
  link_seen_up = true;
  link_poll_due = 0;
  kel_add_timer(link_poll_tick, 1000);
}

void network_upkeep_stop(void) {
  kel_delete_timer(link_poll_tick);
  stop_lease_upkeep();
}

void network_upkeep(void) {
  if (link_poll_due) {
    link_poll_due = 0;
    watch_link();
  }
  if (lease_upkeep && DHCP_due()) keep_lease(DHCP_run());
}

void print_network_information(void) {
  kel_NetInfo net_info;
  memset(&net_info, 0, sizeof net_info);
  kelchip_getnetinfo(&net_info);
  printf("%s", kSeparator);
  if (net_info.ipmode & NETINFO_DHCP_V4) {
    printf(" %s network configuration : DHCP\r\n\r\n", _KELCHIP_ID_);
  } else {
    printf(" %s network configuration : static\r\n\r\n", _KELCHIP_ID_);
  }
  printf(" MAC         : %02X:%02X:%02X:%02X:%02X:%02X\r\n", net_info.mac[0], net_info.mac[1],
         net_info.mac[2], net_info.mac[3], net_info.mac[4], net_info.mac[5]);
  printf(" IP          : %d.%d.%d.%d\r\n", net_info.ip[0], net_info.ip[1], net_info.ip[2], net_info.ip[3]);
  printf(" Subnet Mask : %d.%d.%d.%d\r\n", net_info.sn[0], net_info.sn[1], net_info.sn[2], net_info.sn[3]);
  printf(" Gateway     : %d.%d.%d.%d\r\n", net_info.gw[0], net_info.gw[1], net_info.gw[2], net_info.gw[3]);
  printf(" DNS         : %d.%d.%d.%d\r\n", net_info.dns[0], net_info.dns[1], net_info.dns[2], net_info.dns[3]);
  printf("%s\r\n", kSeparator);
}
