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
#                         table (packaging/ZODezazo.wxs)
#   ZODezazo-sdk.zip      the host SDK and the application's kit (sdk/README.md)
#   zodezazo_<version>_<arch>.deb
#                         the Linux library, the application kit, the
#                         zodezazo command, the headers and the pkg-config
#                         files (scripts/package-deb.sh)
# The DLLs and the MSI are signed when the environment names a certificate
# (scripts/sign.sh). The Windows builds are those of scripts/test-windows.sh
# (build-win, build-win64), configured here when they are missing.
# Usage: scripts/package.sh
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=${ZODEZAZO_OUT_DIR:-$root/out}
build32=${ZODEZAZO_WIN_BUILD_DIR:-$root/build-win}
build64=${ZODEZAZO_WIN64_BUILD_DIR:-$root/build-win64}
jobs=$(nproc 2>/dev/null || echo 2)
version=$(sed -n 's/^project(ZODezazo VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)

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

# The installer, built by wixl in a folder that holds everything it names.
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
mkdir -p "$stage/x86" "$stage/x64"
cp packaging/ZODezazo.wxs "$stage/"
cp "$out/ZODezazo-x86/ZODezazo.dll" "$stage/x86/"
cp "$out/ZODezazo-x64/ZODezazo.dll" "$stage/x64/"
cp "$build32/installer/registry.wxi" "$stage/registry-x86.wxi"
cp "$build64/installer/registry.wxi" "$stage/registry-x64.wxi"
(cd "$stage" && wixl -a x64 -D Version="$version" -o ZODezazo.msi ZODezazo.wxs)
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
(cd "$stage" && zip -qr "$out/ZODezazo-sdk.zip" ZODezazo-sdk)

scripts/package-deb.sh "$out" >/dev/null

echo "== package: $out"
(cd "$out" && find . -type f -printf '%P\t%s bytes\n' | sort)
