// DHCP client: the state machine and lease timing, on one UDP socket of the
// Q8610. The messages it sends and the parsing of replies are in
// dhcp_msg.cpp.
#include "dhcp.h"

#include <string.h>

#include "dhcp_internal.h"
#include "dhcp_msg.h"
#include "kelchip_conf.h"
#include "lanrise_config.h"
#include "mh245x_kit.h"
#include "q8610.h"
#include "socket.h"

int8_t dhcp_state = STATE_DHCP_INIT;
int8_t dhcp_retry_count = 0;
uint8_t DHCP_SOCKET = 0;
uint8_t OLD_allocated_ip[4] = {0, 0, 0, 0};
uint8_t DHCP_allocated_ip[4] = {0, 0, 0, 0};
uint8_t DHCP_allocated_gw[4] = {0, 0, 0, 0};
uint8_t DHCP_allocated_sn[4] = {0, 0, 0, 0};
uint8_t DHCP_allocated_dns[4] = {0, 0, 0, 0};
uint32_t dhcp_lease_time = INFINITE_LEASETIME;
// Advanced by the one-second timer in interrupt context; the main flow reads
// it afresh at every test and resets it without a lock (single-word stores).
volatile uint32_t dhcp_tick_1s = 0;
uint32_t dhcp_tick_next = DHCP_WAIT_TIME;
uint8_t DHCP_SIP[4] = {0, 0, 0, 0};
uint8_t DHCP_REAL_SIP[4] = {0, 0, 0, 0};
uint32_t DHCP_XID = 0;
RIP_MSG* pDHCPMSG = nullptr;
uint8_t DHCP_CHADDR[6] = {0, 0, 0, 0, 0, 0};
uint8_t HOST_NAME[8] = DCHP_HOST_NAME;

uint8_t dhcp_lease_held = 0;
volatile uint32_t dhcp_tick_total = 0;
uint8_t dhcp_nak_count = 0;
uint8_t dhcp_renew_asked = 0;
uint8_t dhcp_lease_reported = 0;
uint32_t dhcp_held_lease_time = INFINITE_LEASETIME;

void (*dhcp_ip_assign)(void) = default_ip_assign;
void (*dhcp_ip_update)(void) = default_ip_update;
void (*dhcp_ip_conflict)(void) = default_ip_conflict;

namespace {

const char kConflictProbe[] = "CHECK_IP_CONFLICT";
constexpr uint16_t kConflictProbePort = 5000;

// Datagrams a renewal takes out of the receive buffer before it sends its
// REQUEST (see the LEASED step of DHCP_run).
constexpr int kMaxStaleDatagrams = 64;

void reset_DHCP_timeout() {
  dhcp_tick_1s = 0;
  dhcp_tick_next = DHCP_WAIT_TIME;
  dhcp_retry_count = 0;
}

// Every change of phase gives the new phase a fresh retransmission timer
// and its full number of retries.
void enter_state(dhcp_state_value next) {
  reset_DHCP_timeout();
  dhcp_state = next;
}

uint8_t dhcp_q8610_net_unlock_for_write() {
  const uint8_t was_locked = (getSYSR() & SYSR_NETL) ? 1 : 0;
  if (was_locked) NETUNLOCK();
  return was_locked;
}

void dhcp_q8610_net_restore_lock(uint8_t was_locked) {
  if (was_locked) NETLOCK();
}

void soft_reset_chip() {
  CHIPUNLOCK();
  setSYCR0(SYCR0_RST);
  CHIPLOCK();
  (void)getSYSR();
}

void restore_hardware_address() {
  const uint8_t was_locked = dhcp_q8610_net_unlock_for_write();
  setSHAR(DHCP_CHADDR);
  dhcp_q8610_net_restore_lock(was_locked);
}

dhcp_state_value current_state() { return static_cast<dhcp_state_value>(dhcp_state); }

}  // namespace

