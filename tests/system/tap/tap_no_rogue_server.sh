#!/usr/bin/env bash
# `lanrise-sim --dhcp --tap IFNAME` puts no simulated DHCP server on a real
# network: a real Linux DHCP client (busybox's udhcpc) on the TAP device's
# segment asks for a lease and gets no offer from anyone, while its
# DISCOVERs do reach the node's side. A SIGTERM then ends the run with its
# summary, naming the device and counting the frames.
#   tap_no_rogue_server.sh LANRISE_SIM
# Exit 0 pass, 1 fail, 77 skipped. Set KEEP_DIR to keep the run's files.
set -u
SIM="$1"
MODE=no-rogue-server
HERE="$(cd "$(dirname "$0")" && pwd)"
. "$HERE/tap_lib.sh"

[ -x "$SIM" ] || { echo "no lanrise-sim at $SIM"; exit 2; }
need_root_and_tools
if ! command -v udhcpc >/dev/null; then
  note "installing udhcpc"
  DEBIAN_FRONTEND=noninteractive timeout 600 apt-get install -y udhcpc >/dev/null 2>&1 || skip "cannot install udhcpc"
fi

sweep_stale_namespaces
WORK=$(mktemp -d /tmp/lanrise-tap.XXXXXX)
trap cleanup EXIT
trap 'echo "FAIL: stopped"; exit 1' INT TERM
NODE_MAX_MS=120000

make_segment
add_host client
NS_CLIENT=$HOST_NS
CLIENT_MAC=$(ip -n "$NS_CLIENT" -br link show eth0 | awk '{print $3}')

# --dhcp and nothing else: the old default put the simulated server here.
start_node --dhcp
wait_console 'DHCP running' 60 >/dev/null || fail "the node's DHCP client never started"
grep -q "bridged to TAP device $TAP\$" "$WORK/sim.err" || fail "lanrise-sim did not name the TAP device it uses"

# Four DISCOVERs a second apart, then give up (-n) without running a script.
ip netns exec "$NS_CLIENT" timeout 30 udhcpc -i eth0 -f -q -n -t 4 -T 1 -A 1 -s /bin/true >"$WORK/udhcpc.log" 2>&1
UDHCPC_RC=$?

sed 's/^/    udhcpc: /' "$WORK/udhcpc.log"
grep -qi "lease of" "$WORK/udhcpc.log" && fail "udhcpc got a lease on the node's segment"
[ "$UDHCPC_RC" -ne 0 ] || fail "udhcpc reported success"

kill -TERM "$SIM_PID"
wait "$SIM_PID"
SIM_RC=$?
sleep 0.3
sed 's/^/    sim: /' "$WORK/sim.err"
grep -q '^lanrise-sim: run ended by SIGTERM$' "$WORK/sim.err" || fail "no summary after SIGTERM"
# Stopped while its own DHCP client still ran: the boot had not finished.
grep -q '^lanrise-sim: boot not finished when the run ended$' "$WORK/sim.err" || fail "the summary hides the unfinished boot"
[ "$SIM_RC" -eq 1 ] || fail "lanrise-sim ended with $SIM_RC, expected 1 for an unfinished boot"
TAPLINE=$(grep "^lanrise-sim: tap $TAP: " "$WORK/sim.err") || fail "the summary does not name $TAP"
FROM_DEVICE=$(echo "$TAPLINE" | sed -E 's/.*from the device ([0-9]+),.*/\1/')

# The client's DISCOVERs crossed the bridge; nothing answered any of them.
DISCOVERS=$(tshark -r "$WORK/node.pcap" -Y "dhcp.option.dhcp == 1 && eth.src == $CLIENT_MAC" 2>/dev/null | wc -l)
NODE_DISCOVERS=$(tshark -r "$WORK/node.pcap" -Y "dhcp.option.dhcp == 1 && eth.src == $NODE_MAC" 2>/dev/null | wc -l)
ANSWERS=$(tshark -r "$WORK/node.pcap" -Y "dhcp.option.dhcp == 2 || dhcp.option.dhcp == 5 || dhcp.option.dhcp == 6" 2>/dev/null)
note "udhcpc DISCOVERs seen on the node's side: $DISCOVERS; the node's own: $NODE_DISCOVERS; frames from the device: $FROM_DEVICE"
[ "$DISCOVERS" -ge 2 ] || fail "udhcpc's DISCOVERs did not reach the node's segment, so the test proves nothing"
[ "$NODE_DISCOVERS" -ge 1 ] || fail "the node sent no DISCOVER: was --dhcp in force?"
[ -z "$ANSWERS" ] || fail "DHCP answers on the segment:"$'\n'"$ANSWERS"
[ "$FROM_DEVICE" -ge "$DISCOVERS" ] || fail "the summary counts $FROM_DEVICE frames from the device, the capture shows $DISCOVERS DISCOVERs"
note "PASS ($MODE)"
