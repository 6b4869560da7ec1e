#!/usr/bin/env bash
# Installs the build into a temporary prefix, then builds a small application
# against it twice: through find_package(dvmovie) and through pkg-config.
set -euo pipefail
build=$1 source=$2 canned=$3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cmake --install "$build" --prefix "$tmp/prefix" >/dev/null
test -f "$tmp/prefix/include/dvmovie.h"
libdir=$(dirname "$(find "$tmp/prefix" -name 'libdvmovie.so' | head -n 1)")
pc=$(find "$tmp/prefix" -name dvmovie.pc | head -n 1)
test -n "$pc"

cmake -S "$source/consumer" -B "$tmp/consumer" -DCMAKE_PREFIX_PATH="$tmp/prefix" >/dev/null
cmake --build "$tmp/consumer" >/dev/null
out=$(LD_LIBRARY_PATH=$libdir "$tmp/consumer/consumer" "$canned")
echo "find_package: $out"

PKG_CONFIG_PATH=$(dirname "$pc") cc "$source/consumer/main.c" -o "$tmp/pc-consumer" \
    $(PKG_CONFIG_PATH=$(dirname "$pc") pkg-config --cflags --libs dvmovie)
out2=$(LD_LIBRARY_PATH=$libdir "$tmp/pc-consumer" "$canned")
echo "pkg-config: $out2"
[ "$out" = "$out2" ] && [[ "$out" == *"1994 movie" ]]
