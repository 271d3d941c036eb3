#!/usr/bin/env bash
# Installs what the project needs, builds everything and runs every test. The normal build makes the
# program and the local cloud, and runs the whole-program walks (label e2e), which
# drive the real program in a second process. A second build folder with AddressSanitizer and
# UndefinedBehaviorSanitizer builds every test and runs all the others, where a memory error or
# undefined behaviour fails the run even when the test's own checks pass. Both builds treat compiler
# warnings as errors (BC_WERROR).
#   BC_BUILD_DIR       normal build folder (default build/)
#   BC_ASAN_BUILD_DIR  sanitizer build folder (default build-asan/)
#   BC_SANITIZE=0      no sanitizer build: the normal build builds and runs every test instead
#   BC_NORMAL_ALL=1    the normal build builds and runs every test as well
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/setup.sh"
export QT_QPA_PLATFORM=offscreen
# The single-instance socket lives in the user's private runtime folder (mktemp -d makes it 0700).
if [ -z "${XDG_RUNTIME_DIR:-}" ]; then export XDG_RUNTIME_DIR="$(mktemp -d)"; fi
jobs="${BC_TEST_JOBS:-$(nproc)}"
status=0

build="${BC_BUILD_DIR:-$root/build}"
if [ "${BC_SANITIZE:-1}" != "0" ] && [ "${BC_NORMAL_ALL:-0}" != "1" ]; then
  # The benchmarks are measured apart and are not built here (a quarter of this build's time);
  # BC_NORMAL_ALL=1 or BC_SANITIZE=0 builds them with everything else.
  normal_targets="bc_e2e_deps"
  normal_label=(-L e2e)
else
  normal_targets=""
  normal_label=()
fi
BC_TARGETS="$normal_targets" BC_BUILD_DIR="$build" bash "$root/scripts/build.sh" -DBC_BUILD_TESTS=ON -DBC_BUILD_BENCH=ON -DBC_SANITIZE=OFF -DBC_WERROR=ON
start=$SECONDS
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 600 "${normal_label[@]}" || status=1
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
