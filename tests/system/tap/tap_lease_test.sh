#!/usr/bin/env bash
# The node keeps a real lease: on a TAP device beside dnsmasq with its
# shortest lease (2 minutes), in real time.
#   tap_lease_test.sh LANRISE_SIM [DEADLINE_SECONDS]
# 1. Bound, the node renews at least four times (half the lease each, a
#    unicast REQUEST from its address that dnsmasq ACKs), and a Linux host's
#    ping is answered all the while.
# 2. dnsmasq stopped for longer than the lease: the node says "DHCP fail!" and
#    takes its static settings when the lease runs out; dnsmasq started again,
#    it is bound again.
# Exit 0 pass, 1 fail, 77 skipped. Set KEEP_DIR to keep the run's files.
set -u
SIM="$1"
HERE="$(cd "$(dirname "$0")" && pwd)"
. "$HERE/tap_lib.sh"

[ -x "$SIM" ] || { echo "no lanrise-sim at $SIM"; exit 2; }
need_root_and_tools

sweep_stale_namespaces
WORK=$(mktemp -d /tmp/lanrise-tap-lease.XXXXXX)
trap cleanup EXIT
trap 'echo "FAIL: stopped (signal or the test'"'"'s own deadline)"; exit 1' INT TERM
if [ -n "${2:-}" ]; then
  (
    trap 'kill "$s" 2>/dev/null; exit 0' TERM
    sleep "$2" &
    s=$!
    wait "$s" && kill -TERM $$
  ) >/dev/null 2>&1 &
  PIDS+=($!)
fi
NODE_MAX_MS=600000

NET=10.77.0
SERVER_IP=$NET.1
LEASE_S=120
RENEWALS=4

make_segment
add_host peer $NET.10/24
NS_PEER=$HOST_NS
add_host dhcp $SERVER_IP/24
NS_DHCP=$HOST_NS
DNSMASQ_OPTS=(--dhcp-range=$NET.100,$NET.110,255.255.255.0,2m --no-ping
  --dhcp-option=option:router,$SERVER_IP --dhcp-option=option:dns-server,$NET.53)
start_dnsmasq "$NS_DHCP" eth0 "${DNSMASQ_OPTS[@]}"

start_node --dhcp --dhcp-server none
note "node started in $NS_NODE on $TAP"
T_PING=$(wait_console 'please try ping' 60) || fail "the node never finished booting"
NODE_IP=$(console_value ' IP')
[ "${NODE_IP%.*}" = "$NET" ] || fail "the node holds $NODE_IP, not a lease from dnsmasq"
note "bound to $NODE_IP"

# dnsmasq's log: one line per message, "<xid> DHCP<TYPE>(eth0) <address> <mac>".
logged() { grep -cE "DHCP$1\(eth0\) $NODE_IP $NODE_MAC" "$WORK/dnsmasq.log"; }
# Renewals are the REQUESTs after the one that bound the lease.
renewals_acked() { echo $(($(logged ACK) - 1)); }

# Ping all through the renewals, once a second; every echo must come back.
PING_COUNT=$((RENEWALS * (LEASE_S / 2 + 1) + 5))
ip netns exec "$NS_PEER" ping -n -c "$PING_COUNT" -i 1 -W 2 "$NODE_IP" >"$WORK/ping.txt" 2>&1 &
PING_PID=$!
PIDS+=("$PING_PID")

limit=$(($(date +%s) + RENEWALS * (LEASE_S / 2 + 1) + 30))
while [ "$(renewals_acked)" -lt "$RENEWALS" ]; do
  [ "$(date +%s)" -lt "$limit" ] || fail "only $(renewals_acked) renewals ACKed by dnsmasq in time"
  kill -0 "$SIM_PID" 2>/dev/null || fail "lanrise-sim ended"
  sleep 1
done
note "dnsmasq ACKed $(renewals_acked) renewals"
wait "$PING_PID"
sed 's/^/    ping: /' "$WORK/ping.txt" | tail -n 3
grep -qE "^$PING_COUNT packets transmitted, $PING_COUNT received" "$WORK/ping.txt" ||
  fail "ping was not answered throughout: $(grep transmitted "$WORK/ping.txt")"
# Nothing printed since the ping line: same address, nothing to say.
[ "$(grep -c . "$WORK/console.txt")" = "$(grep -n 'please try ping' "$WORK/console.txt" | head -n 1 | cut -d: -f1)" ] ||
  fail "the node printed after its ping line while renewing"

