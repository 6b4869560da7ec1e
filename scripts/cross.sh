#!/usr/bin/env bash
# Builds dvmovie for the ARM processors it ships to and tests it there under
# qemu's user-mode emulation: 64-bit ARM (arm64, aarch64-linux-gnu) and 32-bit
# ARM (armhf, arm-linux-gnueabihf), with Debian's cross compilers.
#
#   scripts/cross.sh [--host-build DIR] [--full-campaign] [TARGET...]
#
# TARGET: arm64, armhf (default both).
#
# For each target: the normal build (build/cross-TARGET) with its CTest suite
# run under the emulator, then the client's output on the bundled data
# compared byte for byte with the host's: every bundled title through every
# command. The host's client comes from --host-build DIR (a host build that
# holds tools/dvmovie, as scripts/test.sh passes build/release), else from a
# host build of the library and the client made here (build/cross-host).
#
# Under emulation the allocation-failure campaign runs every scenario except
# Campaign.DetailBatches: the host's run covers it, and under qemu it alone
# takes longer than all the rest of the suite. --full-campaign runs it too.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc 2>/dev/null || echo 2)
campaign_filter='-Campaign.DetailBatches'

host_build=""
targets=()
while [ $# -gt 0 ]; do
    case $1 in
        --host-build) host_build=${2:?--host-build needs a directory}; shift 2 ;;
        --host-build=*) host_build=${1#*=}; shift ;;
        --full-campaign) campaign_filter=''; shift ;;
        arm64 | armhf) targets+=("$1"); shift ;;
        *) echo "usage: scripts/cross.sh [--host-build DIR] [--full-campaign] [arm64] [armhf]" >&2; exit 2 ;;
    esac
done
[ "${#targets[@]}" -gt 0 ] || targets=(arm64 armhf)

. scripts/cross-targets.sh

started=$SECONDS
step_start=$SECONDS
step() { printf '\n==== %s\n' "$*"; step_start=$SECONDS; }
took() { printf 'cross: %s took %d s\n' "$1" $((SECONDS - step_start)); }

step "cross dependencies"
bash scripts/install-deps.sh
bash scripts/install-deps.sh --cross
took "dependencies"

if [ -z "$host_build" ]; then
    step "host client for the comparison"
    host_build=build/cross-host
    cmake -S . -B "$host_build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDVMOVIE_BUILD_TESTS=OFF \
        -DDVMOVIE_BUILD_BENCH=OFF >/dev/null
    cmake --build "$host_build" -j "$jobs" --target dvmovie_cli
    took "host client"
fi
case $host_build in /*) host_client=$host_build/tools/dvmovie ;; *) host_client=$root/$host_build/tools/dvmovie ;; esac
[ -x "$host_client" ] || { echo "cross: no host client at $host_client" >&2; exit 1; }

# The bundled titles, and the command lines every one of them goes through.
canned=$root/canned
ids=()
for f in "$canned"/basic-tt*.json; do
    id=${f##*/basic-}
    ids+=("${id%.json}")
done
command_lines() {
    local id all="${ids[*]}"
    for id in "${ids[@]}"; do
        echo "is-movie $id"
        echo "basic $id"
        echo "basic $id --lang de-DE"
        echo "--pretty basic $id"
        echo "detail $id"
        echo "detail $id --lang de-DE --pretty"
        for s in cast pictures providers videos cast,videos all; do echo "detail $id --sections $s"; done
        echo "basics $id"
        echo "details $id"
        echo "details $id --sections pictures,providers"
        echo "translations $id"
        echo "translations $id --part1 de --part2 DE"
    done
    echo "basics $all"
    echo "details $all"
    echo "translations $all"
    echo "--pretty basics $all"
    echo "--pretty details $all"
    echo "--pretty translations $all"
    # What is not a movie, what is not there, what fails.
    echo "is-movie tt9999999"
    echo "is-movie tt90000000000"
    echo "basic tt0000001"
    echo "detail tt0000001"
    echo "details tt0111161 tt0000001"
    echo "basic"
    echo "detail tt0111161 --sections bogus"
    echo "--stub basic tt0111161"
    echo "--version"
    echo "--help"
}

# compare TARGET: every command line through the host's client and the
# target's, on the same data directory: standard output, standard error and
# the exit status must be the same bytes.
compare() {
    local t=$1 n=0 bad=0 line side words backend cmd
    local run=("/usr/bin/$(cross_qemu "$t")" -L "$root/build/sysroot-$t" "$root/build/cross-$t/tools/dvmovie")
    out=$(mktemp -d)
    trap 'rm -rf "$out"' EXIT
    while IFS= read -r line; do
        read -r -a words <<<"$line"
        case ${words[0]} in
            --stub | --version | --help) backend=() ;;
            *) backend=(--canned "$canned") ;;
        esac
        for side in host target; do
            cmd=("$host_client")
            [ "$side" = target ] && cmd=("${run[@]}")
            set +e
            "${cmd[@]}" "${backend[@]}" "${words[@]}" >"$out/$side.out" 2>"$out/$side.err"
            echo "exit status $?" >>"$out/$side.err"
            set -e
        done
        n=$((n + 1))
        if ! cmp -s "$out/host.out" "$out/target.out" || ! cmp -s "$out/host.err" "$out/target.err"; then
            bad=$((bad + 1))
            echo "cross: $t differs from the host: dvmovie $line"
            diff -u "$out/host.out" "$out/target.out" | head -n 20 || true
            diff -u "$out/host.err" "$out/target.err" | head -n 20 || true
        fi
    done < <(command_lines)
    rm -rf "$out"
    trap - EXIT
    if [ "$bad" -gt 0 ]; then
        echo "cross: $bad of $n command lines differ on $t" >&2
        return 1
    fi
    echo "cross: $n command lines over ${#ids[@]} titles print byte for byte the host's output on $t"
}

for t in "${targets[@]}"; do
    build=build/cross-$t
    step "$t: build ($(cross_triplet "$t"))"
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/$(cross_triplet "$t").cmake" \
        -DDVMOVIE_BUILD_BENCH=OFF -DDVMOVIE_CAMPAIGN_FILTER="$campaign_filter" >/dev/null
    cmake --build "$build" -j "$jobs"
    took "$t build"

    step "$t: tests under $(cross_qemu "$t")"
    ctest --test-dir "$build" --output-on-failure -j "$jobs"
    grep -h 'failure points covered' "$build/Testing/Temporary/LastTest.log" || true
    took "$t tests"

    step "$t: the client's output against the host's"
    compare "$t"
    took "$t comparison"
done
printf '\ncross: %s tested in %d s\n' "${targets[*]}" $((SECONDS - started))
