#!/bin/sh
# The Linux host loop of the top README, as a host developer copies it: the
# block is taken from README.md, wrapped in a main() with a PostToServer that
# keeps each chunk in a file and answers "status: OK", built against the
# library and run over installations made by the tools. Over a sound one the
# loop must end with E_UPLOAD_NOTHING_LEFT and the receiver must find every
# bundle; over one whose oldest bundle is larger than the loop's chunk size,
# where GetUploadChunk fails, it must end with that failure, not a crash.
# Usage: readme-host-loop.sh README CXX INCLUDE-DIR... -- LIBRARY GUIDS-LIBRARY ZODEZAZO-TOOL
set -eu
readme=$1
cxx=$2
shift 2
includes=
while [ "$1" != "--" ]; do
  includes="$includes -I$1"
  shift
done
shift
library=$1
guids=$2
tool=$3

. "$(dirname "$0")/../Windows/installation.sh"
require_files "$readme" "$library" "$guids" "$tool"
work=$(mktemp -d "${TMPDIR:-/tmp}/zodezazo-readme-loop-XXXXXX")
trap 'rm -rf "$work"' EXIT

# The block that starts with the host header's include.
awk '/^```cpp$/ { block = 1; text = ""; next }
     /^```$/ { if (block && text ~ /^#include <ZODezazo.h>/) { printf "%s", text; exit } block = 0; next }
     block { text = text $0 "\n" }' "$readme" > "$work/loop.txt"
[ -s "$work/loop.txt" ] || fail "README has no host loop that includes ZODezazo.h"
grep -q '/var/lib/app/' "$work/loop.txt" || fail "the README's loop no longer names its base folder /var/lib/app/"

{
  head -n 1 "$work/loop.txt"
  cat <<'HOST'
#include <cstdio>
#include <cstdlib>
#include <string>

// The base folder from LOOP_BASE, as UTF-16 (the test's paths are ASCII).
static const char16_t* BaseFolder() {
    static std::u16string base;
    for (const char* c = std::getenv("LOOP_BASE"); *c != '\0'; ++c) base.push_back(static_cast<char16_t>(*c));
    return base.c_str();
}

// Keeps the chunk in LOOP_OUT/chunk-N.bin; the server's answer is "status: OK".
static IStream* PostToServer(IStream* chunk, BSTR) {
    static int count = 0;
    const std::string path = std::string(std::getenv("LOOP_OUT")) + "/chunk-" + std::to_string(++count) + ".bin";
    FILE* out = std::fopen(path.c_str(), "wb");
    LARGE_INTEGER start{};
    chunk->Seek(start, STREAM_SEEK_SET, nullptr);
    char buffer[4096];
    for (ULONG read = 0; out != nullptr && SUCCEEDED(chunk->Read(buffer, sizeof buffer, &read)) && read != 0;)
        std::fwrite(buffer, 1, read, out);
    if (out == nullptr || std::fclose(out) != 0) return nullptr;
    IStream* reply = nullptr;
    if (FAILED(CreateStreamOnHGlobal(nullptr, TRUE, &reply))) return nullptr;
    reply->Write("status: OK\n", 11, nullptr);
    return reply;
}

int main() {
HOST
  tail -n +2 "$work/loop.txt" | sed 's|u"/var/lib/app/"|BaseFolder()|'
  cat <<'HOST'
    std::printf("loop ended with 0x%08x\n", static_cast<unsigned>(hr));
    return hr == E_UPLOAD_NOTHING_LEFT ? 0 : 1;
}
HOST
} > "$work/host.cpp"

# shellcheck disable=SC2086 # the include and extra flags are words
"$cxx" -std=c++20 -Wall -Wno-unused-parameter ${LOOP_CXXFLAGS:-} $includes -o "$work/host" "$work/host.cpp" \
  -Wl,-rpath,"$(dirname "$library")" "$library" "$guids" ||
  fail "the README's host loop does not build"

# A sound installation: everything arrives, behind one key block.
make_installation "$work/base"
mkdir -p "$work/sent"
status=0
LOOP_BASE="$work/base/" LOOP_OUT="$work/sent" "$work/host" > "$work/sound.txt" 2>&1 || status=$?
cat "$work/sound.txt"
[ "$status" -eq 0 ] || fail "over a sound installation the README's loop exited with $status"
check_delivery "$work/base" "$work/sent" 1

# A bundle larger than the loop's 16384-byte chunks, in a log of 32 KiB
# slots: the loop stops at the failed GetUploadChunk.
make_installation "$work/big"
rm -f "$work/big/components/ek/events_v1.log"
"$tool" settings open --in "$work/big/components/ek/set.xml" --out - |
  sed 's|<BundleSize>1024</BundleSize>|<BundleSize>32768</BundleSize>|' > "$work/big-settings.xml"
"$tool" settings seal --in "$work/big-settings.xml" --out "$work/big/components/ek/set.xml" >/dev/null
rm "$work/big-settings.xml"
"$tool" log create --base "$work/big" --guid 1 >/dev/null
head -c 20000 /dev/urandom > "$work/big-payload"
"$tool" log add --base "$work/big" --guid 1 "$work/big-payload" >/dev/null
mkdir -p "$work/big-sent"
status=0
LOOP_BASE="$work/big/" LOOP_OUT="$work/big-sent" "$work/host" > "$work/big.txt" 2>&1 || status=$?
cat "$work/big.txt"
[ "$status" -eq 1 ] || fail "over a bundle larger than its chunks the README's loop exited with $status, not 1"
grep -q '^loop ended with 0x80004005$' "$work/big.txt" ||
  fail "over a bundle larger than its chunks the README's loop did not end with GetUploadChunk's E_FAIL"
echo "the README's host loop ends a sound cycle and a failing one cleanly"
