#!/bin/sh
# The installer under Wine, in a 64-bit configuration (WINEPREFIX names it):
#   - a KEYMATERIAL that names no 434-byte file fails the installation with
#     nothing installed;
#   - msiexec /i ... KEYMATERIAL=<file> /qn puts both DLLs into Program Files
#     and Program Files (x86), registers each in the registry view of its
#     width and places the deployment's key material beside both; the x86
#     and the x64 sample host then run a whole cycle each over an
#     installation made by the Linux tools, with no ZODEZAZO_KEY_MATERIAL
#     (the receiver finds every bundle once, in order);
#   - a 64-bit host asks for the Controller as a local server, and the
#     system's surrogate (which stays) keeps the x86 DLL loaded;
#   - a rebuild of the same version, installed over it meanwhile, leaves one
#     product, the rebuild's, and after a restart its DLLs serve in-process
#     and surrogate hosts;
#   - with the surrogate holding the x86 DLL again, msiexec /x ... /qn says a
#     restart is needed and schedules the DLL and its folder for it; after
#     the restart no key of the component is left in either view and no file.
# Usage: msi-cycle.sh WINE-RUN MSI MSI-REBUILT SAMPLE-HOST-X86 SAMPLE-HOST-X64 COM-CLIENT-X64 ZODEZAZO-TOOL
set -eu
run=$1
msi=$2
rebuilt=$3
sample32=$4
sample64=$5
client64=$6
tool=$7
: "${WINEPREFIX:?the Wine configuration of the run}"

