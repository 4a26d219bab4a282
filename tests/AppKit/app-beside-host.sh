#!/usr/bin/env bash
# The application and the component on one log at the same time, in two
# processes: the sample application (sdk/SampleApp.c, through the kit) adds
# bundles in batches while the sample host (through the component) runs one
# upload cycle after another over the same installation. Passes when the
# reference receiver finds the one key block and every bundle once, in
# order, byte for byte, and the log is left sound and empty (check_delivery
# of tests/Windows/installation.sh).
# With WINE-RUN and the host's ZODezazo.dll, the two programs are Windows
# programs run under Wine (the application x86 and the host x64, say): the
# DLL is registered for the host, and both get Windows paths.
# Usage: app-beside-host.sh TOOL SAMPLE-APP SAMPLE-HOST [WINE-RUN HOST-DLL]
set -euo pipefail
tool=$1
app=$2
host=$3
run=${4:-}
host_dll=${5:-}
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../Windows/installation.sh
. "$here/../Windows/installation.sh"
require_files "$tool" "$app" "$host"

batches=40
per_batch=6
if [ -n "$run" ]; then
  require_files "$host_dll"
  make_work app-host
  # Every program start under Wine costs about a second: fewer, larger batches.
  batches=8
  per_batch=30
  # A Windows path of a file below the work folder, as the programs see it.
  at() { win "$1"; }
  # The two programs with the key material's Windows path.
  program() { ZODEZAZO_KEY_MATERIAL=$(win filekeys.bin) "$run" "$@"; }
  separator='\'
else
  work=$(mktemp -d "${TMPDIR:-/tmp}/zodezazo-app-host-XXXXXX")
  at() { printf '%s/%s' "$work" "$1"; }
  program() { ZODEZAZO_KEY_MATERIAL=$work/filekeys.bin "$@"; }
  separator=/
fi
registered=""
cleanup() {
  if [ -n "$registered" ]; then "$run" regsvr32 /s /u "$registered" >/dev/null 2>&1 || true; fi
  [ -n "${KEEP:-}" ] || rm -rf "$work"
}
trap cleanup EXIT
if [ -n "$run" ]; then
  mkdir -p "$work/module"
  cp "$host_dll" "$work/module/ZODezazo.dll"
  "$run" regsvr32 /s "$(win module/ZODezazo.dll)" || fail "regsvr32 failed with $?"
  registered=$(win module/ZODezazo.dll)
fi

base=$work/base
mkdir -p "$base/components/ek" "$work/payloads" "$work/sent"
head -c 434 /dev/urandom > "$work/filekeys.bin"
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$work/receiver.pem" 2>/dev/null
openssl pkey -in "$work/receiver.pem" -pubout -outform DER -out "$work/receiver.der"
head -c 40 /dev/urandom > "$work/secrets.bin"
userid=$(head -c 8 "$work/secrets.bin" | xxd -p | tr a-f A-F)
secret=$(tail -c +9 "$work/secrets.bin" | head -c 16 | xxd -p)
iv=$(tail -c 16 "$work/secrets.bin" | xxd -p)

bundles=$((batches * per_batch))
i=1
while [ "$i" -le "$bundles" ]; do
  head -c $(((i * 379) % 985)) /dev/urandom > "$work/payloads/$i"
  i=$((i + 1))
done

# One host cycle after another until the application is done, then one
# more for what it added last. Each cycle's chunks keep their order in the
# names the receiver is given.
drain() {
  local cycle=0 n
  while :; do
    local last=0
    [ -f "$work/app-done" ] && last=1
    cycle=$((cycle + 1))
    rm -rf "$work/cycle"
    mkdir "$work/cycle"
    program "$host" "$(at base)$separator" "$(at cycle)" 4096 > "$work/host-$cycle.txt" 2>&1 || {
      cat "$work/host-$cycle.txt"
      echo "FAIL: host cycle $cycle failed"
      return 1
    }
    n=1
    while [ -f "$work/cycle/chunk-$n.bin" ]; do
      name=$(printf 'chunk-%05d-%05d' "$cycle" "$n")
      mv "$work/cycle/chunk-$n.bin" "$work/sent/$name.bin"
      # The Windows sample host writes no tag files.
      if [ -f "$work/cycle/chunk-$n.tag" ]; then mv "$work/cycle/chunk-$n.tag" "$work/sent/$name.tag"; fi
      n=$((n + 1))
    done
    [ "$last" -eq 1 ] && break
  done
  echo "$cycle" > "$work/cycles"
}
drain &
drainer=$!

b=0
while [ "$b" -lt "$batches" ]; do
  set --
  k=1
  while [ "$k" -le "$per_batch" ]; do
    set -- "$@" "$(at "payloads/$((b * per_batch + k))")"
    k=$((k + 1))
  done
  program "$app" "$(at base)" "$(at receiver.der)" "$(at secrets.bin)" "$@" > "$work/app-$b.txt" 2>&1 || {
    cat "$work/app-$b.txt"
    kill "$drainer" 2>/dev/null || true
    fail "the sample application failed in batch $b"
  }
  b=$((b + 1))
done
touch "$work/app-done"
wait "$drainer" || fail "the host side failed"

# The application numbered the bundles 1 to N in the order of the files.
b=0
while [ "$b" -lt "$batches" ]; do
  tr -d '\r' < "$work/app-$b.txt" | grep '^bundle '

  b=$((b + 1))
done | awk '{ sub(":", "", $2); print $2 }' > "$work/numbers.txt"
seq 1 "$bundles" | cmp -s - "$work/numbers.txt" || fail "the application did not number its bundles 1 to $bundles"
check_delivery "$base" "$work/sent" 1
echo "== application beside host: $bundles bundles in $batches batches, $(cat "$work/cycles") host cycles, $chunks chunks, delivered once each"
