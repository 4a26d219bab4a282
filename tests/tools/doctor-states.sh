#!/bin/sh
# zodezazo doctor over installations that are each wrong in one way, made on
# purpose from one sound installation (sealed settings, a log filled by the
# writer, file key material, the class registered): for each, the exit
# status and the line that must name the state.
# Usage: doctor-states.sh LINUX-TOOL HOLDER                    the Linux tool
#        doctor-states.sh LINUX-TOOL HOLDER WINE-RUN EXE DLL   the Windows tool under Wine
# The Linux tool makes the installations in both cases; under Wine the
# Windows tool looks at them by their Windows names and DLL is registered
# with regsvr32 for the cases that need it. HOLDER (zodezazo_lock_holder of
# the same build as the tool under test) holds a log's lock from another
# process.
set -eu
tool=$1
holder_program=$2
run=${3:-}
exe=${4:-}
dll=${5:-}

failures=0
fail() {
  printf 'FAIL: %s\n' "$*"
  failures=$((failures + 1))
}

for file in "$tool" "$holder_program" ${exe:+"$exe"} ${dll:+"$dll"}; do
  [ -f "$file" ] || { echo "FAIL: $file is missing"; exit 1; }
done
work=$(mktemp -d "${TMPDIR:-/tmp}/zodezazo-doctor-XXXXXX")
registered=""
holder=""
cleanup() {
  if [ -n "$holder" ]; then touch "$work/release"; wait "$holder" || true; fi
  if [ -n "$registered" ]; then "$run" regsvr32 /s /u "$registered" >/dev/null 2>&1 || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# The name by which the tool under test sees a path.
name() {
  if [ -n "$run" ]; then "$run" winepath -w "$1" 2>/dev/null | tr -d '\r'; else printf '%s' "$1"; fi
}

# --------------------------------------------------- the sound installation
sound=$work/sound
mkdir -p "$sound/components/ek" "$sound/components/PlacementConfiguration"
head -c 434 /dev/urandom > "$work/filekeys.bin"
head -c 434 /dev/urandom > "$work/otherkeys.bin"
export ZODEZAZO_KEY_MATERIAL="$work/filekeys.bin"
printf '[TrackingGUID]\r\nGUIDON=1\r\n' > "$sound/components/PlacementConfiguration/NFDFeature.dat"

# settings_text BITS: a plain settings document whose TKSecret is a fresh RSA
# key of that many bits.
settings_text() {
  openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:"$1" -out "$work/key.pem" 2>/dev/null
  cat <<SETTINGS
<?xml version="1.0" encoding="UTF-8"?>
<Settings>
  <UserID>0123456789ABCDEF</UserID>
  <BundleSize>256</BundleSize>
  <LogSizeMax>16384</LogSizeMax>
  <UserSecret>$(openssl rand -hex 16)</UserSecret>
  <UserInitVector>$(openssl rand -hex 16)</UserInitVector>
  <TKSecret>$(openssl pkey -in "$work/key.pem" -pubout -outform DER | xxd -p | tr -d '\n')</TKSecret>
  <TKSecretGen>3</TKSecretGen>
</Settings>
SETTINGS
}
settings_text 2048 > "$work/plain.xml"
"$tool" settings seal --in "$work/plain.xml" --out "$sound/components/ek/set.xml" >/dev/null
"$tool" log create --base "$sound" --guid 1 >/dev/null
for bundle in one two three; do echo "$bundle" | "$tool" log add --base "$sound" - >/dev/null; done
log=components/ek/events_v1.log

if [ -n "$run" ]; then
  mkdir -p "$work/module"
  cp "$dll" "$work/module/ZODezazo.dll"
  module=$(name "$work/module/ZODezazo.dll")
  # Whatever an earlier run left registered goes first.
  "$run" regsvr32 /s /u "$module" >/dev/null 2>&1 || true
  doctor_env=""
else
  ZODEZAZO_REGISTRY=$work/registry "$tool" register >/dev/null
  mkdir -p "$work/empty-registry"
fi

# doctor CASE [VARIABLE=VALUE...]: runs the doctor over $work/CASE, output in
# $work/CASE.txt, exit status in status.
doctor() {
  folder=$work/$1
  shift
  status=0
  if [ -n "$run" ]; then
    env ZODEZAZO_KEY_MATERIAL="$(name "$work/filekeys.bin")" "$@" "$run" "$exe" doctor "$(name "$folder")" \
      > "$folder.txt" 2>&1 || status=$?
    tr -d '\r' < "$folder.txt" > "$folder.tmp" && mv "$folder.tmp" "$folder.txt"
  else
    env ZODEZAZO_REGISTRY="$work/registry" "$@" "$tool" doctor "$folder" > "$folder.txt" 2>&1 || status=$?
  fi
}

# expect CASE STATUS TEXT: the last run of CASE exited with STATUS and printed
# a line with TEXT.
expect() {
  if [ "$status" -ne "$2" ] || ! grep -qF -- "$3" "$work/$1.txt"; then
    fail "$1: expected status $2 and a line with \"$3\"; got status $status:"
    sed 's/^/    /' "$work/$1.txt"
  else
    printf 'ok %s: %s\n' "$1" "$(grep -F -- "$3" "$work/$1.txt" | head -1)"
  fi
}

# A case: a copy of the sound installation.
copy() { cp -a "$sound" "$work/$1"; }

# poke CASE OFFSET BYTES: writes the bytes (printf escapes) into the log.
poke() { printf "$3" | dd of="$work/$1/$log" bs=1 seek="$2" conv=notrunc status=none; }

# ------------------------------------------------------------- the table
if [ -n "$run" ]; then
  copy unregistered
  doctor unregistered
  expect unregistered 1 "stop: ZODezazo.Controller is not registered in the 64-bit registry view"
  expect unregistered 1 "stop: ZODezazo.Controller is not registered in the 32-bit registry view"
  "$run" regsvr32 /s "$module" || { echo "FAIL: regsvr32 failed with $?"; exit 1; }
  registered=$module
else
  copy unregistered
  doctor unregistered ZODEZAZO_REGISTRY="$work/empty-registry"
  expect unregistered 1 "stop: ZODezazo.Controller is not registered in the registry of ZODEZAZO_REGISTRY"
fi

# A new log waits to send its key block: nothing wrong with that.
copy key-pending
doctor key-pending
expect key-pending 0 "note: the key block is pending (StatusKeyPending)"
expect key-pending 0 "ok: 3 bundles pending"
expect key-pending 0 "nothing stops uploads"

copy no-feature-file
rm "$work/no-feature-file/components/PlacementConfiguration/NFDFeature.dat"
doctor no-feature-file
expect no-feature-file 0 "note: no feature file"

copy guid-off
printf '[TrackingGUID]\r\nGUIDON=0\r\n' > "$work/guid-off/components/PlacementConfiguration/NFDFeature.dat"
doctor guid-off
expect guid-off 1 "but a log of GUID mode 1 (events_v1.log) is at"
expect guid-off 1 "set GUIDON=1 in [TrackingGUID]"

copy no-log
rm "$work/no-log/$log"
doctor no-log
expect no-log 1 "stop: no log at"

copy log-folder
rm "$work/log-folder/$log"
mkdir "$work/log-folder/$log"
doctor log-folder
expect log-folder 1 "is a folder; fix: remove that folder"

copy damaged-log
truncate -s 20 "$work/damaged-log/$log"
doctor damaged-log
expect damaged-log 1 "is damaged: file of 20 bytes has no whole 32-byte header"

# The second bundle's slot records another number: a torn entry, which the
# component frees; the other two still go.
copy torn-entry
dump=$("$tool" log dump --json --log "$work/torn-entry/$log")
data=$(printf '%s\n' "$dump" | sed -n 's/.*"dataOffset": \([0-9]*\).*/\1/p')
size=$(printf '%s\n' "$dump" | sed -n 's/.*"slotSize": \([0-9]*\).*/\1/p')
slot=$(printf '%s\n' "$dump" | sed -n 's/.*{"slot": \([0-9]*\), "number": 2,.*/\1/p')
poke torn-entry $((data + slot * size)) '\143\000\000\000'
doctor torn-entry
expect torn-entry 0 "warn: torn entry: slot $slot (bundle 2): the slot holds bundle number 99"
expect torn-entry 0 "\"EK: Bundle 2 is not whole in slot $slot; its index entry is freed.\""
expect torn-entry 0 "ok: 2 bundles pending"

copy no-settings
rm "$work/no-settings/components/ek/set.xml"
doctor no-settings
expect no-settings 1 "stop: no settings document"

copy undecryptable
ZODEZAZO_KEY_MATERIAL=$work/otherkeys.bin "$tool" settings seal --in "$work/plain.xml" \
  --out "$work/undecryptable/components/ek/set.xml" >/dev/null
doctor undecryptable
expect undecryptable 1 "does not decrypt with the key material to a settings document"

copy no-key-material
doctor no-key-material ZODEZAZO_KEY_MATERIAL="$(name "$work/nothing.bin")"
expect no-key-material 1 "stop: no usable file key material at $(name "$work/nothing.bin")"

copy weak-key
settings_text 512 > "$work/weak.xml"
"$tool" settings seal --in "$work/weak.xml" --out "$work/weak-key/components/ek/set.xml" >/dev/null
doctor weak-key
expect weak-key 1 "stop: the component refuses TKSecret: "

# The status word at offset 28, as the server's replies leave it (its first
# byte holds every flag; the key block is taken as delivered).
flags() {
  copy "$1"
  poke "$1" 28 "$2"
  doctor "$1"
  expect "$1" "$3" "$4"
}
flags deactivated '\002' 1 "stop: the server deactivated tracking (StatusDeactivate)"
flags suspended '\004' 1 "stop: the server suspended tracking (StatusSuspend)"
flags send-environment '\010' 0 "note: the server asks for the environment (StatusSendEnvironment)"

# The log's lock held by another process, as a writer that hangs would hold
# it. Linux names the holder; Windows cannot tell who owns a mutex.
copy lock-held
if [ -n "$run" ]; then
  "$run" "$holder_program" "$(name "$work/lock-held/$log")" "$(name "$work/release")" > "$work/holder.txt" &
  holder=$!
  held_by="another process (Windows does not tell which process owns a mutex"
else
  "$holder_program" "$work/lock-held/$log" "$work/release" > "$work/holder.txt" &
  holder=$!
  held_by="process $holder (zodezazo_lock_h"
fi
tries=0
until grep -q held "$work/holder.txt" 2>/dev/null || [ "$tries" -ge 600 ]; do sleep 0.1; tries=$((tries + 1)); done
doctor lock-held
expect lock-held 1 "stop: the log's lock is held by $held_by"
touch "$work/release"
wait "$holder" || fail "the lock holder failed with $?"
holder=""

[ "$failures" -eq 0 ] || { echo "FAIL: $failures doctor cases"; exit 1; }
echo "doctor: every state named"
