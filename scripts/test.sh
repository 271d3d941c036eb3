#!/usr/bin/env bash
# Installs what the project needs, builds everything and runs every test.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh" -DBC_BUILD_TESTS=ON -DBC_BUILD_BENCH=ON
build="${BC_BUILD_DIR:-$root/build}"
export QT_QPA_PLATFORM=offscreen
export XDG_RUNTIME_DIR="${XDG_RUNTIME_DIR:-$(mktemp -d)}"
ctest --test-dir "$build" --output-on-failure -j "${BC_TEST_JOBS:-$(nproc)}" --timeout 600