# The renewals on the wire: unicast from the bound address to dnsmasq, with
# ciaddr set, each ACKed with the same address.
sleep 0.3
RENEW_REQS=$(tshark -r "$WORK/node.pcap" -T fields -e frame.time_epoch -e dhcp.id \
  -Y "dhcp.option.dhcp == 3 && ip.src == $NODE_IP && ip.dst == $SERVER_IP && dhcp.ip.client == $NODE_IP && eth.src == $NODE_MAC" 2>/dev/null)
echo "$RENEW_REQS" | sed 's/^/    renewal REQUEST: /'
n=$(echo "$RENEW_REQS" | grep -c .)
[ "$n" -ge "$RENEWALS" ] || fail "$n unicast renewal REQUESTs from $NODE_IP in the capture"
# Half the lease apart (61 s at the node's tick); the simulator holds to the
# wall clock, so the capture's stamps are seconds of real time.
echo "$RENEW_REQS" | awk -v want=$((LEASE_S / 2 + 1)) '
  NR > 1 { g = $1 - prev; if (g < want - 0.5 || g > want + 1.5) { print "gap " g; bad = 1 } } { prev = $1 }
  END { exit bad }' || fail "renewals not $((LEASE_S / 2 + 1)) s apart"

# ---- dnsmasq gone for longer than the lease
LAST_ACK=$(tshark -r "$WORK/node.pcap" -T fields -e frame.time_epoch \
  -Y "dhcp.option.dhcp == 5 && ip.src == $SERVER_IP" 2>/dev/null | tail -n 1)
kill "$DNSMASQ_PID"
wait "$DNSMASQ_PID" 2>/dev/null
T_STOP=$(date +%s.%N)
note "dnsmasq stopped"
T_FAIL=$(wait_console 'DHCP fail!' $((LEASE_S + 30))) || fail "the node did not fall back when its lease ran out"
T_STATIC=$(wait_console 'please try ping 192.168.1.50' 10) || fail "no static ping line after the fallback"
note "fell back $(elapsed "$T_STOP" "$T_FAIL") s after dnsmasq stopped"

rm -f "$WORK/dnsmasq.pid"
start_dnsmasq "$NS_DHCP" eth0 "${DNSMASQ_OPTS[@]}"
note "dnsmasq started again"
# The node discovers in the background: a round of DISCOVERs 11 s apart.
limit=$(($(date +%s) + 60))
while [ "$(grep -cE '^[0-9.]+ DHCP success!$' "$WORK/console.txt")" -lt 2 ]; do
  [ "$(date +%s)" -lt "$limit" ] || fail "not bound again within 60 s of dnsmasq's return"
  kill -0 "$SIM_PID" 2>/dev/null || fail "lanrise-sim ended"
  sleep 0.5
done
wait_console "please try ping $NET\\.1[0-9]+" 10 >/dev/null || fail "no ping line for the new lease"
AGAIN_IP=$(grep -E "please try ping $NET\." "$WORK/console.txt" | tail -n 1 | awk '{print $NF}')
note "bound again to $AGAIN_IP"
ping_node "$NS_PEER" "$AGAIN_IP"
stop_node
grep -E '^lanrise-sim: (renewals|address change|fallbacks|link)' "$WORK/sim.err" | sed 's/^/    /'
grep -qE '^lanrise-sim: fallbacks to static 1$' "$WORK/sim.err" || fail "the summary does not count one fallback"
# The fallback on the node's own clock (the capture's and the summary's): the
# full lease after the last ACK, within the second the node's tick gives.
FALLBACK_AT=$(sed -n -E 's/^lanrise-sim: address change at ([0-9.]+) s to 192\.168\.1\.50$/\1/p' "$WORK/sim.err" | head -n 1)
[ -n "$FALLBACK_AT" ] || fail "the summary shows no change to the static address"
awk -v t="$FALLBACK_AT" -v a="$LAST_ACK" -v l=$LEASE_S 'BEGIN { exit !(t >= a + l && t < a + l + 1.2) }' ||
  fail "fell back at $FALLBACK_AT s, the lease from the ACK at $LAST_ACK s ran out at $LAST_ACK + $LEASE_S s"
check_capture_clean
note "PASS (lease)"
