#!/usr/bin/env bash
# Boots a test image of the Cortex-M4 build under QEMU (mps2-an386) with its
# bus carried to lanrise-sim --serve-bus, and checks the console byte for
# byte up to and including the ping invitation; optionally, that the
# simulator's summary has a line matching SUMMARY_PATTERN (an extended
# regular expression) once the image has ended.
#   qemu_console_test.sh LANRISE_SIM IMAGE EXPECTED "EXTRA SIM ARGS" [SUMMARY_PATTERN]
# EXPECTED holds the transcript with LF line ends; every console line of the
# firmware ends in CR LF, so each LF there stands for CR LF.
# Exit 0 pass, 1 fail, 77 skipped.
set -u

sim=$1 image=$2 expected=$3
read -r -a sim_args <<<"${4:-}"
summary_pattern=${5:-}

skip() { echo "SKIPPED: $*"; exit 77; }
command -v qemu-system-arm >/dev/null || skip "qemu-system-arm is not installed"
[[ -f $image ]] || skip "no image $image (build the cross preset first)"
[[ -x $sim ]] || skip "no lanrise-sim at $sim"
"$sim" --help 2>&1 | grep -q -- '--serve-bus' || skip "lanrise-sim has no --serve-bus"

work=$(mktemp -d)
sim_pid="" qemu_pid=""
cleanup() {
  for pid in $qemu_pid $sim_pid; do
    kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  done
  rm -rf "$work"
}
trap cleanup EXIT

listening() {  # is anything listening on 127.0.0.1:$1 (state 0A in /proc/net/tcp)?
  local hex
  hex=$(printf '%04X' "$1")
  grep -q "^ *[0-9]*: 0100007F:$hex 00000000:0000 0A" /proc/net/tcp
}

# A free port: chosen at random, and tried again if another process takes it
# between the check and lanrise-sim's listen.
port=""
for attempt in 1 2 3 4 5; do
  candidate=$((20000 + RANDOM % 40000))
  listening "$candidate" && continue
  "$sim" --serve-bus "tcp:127.0.0.1:$candidate" "${sim_args[@]}" >"$work/sim.out" 2>"$work/sim.err" &
  sim_pid=$!
  for _ in $(seq 100); do
    listening "$candidate" && break
    kill -0 "$sim_pid" 2>/dev/null || break
    sleep 0.05
  done
  if listening "$candidate"; then port=$candidate; break; fi
  wait "$sim_pid" 2>/dev/null
  sim_pid=""
done
if [[ -z $port ]]; then
  echo "FAIL: lanrise-sim did not listen on a port"; cat "$work/sim.err"; exit 1
fi

# nodelay: the link is one small request and its answer at a time, which
# Nagle's algorithm on QEMU's side would hold back for tens of milliseconds.
start=$(date +%s%N)
timeout 180 qemu-system-arm -M mps2-an386 -nographic -monitor none \
  -serial stdio -serial "tcp:127.0.0.1:$port,nodelay=on" \
  -semihosting-config enable=on,target=native -kernel "$image" \
  </dev/null >"$work/console" 2>"$work/qemu.err" &
qemu_pid=$!

ping_at=""
while kill -0 "$qemu_pid" 2>/dev/null; do
  if [[ -z $ping_at ]] && grep -q $'please try ping [0-9.]*\r' "$work/console"; then
    ping_at=$(date +%s%N)
  fi
  sleep 0.02
done
wait "$qemu_pid"
qemu_status=$?
qemu_pid=""
if [[ -z $ping_at ]] && grep -q $'please try ping [0-9.]*\r' "$work/console"; then ping_at=$(date +%s%N); fi

# The console up to the end of the ping line, against the expected bytes.
sed 's/$/\r/' "$expected" >"$work/expected"
awk 'BEGIN { RS = "\n"; ORS = "\n" } { print } /^please try ping / { exit }' "$work/console" >"$work/got"

status=0
if ! cmp -s "$work/expected" "$work/got"; then
  echo "FAIL: console differs from $expected"
  diff <(cat -A "$work/expected") <(cat -A "$work/got") | head -40
  status=1
fi
if [[ -n $summary_pattern ]]; then
  # The simulator prints its summary once the image has closed the link.
  for _ in $(seq 100); do
    kill -0 "$sim_pid" 2>/dev/null || break
    sleep 0.05
  done
  if ! grep -Eq -- "$summary_pattern" "$work/sim.err"; then
    echo "FAIL: no line of the simulator's summary matches '$summary_pattern'"
    status=1
  fi
fi
if [[ $qemu_status -ne 0 ]]; then
  echo "FAIL: QEMU ended with status $qemu_status (0 is the test image's exit on idle; 124 a time-out)"
  status=1
fi
if [[ -n $ping_at ]]; then
  ms=$(((ping_at - start) / 1000000))
  printf 'wall time from QEMU start to the ping line: %d.%03d s\n' $((ms / 1000)) $((ms % 1000))
fi
if [[ $status -ne 0 ]]; then
  echo "--- console"; cat -A "$work/console" | tail -30
  echo "--- qemu stderr"; cat "$work/qemu.err"
  echo "--- lanrise-sim stderr"; tail -20 "$work/sim.err"
fi
exit $status
