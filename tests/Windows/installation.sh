# Sourced by the Windows test scripts: their common start (failure, files
# they need, a work folder with its Windows name), an installation made by
# the Linux tools, and the Linux reference receiver's verdict over the chunks
# that a host handed over. Needs the variables run (the Wine runner) and
# tool (the Linux zodezazo command).

# fail MESSAGE: the line that CTest looks for, and the end of the script.
fail() {
  echo "FAIL: $*"
  exit 1
}

# require_files FILE...: each of them must be there.
require_files() {
  for file in "$@"; do
    [ -f "$file" ] || fail "$file is missing"
  done
}

# make_work NAME: a fresh temporary folder in work, its Windows path (from
# Wine's own mapping) in wwork; win FILE then names a file below it.
make_work() {
  work=$(mktemp -d "${TMPDIR:-/tmp}/zodezazo-$1-XXXXXX")
  wwork=$("$run" winepath -w "$work" 2>/dev/null | tr -d '\r')
  [ -n "$wwork" ] || fail "winepath cannot name $work"
}
win() { printf '%s\\%s' "$wwork" "$(printf '%s' "$1" | tr / '\\')"; }

# make_installation BASE: sealed settings with a fresh RSA-2048 receiver key
# ($work/receiver.pem), secret and user, a GUID log below BASE filled by the
# writer's rules with bundles of varied sizes (an empty one among them), and
# file key material ($work/filekeys.bin). Bundle i is $work/payloads/i; sets
# secret, iv, userid and bundles.
make_installation() {
  base=$1
  mkdir -p "$base/components/ek" "$work/payloads"
  head -c 434 /dev/urandom > "$work/filekeys.bin"
  export ZODEZAZO_KEY_MATERIAL="$work/filekeys.bin"

  openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$work/receiver.pem" 2>/dev/null
  spki=$(openssl pkey -in "$work/receiver.pem" -pubout -outform DER | xxd -p | tr -d '\n')
  secret=$(openssl rand -hex 16)
  iv=$(openssl rand -hex 16)
  userid=$(openssl rand -hex 8 | tr a-f A-F)
  cat > "$work/settings.xml" <<SETTINGS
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
SETTINGS
  "$tool" settings seal --in "$work/settings.xml" --out "$base/components/ek/set.xml" >/dev/null
  rm "$work/settings.xml"
  "$tool" log create --base "$base" --guid 1 >/dev/null

  bundles=0
  for size in 0 1 17 300 900 512 64 899 128 700 33 256 850 5 640 411 2 777 96 300; do
    bundles=$((bundles + 1))
    head -c "$size" /dev/urandom > "$work/payloads/$bundles"
    "$tool" log add --base "$base" "$work/payloads/$bundles" >/dev/null
  done
}

# check_delivery BASE OUTDIR [KEYBLOCKS]: the receiver decodes every chunk of
# OUTDIR (chunk-*.bin, each with its .tag when the host wrote tags), each
# holds what its tag names, KEYBLOCKS key blocks (2 unless given: the first
# chunk's and the one the first reply asked for) arrived with the settings'
# secrets, every bundle exactly once, in
# order, byte for byte, and the log below BASE reads back on Linux as sound
# and empty. Leaves the receiver's report in OUTDIR/received.txt and sets
# chunks and keys.
check_delivery() {
  base=$1
  out=$2
  want_keys=${3:-2}
  set -- "$out"/chunk-*.bin
  [ -f "$1" ] || fail "the client wrote no chunk"
  chunks=$#
  "$tool" receive "$@" --key "$work/receiver.pem" > "$out/received.txt" || {
    cat "$out/received.txt"
    fail "the receiver refused a chunk"
  }

  fingerprint() { sha256sum | cut -c1-16; }
  user=$(printf '%s' "$userid" | tr A-F a-f | sed 's/^0*//')
  [ -n "$user" ] || user=0

  for chunk in "$@"; do
    [ -f "${chunk%.bin}.tag" ] || continue
    tag=$(cat "${chunk%.bin}.tag")
    line=$(grep -F "$chunk: " "$out/received.txt") || fail "no report of $chunk"
    case "$line" in
      *", numbers $tag") ;;
      *) fail "$chunk holds other records than its tag $tag: $line" ;;
    esac
  done

  expected_key="  key block  user $user  TKSecretGen 7  wrapped 256+256 bytes  verified (secret $(printf '%s' "$secret" | xxd -r -p | fingerprint), init vector $(printf '%s' "$iv" | xxd -r -p | fingerprint))"
  keys=$(grep -c '^  key block ' "$out/received.txt" || true)
  [ "$keys" -eq "$want_keys" ] || fail "$keys key blocks arrived, not $want_keys"
  grep '^  key block ' "$out/received.txt" | while IFS= read -r line; do
    [ "$line" = "$expected_key" ] || fail "key block: $line, expected $expected_key"
  done

  : > "$work/expected-bundles.txt"
  i=1
  while [ "$i" -le "$bundles" ]; do
    size=$(wc -c < "$work/payloads/$i" | tr -d ' ')
    echo "  bundle $i  VEK1  user $user  $size bytes  sha256 $(fingerprint < "$work/payloads/$i")" >> "$work/expected-bundles.txt"
    i=$((i + 1))
  done
  grep '^  bundle ' "$out/received.txt" > "$work/received-bundles.txt" || true
  if ! cmp -s "$work/expected-bundles.txt" "$work/received-bundles.txt"; then
    diff "$work/expected-bundles.txt" "$work/received-bundles.txt" || true
    fail "the bundles that arrived are not the ones written"
  fi

  "$tool" log verify --base "$base" > "$work/verify.txt" || {
    cat "$work/verify.txt"
    fail "the log does not verify after the cycle"
  }
  "$tool" log dump --base "$base" > "$work/dump.txt"
  grep -q ', 0 pending$' "$work/dump.txt" || fail "bundles are still pending: $(grep pending "$work/dump.txt")"
  grep -q 'status flags *0x0' "$work/dump.txt" || fail "status flags left: $(grep 'status flags' "$work/dump.txt")"
}
