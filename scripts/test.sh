#!/usr/bin/env bash
# Every test: installs what is missing, then runs five phases in order:
#   plain suite      the whole suite in a plain build (build/)
#   linux package    the Debian package unpacked and used by the Linux sample host
#   sanitizer suite  the suite again under AddressSanitizer and
#                    UndefinedBehaviorSanitizer (build-asan/; any report fails it)
#   fuzzing          the libFuzzer targets of fuzz/, side by side (scripts/fuzz.sh)
#   windows          the Windows suites under Wine and the release artefacts
#                    (scripts/test-windows.sh; ZODEZAZO_SKIP_WINDOWS=1 leaves it out)
# Each phase prints its wall time as it ends; before the script exits, also
# when a phase fails, a summary lists every phase with its time and result,
# and the Windows tests that passed only when run a second time. The exit
# status is that of the failing command.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc 2>/dev/null || echo 2)

stamp() { date +%s.%N; }
seconds_since() { awk -v a="$1" -v b="$(stamp)" 'BEGIN { printf "%.1f s", b - a }'; }

phases=("plain suite" "linux package" "sanitizer suite" "fuzzing" "windows")
declare -A phase_time phase_result
current=""
current_start=""
started=$(stamp)
# The Windows step names the tests that needed their second run here.
retried=$(mktemp)

summary() {
  local rc=$? name
  if [ -n "$current" ]; then
    phase_time[$current]=$(seconds_since "$current_start")
    phase_result[$current]="FAILED (exit $rc)"
  fi
  echo
  echo "== summary"
  for name in "${phases[@]}"; do
    printf '  %-16s %10s  %s\n' "$name" "${phase_time[$name]:--}" "${phase_result[$name]:-not run}"
  done
  if [ -s "$retried" ]; then
    echo "  Windows tests that passed only on their second run:"
    sed 's/^/    /' "$retried"
  fi
  rm -f "$retried"
  if [ "$rc" -eq 0 ]; then
    echo "== all phases passed in $(seconds_since "$started")"
  else
    echo "== failed after $(seconds_since "$started") (exit $rc)"
  fi
  exit "$rc"
}
trap summary EXIT

# phase NAME COMMAND...: runs one phase; a failing command ends the script
# (set -e), and the summary then names this phase.
phase() {
  current=$1
  shift
  echo "== $current"
  current_start=$(stamp)
  "$@"
  phase_time[$current]=$(seconds_since "$current_start")
  phase_result[$current]=passed
  echo "== $current: passed in ${phase_time[$current]}"
  current=""
}

skip() {
  phase_result[$1]="skipped ($2)"
  echo "== $1: skipped ($2)"
}

scripts/install-deps.sh

run_suite() {
  local dir=$1; shift
  cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs"
}

phase "plain suite" run_suite build

# The Debian package: unpacked into a temporary root, the Linux sample host
# built against it through pkg-config runs a whole cycle.
phase "linux package" scripts/test-linux-package.sh

export ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:abort_on_error=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
phase "sanitizer suite" run_suite build-asan -DZODEZAZO_SANITIZE=ON -DZODEZAZO_BUILD_BENCH=OFF

# Every libFuzzer target of fuzz/ for a bounded time (ZODEZAZO_FUZZ_SECONDS
# per target, 20 by default), the targets side by side. Any report fails the
# run.
phase "fuzzing" scripts/fuzz.sh

# The component's home build: ZODezazo.dll and the test suite cross-built with
# mingw-w64 and run under Wine, with regsvr32 and a COM client's whole upload
# cycle, then the release artefacts of scripts/package.sh (build-win,
# build-win64). It reuses the plain build's zodezazo command.
if [ "${ZODEZAZO_SKIP_WINDOWS:-0}" = "1" ]; then
  skip windows "ZODEZAZO_SKIP_WINDOWS=1"
else
  phase windows env ZODEZAZO_LINUX_BUILD_DIR="$root/build" ZODEZAZO_RETRY_REPORT="$retried" scripts/test-windows.sh
fi
