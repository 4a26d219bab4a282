#!/usr/bin/env bash
# The fuzz step: builds the libFuzzer targets of fuzz/ with clang in their own
# build folder (instrumented, with AddressSanitizer and UndefinedBehavior-
# Sanitizer), makes their seed corpora with the project's own code, and runs
# each target for a bounded time. Any report fails the run: a crash, a leak,
# undefined behaviour, a timeout, running out of memory, or a broken
# invariant of a target. The input that caused it is kept in
# <build>/findings/<target>/ and replays with: <build>/<target> <file>
# The targets run side by side, as many at a time as there are cores, each
# for the whole of its seconds and in a process of its own; their reports
# follow in the order of the list, each target's full output in
# <build>/logs/<target>.txt.
#
# Usage: scripts/fuzz.sh [target...]        (default: every target)
#   ZODEZAZO_FUZZ_SECONDS    seconds per target (default 20)
#   ZODEZAZO_FUZZ_BUILD_DIR  build folder (default build-fuzz)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${ZODEZAZO_FUZZ_BUILD_DIR:-$root/build-fuzz}
seconds=${ZODEZAZO_FUZZ_SECONDS:-20}
jobs=$(nproc 2>/dev/null || echo 2)

case $seconds in
  ''|*[!0-9]*) echo "ZODEZAZO_FUZZ_SECONDS must be a whole number of seconds" >&2; exit 2 ;;
esac

# clang 14 and its runtime libraries (libFuzzer, the sanitizers) are in the
# project's package list.
scripts/install-deps.sh
cc=clang; cxx=clang++
if command -v clang++-14 >/dev/null 2>&1; then cc=clang-14; cxx=clang++-14; fi

cmake -S "$root/fuzz" -B "$build" -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target zodezazo_fuzz -j "$jobs"

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then mapfile -t targets < "$build/fuzzers.txt"; fi

# The targets' scratch files (logs, settings, INI files rewritten for every
# input) live here, in memory where /dev/shm can be had: on disk every input
# would cost its writes and syncs. A crashing target leaves its folder behind,
# which the cleanup below removes.
rm -rf "$build/work" "$build/seeds" "$build/findings"
if [ -d /dev/shm ] && [ -w /dev/shm ]; then
  work=$(mktemp -d /dev/shm/zodezazo-fuzz-work.XXXXXX)
else
  work=$build/work
  mkdir -p "$work"
fi
mkdir -p "$build/findings" "$build/logs"
export ZODEZAZO_FUZZ_WORK=$work
# The logs' lock files lie beside the logs and go with the folder. A run cut
# short ends the targets it started before their folders go.
runs=()
cleanup() {
  local pid
  for pid in "${runs[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

export ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:abort_on_error=1:allocator_may_return_null=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
"$build/fuzz_make_seeds" "$build/seeds" >/dev/null

# One target's run: its exit status goes to <build>/logs/<target>.rc, read
# once every target has ended.
fuzz_one() {
  local target=$1 corpus=$build/corpus/$1 findings=$build/findings/$1 log=$build/logs/$1.txt dict=() rc
  mkdir -p "$corpus" "$findings" "$build/seeds/$target"
  if [ -f "$build/seeds/$target.dict" ]; then dict=(-dict="$build/seeds/$target.dict"); fi
  set +e
  # One process per target: no other process adds to its corpus folder, so
  # the folder is not read again every second (-reload=0).
  "$build/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 -reload=0 \
    -artifact_prefix="$findings/" "${dict[@]}" "$corpus" "$build/seeds/$target" >"$log" 2>&1
  rc=$?
  set -e
  echo "$rc" >"$build/logs/$target.rc"
}

failed=0
ran=()
for target in "${targets[@]}"; do
  if [ ! -x "$build/$target" ]; then echo "fuzz: no target $target" >&2; failed=$((failed + 1)); continue; fi
  rm -f "$build/logs/$target.rc"
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  fuzz_one "$target" &
  runs+=($!)
  ran+=("$target")
done
wait "${runs[@]}" 2>/dev/null || true
runs=()

for target in "${ran[@]}"; do
  findings=$build/findings/$target
  log=$build/logs/$target.txt
  rc=$(cat "$build/logs/$target.rc" 2>/dev/null || echo "none")
  execs=$(grep -a -m1 'stat::number_of_executed_units' "$log" | awk '{print $2}')
  if [ "$rc" = 0 ]; then
    echo "fuzz: $target: ${execs:-?} executions in ${seconds} s, no report"
  else
    failed=$((failed + 1))
    echo "fuzz: $target: REPORT (exit $rc) after ${execs:-?} executions; input kept in $findings/"
    grep -a -E 'ERROR:|FUZZ CHECK FAILED|runtime error|SUMMARY' "$log" | head -20 || true
    tail -n 40 "$log"
  fi
done

if [ $failed -ne 0 ]; then
  echo "fuzz: $failed of ${#targets[@]} targets reported a fault"
  exit 1
fi
echo "fuzz: all ${#targets[@]} targets ran without a report"