uint8_t check_DHCP_timeout(void) {
  uint8_t ret = DHCP_RUNNING;
  if (dhcp_retry_count < MAX_DHCP_RETRY) {
    if (dhcp_tick_next < dhcp_tick_1s) {
      switch (current_state()) {
        case STATE_DHCP_DISCOVER:
          send_DHCP_DISCOVER();
          break;
        case STATE_DHCP_REQUEST:
        case STATE_DHCP_REREQUEST:
          send_DHCP_REQUEST();
          break;
        case STATE_DHCP_INIT:
        case STATE_DHCP_LEASED:
        case STATE_DHCP_RELEASE:
        case STATE_DHCP_STOP:
          break;
      }
      dhcp_tick_1s = 0;
      // Read back after the store: a tick landing in between counts.
      dhcp_tick_next = dhcp_tick_1s + DHCP_WAIT_TIME;
      dhcp_retry_count++;
    }
  } else {
    switch (current_state()) {
      case STATE_DHCP_DISCOVER:
        enter_state(STATE_DHCP_INIT);
        ret = DHCP_FAILED;
        break;
      case STATE_DHCP_REQUEST:
      case STATE_DHCP_REREQUEST:
        send_DHCP_DISCOVER();
        enter_state(STATE_DHCP_DISCOVER);
        break;
      case STATE_DHCP_INIT:
      case STATE_DHCP_LEASED:
      case STATE_DHCP_RELEASE:
      case STATE_DHCP_STOP:
        reset_DHCP_timeout();
        break;
    }
  }
  return ret;
}

int8_t check_DHCP_leasedIP(void) {
  const uint8_t tmp = getRCR();
  setRCR(3);
  uint8_t probe[sizeof kConflictProbe - 1];
  memcpy(probe, kConflictProbe, sizeof probe);
  const int32_t ret = sendto_Q8x10(DHCP_SOCKET, probe, sizeof probe, DHCP_allocated_ip, kConflictProbePort, 4);
  setRCR(tmp);

  // The controller gives up on a destination only when nobody answers ARP
  // for it: a timeout is the one proof that the address is free.
  if (ret == SOCKERR_SENDTIMEOUT) return 1;

  send_DHCP_DECLINE();
  const uint32_t start = dhcp_tick_1s;
  while (static_cast<uint32_t>(dhcp_tick_1s - start) < 2) __WFI();
  return 0;
}

void default_ip_assign(void) {
  const uint8_t was_locked = dhcp_q8610_net_unlock_for_write();
  setSIPR(DHCP_allocated_ip);
  setSUBR(DHCP_allocated_sn);
  setGAR(DHCP_allocated_gw);
  dhcp_q8610_net_restore_lock(was_locked);
}

void default_ip_update(void) {
  soft_reset_chip();
  default_ip_assign();
  restore_hardware_address();
}

void default_ip_conflict(void) {
  soft_reset_chip();
  restore_hardware_address();
}

