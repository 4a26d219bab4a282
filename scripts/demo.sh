#!/usr/bin/env bash
# The main job: installs what is missing, builds the zodezazo command (and the
# component it drives), and runs the demo: a whole upload cycle through the
# registered component against the reference receiver. Arguments go to the
# demo, e.g. scripts/demo.sh --bundles 300 --dir /tmp/demo
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target zodezazo -j "$(nproc 2>/dev/null || echo 2)"
exec build/tools/zodezazo demo "$@"
