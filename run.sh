#!/usr/bin/env bash
# Builds the simulator and boots the node in it. Arguments go to lanrise-sim
# (see ./run.sh --help). The node's console goes to stdout, the run's summary
# to stderr.
set -euo pipefail
cd "$(dirname "$0")"
log=build/host-release/run-build.log
if [[ ! -f build/host-release/build.ninja ]]; then
  echo "run.sh: configuring the optimised host build (once)" >&2
  mkdir -p build/host-release
  cmake --preset host-release >build/configure.log 2>&1 || { cat build/configure.log >&2; exit 1; }
fi
# Editors (clangd) find the include paths through a compile_commands.json at
# the root; a link to this build's, unless one that works is already there.
[[ -e compile_commands.json ]] || ln -sfn build/host-release/compile_commands.json compile_commands.json
if ! cmake --build --preset host-release --target lanrise-sim >"$log" 2>&1; then
  cat "$log" >&2
  echo "run.sh: the build failed (log above)" >&2
  exit 1
fi
exec build/host-release/tools/lanrise-sim/lanrise-sim "$@"
