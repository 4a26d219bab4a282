#!/bin/sh
# zodezazo receive of the Windows build (CryptoAPI) under Wine against the
# Linux build's (OpenSSL) over the same chunks and keys: chunks that the
# component made on Linux (raw copies from two demos, GUID mode 0 and 1, so
# both frame forms and key blocks), read with the receiver key in both PEM
# forms, must give the same report and the same exit status, line for line
# (Windows ends its lines with CR LF). So must the bad cases: a key block
# wrapped for another key, and key files that are no RSA private key, each
# with one line on standard error and a non-zero exit.
# Usage: receive-windows.sh LINUX-TOOL WINE-RUN EXE (KEEP=1 keeps the work folder)
set -eu
tool=$1
run=$2
exe=$3

failures=0
fail() {
  printf 'FAIL: %s\n' "$*"
  failures=$((failures + 1))
}
for file in "$tool" "$exe"; do
  [ -f "$file" ] || { echo "FAIL: $file is missing"; exit 1; }
done
work=$(mktemp -d "${TMPDIR:-/tmp}/zodezazo-receive-XXXXXX")
trap '[ -n "${KEEP:-}" ] || rm -rf "$work"' EXIT

# Raw copies of every chunk the demo's host takes, beside the demo's log.
mkdir -p "$work/config/Ombrel/Corvistane"
printf '[Tracking]\nTrackingRawOutput=1\n' > "$work/config/Ombrel/Corvistane/vxek.ini"
for guid in 0 1; do
  XDG_CONFIG_HOME="$work/config" "$tool" demo --dir "$work/demo$guid" --guid "$guid" --bundles 60 --chunk 2048 \
    > "$work/demo$guid.txt" 2>&1 || { cat "$work/demo$guid.txt"; echo "FAIL: the demo (GUID mode $guid) failed"; exit 1; }
  mkdir -p "$work/chunks$guid"
  mv "$work/demo$guid"/components/ek/upload_chunk_*.bin "$work/chunks$guid/" ||
    { echo "FAIL: the demo (GUID mode $guid) left no raw chunk copies"; exit 1; }
  cp "$work/demo$guid/receiver_key.pem" "$work/key$guid.pem"
done
cd "$work"

# Other key files: the same key as PKCS #1, another RSA key, an EC key, a
# passphrase-protected key, and no key at all.
openssl pkey -in key1.pem -traditional -out key1-pkcs1.pem
grep -q 'BEGIN RSA PRIVATE KEY' key1-pkcs1.pem || { echo "FAIL: openssl wrote no PKCS #1 key"; exit 1; }
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out other.pem 2>/dev/null
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ec.pem 2>/dev/null
openssl pkey -in key1.pem -aes-128-cbc -passout pass:secret -out protected.pem
printf 'no key in here\n' > garbage.pem

# compare NAME STATUS-WANTED KEY CHUNK...: both tools over the same files;
# STATUS-WANTED is "ok" or "fails".
compare() {
  name=$1
  failed_before=$failures
  wanted=$2
  key=$3
  shift 3
  linux_status=0
  "$tool" receive "$@" --key "$key" > "linux-$name.out" 2> "linux-$name.err" || linux_status=$?
  windows_status=0
  "$run" "$exe" receive "$@" --key "$key" > "windows-$name.raw" 2> "windows-$name.rawerr" || windows_status=$?
  tr -d '\r' < "windows-$name.raw" > "windows-$name.out"
  # Wine may add notes of its own to standard error; the tool's lines are
  # its own name's.
  tr -d '\r' < "windows-$name.rawerr" | grep '^zodezazo: ' > "windows-$name.err" || true

  case $wanted in
    ok) [ "$linux_status" -eq 0 ] || fail "$name: the Linux receiver failed ($linux_status): $(cat "linux-$name.err")" ;;
    fails) [ "$linux_status" -ne 0 ] || fail "$name: the Linux receiver accepted it" ;;
  esac
  [ "$windows_status" -eq "$linux_status" ] ||
    fail "$name: the Windows receiver exited with $windows_status, the Linux one with $linux_status"
  cmp -s "linux-$name.out" "windows-$name.out" || {
    diff "linux-$name.out" "windows-$name.out" || true
    fail "$name: the reports differ"
  }
  cmp -s "linux-$name.err" "windows-$name.err" ||
    fail "$name: the error lines differ: Linux '$(cat "linux-$name.err")', Windows '$(cat "windows-$name.err")'"
  if [ "$wanted" = fails ]; then
    lines=$(wc -l < "windows-$name.err" | tr -d ' ')
    [ "$lines" -eq 1 ] || fail "$name: the Windows receiver wrote $lines error lines, not one"
  fi
  [ "$failures" -eq "$failed_before" ] || return 0
  echo "same: $name: exit $windows_status, $(wc -l < "windows-$name.out" | tr -d ' ') report lines$(
    [ -s "windows-$name.err" ] && printf ', %s' "$(cat "windows-$name.err")")"
}