. "$(dirname "$0")/installation.sh"
require_files "$msi" "$rebuilt" "$sample32" "$sample64" "$client64" "$tool"
make_work msi
cp "$msi" "$work/ZODezazo.msi"
cp "$rebuilt" "$work/rebuilt.msi"
installed=""
cleanup() {
  if [ -n "$installed" ]; then "$run" msiexec /x "$(win "$installed")" /qn </dev/null >/dev/null 2>&1 || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
# Programs under Wine see no ZODEZAZO_KEY_MATERIAL (make_installation sets
# it for the Linux tools): the component must find the installed copy.
wine_run() { env -u ZODEZAZO_KEY_MATERIAL "$run" "$@" </dev/null; }
# The products of the component's upgrade code that the system lists, by
# product code.
products() {
  "$run" reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' /s /reg:64 </dev/null 2>/dev/null |
    tr -d '\r' | awk '/^HKEY/ { key = $0 } /DisplayName +REG_SZ +ZODezazo$/ { sub(/.*\\/, "", key); print key }' |
    sort | tr '\n' ' '
}
product_code() { msiinfo export "$1" Property | tr -d '\r' | sed -n 's/^ProductCode\t//p'; }
pending_renames() {
  "$run" reg query 'HKLM\System\CurrentControlSet\Control\Session Manager' /v PendingFileRenameOperations \
    </dev/null 2>/dev/null | tr -d '\r'
}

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

dir64="$drive_c/Program Files/ZODezazo"
dir32="$drive_c/Program Files (x86)/ZODezazo"
make_installation "$work/original"

# Key material that is not the deployment's file: nothing is installed.
head -c 433 "$work/filekeys.bin" > "$work/short.bin"
for key in short.bin missing.bin; do
  status=0
  wine_run msiexec /i "$(win ZODezazo.msi)" KEYMATERIAL="$(win "$key")" /qn >/dev/null 2>&1 || status=$?
  [ "$status" -ne 0 ] || { installed=ZODezazo.msi; fail "the installation with $key as key material succeeded"; }
  [ ! -e "$dir64" ] && [ ! -e "$dir32" ] || fail "the failed installation with $key left $dir64 or $dir32"
  [ -z "$(products)" ] || fail "the failed installation with $key left the product $(products)"
done

wine_run msiexec /i "$(win ZODezazo.msi)" KEYMATERIAL="$(win filekeys.bin)" /qn >/dev/null 2>&1 ||
  fail "msiexec /i failed with $?"
installed=ZODezazo.msi
[ -f "$dir64/ZODezazo.dll" ] || fail "no x64 DLL in Program Files"
[ -f "$dir32/ZODezazo.dll" ] || fail "no x86 DLL in Program Files (x86)"
for dir in "$dir64" "$dir32"; do
  cmp -s "$work/filekeys.bin" "$dir/filekeys.bin" || fail "$dir holds no copy of the deployment's key material"
done
[ "$(products)" = "$(product_code "$work/ZODezazo.msi") " ] || fail "after the install the products are $(products)"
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

# sample_cycle WIDTH NAME: the sample host of WIDTH, in process, over a
# fresh copy of the installation.
sample_cycle() {
  cp -R "$work/original" "$work/$2"
  mkdir -p "$work/out-$2"
  sample=$sample32
  [ "$1" = x64 ] && sample=$sample64
  status=0
  wine_run "$sample" "$(win "$2")\\" "$(win "out-$2")" 4096 > "$work/sample-$2.txt" 2>&1 || status=$?
  [ "$status" -eq 0 ] || { cat "$work/sample-$2.txt"; fail "the $1 sample host failed ($status)"; }
  check_delivery "$work/$2" "$work/out-$2" 1
  echo "$2 host: $chunks chunks, $bundles bundles intact"
}
# surrogate_cycle NAME: a 64-bit host through the system's surrogate, which
# loads the x86 DLL and keeps it loaded after the host ended.
surrogate_cycle() {
  cp -R "$work/original" "$work/$1"
  mkdir -p "$work/out-$1"
  status=0
  wine_run "$client64" --local-server "$(win "$1")" "$(win "out-$1")" 4096 > "$work/$1.txt" 2>&1 || status=$?
  [ "$status" -eq 0 ] || { cat "$work/$1.txt"; fail "the $1 cycle failed ($status)"; }
  check_delivery "$work/$1" "$work/out-$1"
  echo "$1 host: $chunks chunks, $bundles bundles intact"
}
# The restart: every program of this Wine configuration ends (the surrogate
# with them), and Wine carries out the scheduled removals as it starts.
restart() {
  timeout 60 wineserver -k >/dev/null 2>&1 || true
  wine_run wineboot -r >/dev/null 2>&1 || fail "wineboot -r failed with $?"
}

sample_cycle x86 x86
sample_cycle x64 x64
surrogate_cycle surrogate

# The same version built again, installed while the surrogate still holds
# the first one's x86 DLL: its product code replaces the first, and what the
# restart removes is the old DLL, not the new one at the same name.
wine_run msiexec /i "$(win rebuilt.msi)" KEYMATERIAL="$(win filekeys.bin)" /qn >/dev/null 2>&1 ||
  fail "msiexec /i of the rebuild failed with $?"
installed=rebuilt.msi
[ "$(products)" = "$(product_code "$work/rebuilt.msi") " ] ||
  fail "after the rebuild's install the products are $(products), not the rebuild's alone"
echo "rebuilt: one product, $(products)"
restart
[ -f "$dir64/ZODezazo.dll" ] && [ -f "$dir32/ZODezazo.dll" ] || fail "after the rebuild's install and a restart a DLL is missing"
[ "$(server 64)" = 'C:\Program Files\ZODezazo\ZODezazo.dll' ] || fail "after the rebuild the 64-bit view names $(server 64)"
[ "$(server 32)" = 'C:\Program Files (x86)\ZODezazo\ZODezazo.dll' ] || fail "after the rebuild the 32-bit view names $(server 32)"
sample_cycle x86 x86-rebuilt
surrogate_cycle surrogate-rebuilt

# Uninstalled while the surrogate holds the x86 DLL: msiexec's exit code
# reaches the shell modulo 256, 3010 (a restart is required) as 194; the
# DLL is the one file left, and it and its folder are scheduled.
status=0
wine_run msiexec /x "$(win rebuilt.msi)" /qn >/dev/null 2>&1 || status=$?
[ "$status" -eq 194 ] || fail "msiexec /x with the x86 DLL in use exited $status, not 3010 (194)"
installed=""
[ ! -e "$dir64" ] || fail "after the uninstall $dir64 is left: $(ls -A "$dir64")"
left=$(ls -A "$dir32")
[ "$(printf '%s\n' "$left" | grep -c .)" -eq 1 ] || fail "after the uninstall $dir32 holds $left, not the DLL in use alone"
pending_renames | grep -q -F "C:\\Program Files (x86)\\ZODezazo\\$left\\0\\0" ||
  fail "the DLL in use ($left) is not scheduled for removal: $(pending_renames)"
pending_renames | grep -q -F 'C:\Program Files (x86)\ZODezazo\\0' || fail "its folder is not scheduled for removal: $(pending_renames)"
[ -z "$(products)" ] || fail "after the uninstall the products are $(products)"
restart
for view in 32 64; do
  while IFS= read -r key; do
    if key_exists "$key" "$view"; then fail "after the uninstall HKCR\\$key is left in the $view-bit view"; fi
  done <<KEYS
$keys
KEYS
done
for folder in "$dir64" "$dir32"; do
  [ ! -e "$folder" ] || fail "after the uninstall and a restart $folder is left: $(ls -A "$folder")"
done
if pending_renames | grep -q -F ZODezazo; then fail "removals are still scheduled: $(pending_renames)"; fi
echo "installed, all hosts delivered, replaced by its rebuild, uninstalled without a trace after the restart"
