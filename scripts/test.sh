#!/usr/bin/env bash
# Installs what the project needs, builds everything and runs every test: first in the normal build
# (with the program and the benchmarks), then again in a second build folder with AddressSanitizer and
# UndefinedBehaviorSanitizer, where a memory error or undefined behaviour fails the run even when the
# test's own checks pass. The sanitizer build leaves the benchmarks out. Both builds treat compiler
# warnings as errors (BC_WERROR).
#   BC_BUILD_DIR       normal build folder (default build/)
#   BC_ASAN_BUILD_DIR  sanitizer build folder (default build-asan/)
#   BC_SANITIZE=0      skip the sanitizer run (a quick local check; CI always runs it)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/setup.sh"
export QT_QPA_PLATFORM=offscreen
# The single-instance socket lives in the user's private runtime folder (mktemp -d makes it 0700).
if [ -z "${XDG_RUNTIME_DIR:-}" ]; then export XDG_RUNTIME_DIR="$(mktemp -d)"; fi
jobs="${BC_TEST_JOBS:-$(nproc)}"
status=0

build="${BC_BUILD_DIR:-$root/build}"
BC_BUILD_DIR="$build" bash "$root/scripts/build.sh" -DBC_BUILD_TESTS=ON -DBC_BUILD_BENCH=ON -DBC_SANITIZE=OFF -DBC_WERROR=ON
start=$SECONDS
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 600 || status=1
echo "[time] $(basename "$build"): tests $((SECONDS - start)) s"

if [ "${BC_SANITIZE:-1}" != "0" ]; then
  asan="${BC_ASAN_BUILD_DIR:-$root/build-asan}"
  BC_BUILD_DIR="$asan" bash "$root/scripts/build.sh" -DBC_BUILD_TESTS=ON -DBC_BUILD_BENCH=OFF -DBC_SANITIZE=ON -DBC_WERROR=ON
  # The sanitizer options come from the test properties (tests/CMakeLists.txt).
  start=$SECONDS
  ctest --test-dir "$asan" --output-on-failure -j "$jobs" --timeout 900 || status=1
  echo "[time] $(basename "$asan"): tests $((SECONDS - start)) s"
fi
exit "$status"
