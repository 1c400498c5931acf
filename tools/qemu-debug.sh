#!/usr/bin/env bash
# Starts the Cortex-M4 image halted under QEMU (mps2-an386) with QEMU's GDB
# server on loopback, its controller bus served by lanrise-sim --serve-bus,
# and attaches gdb-multiarch with the image's symbols. Ending gdb ends QEMU
# and lanrise-sim.
#
#   tools/qemu-debug.sh [OPTION]... [-- GDB-ARGUMENT...]
#
#   --image ELF        image to debug (default: the product, lanrise.elf of the
#                      cross build, built first when missing)
#   --sim PROGRAM      lanrise-sim to serve the bus (default: the optimised
#                      host build's, built first when missing)
#   --sim-args "ARGS"  more lanrise-sim options, e.g. "--dhcp-server sim" for
#                      an image whose record asks for DHCP
#   --console FILE     the node's console (UART0) into FILE instead of this
#                      terminal
#   --no-gdb           start QEMU halted and print how to attach, then wait
#                      until QEMU ends (Ctrl-C ends it)
# Arguments after -- go to gdb-multiarch, e.g. -batch -ex 'break user_run'.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
image="" sim="" sim_args="" console="" attach=1
usage() { sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' "$0"; }
while (($#)); do
  case $1 in
    --image) image=$2; shift 2 ;;
    --sim) sim=$2; shift 2 ;;
    --sim-args) sim_args=$2; shift 2 ;;
    --console) console=$2; shift 2 ;;
    --no-gdb) attach=0; shift ;;
    --help | -h) usage; exit 0 ;;
    --) shift; break ;;
    *) echo "qemu-debug: unknown option '$1' (see --help)" >&2; exit 2 ;;
  esac
done
read -r -a sim_extra <<<"$sim_args"

need() { command -v "$1" >/dev/null || { echo "qemu-debug: $1 is not installed (Debian package $2)" >&2; exit 1; }; }
need qemu-system-arm qemu-system-arm
((attach == 0)) || need gdb-multiarch gdb-multiarch

build() {  # build PRESET TARGET...: configure once, build quietly, show the log on failure
  local preset=$1 log
  shift
  log=$root/build/qemu-debug-$preset.log
  mkdir -p "$root/build"
  if [[ ! -f $root/build/$preset/build.ninja ]]; then
    (cd "$root" && cmake --preset "$preset") >"$log" 2>&1 || { cat "$log" >&2; exit 1; }
  fi
  (cd "$root" && cmake --build --preset "$preset" --target "$@") >"$log" 2>&1 ||
    { cat "$log" >&2; echo "qemu-debug: the $preset build failed (log above)" >&2; exit 1; }
}
if [[ -z $image ]]; then
  need arm-none-eabi-g++ gcc-arm-none-eabi
  echo "qemu-debug: building the Cortex-M4 image (cross preset)" >&2
  build cross lanrise.elf
  image=$root/build/cross/Platform/mps2/lanrise.elf
fi
if [[ -z $sim ]]; then
  echo "qemu-debug: building lanrise-sim (host-release preset)" >&2
  build host-release lanrise-sim
  sim=$root/build/host-release/tools/lanrise-sim/lanrise-sim
fi
[[ -f $image ]] || { echo "qemu-debug: no image $image" >&2; exit 1; }
[[ -x $sim ]] || { echo "qemu-debug: no lanrise-sim at $sim" >&2; exit 1; }

work=$(mktemp -d)
sim_pid="" qemu_pid=""
cleanup() {
  # A bus server that ended on its own took the node's bus with it: say why.
  if [[ -n $sim_pid ]] && ! kill -0 "$sim_pid" 2>/dev/null && [[ -s $work/sim.err ]]; then
    echo "qemu-debug: lanrise-sim ended during the session:" >&2
    tail -20 "$work/sim.err" >&2
  fi
  for pid in $qemu_pid $sim_pid; do
    kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

listening() {  # is anything listening on 127.0.0.1:$1 (state 0A in /proc/net/tcp)?
  local hex
  hex=$(printf '%04X' "$1")
  grep -q "^ *[0-9]*: 0100007F:$hex 00000000:0000 0A" /proc/net/tcp
}
wait_listen() {  # wait_listen PORT PID: until PORT listens, or PID has ended
  for _ in $(seq 200); do
    listening "$1" && return 0
    kill -0 "$2" 2>/dev/null || return 1
    sleep 0.05
  done
  return 1
}
free_port() {
  local p
  while :; do
    p=$((20000 + RANDOM % 40000))
    listening "$p" || { echo "$p"; return; }
  done
}

# Both run in sessions of their own: a Ctrl-C typed into gdb interrupts the
# target through gdb, and must not reach them. The image sends the bus link's
# hello only once it runs, which may be long after QEMU connects.
setsid "$sim" --serve-bus tcp:127.0.0.1:0 --serve-bus-hello-ms 0 "${sim_extra[@]}" \
  </dev/null >"$work/sim.out" 2>"$work/sim.err" &
sim_pid=$!
bus_port=""
for _ in $(seq 200); do
  bus_port=$(sed -n 's/^lanrise-sim: serving the bus on tcp:127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/sim.err")
  [[ -n $bus_port ]] && break
  kill -0 "$sim_pid" 2>/dev/null || break
  sleep 0.05
done
[[ -n $bus_port ]] || { echo "qemu-debug: lanrise-sim did not serve the bus" >&2; cat "$work/sim.err" >&2; exit 1; }

serial=(-serial stdio)
[[ -z $console ]] || serial=(-serial "file:$console")
gdb_port=$(free_port)
# -S: halted before the first instruction, until the debugger says continue.
setsid qemu-system-arm -M mps2-an386 -nographic -monitor none "${serial[@]}" \
  -serial "tcp:127.0.0.1:$bus_port,nodelay=on" \
  -semihosting-config enable=on,target=native -kernel "$image" \
  -gdb "tcp:127.0.0.1:$gdb_port" -S </dev/null 2>"$work/qemu.err" &
qemu_pid=$!
wait_listen "$gdb_port" "$qemu_pid" || gdb_port=""
[[ -n $gdb_port ]] || { echo "qemu-debug: QEMU did not start its GDB server" >&2; cat "$work/qemu.err" >&2; exit 1; }

echo "qemu-debug: $(basename "$image") halted at reset; GDB server on 127.0.0.1:$gdb_port, bus served on 127.0.0.1:$bus_port" >&2
if ((attach == 0)); then
  echo "qemu-debug: attach with: gdb-multiarch $image -ex 'target remote 127.0.0.1:$gdb_port'" >&2
  wait "$qemu_pid" || true
  qemu_pid=""
  exit 0
fi
# Ctrl-C is gdb's, to stop the target; here it must not end the session.
trap : INT
status=0
gdb-multiarch -q "$image" -ex "target remote 127.0.0.1:$gdb_port" "$@" || status=$?
exit $status
