#!/usr/bin/env bash
# Installs what is missing, builds the normal tree (build/) and runs the demo: a LORQ server and
# client over QUIC on loopback, two sessions, partial results and results streamed back.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$(nproc)" --target lorq-demo
build/examples/lorq-demo