compare vek0-chunks ok key0.pem chunks0/*.bin
compare vek1-chunks ok key1.pem chunks1/*.bin
compare pkcs1-key ok key1-pkcs1.pem chunks1/*.bin
grep -q 'verified (secret ' linux-vek1-chunks.out || fail "no verified key block among the GUID demo's chunks"
grep -q '  VEK0  ' linux-vek0-chunks.out || fail "no VEK0 frame among the demo's chunks in GUID mode 0"

# The chunks with a key block, read with a key that did not wrap it: the
# report says why and the tool fails.
set --
for chunk in chunks1/*.bin; do
  if grep -q "^$chunk: .*key block" linux-vek1-chunks.out; then set -- "$@" "$chunk"; fi
done
[ $# -ge 1 ] || fail "no chunk of the GUID demo holds a key block"
compare wrapped-for-another-key fails other.pem "$@"
grep -q 'NOT verified: the user.s secret does not unwrap with this key' windows-wrapped-for-another-key.out ||
  fail "wrapped-for-another-key: the report does not say why"

for case in ec protected garbage missing; do
  compare "key-$case" fails "$case.pem" chunks1/*.bin
done

# Key blocks made here, where the demo cannot make them: keys whose modulus
# is not 2048 bits (2044 has leading zero bits in its top byte), a value
# whose digest is wrong and one of 31 bytes. These bytes are the point, so
# they are put together by hand: a VEK0 frame numbered 0 holding
# TKSecretGen, then each wrapped value behind its length.
le32() { printf '%02x%02x%02x%02x' $(($1 & 255)) $(($1 >> 8 & 255)) $(($1 >> 16 & 255)) $(($1 >> 24 & 255)); }
wrap() { # KEY HEX: the RSAES-OAEP of HEX's bytes, in hex
  printf '%s' "$2" | xxd -r -p | openssl pkeyutl -encrypt -pubin -inkey "$1" -pkeyopt rsa_padding_mode:oaep \
    -pkeyopt rsa_oaep_md:sha1 -pkeyopt rsa_mgf1_md:sha1 | xxd -p | tr -d '\n'
}
md5hex() { printf '%s' "$1" | xxd -r -p | openssl dgst -md5 -binary | xxd -p; }
# key_block_chunk KEY OUT PLAIN1-HEX PLAIN2-HEX
key_block_chunk() {
  openssl pkey -in "$1" -pubout -out "$1.pub"
  one=$(wrap "$1.pub" "$3")
  two=$(wrap "$1.pub" "$4")
  payload="$(le32 7)$(le32 $((${#one} / 2)))$one$(le32 $((${#two} / 2)))$two"
  printf '%s' "56454b30$(printf '%s' 0123456789abcdef)$(le32 0)$(le32 $((${#payload} / 2)))$payload" | xxd -r -p > "$2"
}
value=$(openssl rand -hex 16)
good="$value$(md5hex "$value")"
for bits in 2044 4096; do
  openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:$bits -out "rsa$bits.pem" 2>/dev/null
  key_block_chunk "rsa$bits.pem" "rsa$bits.bin" "$good" "$good"
  compare "key-block-rsa$bits" ok "rsa$bits.pem" "rsa$bits.bin"
done
grep -q 'wrapped 256+256 bytes  verified' linux-key-block-rsa2044.out || fail "the 2044-bit key's block is not verified"
key_block_chunk key1.pem wrong-digest.bin "$good" "$value$(md5hex "${value}00")"
compare key-block-wrong-digest fails key1.pem wrong-digest.bin
grep -q 'initialisation vector its MD5 digest does not match the value' windows-key-block-wrong-digest.out ||
  fail "key-block-wrong-digest: the report does not say why"
key_block_chunk key1.pem short-value.bin "$(printf '%s' "$good" | cut -c3-)" "$good"
compare key-block-short-value fails key1.pem short-value.bin
grep -q "secret unwraps to 31 bytes, not 32" windows-key-block-short-value.out ||
  fail "key-block-short-value: the report does not say why"

[ "$failures" -eq 0 ] || exit 1
echo "the Windows receiver reports as the Linux one does"
