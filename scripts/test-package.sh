#!/usr/bin/env bash
# The release artefacts, as scripts/package.sh makes them, tested: signed
# with a certificate made here (osslsigncode verify passes on both DLLs and
# the MSI, and fails on a file changed after signing), no absolute path of
# the build machine in the DLLs or their debug files, each DLL's debug link
# naming its debug file, the SDK complete, the .deb beside them, and the MSI under Wine
# (tests/Windows/msi-cycle.sh: install with the deployment's key material,
# both sample hosts' cycles, a same-version rebuild replacing the first, a
# DLL held by the surrogate removed at restart, uninstall leaving nothing).
# The README's build lines are built exactly as written, from the SDK alone,
# and what they make starts under Wine with no compiler DLL beside it.
# package.sh refuses a version the installer cannot carry.
# Needs the Windows builds of scripts/test-windows.sh.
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

# The README's build lines, each run as written in a copy of the SDK alone
# (the x86 host's with the x86 compiler that the README names beside it).
# What they make imports no runtime DLL of the compiler: a host developer's
# machine has none.
readme=$work/sdk/ZODezazo-sdk/README.md
readme_line() {
  local lines
  lines=$(grep -o "\`$1 [^\`]*\`" "$readme" | tr -d '\`')
  [ "$(printf '%s\n' "$lines" | grep -c .)" -eq 1 ] || fail "the SDK's README has not one build line with $1"
  printf '%s\n' "$lines"
}
host_line=$(readme_line x86_64-w64-mingw32-g++)
app_line=$(readme_line i686-w64-mingw32-gcc)
readme_build() {
  local name=$1 line=$2 dlls
  cp -R "$work/sdk/ZODezazo-sdk" "$work/readme-$name"
  (cd "$work/readme-$name" && sh -c "$line") > "$work/readme-$name.txt" 2>&1 ||
    { cat "$work/readme-$name.txt"; fail "the README's build line does not build: $line"; }
  [ -f "$work/readme-$name/a.exe" ] || fail "the README's build line made no a.exe: $line"
  dlls=$(x86_64-w64-mingw32-objdump -p "$work/readme-$name/a.exe" | sed -n 's/^\tDLL Name: //p' | tr '\n' ' ')
  case " $dlls" in
    *" libstdc++"* | *" libgcc"* | *" libwinpthread"*) fail "the README's $name build needs the compiler's DLLs: $dlls" ;;
  esac
}
readme_build host-x64 "$host_line"
readme_build host-x86 "${host_line/x86_64-w64-mingw32-g++/i686-w64-mingw32-g++}"
readme_build app-x86 "$app_line"
# The application starts beside its kit alone; without arguments it says
# how it is used and exits 2.
cp "$work/sdk/ZODezazo-sdk/bin/x86/ZODezazoApp.dll" "$work/readme-app-x86/"
status=0
WINEPREFIX=$build64/wineprefix "$build64/wine-run.sh" "$work/readme-app-x86/a.exe" </dev/null > "$work/app.txt" 2>&1 ||
  status=$?
[ "$status" -eq 2 ] && grep -q '^usage: SampleApp ' "$work/app.txt" ||
  { cat "$work/app.txt"; fail "the README's sample application did not start under Wine ($status)"; }

# The version: from the option, checked before anything is built.
for bad in 1.2 1.0.0.1 256.0.0 1.0.65536 x.y.z; do
  status=0
  scripts/package.sh --version "$bad" > "$work/version.txt" 2>&1 || status=$?
  [ "$status" -eq 2 ] && [ "$(wc -l < "$work/version.txt")" -eq 1 ] && grep -q "the version $bad is not" "$work/version.txt" ||
    { cat "$work/version.txt"; fail "package.sh --version $bad: exit $status"; }
done
# A second build of the same version: another product code, which replaces
# the first when installed over it.
version=$(msiinfo export "$out/ZODezazo.msi" Property | tr -d '\r' | sed -n 's/^ProductVersion\t//p')
ZODEZAZO_OUT_DIR=$work/rebuilt scripts/package.sh --version "$version" > "$work/rebuilt.txt" 2>&1 ||
  { tail -20 "$work/rebuilt.txt"; fail "the rebuild of version $version"; }
[ "$(msiinfo export "$work/rebuilt/ZODezazo.msi" Property | tr -d '\r' | sed -n 's/^ProductVersion\t//p')" = "$version" ] ||
  fail "the rebuilt installer is not of version $version"

WINEPREFIX=$build64/wineprefix sh tests/Windows/msi-cycle.sh "$build64/wine-run.sh" "$out/ZODezazo.msi" \
  "$work/rebuilt/ZODezazo.msi" "$work/readme-host-x86/a.exe" "$work/readme-host-x64/a.exe" \
  "$build64/tests/Windows/test_windows_com_client.exe" "$tool" |
  tee "$work/msi.txt"
grep -q 'FAIL:' "$work/msi.txt" && fail "the installer's cycle under Wine"
echo "== package: signed, stripped, SDK complete, installer tested under Wine"
