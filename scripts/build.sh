#!/usr/bin/env bash
# Configures and builds the program and its tests into build/ (or $BC_BUILD_DIR).
#   BC_TARGETS  build only these targets (space-separated) instead of everything
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BC_BUILD_DIR:-$root/build}"
export CCACHE_BASEDIR="$root"
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-5G}"
jobs="${BC_JOBS:-$(nproc)}"
start=$SECONDS
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${BC_BUILD_TYPE:-RelWithDebInfo}" "$@"
configured=$SECONDS
targets=()
for t in ${BC_TARGETS:-}; do targets+=(--target "$t"); done
cmake --build "$build" -j "$jobs" "${targets[@]}"
echo "[time] $(basename "$build"): configure $((configured - start)) s, build $((SECONDS - configured)) s"
