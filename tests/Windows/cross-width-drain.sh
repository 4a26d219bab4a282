#!/bin/sh
# One log, two DLLs: the x86 and the x64 ZODezazo.dll registered side by side
# in a 64-bit Wine configuration (each in the registry view of its width),
# and three copies of one installation drained one chunk per host run: by
# x86 hosts only, by x64 hosts only, and by the two in turn. After every step
# the three logs must be byte for byte the same, and so must the content
# tags; each run's debugger output must be what its host expects, and the
# three runs' messages the same apart from the object's address. The first
# steps hold the log's mutex by the application's name for it, so both DLLs
# must wait on that one name. At the end the receiver must find the same
# records in the three sets of chunks and every bundle once, in order.
# Usage: cross-width-drain.sh WINE-RUN DLL32 CLIENT32 DLL64 CLIENT64 ZODEZAZO-TOOL
set -eu
run=$1
dll32=$2
client32=$3
dll64=$4
client64=$5
tool=$6

. "$(dirname "$0")/installation.sh"
require_files "$dll32" "$client32" "$dll64" "$client64" "$tool"
make_work cross-width
regsvr32_32='C:\windows\syswow64\regsvr32.exe'
regsvr32_64='C:\windows\system32\regsvr32.exe'
registered32=""
registered64=""
cleanup() {
  if [ -n "$registered32" ]; then "$run" "$regsvr32_32" /s /u "$registered32" >/dev/null 2>&1 || true; fi
  if [ -n "$registered64" ]; then "$run" "$regsvr32_64" /s /u "$registered64" >/dev/null 2>&1 || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

make_installation "$work/original"
kinds="x86 x64 alternate"
for kind in $kinds; do
  cp -R "$work/original" "$work/$kind"
  mkdir -p "$work/out-$kind"
done

mkdir -p "$work/module32" "$work/module64"
cp "$dll32" "$work/module32/ZODezazo.dll"
cp "$dll64" "$work/module64/ZODezazo.dll"
"$run" "$regsvr32_32" /s "$(win module32/ZODezazo.dll)" || fail "the x86 regsvr32 failed with $?"
registered32=$(win module32/ZODezazo.dll)
"$run" "$regsvr32_64" /s "$(win module64/ZODezazo.dll)" || fail "the x64 regsvr32 failed with $?"
registered64=$(win module64/ZODezazo.dll)

# The debugger messages of a debugstr capture, the object's address made
# neutral.
messages() {
  grep -a ':debugstr:OutputDebugStringA ' "$1" | sed 's/^[^:]*:[^:]*:debugstr:OutputDebugStringA //; s/instance: 0x[0-9a-f]*/instance: ADDRESS/'
}

log=components/ek/events_v1.log
step=0
done_kinds=""
while [ "$step" -lt 60 ]; do
  step=$((step + 1))
  for kind in $kinds; do
    case "$kind:$((step % 2))" in
      x86:* | alternate:1) client=$client32 ;;
      *) client=$client64 ;;
    esac
    lock=""
    [ "$step" -le 2 ] && lock=--check-lock
    capture=$work/debugstr-$kind-$step.txt
    status=0
    WINEDEBUG=-all,+debugstr ZODEZAZO_KEY_MATERIAL=$(win filekeys.bin) \
      "$run" "$client" --drain-step "$(win "$kind")" "$(win "out-$kind")" 2048 "$step" $lock \
      > "$work/client-$kind.txt" 2> "$capture" || status=$?
    [ "$status" -eq 0 ] || { cat "$work/client-$kind.txt"; fail "step $step of the $kind drain failed ($status)"; }
    expected=$(printf 'out-%s/expected-debug-output-%03d.txt' "$kind" "$step")
    "$run" "$client" --compare-debug-output "$(win "debugstr-$kind-$step.txt")" "$(win "$expected")" \
      > "$work/compare.txt" || { cat "$work/compare.txt"; fail "step $step of the $kind drain: debugger output"; }
    messages "$capture" > "$work/messages-$kind-$step.txt"
    grep -q '^nothing left' "$work/client-$kind.txt" && done_kinds="$done_kinds $kind"
  done
  tag=$(printf 'chunk-%03d.tag' "$step")
  for kind in x64 alternate; do
    cmp -s "$work/x86/$log" "$work/$kind/$log" || fail "after step $step the $kind drain's log differs from the x86 one's"
    cmp -s "$work/out-x86/$tag" "$work/out-$kind/$tag" ||
      fail "step $step: content tag $(cat "$work/out-$kind/$tag") of the $kind drain, $(cat "$work/out-x86/$tag") of the x86 one"
    cmp -s "$work/messages-x86-$step.txt" "$work/messages-$kind-$step.txt" ||
      fail "step $step: the $kind drain's debugger messages differ from the x86 one's"
  done
  case "$done_kinds" in
    "") ;;
    " x86 x64 alternate") break ;;
    *) fail "after step $step only$done_kinds found nothing left" ;;
  esac
done
[ -n "$done_kinds" ] || fail "the drains did not end"

for kind in $kinds; do
  check_delivery "$work/$kind" "$work/out-$kind"
  sed "s|$work/out-$kind/||" "$work/out-$kind/received.txt" > "$work/records-$kind.txt"
done
for kind in x64 alternate; do
  cmp -s "$work/records-x86.txt" "$work/records-$kind.txt" || {
    diff "$work/records-x86.txt" "$work/records-$kind.txt" || true
    fail "the $kind drain's chunks hold other records than the x86 one's"
  }
done
echo "$step steps by x86, x64 and alternating hosts: the same log bytes, tags and debugger messages after each; $chunks chunks and $bundles bundles arrived intact from each"
