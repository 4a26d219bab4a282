#!/usr/bin/env bash
# The Windows builds, x86 and x64, and their tests under Wine: installs the
# cross toolchains and Wine when missing, builds the Linux zodezazo command
# (which makes the COM clients' installations and receives their chunks),
# cross-builds ZODezazo.dll and the whole test suite with mingw-w64 for each
# width, makes a Wine configuration inside each build folder and runs every
# test there: the portable tests of tests/ against the Windows platform
# layer, and those of tests/Windows (regsvr32, the DLL's resources, a COM
# client's upload cycle; in the x64 build also one log drained by hosts of
# both widths in turn).
# Any failing test fails the script. A test that Wine fails of its own
# accord runs once more (below); every test that needed that second run is
# named at the end, so that a test that fails now and then is seen.
#
# Usage: scripts/test-windows.sh [extra cmake argument for the Windows build...]
# ZODEZAZO_WIN_BUILD_DIR (default build-win), ZODEZAZO_WIN64_BUILD_DIR
# (default build-win64) and ZODEZAZO_LINUX_BUILD_DIR (default build, the one
# scripts/test.sh builds) choose the folders; with ZODEZAZO_RETRY_REPORT set
# to a file, the tests that needed a second run are added to it as
# "<width>: <test> (<result of the second run>)".
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${ZODEZAZO_WIN_BUILD_DIR:-$root/build-win}
build64=${ZODEZAZO_WIN64_BUILD_DIR:-$root/build-win64}
linux_build=${ZODEZAZO_LINUX_BUILD_DIR:-$root/build}
jobs=$(nproc 2>/dev/null || echo 2)

stamp() { date +%s.%N; }
took() { awk -v a="$1" -v b="$(stamp)" 'BEGIN { printf "%.1f s", b - a }'; }
all=$(stamp)

t=$(stamp)
scripts/install-deps.sh
scripts/install-windows-deps.sh
echo "== windows: dependencies ready ($(took "$t"))"

# The Linux side of the COM client's cycle: only the zodezazo command, in the
# Linux build folder (already built when scripts/test.sh runs this).
t=$(stamp)
if [ ! -f "$linux_build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$linux_build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$linux_build" --target zodezazo -j "$jobs"
echo "== windows: Linux zodezazo command ready ($(took "$t"))"

# One Windows build: configure, make its Wine configuration, build, run every
# test under Wine. Wine keeps its configuration in the build folder, never in
# ~/.wine; the runner that CTest uses makes it on first use
# (<build>/wine-run.sh), here before anything else runs under Wine. The Wine
# server is the one that Wine starts by itself: it ends a few seconds after
# its last program, and with it whatever processes of Wine's own a test may
# have started, unless Wine's DLL surrogate keeps it (see end_wine). A server
# that stays keeps those processes too, and one of them (the desktop process)
# can hold a test's output open, so that the test seems never to end.
windows_build() {
  local name=$1 dir=$2 toolchain=$3 t
  shift 3
  t=$(stamp)
  cmake -S "$root" -B "$dir" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/$toolchain" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZODEZAZO_BUILD_TESTS=ON -DZODEZAZO_BUILD_TOOLS=ON \
    -DZODEZAZO_BUILD_BENCH=OFF -DZODEZAZO_LINUX_TOOL="$linux_build/tools/zodezazo" "$@" >/dev/null
  echo "== windows $name: configured ($(took "$t"))"

  export WINEPREFIX=$dir/wineprefix
  export WINEDEBUG=-all
  t=$(stamp)
  "$dir/wine-run.sh" cmd.exe /c exit 0 >/dev/null 2>&1
  echo "== windows $name: Wine configuration ready ($(took "$t"))"

  t=$(stamp)
  cmake --build "$dir" -j "$jobs"
  echo "== windows $name: cross-build done ($(took "$t"))"

  t=$(stamp)
  # Now and then Wine fails a program of its own accord: one starts with no
  # server to talk to and prints nothing, or is kept from ending after its
  # last line, its tests all passed (the server ends whenever no program
  # runs, and Wine's services then start with whichever program comes next,
  # on that program's output). Such a test runs once more. A test that fails
  # or hangs in its own right does so again, and the run fails.
  run_tests "$name" "$dir"
  echo "== windows $name: tests under Wine done ($(took "$t"))"
  end_wine
}

# Runs a build's tests, each a second time when it fails, and names those
# that were started twice: CTest's output has a "Start N: name" line for
# every run of a test, and the last "Test #N: ..." line of a test is the
# result of its last run. The output is kept in <build>/Testing/ctest-output.txt.
retried=()
run_tests() {
  local name=$1 dir=$2 log=$2/Testing/ctest-output.txt rc line
  mkdir -p "$dir/Testing"
  set +e
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --repeat until-pass:2 2>&1 | tee "$log"
  rc=${PIPESTATUS[0]}
  set -e
  while IFS= read -r line; do
    echo "== windows $name: needed a second run: $line"
    retried+=("$name: $line")
    if [ -n "${ZODEZAZO_RETRY_REPORT:-}" ]; then echo "$name: $line" >>"$ZODEZAZO_RETRY_REPORT"; fi
  done < <(awk '
    match($0, /^ *Start +[0-9]+: /) {
      n = $0; sub(/^ *Start +/, "", n); sub(/:.*/, "", n)
      starts[n]++; names[n] = substr($0, RSTART + RLENGTH)
      next
    }
    match($0, /Test +#[0-9]+: /) {
      n = substr($0, RSTART, RLENGTH); sub(/^Test +#/, "", n); sub(/: $/, "", n)
      last[n] = ($0 ~ /[.] +Passed +[0-9.]+ sec$/) ? "passed the second time" : "failed again"
    }
    END { for (n in starts) if (starts[n] > 1) print names[n] " (" last[n] ")" }' "$log" | sort)
  return "$rc"
}

# Ends the Wine server of this build's configuration and every program of it.
# Wine's DLL surrogate (dllhost.exe), started by the tests of out-of-process
# activation, never ends by itself, and it would keep the server and Wine's
# own processes running long after the run.
end_wine() {
  timeout 60 wineserver -k >/dev/null 2>&1 || true
}

# The x86 DLL first: the x64 build's tests drain one log with hosts of both
# widths, the x86 ones from the x86 build folder.
windows_build x86 "$build" mingw-i686.cmake "$@"
windows_build x64 "$build64" mingw-x86_64.cmake -DZODEZAZO_X86_BUILD_DIR="$build" "$@"
# The release artefacts (scripts/package.sh) from these builds, signed with
# a certificate made for the test, and the installer under Wine.
t=$(stamp)
export WINEPREFIX=$build64/wineprefix
scripts/test-package.sh "$linux_build/tools/zodezazo"
end_wine
echo "== windows: package tested ($(took "$t"))"
if [ ${#retried[@]} -eq 0 ]; then
  echo "== windows: no test needed a second run"
else
  echo "== windows: tests that needed a second run:"
  printf '     %s\n' "${retried[@]}"
fi
echo "== windows: whole Windows step $(took "$all")"
