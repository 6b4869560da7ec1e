#!/usr/bin/env bash
# Installs the build into a temporary prefix, then builds a small application
# against it twice: through find_package(dvmovie) and through pkg-config.
#
# A cross build names in the environment what builds and runs programs of its
# target: DVMOVIE_CROSS_TOOLCHAIN (its CMake toolchain file),
# DVMOVIE_CROSS_CC (its C compiler with the build's link flags),
# DVMOVIE_CROSS_RUN (the emulator command), and PKG_CONFIG_LIBDIR (the
# target's pkg-config files, where yyjson's is).
set -euo pipefail
build=$1 source=$2 canned=$3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cmake --install "$build" --prefix "$tmp/prefix" >/dev/null
test -f "$tmp/prefix/include/dvmovie.h"
libdir=$(dirname "$(find "$tmp/prefix" -name 'libdvmovie.so' | head -n 1)")
pc=$(find "$tmp/prefix" -name dvmovie.pc | head -n 1)
test -n "$pc"

cross=()
if [ -n "${DVMOVIE_CROSS_TOOLCHAIN:-}" ]; then
    # The toolchain searches the target's root only; the prefix becomes one too.
    cross=(-DCMAKE_TOOLCHAIN_FILE="$DVMOVIE_CROSS_TOOLCHAIN" -DCMAKE_FIND_ROOT_PATH="$tmp/prefix")
fi
read -r -a run <<<"${DVMOVIE_CROSS_RUN:-}"
read -r -a cc <<<"${DVMOVIE_CROSS_CC:-cc}"

cmake -S "$source/consumer" -B "$tmp/consumer" -DCMAKE_PREFIX_PATH="$tmp/prefix" "${cross[@]}" >/dev/null
cmake --build "$tmp/consumer" >/dev/null
out=$(LD_LIBRARY_PATH=$libdir "${run[@]}" "$tmp/consumer/consumer" "$canned")
echo "find_package: $out"

PKG_CONFIG_PATH=$(dirname "$pc") "${cc[@]}" "$source/consumer/main.c" -o "$tmp/pc-consumer" \
    $(PKG_CONFIG_PATH=$(dirname "$pc") pkg-config --cflags --libs dvmovie)
out2=$(LD_LIBRARY_PATH=$libdir "${run[@]}" "$tmp/pc-consumer" "$canned")
echo "pkg-config: $out2"
[ "$out" = "$out2" ] && [[ "$out" == *"1994 movie" ]]
