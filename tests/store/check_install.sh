#!/usr/bin/env bash
# Installs the build into a temporary prefix, then builds a small application
# against the installed store twice, through find_package(dvmovie_store) and
# through pkg-config, and runs both.
set -euo pipefail
build=$1 source=$2 canned=$3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cmake --install "$build" --prefix "$tmp/prefix" >/dev/null
test -f "$tmp/prefix/include/dvmovie_store.h"
libdir=$(dirname "$(find "$tmp/prefix" -name 'libdvmovie_store.so' | head -n 1)")
pcdir=$(dirname "$(find "$tmp/prefix" -name dvmovie_store.pc | head -n 1)")

cmake -S "$source/consumer" -B "$tmp/consumer" -DCMAKE_PREFIX_PATH="$tmp/prefix" >/dev/null
cmake --build "$tmp/consumer" >/dev/null
out=$(LD_LIBRARY_PATH=$libdir "$tmp/consumer/consumer" "$canned" "$tmp/a.db")
echo "find_package: $out"

cc "$source/consumer/main.c" -o "$tmp/pc-consumer" \
    $(PKG_CONFIG_PATH=$pcdir pkg-config --cflags --libs dvmovie_store)
out2=$(LD_LIBRARY_PATH=$libdir "$tmp/pc-consumer" "$canned" "$tmp/b.db")
echo "pkg-config: $out2"
[ "$out" = "$out2" ] && [ "$out" = "The Shawshank Redemption 1994 stored" ]
