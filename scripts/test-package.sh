#!/usr/bin/env bash
# The release artefacts, as scripts/package.sh makes them, tested: signed
# with a certificate made here (osslsigncode verify passes on both DLLs and
# the MSI, and fails on a file changed after signing), no absolute path of
# the build machine in the DLLs or their debug files, each DLL's debug link
# naming its debug file, the SDK complete, the .deb beside them, and the MSI under Wine
# (tests/Windows/msi-cycle.sh: install, both sample hosts' cycles, uninstall
# leaving nothing). Needs the Windows builds of scripts/test-windows.sh.
# Usage: scripts/test-package.sh LINUX-ZODEZAZO-TOOL
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
tool=$1
build32=${ZODEZAZO_WIN_BUILD_DIR:-$root/build-win}
build64=${ZODEZAZO_WIN64_BUILD_DIR:-$root/build-win64}
work=$build64/package-test
rm -rf "$work"
mkdir -p "$work/signing"
fail() {
  echo "FAIL: $*"
  exit 1
}

openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/signing/key.pem" -out "$work/signing/cert.pem" -days 2 \
  -subj "/CN=ZODezazo test signing" -addext "extendedKeyUsage=codeSigning" 2>/dev/null
ZODEZAZO_SIGNING_CERT=$work/signing/cert.pem ZODEZAZO_SIGNING_KEY=$work/signing/key.pem \
  ZODEZAZO_OUT_DIR=$work/out scripts/package.sh
out=$work/out

for file in ZODezazo-x86/ZODezazo.dll ZODezazo-x64/ZODezazo.dll ZODezazo.msi; do
  osslsigncode verify -CAfile "$work/signing/cert.pem" -in "$out/$file" > "$work/verify.txt" 2>&1 ||
    { cat "$work/verify.txt"; fail "the signature of $file does not verify"; }
done
cp "$out/ZODezazo-x86/ZODezazo.dll" "$work/changed.dll"
printf 'X' | dd of="$work/changed.dll" bs=1 seek=4096 conv=notrunc 2>/dev/null
if osslsigncode verify -CAfile "$work/signing/cert.pem" -in "$work/changed.dll" >/dev/null 2>&1; then
  fail "a DLL changed after signing still verifies"
fi

for width in x86 x64; do
  dll=$out/ZODezazo-$width/ZODezazo.dll
  for file in "$dll" "$dll.debug"; do
    if grep -a -q -F -e "$root" -e "$build32" -e "$build64" "$file"; then fail "$file names a folder of the build machine"; fi
  done
  x86_64-w64-mingw32-objdump -h "$dll" | grep -q ' \.debug_info ' && fail "$dll is not stripped"
  x86_64-w64-mingw32-objdump -h "$dll.debug" | grep -q ' \.debug_info ' || fail "$dll.debug holds no debug information"
  x86_64-w64-mingw32-objdump -s -j .gnu_debuglink "$dll" | grep -q 'ZODezazo.dll.deb' || fail "$dll has no debug link to its debug file"
done

set -- "$out"/zodezazo_*.deb
[ -f "$1" ] || fail "the package folder holds no .deb"
dpkg-deb -c "$1" > "$work/deb.txt"
grep -q '/libZODezazo\.so\.1' "$work/deb.txt" || fail "$(basename "$1") holds no libZODezazo.so.1"

unzip -q "$out/ZODezazo-sdk.zip" -d "$work/sdk"
for file in include/ZODezazo_h.h include/ZODezazo_i.c include/ZODezazo.idl lib/x86/ZODezazo.tlb lib/x64/ZODezazo.tlb \
  sample/SampleHost.cpp README.md bin/x86/SampleHost.exe bin/x64/SampleHost.exe; do
  [ -s "$work/sdk/ZODezazo-sdk/$file" ] || fail "the SDK has no $file"
done
for name in IUploadStream CLSID_Controller E_UPLOAD_NOTHING_LEFT VXUPDATE_ERROR_UPLOAD_CHUNK_SIZE; do
  grep -q "$name" "$work/sdk/ZODezazo-sdk/include/ZODezazo_h.h" || fail "the SDK's header does not declare $name"
done

WINEPREFIX=$build64/wineprefix sh tests/Windows/msi-cycle.sh "$build64/wine-run.sh" "$out/ZODezazo.msi" \
  "$work/sdk/ZODezazo-sdk/bin/x86/SampleHost.exe" "$work/sdk/ZODezazo-sdk/bin/x64/SampleHost.exe" "$tool" |
  tee "$work/msi.txt"
grep -q 'FAIL:' "$work/msi.txt" && fail "the installer's cycle under Wine"
echo "== package: signed, stripped, SDK complete, installer tested under Wine"
