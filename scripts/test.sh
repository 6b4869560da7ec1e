#!/usr/bin/env bash
# Installs the dependencies, then builds and runs every test twice: a normal
# build, and one under AddressSanitizer and UndefinedBehaviorSanitizer (clang).
# The normal build's tests include the allocation-failure campaign (its
# figures are printed) and run once more under valgrind's memcheck. When fuzz/
# is present, each fuzz target also runs for a bounded time. Before fuzzing, the
# ARM cross builds run their suites under qemu (scripts/cross.sh), and the
# normal build's jar is made again with their natives and its tests rerun.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)

bash scripts/install-deps.sh

step() { printf '\n==== %s\n' "$*"; }

step "normal build"
# The jar carries the ARM natives only from the last step on, once they are built.
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDVMOVIE_JAVA_NATIVES=
cmake --build build/release -j "$jobs"
ctest --test-dir build/release --output-on-failure -j "$jobs"
grep -h 'failure points covered' build/release/Testing/Temporary/LastTest.log || true
# The reference pages of the public headers, and the Java binding's javadoc under
# doclint: an undocumented declaration fails here.
cmake --build build/release --target docs java_docs

step "valgrind memcheck of the normal build's tests"
bash scripts/valgrind.sh build/release

step "AddressSanitizer + UndefinedBehaviorSanitizer build"
CC=clang CXX=clang++ cmake -S . -B build/asan -DCMAKE_BUILD_TYPE=Debug -DDVMOVIE_SANITIZE=ON \
    -DDVMOVIE_BUILD_BENCH=OFF
cmake --build build/asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1 \
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    ctest --test-dir build/asan --output-on-failure -j "$jobs"

step "ARM targets under emulation: arm64 and armhf (scripts/cross.sh)"
bash scripts/cross.sh --host-build build/release

step "the jar with the ARM builds' natives"
cmake -S . -B build/release \
    -DDVMOVIE_JAVA_NATIVES="linux-aarch64=build/cross-arm64;linux-armhf=build/cross-armhf"
cmake --build build/release -j "$jobs"
ctest --test-dir build/release --output-on-failure -R '^java_JarTest$'

if [ -f fuzz/CMakeLists.txt ]; then
    step "fuzzing"
    bash scripts/fuzz.sh "${DVMOVIE_FUZZ_SECONDS:-30}"
fi
step "all tests passed"
