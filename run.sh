#!/usr/bin/env bash
# Builds the simulator and boots the node in it. Arguments go to lanrise-sim
# (see ./run.sh --help).
set -euo pipefail
cd "$(dirname "$0")"
if [[ ! -f build/host-release/build.ninja ]]; then
  cmake --preset host-release >/dev/null
fi
cmake --build --preset host-release --target lanrise-sim >/dev/null
exec build/host-release/tools/lanrise-sim/lanrise-sim "$@"
