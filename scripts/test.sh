#!/usr/bin/env bash
# Every test: installs what is missing, then builds and runs the whole suite
# twice, once plainly and once under AddressSanitizer and
# UndefinedBehaviorSanitizer (any sanitizer report fails the run).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc 2>/dev/null || echo 2)

scripts/install-deps.sh

run_suite() {
  local dir=$1; shift
  cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs"
}

echo "== plain build"
run_suite build

# The Debian package: unpacked into a temporary root, the Linux sample host
# built against it through pkg-config runs a whole cycle.
echo "== linux package"
scripts/test-linux-package.sh

echo "== sanitizer build (ASan + UBSan)"
export ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:abort_on_error=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
run_suite build-asan -DZODEZAZO_SANITIZE=ON -DZODEZAZO_BUILD_BENCH=OFF

# ---------------------------------------------------------------------------
# Fuzzing: every libFuzzer target of fuzz/ for a bounded time (scripts/fuzz.sh;
# ZODEZAZO_FUZZ_SECONDS per target, 20 by default). Any report fails the run.
echo "== fuzzing (libFuzzer, ${ZODEZAZO_FUZZ_SECONDS:-20} s per target)"
scripts/fuzz.sh

# ---------------------------------------------------------------------------
# The component's home build: ZODezazo.dll and the test suite cross-built with
# mingw-w64 and run under Wine, with regsvr32 and a COM client's whole upload
# cycle (scripts/test-windows.sh, in build-win). It reuses the plain build's
# zodezazo command. ZODEZAZO_SKIP_WINDOWS=1 leaves it out of a quick local run.
if [ "${ZODEZAZO_SKIP_WINDOWS:-0}" = "1" ]; then
  echo "== windows: skipped (ZODEZAZO_SKIP_WINDOWS=1)"
else
  echo "== windows (mingw-w64 cross build, tests under Wine)"
  ZODEZAZO_LINUX_BUILD_DIR="$root/build" scripts/test-windows.sh
fi
