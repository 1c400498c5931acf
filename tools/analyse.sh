#!/usr/bin/env bash
# Static analysis: clang-tidy (the checks in .clang-tidy) over the firmware
# (Core/, User/) and the simulator (Sim/, tools/), and cppcheck over the
# firmware. Prints every finding once and exits 1 when there is any.
#
#   tools/analyse.sh [BUILD_DIR]
#
# BUILD_DIR holds the compile_commands.json that says how each file is built
# (default build/host-asan, configured first when missing). A finding is
# fixed, or silenced at its line with a reason: NOLINT(check) for clang-tidy,
# "// cppcheck-suppress id ; reason" for cppcheck.
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/host-asan}
jobs=$(nproc 2>/dev/null || echo 2)

for tool in clang-tidy cppcheck; do
  command -v $tool >/dev/null || { echo "analyse: $tool is not installed (Debian package $tool)" >&2; exit 1; }
done
if [[ ! -f $build/compile_commands.json ]]; then
  if [[ $build == "$root/build/host-asan" ]]; then
    (cd "$root" && cmake --preset host-asan) >/dev/null || exit 1
  else
    echo "analyse: no $build/compile_commands.json" >&2
    exit 1
  fi
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The translation units of the firmware and the simulator, once each.
grep -o '"file": *"[^"]*"' "$build/compile_commands.json" | sed 's/^"file": *"//; s/"$//' |
  grep -E "^$root/(Core|User|Sim|tools)/" | sort -u >"$work/units"
units=$(wc -l <"$work/units")
if ((units == 0)); then
  echo "analyse: $build/compile_commands.json names no file of Core/, User/, Sim/ or tools/" >&2
  exit 1
fi

# One clang-tidy per unit, side by side; run N keeps its output and status in
# $work/N.*. The units are built with gcc, whose own warning options clang
# does not know.
export build work
nl -ba -w1 -s' ' "$work/units" | xargs -P "$jobs" -L 1 bash -c \
  'clang-tidy -quiet -p "$build" --extra-arg=-Wno-unknown-warning-option "$2" >"$work/$1.out" 2>"$work/$1.err"
   echo $? >"$work/$1.rc"' _
status=0
: >"$work/tidy"
n=0
while read -r unit; do
  n=$((n + 1))
  rc=$(cat "$work/$n.rc" 2>/dev/null || echo missing)
  grep -hE '^[^ ].*:[0-9]+:[0-9]+: (warning|error): ' "$work/$n.out" "$work/$n.err" 2>/dev/null |
    sed 's/,-warnings-as-errors\]$/]/' >>"$work/tidy"
  if [[ $rc != 0 ]] && ! grep -qE ': (warning|error): ' "$work/$n.out" 2>/dev/null; then
    echo "analyse: clang-tidy failed on $unit (status $rc):" >&2
    cat "$work/$n.out" "$work/$n.err" >&2
    status=1
  fi
done <"$work/units"
sort -u "$work/tidy" | sed "s|^$root/||" >"$work/tidy.sorted"
tidy=$(wc -l <"$work/tidy.sorted")
cat "$work/tidy.sorted"
echo "analyse: clang-tidy: $tidy finding(s) in $units files of Core/, User/, Sim/ and tools/"
((tidy == 0)) || status=1

# cppcheck reads the firmware in every configuration its #if lines allow
# (host and MCU). cstyleCast is off: the firmware is written C-style, and its
# casts are those of the prescribed void* control arguments and of bus
# addresses.
includes=()
while read -r dir; do includes+=(-I "$dir"); done < <(cd "$root" && find User Platform/kit -type d | sort)
(cd "$root" && cppcheck -q -j "$jobs" --std=c++17 --language=c++ \
  --enable=warning,style,performance,portability --inline-suppr \
  --suppress=cstyleCast "${includes[@]}" \
  --template='{file}:{line}:{column}: {severity}: {message} [{id}]' Core User) >"$work/cppcheck" 2>&1
cppcheck_rc=$?
grep -E ':[0-9]+:[0-9]+: ' "$work/cppcheck" | sort -u >"$work/cppcheck.sorted"
found=$(wc -l <"$work/cppcheck.sorted")
cat "$work/cppcheck.sorted"
if ((cppcheck_rc != 0 && found == 0)); then
  echo "analyse: cppcheck failed (status $cppcheck_rc):" >&2
  cat "$work/cppcheck" >&2
  status=1
fi
echo "analyse: cppcheck: $found finding(s) in Core/ and User/"
((found == 0)) || status=1
exit $status
