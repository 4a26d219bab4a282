#!/bin/sh
# The component at home: an installation made by the Linux tools (sealed
# settings, an event log filled by the writer's rules, file key material),
# ZODezazo.dll registered with regsvr32, a COM host (ComClient.exe) running
# the whole upload cycle under Wine, and the Linux reference receiver
# checking every chunk it handed over, the key blocks included. The
# debugger output of the cycle is read from Wine's debugstr channel and
# compared byte for byte with what the cycle must print; afterwards the log
# must read back on Linux as empty and sound.
# Usage: com-client-cycle.sh WINE-RUN DLL COM-CLIENT ZODEZAZO-TOOL
set -eu
run=$1
dll=$2
client=$3
tool=$4

fail() {
  echo "FAIL: $*"
  exit 1
}
for file in "$dll" "$client" "$tool"; do
  [ -f "$file" ] || fail "$file is missing"
done

work=$(mktemp -d "${TMPDIR:-/tmp}/zodezazo-com-client-XXXXXX")
registered=""
cleanup() {
  if [ -n "$registered" ]; then "$run" regsvr32 /s /u "$registered" >/dev/null 2>&1 || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# Windows paths of the work folder's files, from Wine's own mapping.
wwork=$("$run" winepath -w "$work" 2>/dev/null | tr -d '\r')
[ -n "$wwork" ] || fail "winepath cannot name $work"
win() { printf '%s\\%s' "$wwork" "$(printf '%s' "$1" | tr / '\\')"; }

# ------------------------------------------------------ the installation ----
base=$work/install
mkdir -p "$base/components/ek" "$work/module" "$work/out" "$work/payloads"
head -c 434 /dev/urandom > "$work/filekeys.bin"
export ZODEZAZO_KEY_MATERIAL="$work/filekeys.bin"

openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$work/receiver.pem" 2>/dev/null
spki=$(openssl pkey -in "$work/receiver.pem" -pubout -outform DER | xxd -p | tr -d '\n')
secret=$(openssl rand -hex 16)
iv=$(openssl rand -hex 16)
userid=$(openssl rand -hex 8 | tr a-f A-F)
cat > "$work/settings.xml" <<EOF
<?xml version="1.0" encoding="UTF-8"?>
<Settings>
  <UserID>$userid</UserID>
  <BundleSize>1024</BundleSize>
  <LogSizeMax>65536</LogSizeMax>
  <UserSecret>$secret</UserSecret>
  <UserInitVector>$iv</UserInitVector>
  <TKSecret>$spki</TKSecret>
  <TKSecretGen>7</TKSecretGen>
</Settings>
EOF
"$tool" settings seal --in "$work/settings.xml" --out "$base/components/ek/set.xml" >/dev/null
rm "$work/settings.xml"
"$tool" log create --base "$base" --guid 1 >/dev/null

# Bundles of varied sizes, an empty one among them, added in order: bundle i
# is payload i.
bundles=0
for size in 0 1 17 300 900 512 64 899 128 700 33 256 850 5 640 411 2 777 96 300; do
  bundles=$((bundles + 1))
  head -c "$size" /dev/urandom > "$work/payloads/$bundles"
  "$tool" log add --base "$base" "$work/payloads/$bundles" >/dev/null
done

# --------------------------------------------------- the host, on Windows ----
cp "$dll" "$work/module/ZODezazo.dll"
module=$(win module/ZODezazo.dll)
"$run" regsvr32 /s "$module" || fail "regsvr32 failed with $?"
registered=$module

status=0
WINEDEBUG=-all,+debugstr ZODEZAZO_KEY_MATERIAL=$(win filekeys.bin) \
  "$run" "$client" "$(win install)" "$(win out)" 4096 > "$work/client.txt" 2> "$work/debugstr.txt" || status=$?
cat "$work/client.txt"
[ "$status" -eq 0 ] || fail "the COM client's checks failed ($status)"

"$run" "$client" --compare-debug-output "$(win debugstr.txt)" "$(win out/expected-debug-output.txt)" ||
  fail "the debugger output is not what the cycle must print"

"$run" regsvr32 /s /u "$module" || fail "regsvr32 /u failed with $?"
registered=""

# ----------------------------------------------- the receiver, on Linux ----
set -- "$work"/out/chunk-*.bin
[ -f "$1" ] || fail "the client wrote no chunk"
"$tool" receive "$@" --key "$work/receiver.pem" > "$work/received.txt" || {
  cat "$work/received.txt"
  fail "the receiver refused a chunk"
}

fingerprint() { sha256sum | cut -c1-16; }
user=$(printf '%s' "$userid" | tr A-F a-f | sed 's/^0*//')
[ -n "$user" ] || user=0

# Each chunk holds what its content tag names.
for chunk in "$@"; do
  tag=$(cat "${chunk%.bin}.tag")
  line=$(grep -F "$chunk: " "$work/received.txt") || fail "no report of $chunk"
  case "$line" in
    *", numbers $tag") ;;
    *) fail "$chunk holds other records than its tag $tag: $line" ;;
  esac
done

# Two key blocks (the first chunk's and the one the first reply asked for),
# both unwrapping to the settings' secrets.
expected_key="  key block  user $user  TKSecretGen 7  wrapped 256+256 bytes  verified (secret $(printf '%s' "$secret" | xxd -r -p | fingerprint), init vector $(printf '%s' "$iv" | xxd -r -p | fingerprint))"
keys=$(grep -c '^  key block ' "$work/received.txt" || true)
[ "$keys" -eq 2 ] || fail "$keys key blocks arrived, not 2"
grep '^  key block ' "$work/received.txt" | while IFS= read -r line; do
  [ "$line" = "$expected_key" ] || fail "key block: $line, expected $expected_key"
done

# Every bundle exactly once, in order, byte for byte.
: > "$work/expected-bundles.txt"
i=1
while [ "$i" -le "$bundles" ]; do
  size=$(wc -c < "$work/payloads/$i" | tr -d ' ')
  echo "  bundle $i  VEK1  user $user  $size bytes  sha256 $(fingerprint < "$work/payloads/$i")" >> "$work/expected-bundles.txt"
  i=$((i + 1))
done
grep '^  bundle ' "$work/received.txt" > "$work/received-bundles.txt" || true
if ! cmp -s "$work/expected-bundles.txt" "$work/received-bundles.txt"; then
  diff "$work/expected-bundles.txt" "$work/received-bundles.txt" || true
  fail "the bundles that arrived are not the ones written"
fi

# The 32-bit DLL's changes to the log read back on Linux: sound, and empty.
"$tool" log verify --base "$base" > "$work/verify.txt" || {
  cat "$work/verify.txt"
  fail "the log does not verify after the cycle"
}
"$tool" log dump --base "$base" > "$work/dump.txt"
grep -q ', 0 pending$' "$work/dump.txt" || fail "bundles are still pending: $(grep pending "$work/dump.txt")"
grep -q 'status flags *0x0' "$work/dump.txt" || fail "status flags left: $(grep 'status flags' "$work/dump.txt")"

echo "$# chunks, $keys key blocks and $bundles bundles arrived intact; the debugger output is the cycle's"
