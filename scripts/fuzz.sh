#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer in build/fuzz and runs each for SECONDS (default
# 30), all at once. Exits non-zero on any crash, leak, timeout or sanitizer
# report; the input that caused it is left in build/fuzz/artifacts.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]
#   DVMOVIE_FUZZ_BUILD=build/other scripts/fuzz.sh    (another build directory)
#
# Without targets, every one runs: the three document readers, the canned
# backend's GET and POST sides, the base URL setter, the text functions and
# whole fetch operations through a fuzzed backend.
#
# Seeds are the small files in fuzz/corpus/<target>/; the readers also get
# large ones made here (100,000 open brackets, as many nested arrays, a body of
# about 20 MB). What the fuzzer finds new goes to build/fuzz/corpus/<target>/,
# never into the committed seeds, and is fuzzed again by the next run.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-30}
shift || true
jobs=$(nproc 2>/dev/null || echo 2)
build=${DVMOVIE_FUZZ_BUILD:-build/fuzz}
readers=(fuzz_basic_doc fuzz_detail_doc fuzz_trans_doc)
others=(fuzz_canned_get fuzz_canned_post fuzz_set_host fuzz_text fuzz_fetch)
if [ $# -gt 0 ]; then targets=("$@"); else targets=("${readers[@]}" "${others[@]}"); fi
is_reader() { [[ " ${readers[*]} " == *" $1 "* ]]; }
# Longest input per target: the readers hold the bracket seeds whole; a
# request body of repeated ids already makes a canned answer of megabytes.
declare -A max_len=(
    [fuzz_canned_get]=4096 [fuzz_canned_post]=4096 [fuzz_set_host]=1024
    [fuzz_text]=16384 [fuzz_fetch]=65536
)
# The seed of each target that the 20 MB body repeats: one title object.
declare -A element=(
    [fuzz_basic_doc]=fuzz/corpus/fuzz_basic_doc/object-full.json
    [fuzz_detail_doc]=fuzz/corpus/fuzz_detail_doc/object-full.json
    [fuzz_trans_doc]=fuzz/corpus/fuzz_trans_doc/object-title.json
)
big_bytes=$((20 * 1024 * 1024))

CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DDVMOVIE_FUZZ=ON -DDVMOVIE_SANITIZE=ON -DDVMOVIE_BUILD_TESTS=OFF \
    -DDVMOVIE_BUILD_TOOLS=OFF -DDVMOVIE_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target "${targets[@]}"

# An array of copies of one object, just over big_bytes. The object reaches awk
# through the environment, where its backslashes stay as they are.
make_big_body() {
    local one
    one=$(tr -d '\n' < "$1")
    BIG_ELEMENT=$one BIG_COPIES=$((big_bytes / (${#one} + 1) + 1)) awk 'BEGIN {
        s = ENVIRON["BIG_ELEMENT"]; n = ENVIRON["BIG_COPIES"] + 0
        printf "["
        for (i = 0; i < n; i++) printf "%s%s", (i ? "," : ""), s
        printf "]"
    }' > "$2"
}

rm -rf "$build/artifacts" "$build/big" "$build/huge"
mkdir -p "$build/artifacts"
for t in "${targets[@]}"; do
    mkdir -p "$build/corpus/$t"
    is_reader "$t" || continue
    mkdir -p "$build/big/$t" "$build/huge/$t"
    head -c 100000 /dev/zero | tr '\0' '[' > "$build/big/$t/open-brackets.json"
    { head -c 100000 /dev/zero | tr '\0' '['; head -c 100000 /dev/zero | tr '\0' ']'; } \
        > "$build/big/$t/nested-arrays.json"
    make_big_body "${element[$t]}" "$build/huge/$t/body-20mb.json"
done

# Each reader first runs the 20 MB body once, whole (a file named on the
# command line is run as it is), with room for it under AddressSanitizer and
# every target at once. Then it fuzzes the other seeds: a 20 MB unit in the
# corpus would slow every round of mutation down to a few runs a second, so
# -max_len stays at 256 KB, which still holds the bracket seeds whole.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
run_target() {
    local t=$1 bin=$build/fuzz/$1
    local seeds=("$build/corpus/$t" "fuzz/corpus/$t")
    if is_reader "$t"; then
        "$bin" -rss_limit_mb=4096 -timeout=120 -artifact_prefix="$build/artifacts/$t-" \
            "$build/huge/$t/body-20mb.json" || return
        seeds+=("$build/big/$t")
    fi
    "$bin" -max_total_time="$seconds" -max_len="${max_len[$t]:-262144}" -rss_limit_mb=2048 \
        -timeout=20 -dict=fuzz/dvmovie.dict -print_final_stats=1 \
        -artifact_prefix="$build/artifacts/$t-" "${seeds[@]}"
}
pids=()
for t in "${targets[@]}"; do
    run_target "$t" > "$build/$t.log" 2>&1 &
    pids+=($!)
done

failed=0
for i in "${!targets[@]}"; do
    t=${targets[$i]}
    if wait "${pids[$i]}"; then
        printf '%s: clean, %s runs\n' "$t" "$(grep -o 'stat::number_of_executed_units: *[0-9]*' \
            "$build/$t.log" | grep -o '[0-9]*$')"
    else
        failed=1
        printf '%s: FAILED, see %s\n' "$t" "$build/$t.log"
        tail -n 40 "$build/$t.log"
    fi
done
if [ -n "$(ls -A "$build/artifacts")" ]; then
    failed=1
    echo "fuzzer artifacts:"
    ls -l "$build/artifacts"
fi
exit "$failed"
