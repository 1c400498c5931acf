#!/usr/bin/env bash
# Runs lanrise-sim --realtime --dhcp with its capture going into a named pipe
# that tshark reads, and checks that tshark decodes the lease's four DHCP
# messages, the ACK while the run still goes on, and that both end cleanly.
#   live_capture_test.sh LANRISE_SIM
# Exit 0 pass, 1 fail, 77 skipped.
set -u

sim=$1

skip() { echo "SKIPPED: $*"; exit 77; }
command -v tshark >/dev/null || skip "tshark is not installed"
command -v mkfifo >/dev/null || skip "mkfifo is not there"
[[ -x $sim ]] || skip "no lanrise-sim at $sim"

work=$(mktemp -d)
sim_pid="" tshark_pid=""
cleanup() {
  for pid in $sim_pid $tshark_pid; do
    kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  done
  rm -rf "$work"
}
trap cleanup EXIT

pipe=$work/live.pcap
mkfifo "$pipe"
# The reader first: lanrise-sim's open of the pipe waits for it.
tshark -l -n -i "$pipe" -Y dhcp -T fields -e frame.number -e dhcp.option.dhcp \
  >"$work/tshark.out" 2>"$work/tshark.err" &
tshark_pid=$!
"$sim" --realtime --dhcp --pcap "$pipe" --max-ms 20000 >"$work/console" 2>"$work/sim.err" &
sim_pid=$!

status=0
fail() { echo "FAIL: $*"; status=1; }

# The ACK (message type 5) is decoded before the run ends: the boot's ping
# line and the idle second after it are still to come.
ack_live=""
for _ in $(seq 600); do
  if awk '$2 == 5 { found = 1 } END { exit !found }' "$work/tshark.out"; then
    kill -0 "$sim_pid" 2>/dev/null && ack_live=yes || ack_live=no
    break
  fi
  kill -0 "$sim_pid" 2>/dev/null || break
  sleep 0.05
done
[[ $ack_live == yes ]] || fail "tshark had not decoded the DHCP ACK while the run went on (${ack_live:-never})"

wait "$sim_pid"
sim_status=$?
sim_pid=""
[[ $sim_status -eq 0 ]] || fail "lanrise-sim ended with status $sim_status"
# The run closes its end of the pipe; tshark then reaches the end of the
# capture and stops by itself.
for _ in $(seq 200); do
  kill -0 "$tshark_pid" 2>/dev/null || break
  sleep 0.05
done
if kill -0 "$tshark_pid" 2>/dev/null; then
  fail "tshark still reads after the run ended"
else
  wait "$tshark_pid" || fail "tshark ended with status $?"
  tshark_pid=""
fi

# DISCOVER, OFFER, REQUEST, ACK, in that order.
types=$(awk '{ printf "%s ", $2 }' "$work/tshark.out")
[[ $types == "1 2 3 5 " ]] || fail "DHCP message types through the pipe: '$types', expected '1 2 3 5 '"
grep -q $'^please try ping 192.168.1.100\r$' "$work/console" || fail "no ping line for the leased address"

if [[ $status -ne 0 ]]; then
  echo "--- tshark"; cat "$work/tshark.out" "$work/tshark.err"
  echo "--- lanrise-sim stderr"; cat "$work/sim.err"
  echo "--- console"; cat -A "$work/console" | tail -20
fi
exit $status
