#!/usr/bin/env bash
# Every artefact into one folder (out/, or ZODEZAZO_OUT_DIR):
#   ZODezazo-x86/ZODezazo.dll, ZODezazo-x64/ZODezazo.dll
#                         the DLLs, stripped, each with ZODezazo.dll.debug
#                         beside it (found by the DLL's debug link)
#   ZODezazo-x86/zodezazo.exe, ZODezazo-x64/zodezazo.exe
#                         the operator's tool (log, settings, doctor),
#                         linked statically, stripped; also in the SDK's bin/
#   ZODezazoApp-x86/ZODezazoApp.dll, ZODezazoApp-x64/ZODezazoApp.dll
#                         the application's kit, stripped, with its .debug
#   ZODezazo.msi          both DLLs, registered by the installer's registry
#                         table (packaging/ZODezazo.wxs), of the version given
#   ZODezazo-sdk.zip      the host SDK and the application's kit (sdk/README.md)
#   zodezazo_<version>_<arch>.deb
#                         the Linux library, the application kit, the
#                         zodezazo command, the headers and the pkg-config
#                         files (scripts/package-deb.sh)
# The DLLs and the MSI are signed when the environment names a certificate
# (scripts/sign.sh). The Windows builds are those of scripts/test-windows.sh
# (build-win, build-win64), configured here when they are missing.
# No shipped text file names a folder of the build machine.
# Usage: scripts/package.sh [--version MAJOR.MINOR.BUILD]
#   the installer's product version: the option, else ZODEZAZO_VERSION, else
#   the project's version (CMakeLists.txt); a rebuild of the same version
#   replaces the installed one.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=${ZODEZAZO_OUT_DIR:-$root/out}
build32=${ZODEZAZO_WIN_BUILD_DIR:-$root/build-win}
build64=${ZODEZAZO_WIN64_BUILD_DIR:-$root/build-win64}
jobs=$(nproc 2>/dev/null || echo 2)
version=${ZODEZAZO_VERSION:-$(sed -n 's/^project(ZODezazo VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)}
while [ $# -gt 0 ]; do
  case $1 in
    --version) [ $# -ge 2 ] || { echo "package.sh: --version needs a value" >&2; exit 2; }; version=$2; shift 2 ;;
    *) echo "package.sh: unknown argument $1 (usage: scripts/package.sh [--version MAJOR.MINOR.BUILD])" >&2; exit 2 ;;
  esac
done
# What the installer accepts as a product version: major and minor up to 255,
# build up to 65535.
if ! printf '%s\n' "$version" | grep -Eq '^[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,5}$' ||
  [ "$(echo "$version" | cut -d. -f1)" -gt 255 ] || [ "$(echo "$version" | cut -d. -f2)" -gt 255 ] ||
  [ "$(echo "$version" | cut -d. -f3)" -gt 65535 ]; then
  echo "package.sh: the version $version is not MAJOR.MINOR.BUILD (at most 255.255.65535)" >&2
  exit 2
fi

# The Linux dependencies too: the .deb is built from a Linux configuration
# (find_package of OpenSSL, pugixml, ...).
scripts/install-deps.sh
scripts/install-windows-deps.sh

release() {
  local dir=$1 toolchain=$2
  if [ ! -f "$dir/CMakeCache.txt" ]; then
    cmake -S "$root" -B "$dir" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/$toolchain" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DZODEZAZO_BUILD_TESTS=OFF -DZODEZAZO_BUILD_TOOLS=ON -DZODEZAZO_BUILD_BENCH=OFF >/dev/null
  fi
  # A folder configured before the tool was part of the Windows build.
  grep -q '^ZODEZAZO_BUILD_TOOLS:BOOL=ON' "$dir/CMakeCache.txt" ||
    cmake -S "$root" -B "$dir" -DZODEZAZO_BUILD_TOOLS=ON >/dev/null
  cmake --build "$dir" -j "$jobs" --target zodezazo_release zodezazo_sample_host zodezazo_installer_rows \
    ZODezazoApp zodezazo_appkit_msvc_import zodezazo
}
release "$build32" mingw-i686.cmake
release "$build64" mingw-x86_64.cmake

rm -rf "$out"
mkdir -p "$out/ZODezazo-x86" "$out/ZODezazo-x64"
cp "$build32"/release/ZODezazo.dll "$build32"/release/ZODezazo.dll.debug "$out/ZODezazo-x86/"
cp "$build64"/release/ZODezazo.dll "$build64"/release/ZODezazo.dll.debug "$out/ZODezazo-x64/"
scripts/sign.sh "$out/ZODezazo-x86/ZODezazo.dll" "$out/ZODezazo-x64/ZODezazo.dll"
i686-w64-mingw32-strip --strip-all -o "$out/ZODezazo-x86/zodezazo.exe" "$build32/tools/zodezazo.exe"
x86_64-w64-mingw32-strip --strip-all -o "$out/ZODezazo-x64/zodezazo.exe" "$build64/tools/zodezazo.exe"

# The application's kit, stripped like the component, its debug information
# beside it; its exports are the header's functions and nothing else.
appkit_release() {
  local dir=$1 triple=$2 dest=$3 exports want
  mkdir -p "$dest"
  "$triple-objcopy" --only-keep-debug "$dir/appkit/ZODezazoApp.dll" "$dest/ZODezazoApp.dll.debug"
  "$triple-strip" --strip-all -o "$dest/ZODezazoApp.dll" "$dir/appkit/ZODezazoApp.dll"
  (cd "$dest" && "$triple-objcopy" --add-gnu-debuglink=ZODezazoApp.dll.debug ZODezazoApp.dll)
  exports=$("$triple-objdump" -p "$dest/ZODezazoApp.dll" | sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' |
    awk '/^\t\[/ { print $NF }' | sort | tr '\n' ' ')
  want=$(sed -n 's/^    \(zodezazo_[a-z_]*\)$/\1/p' Tracking/AppKit/ZODezazoApp.def | sort | tr '\n' ' ')
  [ "$exports" = "$want" ] || { echo "FAIL: $dest/ZODezazoApp.dll exports $exports, not $want"; exit 1; }
}
appkit_release "$build32" i686-w64-mingw32 "$out/ZODezazoApp-x86"
appkit_release "$build64" x86_64-w64-mingw32 "$out/ZODezazoApp-x64"
scripts/sign.sh "$out/ZODezazoApp-x86/ZODezazoApp.dll" "$out/ZODezazoApp-x64/ZODezazoApp.dll"

# What wixl does not write, written into its tables (exported, changed,
# imported again), then read back:
#   Upgrade    the maximum of the upgrade row included, so that a rebuild of
#              the same version replaces the installed product (wixl ignores
#              IncludeMaximum);
#   File       each DLL's version, from its version resource, so that the
#              installer's file versioning applies;
#   Property   KEYMATERIAL among the secure properties, so that it reaches the
#              installation's server side (wixl has no Secure).
# file_version DLL: the file version of the DLL's VS_FIXEDFILEINFO, found by
# its signature, which is 4-byte aligned.
file_version() {
  local words ms ls
  words=$(xxd -p -c 4 "$1" | grep -A 3 -m 1 '^bd04effe$' | tail -n 2)
  [ "$(printf '%s\n' "$words" | wc -l)" -eq 2 ] || { echo "FAIL: $1 has no version resource" >&2; exit 1; }
  le32() { echo $((16#${1:6:2}${1:4:2}${1:2:2}${1:0:2})); }
  ms=$(le32 "$(printf '%s\n' "$words" | sed -n 1p)")
  ls=$(le32 "$(printf '%s\n' "$words" | sed -n 2p)")
  echo "$((ms >> 16)).$((ms & 65535)).$((ls >> 16)).$((ls & 65535))"
}
installer_tables() {
  local dir=$1 msi=$1/ZODezazo.msi v64 v32
  v64=$(file_version "$dir/x64/ZODezazo.dll")
  v32=$(file_version "$dir/x86/ZODezazo.dll")
  msiinfo export "$msi" Upgrade | awk 'BEGIN { FS = OFS = "\t" } NR > 3 && $7 ~ /^WIX_UPGRADE_DETECTED/ { $5 = 768 } { print }' \
    > "$dir/Upgrade.idt"
  msiinfo export "$msi" File | awk -v v64="$v64" -v v32="$v32" 'BEGIN { FS = OFS = "\t" }
    NR > 3 && $1 == "ZODezazo64" { $5 = v64 } NR > 3 && $1 == "ZODezazo32" { $5 = v32 } { print }' > "$dir/File.idt"
  msiinfo export "$msi" Property | awk 'BEGIN { FS = OFS = "\t" }
    NR > 3 && $1 == "SecureCustomProperties" { sub(/\r$/, "", $2); $2 = $2 ";KEYMATERIAL\r" } { print }' > "$dir/Property.idt"
  (cd "$dir" && msibuild ZODezazo.msi -i Upgrade.idt && msibuild ZODezazo.msi -i File.idt &&
    msibuild ZODezazo.msi -i Property.idt)
  msiinfo export "$msi" Upgrade | grep -q "	0\.0\.0	$version		768		WIX_UPGRADE_DETECTED" ||
    { echo "FAIL: the installer's upgrade row does not include $version"; exit 1; }
  [ "$(msiinfo export "$msi" File | awk -F '\t' 'NR > 3 { print $1 "=" $5 }' | sort | tr '\n' ' ')" = \
    "ZODezazo32=$v32 ZODezazo64=$v64 " ] || { echo "FAIL: the installer's File table lacks the DLLs' versions"; exit 1; }
  msiinfo export "$msi" Property | grep -q '^SecureCustomProperties	.*;KEYMATERIAL' ||
    { echo "FAIL: KEYMATERIAL is not a secure property of the installer"; exit 1; }
}

# The installer, built by wixl in a folder that holds everything it names,
# with its own actions (the deployment's key material, files still in use at
# removal) in ZODezazoSetup.dll, which it carries but does not install.
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
mkdir -p "$stage/x86" "$stage/x64"
cp packaging/ZODezazo.wxs "$stage/"
cp "$out/ZODezazo-x86/ZODezazo.dll" "$stage/x86/"
cp "$out/ZODezazo-x64/ZODezazo.dll" "$stage/x64/"
cp "$build32/installer/registry.wxi" "$stage/registry-x86.wxi"
cp "$build64/installer/registry.wxi" "$stage/registry-x64.wxi"
x86_64-w64-mingw32-g++ -std=c++20 -O2 -Wall -Wextra -Werror -shared -static -s -I Tracking \
  packaging/InstallerActions_win.cpp -lmsi -o "$stage/ZODezazoSetup.dll"
scripts/sign.sh "$stage/ZODezazoSetup.dll"
(cd "$stage" && wixl -a x64 -D Version="$version" -o ZODezazo.msi ZODezazo.wxs)
installer_tables "$stage"
cp "$stage/ZODezazo.msi" "$out/"
scripts/sign.sh "$out/ZODezazo.msi"

# The host SDK: the header and identifiers from the IDL, the type library
# of each width, the sample host's source and its x86 and x64 builds.
sdk=$stage/ZODezazo-sdk
mkdir -p "$sdk/include" "$sdk/lib/x86" "$sdk/lib/x64" "$sdk/sample" "$sdk/bin/x86" "$sdk/bin/x64"
cp "$build64/sdk/include/ZODezazo_h.h" "$build64/sdk/include/ZODezazo_i.c" "$sdk/include/"
cp "$root/Tracking/UploadController/ZODezazo.idl" "$sdk/include/"
cp "$build32/module-resources/ZODezazo.tlb" "$sdk/lib/x86/"
cp "$build64/module-resources/ZODezazo.tlb" "$sdk/lib/x64/"
cp sdk/SampleHost.cpp "$sdk/sample/"
cp sdk/README.md "$sdk/"
cp "$build32/sdk/SampleHost.exe" "$sdk/bin/x86/"
cp "$build64/sdk/SampleHost.exe" "$sdk/bin/x64/"
cp "$out/ZODezazo-x86/zodezazo.exe" "$sdk/bin/x86/"
cp "$out/ZODezazo-x64/zodezazo.exe" "$sdk/bin/x64/"

# The application's kit: its header, .def and import libraries (mingw's
# .dll.a, MSVC's .lib), the DLLs, and the sample application built from the
# SDK's own files alone: x86 through the mingw import library, x64 through
# the MSVC one, so that both are known to link.
cp Tracking/AppKit/zodezazo_app.h "$sdk/include/"
cp Tracking/AppKit/ZODezazoApp.def "$sdk/lib/"
cp "$build32/appkit/libZODezazoApp.dll.a" "$build32/appkit/ZODezazoApp.lib" "$sdk/lib/x86/"
cp "$build64/appkit/libZODezazoApp.dll.a" "$build64/appkit/ZODezazoApp.lib" "$sdk/lib/x64/"
cp "$out/ZODezazoApp-x86/ZODezazoApp.dll" "$sdk/bin/x86/"
cp "$out/ZODezazoApp-x64/ZODezazoApp.dll" "$sdk/bin/x64/"
cp sdk/SampleApp.c "$sdk/sample/"
i686-w64-mingw32-gcc -std=c99 -O2 -Wall -Wextra -Werror -static-libgcc -I "$sdk/include" "$sdk/sample/SampleApp.c" \
  -L "$sdk/lib/x86" -lZODezazoApp -o "$sdk/bin/x86/SampleApp.exe"
x86_64-w64-mingw32-gcc -std=c99 -O2 -Wall -Wextra -Werror -static-libgcc -I "$sdk/include" "$sdk/sample/SampleApp.c" \
  "$sdk/lib/x64/ZODezazoApp.lib" -o "$sdk/bin/x64/SampleApp.exe"
# Nothing shipped in the SDK names a folder of this machine (widl, for one,
# writes the path it is given into what it makes).
leaks=$(grep -r -l -a -F -e "$root" -e "$build32" -e "$build64" "$sdk" || true)
[ -z "$leaks" ] || { echo "FAIL: these SDK files name a folder of the build machine: ${leaks//$sdk\//}"; exit 1; }
(cd "$stage" && zip -qr "$out/ZODezazo-sdk.zip" ZODezazo-sdk)

scripts/package-deb.sh "$out" >/dev/null

echo "== package: $out"
(cd "$out" && find . -type f -printf '%P\t%s bytes\n' | sort)
