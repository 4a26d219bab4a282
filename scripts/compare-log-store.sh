#!/usr/bin/env bash
# Compares the log store's observable behaviour of two builds: the current
# tree and an older commit (default: main). Both run the transcript program
# of tests/LogStore/LogStoreTranscript.cpp over the same seeds; any line that
# differs is printed and the script exits non-zero.
#
#   scripts/compare-log-store.sh [BASE_COMMIT] [FIRST_SEED] [SEED_COUNT] [STEPS]
#
# The older commit is built in build-compare/ with the current transcript
# program dropped in; the current tree's program comes from build/.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
base=${1:-main}
first=${2:-1}
count=${3:-500}
steps=${4:-80}
jobs=${ZODEZAZO_JOBS:-6}

old=$root/build-compare
rm -rf "$old/src"
mkdir -p "$old/src"
git archive "$base" | tar -x -C "$old/src"
cp tests/LogStore/LogStoreTranscript.cpp "$old/src/tests/LogStore/"
if ! grep -q log_store_transcript "$old/src/tests/LogStore/CMakeLists.txt"; then
  cat >>"$old/src/tests/LogStore/CMakeLists.txt" <<'CMAKE'
add_executable(log_store_transcript LogStoreTranscript.cpp)
target_link_libraries(log_store_transcript PRIVATE zodezazo_logwriter zodezazo_settings_fixture zodezazo_test_support)
CMAKE
fi
# git archive gives every file the commit's time, so objects built from
# another base commit would look newer than these sources: a build folder
# serves one base commit only.
base_id=$(git rev-parse "$base^{commit}")
if [ "$(cat "$old/b/.base" 2>/dev/null)" != "$base_id" ]; then
  rm -rf "$old/b"
  mkdir -p "$old/b"
  echo "$base_id" >"$old/b/.base"
fi
cmake -S "$old/src" -B "$old/b" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZODEZAZO_BUILD_BENCH=OFF \
  -DZODEZAZO_BUILD_TOOLS=OFF >/dev/null
cmake --build "$old/b" -j "$jobs" --target log_store_transcript >/dev/null
cmake --build build -j "$jobs" --target log_store_transcript >/dev/null

"$old/b/tests/LogStore/log_store_transcript" "$first" "$count" "$steps" >"$old/before.txt"
build/tests/LogStore/log_store_transcript "$first" "$count" "$steps" >"$old/after.txt"
lines=$(wc -l <"$old/after.txt")
if diff "$old/before.txt" "$old/after.txt" >"$old/diff.txt"; then
  echo "same: $count seeds, $lines lines"
else
  echo "differ: $(grep -c '^[<>]' "$old/diff.txt") lines (see $old/diff.txt)"
  head -20 "$old/diff.txt"
  exit 1
fi
