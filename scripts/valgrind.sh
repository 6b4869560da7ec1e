#!/usr/bin/env bash
# Runs the test programs of a normal (non-sanitizer) build under valgrind's
# memcheck: invalid reads and writes, uses of uninitialised values, bad frees,
# and definite or indirect leaks all fail the run.
#
#   scripts/valgrind.sh [BUILD_DIR]      (default build/release)
#
# The build must exist (scripts/test.sh makes build/release). The gtest program
# runs in shards, all at once; the command-line client that its tests start is
# followed into (--trace-children) and checked too. valgrind writes its reports
# to BUILD_DIR/valgrind/<pid>.log, never to the programs' own output, which the
# client's tests compare.
#
# The answer store's program (when the build has it) runs in shards of its own,
# its writer processes followed into as well, all but StoreFile.KilledWhileWriting:
# its 230 writers die by SIGKILL, whose logs end before valgrind's summary.
#
# The allocation-failure injector of the test programs replaces malloc, and so
# does memcheck: under valgrind memcheck's allocator wins, the injector sees no
# allocation, reports itself unavailable and its tests skip (as in the
# sanitizer build). The allocation-failure campaign (dvmovie_campaign), which
# is nothing but such tests, is not run here; it counts live blocks itself.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build/release}
jobs=$(nproc 2>/dev/null || echo 2)
logs=$build/valgrind
for p in "$build/tests/dvmovie_tests" "$build/tests/dvmovie_c_header"; do
    [ -x "$p" ] || { echo "valgrind.sh: $p missing: build $build first" >&2; exit 2; }
done
command -v valgrind >/dev/null || { echo "valgrind.sh: valgrind not installed" >&2; exit 2; }
rm -rf "$logs"
mkdir -p "$logs"

vg=(valgrind --tool=memcheck --leak-check=full --error-exitcode=1
    --errors-for-leak-kinds=definite,indirect --trace-children=yes
    --log-file="$logs/%p.log")

start=$(date +%s)
names=()
pids=()
for ((i = 0; i < jobs; i++)); do
    GTEST_TOTAL_SHARDS=$jobs GTEST_SHARD_INDEX=$i \
        "${vg[@]}" "$build/tests/dvmovie_tests" --gtest_brief=1 > "$logs/shard-$i.out" 2>&1 &
    names+=("dvmovie_tests shard $i")
    pids+=($!)
done
"${vg[@]}" "$build/tests/dvmovie_c_header" > "$logs/c_header.out" 2>&1 &
names+=("dvmovie_c_header")
pids+=($!)
store=$build/tests/store/dvmovie_store_tests
if [ -x "$store" ]; then
    store_shards=3
    for ((i = 0; i < store_shards; i++)); do
        GTEST_TOTAL_SHARDS=$store_shards GTEST_SHARD_INDEX=$i \
            "${vg[@]}" "$store" --gtest_brief=1 --gtest_filter='-StoreFile.KilledWhileWriting' \
            > "$logs/store-$i.out" 2>&1 &
        names+=("dvmovie_store_tests shard $i")
        pids+=($!)
    done
fi

failed=0
for i in "${!pids[@]}"; do
    if ! wait "${pids[$i]}"; then
        failed=1
        echo "valgrind: ${names[$i]} FAILED"
    fi
done
# Every process valgrind watched, the client's included, must end clean.
bad=$(grep -L 'ERROR SUMMARY: 0 errors' "$logs"/*.log || true)
if [ -n "$bad" ]; then
    failed=1
    for f in $bad; do
        echo "valgrind: errors in $f"
        grep -E '^==[0-9]+== (Invalid|Conditional|Use of|Mismatched|.*definitely lost|.*indirectly lost|ERROR SUMMARY)' "$f" | head -20
    done
fi
if [ "$failed" -ne 0 ]; then
    for f in "$logs"/shard-*.out "$logs"/c_header.out "$logs"/store-*.out; do
        grep -q 'FAILED' "$f" 2>/dev/null && { echo "--- $f"; tail -n 30 "$f"; }
    done
    exit 1
fi
echo "valgrind: clean, $(ls "$logs"/*.log | wc -l) processes checked in $(( $(date +%s) - start )) s"
