#!/usr/bin/env bash
# Installs the dependencies, builds the library and the dvmovie client, and runs
# the client on the bundled offline data. Arguments go to the client; without
# any it prints the detail record of tt0111161.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh >&2
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo >&2
# The client alone (and the libraries it links): tests, benchmarks and the
# bindings are the test command's.
cmake --build build/release --target dvmovie_cli -j "$(nproc 2>/dev/null || echo 2)" >&2
if [ "$#" -eq 0 ]; then set -- detail tt0111161; fi
exec build/release/tools/dvmovie "$@"
