#!/usr/bin/env bash
# Debugs the product image under QEMU with gdb-multiarch in batch mode
# (session.gdb): a breakpoint at user_run, the built-in record's address read
# there, then on to the printf of the ping invitation and over it.
#   qemu_gdb_test.sh QEMU_DEBUG_SH LANRISE_SIM IMAGE SESSION_GDB
# Exit 0 pass, 1 fail, 77 skipped.
set -u

debug=$1 sim=$2 image=$3 session=$4

skip() { echo "SKIPPED: $*"; exit 77; }
command -v gdb-multiarch >/dev/null || skip "gdb-multiarch is not installed"
command -v qemu-system-arm >/dev/null || skip "qemu-system-arm is not installed"
[[ -f $image ]] || skip "no image $image (build the cross preset first)"
[[ -x $sim ]] || skip "no lanrise-sim at $sim"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export LANRISE_CONSOLE=$work/console

timeout 150 bash "$debug" --image "$image" --sim "$sim" --console "$LANRISE_CONSOLE" \
  -- -batch -nx -x "$session" >"$work/gdb.out" 2>&1
rc=$?

status=0
fail() { echo "FAIL: $*"; status=1; }
[[ $rc -eq 0 ]] || fail "the debug session ended with status $rc (124: timed out)"
grep -q '^Breakpoint 1, user_run ()' "$work/gdb.out" || fail "no stop at the breakpoint in user_run"
grep -qx '\$1 = {192, 168, 1, 50}' "$work/gdb.out" || fail "default_net_info.ip at user_run is not 192.168.1.50"
grep -q '^Breakpoint 2, .*printf' "$work/gdb.out" || fail "no stop at the printf of the ping invitation"

# At user_run only the banner of main is out; at the ping printf everything
# but the invitation; after it, the invitation with the node's address.
has() { [[ -f $1 ]] && grep -q "$2" "$1"; }
has "$LANRISE_CONSOLE.at-user_run" 'MH2457 Q8610 QSPI example start' || fail "banner missing at user_run"
has "$LANRISE_CONSOLE.at-user_run" 'Lanrise example' && fail "user_run had printed before its breakpoint"
has "$LANRISE_CONSOLE.at-ping-printf" ' IP          : 192.168.1.50' || fail "configuration block missing at the ping printf"
has "$LANRISE_CONSOLE.at-ping-printf" 'please try ping' && fail "the ping line was out before its printf"
has "$LANRISE_CONSOLE.after-ping-printf" $'^please try ping 192.168.1.50\r$' || fail "no ping line after its printf"

if [[ $status -ne 0 ]]; then
  echo "--- gdb"; cat "$work/gdb.out"
  echo "--- console"; cat -A "$LANRISE_CONSOLE" 2>/dev/null | tail -30
fi
exit $status
