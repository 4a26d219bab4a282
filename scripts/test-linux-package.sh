#!/usr/bin/env bash
# The Debian package as a host developer meets it: made by
# scripts/package-deb.sh, unpacked with dpkg-deb -x into a temporary root
# (nothing is installed on the machine), the Linux sample host
# (sdk/linux/SampleHost.cpp) built against that root through pkg-config
# alone and run with the root's library, over an installation made by the
# root's own zodezazo command. Passes when the package declares the shared
# libraries it needs, the host resolved libZODezazo.so.1 from the root, its
# cycle ended with E_UPLOAD_NOTHING_LEFT, and the reference receiver found
# every bundle once, in order, byte for byte, with the log left empty
# (check_delivery of tests/Windows/installation.sh); and when the same host,
# where GetUploadChunk fails part-way (no file key material, a chunk size the
# next bundle does not fit), ends its cycle with one line and exit status 1
# (tests/tools/sample-host-failures.sh). Then the
# application's side: the sample application (sdk/SampleApp.c) built in C
# against the root through pkg-config zodezazo-app alone, resolving
# libZODezazoApp.so.1 from the root, adds bundles while the sample host
# drains the same log (tests/AppKit/app-beside-host.sh), every bundle
# delivered once.
# Usage: scripts/test-linux-package.sh
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
# shellcheck source=../tests/Windows/installation.sh
. tests/Windows/installation.sh

work=$(mktemp -d "${TMPDIR:-/tmp}/zodezazo-deb-XXXXXX")
trap 'rm -rf "$work"' EXIT

deb=$(scripts/package-deb.sh "$work/out" | tail -n 1)
[ -f "$deb" ] || fail "scripts/package-deb.sh made no package"
depends=$(dpkg-deb -f "$deb" Depends)
for package in libssl3 libcurl4 libpugixml1v5; do
  case ", $depends" in
    *", $package "* | *", $package,"* | *", $package") ;;
    *) fail "the package does not depend on $package: $depends" ;;
  esac
done

sysroot=$work/root
dpkg-deb -x "$deb" "$sysroot"
pcfile=$(find "$sysroot" -name zodezazo.pc -print -quit)
[ -n "$pcfile" ] || fail "the package holds no zodezazo.pc"
libdir=$(dirname "$(dirname "$pcfile")")
[ -x "$sysroot/usr/bin/zodezazo" ] || fail "the package holds no usr/bin/zodezazo"
[ -f "$libdir/libZODezazo.so.1" ] || fail "the package holds no libZODezazo.so.1 beside its pkg-config file"

# Only the root's pkg-config files, their paths moved into the root.
flags=$(PKG_CONFIG_LIBDIR=$(dirname "$pcfile") PKG_CONFIG_SYSROOT_DIR=$sysroot pkg-config --cflags --libs zodezazo) ||
  fail "pkg-config does not know zodezazo in the package"
host=$work/SampleHost
# shellcheck disable=SC2086 # the flags are words
c++ -std=c++20 -O2 -Wall -Wextra -Werror -o "$host" sdk/linux/SampleHost.cpp $flags ||
  fail "the sample host does not build against the package with: $flags"

export LD_LIBRARY_PATH=$libdir
ldd "$host" | grep -q -F "$libdir/libZODezazo.so.1" ||
  fail "the sample host does not take libZODezazo.so.1 from the package: $(ldd "$host" | grep ZODezazo)"
tool=$sysroot/usr/bin/zodezazo
make_installation "$work/base"
mkdir -p "$work/sent"
status=0
"$host" "$work/base" "$work/sent" 4096 > "$work/host.txt" 2>&1 || status=$?
cat "$work/host.txt"
[ "$status" -eq 0 ] || fail "the sample host failed ($status)"
last=$(grep '^chunk ' "$work/host.txt" | tail -n 1)
case "$last" in
  *", result 0x8004f200") ;;
  *) fail "the last chunk's result is not E_UPLOAD_NOTHING_LEFT: $last" ;;
esac
check_delivery "$work/base" "$work/sent" 1
sh tests/tools/sample-host-failures.sh "$host" "$tool" > "$work/failures.txt" 2>&1 || {
  cat "$work/failures.txt"
  fail "the sample host does not end a failing cycle cleanly"
}
echo "== linux package: $(basename "$deb") ($(stat -c %s "$deb") bytes), $chunks chunks, $bundles bundles delivered intact"

[ -f "$libdir/libZODezazoApp.so.1" ] || fail "the package holds no libZODezazoApp.so.1"
appflags=$(PKG_CONFIG_LIBDIR=$(dirname "$pcfile") PKG_CONFIG_SYSROOT_DIR=$sysroot pkg-config --cflags --libs zodezazo-app) ||
  fail "pkg-config does not know zodezazo-app in the package"
app=$work/SampleApp
# shellcheck disable=SC2086 # the flags are words
cc -std=c99 -O2 -Wall -Wextra -Werror -o "$app" sdk/SampleApp.c $appflags ||
  fail "the sample application does not build against the package with: $appflags"
ldd "$app" | grep -q -F "$libdir/libZODezazoApp.so.1" ||
  fail "the sample application does not take libZODezazoApp.so.1 from the package: $(ldd "$app" | grep ZODezazoApp)"
tests/AppKit/app-beside-host.sh "$tool" "$app" "$host"
