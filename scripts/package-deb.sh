#!/usr/bin/env bash
# The Debian package (zodezazo_<version>_<arch>.deb) into OUTDIR: the
# library, the application kit, the zodezazo command, the headers and the pkg-config files
# (packaging/Linux.cmake), built for the prefix /usr in their own folder
# (build-deb, or ZODEZAZO_DEB_BUILD_DIR) and packed by CPack, stripped, with
# the dependencies dpkg-shlibdeps finds. Prints the package's path last.
# Usage: scripts/package-deb.sh OUTDIR
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=$1
build=${ZODEZAZO_DEB_BUILD_DIR:-$root/build-deb}
jobs=$(nproc 2>/dev/null || echo 2)

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
  -DZODEZAZO_BUILD_TESTS=OFF -DZODEZAZO_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target ZODezazo ZODezazoApp zodezazo zodezazo_host_guids
mkdir -p "$out"
rm -rf "$build/deb"
(cd "$build" && cpack -G DEB -B "$build/deb" >/dev/null)
set -- "$build"/deb/zodezazo_*.deb
[ -f "$1" ] || { echo "FAIL: cpack made no .deb in $build/deb"; exit 1; }
cp "$1" "$out/"
echo "$out/$(basename "$1")"
