#!/usr/bin/env bash
# The 32-bit Windows build and its tests under Wine: installs the cross
# toolchain and Wine when missing, builds the Linux zodezazo command (which
# makes the COM client's installation and receives its chunks), cross-builds
# ZODezazo.dll and the whole test suite with mingw-w64, makes a Wine
# configuration inside the build folder and runs every test there: the
# portable tests of tests/ against the Windows platform layer, and those of
# tests/Windows (regsvr32, the DLL's resources, a COM client's upload cycle).
# Any failing test fails the script.
#
# Usage: scripts/test-windows.sh [extra cmake argument for the Windows build...]
# ZODEZAZO_WIN_BUILD_DIR (default build-win) and ZODEZAZO_LINUX_BUILD_DIR
# (default build, the one scripts/test.sh builds) choose the folders.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${ZODEZAZO_WIN_BUILD_DIR:-$root/build-win}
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

t=$(stamp)
cmake -S "$root" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZODEZAZO_BUILD_TESTS=ON -DZODEZAZO_BUILD_TOOLS=OFF \
  -DZODEZAZO_BUILD_BENCH=OFF -DZODEZAZO_LINUX_TOOL="$linux_build/tools/zodezazo" "$@" >/dev/null
echo "== windows: configured ($(took "$t"))"

# Wine keeps its configuration in the build folder, never in ~/.wine. The
# runner that CTest uses makes it on first use (build-win/wine-run.sh); it is
# made here, before anything else runs under Wine.
export WINEPREFIX=$build/wineprefix
export WINEDEBUG=-all
t=$(stamp)
"$build/wine-run.sh" cmd.exe /c exit 0 >/dev/null 2>&1
echo "== windows: Wine configuration ready ($(took "$t"))"

# One Wine server, with Wine's own services, for the build's test discovery
# and the whole run instead of one per program; it is ended when the run
# ends, however it ends. A server already running in this configuration (left
# by a developer's own run) is used as it is and left alone.
if wineserver -p 2>/dev/null; then
  trap 'wineserver -k 2>/dev/null || true' EXIT
fi

t=$(stamp)
cmake --build "$build" -j "$jobs"
echo "== windows: cross-build done ($(took "$t"))"

t=$(stamp)
ctest --test-dir "$build" --output-on-failure -j "$jobs"
echo "== windows: tests under Wine done ($(took "$t")); whole Windows step $(took "$all")"
