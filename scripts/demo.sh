#!/usr/bin/env bash
# Installs what is missing, builds the normal tree (build/) and runs the demo: a LORQ server and
# client in one C program over QUIC on loopback, two sessions, partial results and results
# streamed back, with a throwaway certificate written first.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$(nproc)" --target lorq-demo lorq-demo-certificate
tls_dir=$(mktemp -d)
trap 'rm -rf "$tls_dir"' EXIT
build/examples/lorq-demo-certificate "$tls_dir"
build/examples/lorq-demo "$tls_dir"
