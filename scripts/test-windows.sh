#!/usr/bin/env bash
# The 32-bit Windows build: installs the cross toolchain and Wine when
# missing, cross-builds with mingw-w64 into build-win, makes a Wine
# configuration inside that folder and runs the cross-built tests under Wine.
# Usage: scripts/test-windows.sh [extra cmake argument...]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${ZODEZAZO_WIN_BUILD_DIR:-$root/build-win}
jobs=$(nproc 2>/dev/null || echo 2)

stamp() { date +%s.%N; }
took() { awk -v a="$1" -v b="$(stamp)" 'BEGIN { printf "%.1f s", b - a }'; }

t=$(stamp)
scripts/install-windows-deps.sh
echo "== windows: dependencies ready ($(took "$t"))"

# Only the parts wired for Windows so far: the platform layer, the settings
# library and the tests of tests/Windows (cmake/WindowsBuild.cmake, target
# zodezazo_windows).
t=$(stamp)
cmake -S "$root" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZODEZAZO_BUILD_TESTS=OFF -DZODEZAZO_BUILD_TOOLS=OFF \
  -DZODEZAZO_BUILD_BENCH=OFF "$@" >/dev/null
cmake --build "$build" --target zodezazo_windows -j "$jobs"
echo "== windows: cross-build done ($(took "$t"))"

# Wine keeps its configuration in the build folder, never in ~/.wine. Mono
# and Gecko are not wanted; asking for them would wait on a dialog.
export WINEPREFIX=$build/wineprefix
export WINEDEBUG=-all
t=$(stamp)
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  WINEARCH=win32 WINEDLLOVERRIDES="mscoree=;mshtml=" wineboot -i >/dev/null 2>&1
  wineserver -w
fi
echo "== windows: Wine configuration ready ($(took "$t"))"

# One Wine server, with Wine's own services, for the whole run instead of one
# per test program; it is ended when the run ends, however it ends. The
# services are started here, away from CTest's output pipes, which they would
# otherwise inherit and hold open (build-win/wine-run.sh does the same).
# A server already running in this configuration (left by a developer's own
# run) is used as it is and left alone.
if wineserver -p 2>/dev/null; then
  trap 'wineserver -k 2>/dev/null || true' EXIT
fi
wine cmd.exe /c exit 0 </dev/null >/dev/null 2>&1

t=$(stamp)
ctest --test-dir "$build" --output-on-failure -j "$jobs"
echo "== windows: tests under Wine done ($(took "$t"))"
