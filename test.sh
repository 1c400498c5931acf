#!/usr/bin/env bash
# Builds and runs every test of Lanrise: the host build under AddressSanitizer
# and UndefinedBehaviorSanitizer (unit, scenario and system tests), the
# Cortex-M4 image (and its QEMU run), and short fuzz runs.
#
# Run as root on a fresh machine, it first installs what the build and the
# tests need from Debian's packages. As another user it uses what is there
# and the tests that need more say SKIPPED.
set -euo pipefail
cd "$(dirname "$0")"

jobs=$(nproc 2>/dev/null || echo 2)

packages=(cmake ninja-build g++ libgtest-dev libgmock-dev libbenchmark-dev
  gcc-arm-none-eabi libnewlib-arm-none-eabi libstdc++-arm-none-eabi-newlib
  qemu-system-arm clang libclang-rt-14-dev
  tshark dnsmasq udhcpc iputils-ping iproute2 valgrind
  gdb-multiarch clang-tidy cppcheck gcovr)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  if [[ $(id -u) -eq 0 ]]; then
    echo "test.sh: installing ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  else
    echo "test.sh: not root, so not installing: ${missing[*]} (tests that need them will say SKIPPED)"
  fi
fi

status=0

# Editors (clangd) find the include paths through a compile_commands.json at
# the root; a link to a build's, unless one that works is already there.
link_compile_commands() {
  [[ -e compile_commands.json ]] || ln -sfn "build/$1/compile_commands.json" compile_commands.json
}

echo "== Cortex-M4 image (cross preset)"
if command -v arm-none-eabi-g++ >/dev/null; then
  cmake --preset cross >/dev/null
  cmake --build --preset cross -j "$jobs" || status=1
else
  echo "SKIPPED: cross build (no arm-none-eabi-g++)"
fi

echo "== host build with sanitizers: every test in virtual time"
cmake --preset host-asan >/dev/null
link_compile_commands host-asan
cmake --build --preset host-asan -j "$jobs"
ctest --preset host-asan -j "$jobs" -LE realtime || status=1

# ctest gives every test a process of its own, which hides a test that passes
# only alone. Each unit binary also runs once as a whole, in a shuffled order
# (the seed is printed, rerun with --gtest_random_seed=N to repeat it).
echo "== unit binaries, each whole and shuffled"
seed=$(( (RANDOM << 15 | RANDOM) % 99999 + 1 ))
unit_bins=0
while IFS= read -r bin; do
  unit_bins=$((unit_bins + 1))
  if "$bin" --gtest_shuffle --gtest_random_seed="$seed" >"$bin.shuffled.log" 2>&1; then
    echo "passed: ${bin#build/host-asan/} (seed $seed)"
  else
    echo "FAILED: ${bin#build/host-asan/} (seed $seed), log in $bin.shuffled.log"
    tail -n 20 "$bin.shuffled.log"
    status=1
  fi
done < <(find build/host-asan/tests/unit -mindepth 2 -maxdepth 2 -type f -perm -u+x | sort)
if ((unit_bins == 0)); then
  echo "FAILED: no unit binary found under build/host-asan/tests/unit"
  status=1
fi

echo "== static analysis: clang-tidy over Core/, User/, Sim/, tools/; cppcheck over Core/, User/"
if command -v clang-tidy >/dev/null && command -v cppcheck >/dev/null; then
  tools/analyse.sh build/host-asan || status=1
else
  echo "SKIPPED: static analysis (clang-tidy or cppcheck is not installed)"
fi

# Tests against real peers (QEMU, dnsmasq, Linux ping) run in real time, so
# they use the optimised build: the sanitizers would slow the simulated side
# below the wall clock.
echo "== optimised host build: tests against real peers, in real time"
cmake --preset host-release >/dev/null
cmake --build --preset host-release -j "$jobs"
ctest --preset host-release -j "$jobs" -L realtime || status=1

fuzzer_works() {
  command -v clang++ >/dev/null || return 1
  echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' |
    clang++ -fsanitize=fuzzer,address,undefined -x c++ - -o /dev/null >/dev/null 2>&1
}
if ! fuzzer_works; then
  echo "SKIPPED: short fuzz runs (no clang with the libFuzzer runtime)"
else
  echo "== short fuzz runs"
  cmake --preset fuzz >/dev/null
  cmake --build --preset fuzz -j "$jobs"
  ctest --preset fuzz -j "$jobs" || status=1
fi

# Which firmware lines and branches the virtual-time suite runs: a figure to
# look at, not a gate.
echo "== coverage of Core/ and User/ by the virtual-time suite (coverage preset)"
if ! command -v gcovr >/dev/null; then
  echo "SKIPPED: coverage (gcovr is not installed)"
else
  cmake --preset coverage >/dev/null
  cmake --build --preset coverage -j "$jobs"
  ctest --preset coverage -j "$jobs" >build/coverage/ctest.log 2>&1 || status=1
  grep -E '^[0-9]+% tests passed|\(Failed\)|\(Timeout\)|\*\*\*' build/coverage/ctest.log || true
  if cmake --build --preset coverage-report >build/coverage/report.log 2>&1; then
    lines=$(sed -n 's/^lines: //p' build/coverage/report.log)
    branches=$(sed -n 's/^branches: //p' build/coverage/report.log)
    echo "coverage: lines ${lines}, branches ${branches}"
    echo "coverage: report in build/coverage/coverage/index.html"
  else
    cat build/coverage/report.log
    echo "coverage: the report failed (log above)"
    status=1
  fi
fi

exit $status
