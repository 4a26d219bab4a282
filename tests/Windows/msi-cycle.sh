#!/bin/sh
# The installer under Wine, in a 64-bit configuration: msiexec /i ... /qn
# puts both DLLs into Program Files and Program Files (x86) and registers
# each in the registry view of its width; the x86 and the x64 sample host
# then run a whole cycle each over an installation made by the Linux tools
# (the receiver finds every bundle once, in order); msiexec /x ... /qn leaves
# no key of the component in either view and no file.
# Usage: msi-cycle.sh WINE-RUN MSI SAMPLE-HOST-X86 SAMPLE-HOST-X64 ZODEZAZO-TOOL
set -eu
run=$1
msi=$2
sample32=$3
sample64=$4
tool=$5

. "$(dirname "$0")/installation.sh"
require_files "$msi" "$sample32" "$sample64" "$tool"
make_work msi
cp "$msi" "$work/ZODezazo.msi"
installed=""
cleanup() {
  if [ -n "$installed" ]; then "$run" msiexec /x "$(win ZODezazo.msi)" /qn </dev/null >/dev/null 2>&1 || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

drive_c=$(dirname "$("$run" winepath -u 'C:\windows' 2>/dev/null | tr -d '\r')")
keys='CLSID\{DCB2B478-EFF6-48F6-B718-13E98876854E}
CLSID\{4260C8D2-7E09-46CE-8B5F-A48E4BD159A2}
Interface\{4260C8D2-7E09-46CE-8B5F-A48E4BD159A2}
AppID\{DCB2B478-EFF6-48F6-B718-13E98876854E}
TypeLib\{89AA2F2A-1739-47B2-8D65-BEC7BDAB1952}
ZODezazo.Controller
ZODezazo.Controller.1'
# key_exists KEY VIEW (32 or 64)
key_exists() { "$run" reg query "HKCR\\$1" "/reg:$2" </dev/null >/dev/null 2>&1; }

"$run" msiexec /i "$(win ZODezazo.msi)" /qn </dev/null >/dev/null 2>&1 || fail "msiexec /i failed with $?"
installed=yes
[ -f "$drive_c/Program Files/ZODezazo/ZODezazo.dll" ] || fail "no x64 DLL in Program Files"
[ -f "$drive_c/Program Files (x86)/ZODezazo/ZODezazo.dll" ] || fail "no x86 DLL in Program Files (x86)"
for view in 32 64; do
  while IFS= read -r key; do
    key_exists "$key" "$view" || fail "after the install HKCR\\$key is missing from the $view-bit view"
  done <<KEYS
$keys
KEYS
done
server() {
  "$run" reg query 'HKCR\CLSID\{DCB2B478-EFF6-48F6-B718-13E98876854E}\InprocServer32' /ve "/reg:$1" </dev/null 2>/dev/null |
    tr -d '\r' | sed -n 's/.*REG_SZ *//p'
}
[ "$(server 64)" = 'C:\Program Files\ZODezazo\ZODezazo.dll' ] || fail "the 64-bit view names $(server 64)"
[ "$(server 32)" = 'C:\Program Files (x86)\ZODezazo\ZODezazo.dll' ] || fail "the 32-bit view names $(server 32)"

make_installation "$work/original"
for width in x86 x64; do
  cp -R "$work/original" "$work/$width"
  mkdir -p "$work/out-$width"
  sample=$sample32
  [ "$width" = x64 ] && sample=$sample64
  status=0
  ZODEZAZO_KEY_MATERIAL=$(win filekeys.bin) "$run" "$sample" "$(win "$width")\\" "$(win "out-$width")" 4096 \
    </dev/null > "$work/sample-$width.txt" 2>&1 || status=$?
  [ "$status" -eq 0 ] || { cat "$work/sample-$width.txt"; fail "the $width sample host failed ($status)"; }
  check_delivery "$work/$width" "$work/out-$width" 1
  echo "$width host: $chunks chunks, $bundles bundles intact"
done

"$run" msiexec /x "$(win ZODezazo.msi)" /qn </dev/null >/dev/null 2>&1 || fail "msiexec /x failed with $?"
installed=""
for view in 32 64; do
  while IFS= read -r key; do
    if key_exists "$key" "$view"; then fail "after the uninstall HKCR\\$key is left in the $view-bit view"; fi
  done <<KEYS
$keys
KEYS
done
for folder in "$drive_c/Program Files/ZODezazo" "$drive_c/Program Files (x86)/ZODezazo"; do
  [ ! -e "$folder" ] || fail "after the uninstall $folder is left: $(ls -A "$folder")"
done
echo "installed, both hosts delivered, uninstalled without a trace"