namespace {

void clear_address_and_gateway() {
  uint8_t zero[4] = {0, 0, 0, 0};
  const uint8_t was_locked = dhcp_q8610_net_unlock_for_write();
  setSIPR(zero);
  setGAR(zero);
  dhcp_q8610_net_restore_lock(was_locked);
}

// A new search for a lease gets its own NAK count and time bound.
void start_search() {
  dhcp_tick_total = 0;
  dhcp_nak_count = 0;
}

void bind_lease() {
  dhcp_lease_held = 1;
  dhcp_lease_reported = 0;
  dhcp_held_lease_time = dhcp_lease_time;
  dhcp_tick_total = 0;
  dhcp_nak_count = 0;
}

// RFC 2131 4.4.5: the address is no longer the node's to use. The controller
// stops using it at once, as before the first lease.
void leave_lease() {
  dhcp_lease_held = 0;
  clear_address_and_gateway();
}

// Measured from binding or the last renewal ACK, with the lease time that
// ACK gave: the replies of a rediscovery overwrite dhcp_lease_time with
// what other offers say before anything is bound to them.
bool lease_expired() {
  return dhcp_held_lease_time != INFINITE_LEASETIME && dhcp_tick_total >= dhcp_held_lease_time;
}

bool renewal_due() {
  return dhcp_renew_asked || (dhcp_lease_time != INFINITE_LEASETIME && dhcp_tick_1s > (dhcp_lease_time >> 1));
}

bool search_exhausted() { return dhcp_nak_count >= MAX_DHCP_NAK || dhcp_tick_total >= DHCP_SEARCH_TIME; }

// Polled once a second at most while bound, the socket may have gathered
// datagrams that the bound state ignores anyway (other clients' broadcast
// replies). Taken out before the REQUEST, they cannot fill the receive
// buffer and make the controller drop the ACK.
void drop_stale_datagrams() {
  for (int i = 0; i < kMaxStaleDatagrams && getSn_RX_RSR(DHCP_SOCKET) != 0; ++i) (void)parseDHCPMSG();
}

// What a step means for the lease, once the state machine has taken it.
uint8_t settle_lease(uint8_t ret) {
  if (dhcp_lease_held) {
    // Bound or just renewed, the LEASED state cannot have expired yet; any
    // other state with a lease held is a renewal or rediscovery under way.
    if (current_state() != STATE_DHCP_LEASED && lease_expired()) {
      leave_lease();
      // Renewing an address that lapsed is pointless: discover at once.
      if (current_state() == STATE_DHCP_REREQUEST) enter_state(STATE_DHCP_INIT);
      ret = DHCP_FAILED;
    } else if (ret == DHCP_FAILED) {
      // A rediscovery round found nobody, but the lease still holds.
      ret = DHCP_RUNNING;
    }
  } else if (ret != DHCP_FAILED && (current_state() == STATE_DHCP_DISCOVER || current_state() == STATE_DHCP_REQUEST) &&
             search_exhausted()) {
    enter_state(STATE_DHCP_INIT);
    ret = DHCP_FAILED;
  }
  if (ret == DHCP_FAILED) start_search();
  return ret;
}

}  // namespace

void DHCP_init(uint8_t s, uint8_t* buf) {
  getSHAR(DHCP_CHADDR);
  if ((DHCP_CHADDR[0] | DHCP_CHADDR[1] | DHCP_CHADDR[2] | DHCP_CHADDR[3] | DHCP_CHADDR[4] | DHCP_CHADDR[5]) == 0) {
    DHCP_CHADDR[0] = LANRISE_OUI_0;
    DHCP_CHADDR[1] = LANRISE_OUI_1;
    DHCP_CHADDR[2] = LANRISE_OUI_2;
    restore_hardware_address();
  }
  DHCP_SOCKET = s;
  pDHCPMSG = reinterpret_cast<RIP_MSG*>(buf);

  const uint32_t c3 = DHCP_CHADDR[3], c4 = DHCP_CHADDR[4], c5 = DHCP_CHADDR[5];
  DHCP_XID = 0x12345678UL + c3 + c4 + c5 + (c3 ^ c4 ^ c5);

  clear_address_and_gateway();

  dhcp_lease_held = 0;
  dhcp_renew_asked = 0;
  start_search();
  enter_state(STATE_DHCP_INIT);
}

void DHCP_stop(void) {
  close(DHCP_SOCKET);
  dhcp_state = STATE_DHCP_STOP;
}

void DHCP_time_handler(void) {
  dhcp_tick_1s = dhcp_tick_1s + 1;
  dhcp_tick_total = dhcp_tick_total + 1;
}

uint8_t DHCP_due(void) {
  switch (current_state()) {
    case STATE_DHCP_INIT:
    case STATE_DHCP_DISCOVER:
    case STATE_DHCP_REQUEST:
    case STATE_DHCP_REREQUEST:
      return 1;
    case STATE_DHCP_LEASED:
      return (!dhcp_lease_reported || renewal_due()) ? 1 : 0;
    case STATE_DHCP_RELEASE:
    case STATE_DHCP_STOP:
      return 0;
  }
  return 0;
}

void DHCP_renew(void) {
  switch (current_state()) {
    case STATE_DHCP_REREQUEST:
      // Start the renewal over, with all its retransmissions.
      dhcp_state = STATE_DHCP_LEASED;
      dhcp_renew_asked = 1;
      break;
    case STATE_DHCP_LEASED:
      dhcp_renew_asked = 1;
      break;
    case STATE_DHCP_DISCOVER:
    case STATE_DHCP_REQUEST:
      enter_state(STATE_DHCP_INIT);
      break;
    case STATE_DHCP_INIT:
    case STATE_DHCP_RELEASE:
    case STATE_DHCP_STOP:
      break;
  }
}

