#!/usr/bin/env bash
# The simulated node on a TAP device among real Linux peers, in real time.
#   tap_test.sh LANRISE_SIM MODE [DEADLINE_SECONDS]
# MODE: static | dhcp | dhcp-pingcheck | conflict | no-server
# Exit 0 pass, 1 fail, 77 skipped. Set KEEP_DIR to keep the run's files.
set -u
SIM="$1"
MODE="$2"
HERE="$(cd "$(dirname "$0")" && pwd)"
. "$HERE/tap_lib.sh"

case "$MODE" in static | dhcp | dhcp-pingcheck | conflict | no-server) ;; *) echo "unknown mode $MODE"; exit 2 ;; esac
[ -x "$SIM" ] || { echo "no lanrise-sim at $SIM"; exit 2; }
need_root_and_tools

sweep_stale_namespaces
WORK=$(mktemp -d /tmp/lanrise-tap.XXXXXX)
trap cleanup EXIT
trap 'echo "FAIL: stopped (signal or the test'"'"'s own deadline)"; exit 1' INT TERM
# Our own deadline, short of ctest's: a test ctest has to kill cannot clean up.
if [ -n "${3:-}" ]; then
  # Its own output closed, so ctest waits for no stray sleep; stopped, it takes
  # its sleep with it.
  (
    trap 'kill "$s" 2>/dev/null; exit 0' TERM
    sleep "$3" &
    s=$!
    wait "$s" && kill -TERM $$
  ) >/dev/null 2>&1 &
  PIDS+=($!)
fi
# A ceiling for the node itself; the test stops it long before.
NODE_MAX_MS=120000

# The leased subnet differs from the node's built-in 192.168.1.0/24, so a
# report that shows it proves the lease, not the static record, is in force.
NET=10.77.0
SERVER_IP=$NET.1
DNS_IP=$NET.53
HELD_IP=$NET.120

make_segment

case "$MODE" in
  static | no-server) add_host peer 192.168.1.10/24 ;;
  *) add_host peer $NET.10/24 ;;
esac
NS_PEER=$HOST_NS

DNSMASQ_OPTS=(--dhcp-range=$NET.100,$NET.110,255.255.255.0,1h
  --dhcp-option=option:router,$SERVER_IP --dhcp-option=option:dns-server,$DNS_IP)
case "$MODE" in
  dhcp) DNSMASQ_OPTS+=(--no-ping) ;;
  dhcp-pingcheck) ;;  # dnsmasq pings every address before it offers it
  conflict)
    # dnsmasq offers the node the address the holder already has, and does
    # not ping it first: the node's own probe has to find the holder.
    add_host holder $HELD_IP/24
    NS_HOLDER=$HOST_NS
    DNSMASQ_OPTS+=(--no-ping --dhcp-host=$NODE_MAC,$HELD_IP)
    ;;
esac
if [ "$MODE" != static ] && [ "$MODE" != no-server ]; then
  add_host dhcp $SERVER_IP/24
  NS_DHCP=$HOST_NS
  start_dnsmasq "$NS_DHCP" eth0 "${DNSMASQ_OPTS[@]}"
fi

if [ "$MODE" = static ]; then
  start_node
else
  start_node --dhcp --dhcp-server none
fi
note "node started in $NS_NODE on $TAP ($MODE)"

case "$MODE" in
  static) T_PING=$(wait_console 'please try ping' 60) || fail "the node never finished booting" ;;
  no-server)
    T_RUN=$(wait_console 'DHCP running' 60) || fail "the DHCP client never started"
    if ! T_END=$(wait_console 'DHCP (success|fail)!' 40 2>/dev/null); then
      # The client retransmits on its own clock, which is the simulator's. A
      # build that cannot keep up with the wall clock (a sanitizer build
      # polling the bus back to back) would take minutes to give up.
      discovers=$(tshark -r "$WORK/node.pcap" -Y "dhcp.option.dhcp == 1" 2>/dev/null | wc -l)
      [ "$discovers" -ge 2 ] || skip "lanrise-sim runs far slower than real time here (no DISCOVER retransmission 40 s after the first; a sanitizer build?): the fallback needs a build that keeps up, such as host-release"
      T_END=$(wait_console 'DHCP (success|fail)!' 200) || fail "the DHCP client never ended"
    fi
    T_PING=$(wait_console 'please try ping' 10) || fail "no ping line after the DHCP result"
    ;;
  *)
    T_RUN=$(wait_console 'DHCP running' 60) || fail "the DHCP client never started"
    T_END=$(wait_console 'DHCP (success|fail)!' 60) || fail "the DHCP client never ended"
    T_PING=$(wait_console 'please try ping' 10) || fail "no ping line after the DHCP result"
    ;;
esac
# Let the last frames reach the capture before it is read.
sleep 0.3

NODE_IP=$(console_value ' IP')
NODE_MASK=$(console_value ' Subnet Mask')
NODE_GW=$(console_value ' Gateway')
NODE_DNS=$(console_value ' DNS')
NODE_MAC_SHOWN=$(console_value ' MAC')
HEADING=$(sed -n -E 's/^[0-9.]+  ?Q8610 network configuration : (.*)$/\1/p' "$WORK/console.txt" | tail -n 1)
note "report: $HEADING ip $NODE_IP mask $NODE_MASK gw $NODE_GW dns $NODE_DNS mac $NODE_MAC_SHOWN"
[ "${NODE_MAC_SHOWN,,}" = "$NODE_MAC" ] || fail "report shows MAC '$NODE_MAC_SHOWN'"
grep -q "please try ping $NODE_IP\$" "$WORK/console.txt" || fail "the ping line does not carry the reported address $NODE_IP"

if [ "$MODE" = static ] || [ "$MODE" = no-server ]; then
  [ "$HEADING" = static ] || fail "report heading says '$HEADING', not static"
  [ "$NODE_IP/$NODE_MASK/$NODE_GW/$NODE_DNS" = "192.168.1.50/255.255.255.0/192.168.1.1/8.8.8.8" ] ||
    fail "static settings not in force: $NODE_IP/$NODE_MASK/$NODE_GW/$NODE_DNS"
fi

if [ "$MODE" = no-server ]; then
  grep -qE '^[0-9.]+ DHCP fail!$' "$WORK/console.txt" || fail "the client did not report failure"
  GIVEUP=$(elapsed "$T_RUN" "$T_END")
  note "no server: 'DHCP running' to 'DHCP fail!' took ${GIVEUP}s"
  # Never sooner than the client's own 22 s; later only when the simulator
  # fell behind the wall clock, which the capture's own times then show.
  awk -v t="$GIVEUP" 'BEGIN { exit !(t >= 20.0) }' || fail "the client gave up after ${GIVEUP}s, not about 22s"
fi

if [ "$MODE" = dhcp ] || [ "$MODE" = dhcp-pingcheck ] || [ "$MODE" = conflict ]; then
  grep -qE '^[0-9.]+ DHCP success!$' "$WORK/console.txt" || fail "the client did not report success"
  [ "$HEADING" = DHCP ] || fail "report heading says '$HEADING', not DHCP"
  # What dnsmasq handed out: its lease file, and the options of its last ACK.
  for _ in $(seq 20); do grep -qi " $NODE_MAC " "$WORK/leases" 2>/dev/null && break; sleep 0.1; done
  read -r _ L_MAC L_IP L_NAME L_CLID < <(grep -i " $NODE_MAC " "$WORK/leases")
  [ -n "${L_IP:-}" ] || fail "dnsmasq's lease file has no lease for the node"
  note "lease file: $L_MAC $L_IP $L_NAME $L_CLID"
  [ "$NODE_IP" = "$L_IP" ] || fail "node holds $NODE_IP, dnsmasq leased $L_IP"
  [ "$L_NAME" = Kelvra122212 ] || fail "dnsmasq recorded host name '$L_NAME'"
  [ "${L_CLID,,}" = "01:$NODE_MAC" ] || fail "dnsmasq recorded client id '$L_CLID'"
  sent_option() { grep -E "sent size: +[0-9]+ option: +$1 " "$WORK/dnsmasq.log" | tail -n 1 | awk '{print $NF}'; }
  S_MASK=$(sent_option 1)
  S_GW=$(sent_option 3)
  S_DNS=$(sent_option 6)
  [ "$S_MASK/$S_GW/$S_DNS" = "255.255.255.0/$SERVER_IP/$DNS_IP" ] ||
    fail "dnsmasq's log shows mask/router/dns '$S_MASK/$S_GW/$S_DNS'"
  [ "$NODE_MASK/$NODE_GW/$NODE_DNS" = "$S_MASK/$S_GW/$S_DNS" ] ||
    fail "node holds $NODE_MASK/$NODE_GW/$NODE_DNS, dnsmasq sent $S_MASK/$S_GW/$S_DNS"
  if [ "$MODE" = conflict ]; then
    [ "$NODE_IP" != "$HELD_IP" ] || fail "the node bound $HELD_IP, which the holder has"
    grep -q "DHCPDECLINE.*$HELD_IP" "$WORK/dnsmasq.log" || fail "dnsmasq saw no DECLINE of $HELD_IP"
  fi
fi

ping_node "$NS_PEER" "$NODE_IP"
if [ "$MODE" = conflict ]; then
  # The holder still has its address to itself: the peer's answers for it
  # come from the holder's MAC, not the node's.
  ping_node "$NS_PEER" "$HELD_IP"
  HOLDER_MAC=$(ip -n "$NS_HOLDER" -br link show eth0 | awk '{print $3}')
  PEER_SEES=$(ip -n "$NS_PEER" neigh show "$HELD_IP" | awk '{print $5}')
  [ "$PEER_SEES" = "$HOLDER_MAC" ] || fail "$HELD_IP resolves to $PEER_SEES, the holder is $HOLDER_MAC"
fi
stop_node

check_capture_clean
. "$HERE/tap_dhcp_checks.sh"
note "PASS ($MODE)"