uint8_t DHCP_run(void) {
  if (dhcp_state == STATE_DHCP_STOP) return DHCP_STOPPED;

  // Checked on every call: a controller soft reset (after a conflict) closes
  // the socket behind the client's back.
  if (getSn_SR(DHCP_SOCKET) != SOCK_UDP) socket(DHCP_SOCKET, Sn_MR_UDP, DHCP_CLIENT_PORT, 0);

  const int8_t type = parseDHCPMSG();
  uint8_t ret = DHCP_RUNNING;

  switch (current_state()) {
    case STATE_DHCP_INIT:
      memset(DHCP_allocated_ip, 0, 4);
      send_DHCP_DISCOVER();
      dhcp_state = STATE_DHCP_DISCOVER;
      break;
    case STATE_DHCP_DISCOVER:
      if (type == DHCP_OFFER) {
        memcpy(DHCP_allocated_ip, pDHCPMSG->yiaddr, 4);
        // Still in DISCOVER here, so the REQUEST goes out as a broadcast.
        send_DHCP_REQUEST();
        dhcp_state = STATE_DHCP_REQUEST;
      } else {
        ret = check_DHCP_timeout();
      }
      break;
    case STATE_DHCP_REQUEST:
      if (type == DHCP_ACK) {
        if (check_DHCP_leasedIP()) {
          dhcp_ip_assign();
          bind_lease();
          enter_state(STATE_DHCP_LEASED);
        } else {
          enter_state(STATE_DHCP_INIT);
          // The default callback resets the controller, which would also
          // wipe the address of a lease the node still holds.
          if (!dhcp_lease_held) dhcp_ip_conflict();
        }
      } else if (type == DHCP_NAK) {
        ++dhcp_nak_count;
        enter_state(STATE_DHCP_DISCOVER);
      } else {
        ret = check_DHCP_timeout();
      }
      break;
    case STATE_DHCP_LEASED:
      ret = DHCP_IP_LEASED;
      dhcp_lease_reported = 1;
      if (renewal_due()) {
        drop_stale_datagrams();
        dhcp_renew_asked = 0;
        memcpy(OLD_allocated_ip, DHCP_allocated_ip, 4);
        DHCP_XID++;
        // Still LEASED here, so the renewal goes unicast to the server.
        send_DHCP_REQUEST();
        enter_state(STATE_DHCP_REREQUEST);
      }
      break;
    case STATE_DHCP_REREQUEST:
      ret = DHCP_IP_LEASED;
      if (type == DHCP_ACK) {
        dhcp_retry_count = 0;
        memcpy(DHCP_allocated_ip, pDHCPMSG->yiaddr, 4);
        if (memcmp(DHCP_allocated_ip, OLD_allocated_ip, 4) != 0) {
          dhcp_ip_update();
          ret = DHCP_IP_CHANGED;
        }
        bind_lease();
        dhcp_lease_reported = 1;
        enter_state(STATE_DHCP_LEASED);
      } else if (type == DHCP_NAK) {
        // The server took the address back.
        leave_lease();
        ret = DHCP_FAILED;
        enter_state(STATE_DHCP_DISCOVER);
      } else {
        ret = check_DHCP_timeout();
      }
      break;
    case STATE_DHCP_RELEASE:
      break;
    case STATE_DHCP_STOP:
      ret = DHCP_STOPPED;
      break;
  }
  return settle_lease(ret);
}

void getIPfromDHCP(uint8_t* ip) { memcpy(ip, DHCP_allocated_ip, 4); }
void getGWfromDHCP(uint8_t* ip) { memcpy(ip, DHCP_allocated_gw, 4); }
void getSNfromDHCP(uint8_t* ip) { memcpy(ip, DHCP_allocated_sn, 4); }
void getDNSfromDHCP(uint8_t* ip) { memcpy(ip, DHCP_allocated_dns, 4); }
