#!/usr/bin/env bash
# Installs everything that building, testing, fuzzing and benchmarking dvmovie
# needs, from Debian's packages. Safe to run again: what is there is left alone.
# With --cross it installs only what the ARM builds of scripts/cross.sh need.
#
# yyjson 0.12: Debian 12 has no package of it, but the unstable suite's
# libyyjson0/libyyjson-dev 0.12 depend only on libc6 (>= 2.14). When neither
# pkg-config nor this system's apt offers 0.12 or newer, the two packages are
# downloaded from the unstable suite of the mirror this machine's apt already
# uses, through a throw-away apt state with signature checks on, and installed
# with dpkg.
set -euo pipefail

log() { printf 'install-deps: %s\n' "$*"; }

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null 2>&1 || { log "run as root or install sudo"; exit 1; }
    SUDO="sudo"
fi
export DEBIAN_FRONTEND=noninteractive

# missing_of PKG...: those of the packages that are not installed.
missing_of() {
    local p
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || echo "$p"
    done
}

apt_updated=0
apt_update() {
    if [ "$apt_updated" -eq 0 ]; then
        log "apt-get update"
        $SUDO apt-get update -qq
        apt_updated=1
    fi
}

# install_packages WHAT PKG...: installs those of the packages that are missing
# (updating apt's indexes once first); WHAT names them in the log.
install_packages() {
    local what=$1 missing; shift
    mapfile -t missing < <(missing_of "$@")
    if [ "${#missing[@]}" -gt 0 ]; then
        apt_update
        log "apt-get install ${missing[*]}"
        $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
    else
        log "$what already installed"
    fi
}

# yyjson_version_ok V: V is a version, 0.12 or newer.
yyjson_version_ok() { [ -n "$1" ] && [ "$1" != "(none)" ] && dpkg --compare-versions "$1" ge 0.12; }

# unstable_apt_state DIR STATUS: a throw-away apt state in DIR that reads the
# unstable suite from the Debian mirror this machine already uses (the first
# source that serves the release's own suite, not -security, -updates or
# backports), with signature checks, and STATUS as dpkg's status file. Sets
# APT_OPTS, the options that point apt at it; downloads go to DIR/debs.
unstable_apt_state() {
    local tmp=$1 status=$2 codename mirror keyring=/usr/share/keyrings/debian-archive-keyring.gpg
    codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
    mirror=$(apt-cache policy 2>/dev/null \
        | awk -v s="$codename/main" '$2 ~ /^https?:\/\// && $3 == s {print $2; exit}')
    [ -n "$mirror" ] || { log "no Debian mirror for suite '$codename' found in this machine's apt sources"; exit 1; }
    [ -r "$keyring" ] || { log "missing $keyring (package debian-archive-keyring)"; exit 1; }
    chmod 755 "$tmp"
    mkdir -p "$tmp/state/lists/partial" "$tmp/cache/archives/partial" "$tmp/parts" "$tmp/debs"
    chown _apt "$tmp/debs" 2>/dev/null || true  # lets apt download without its root warning
    echo "deb [signed-by=$keyring] $mirror unstable main" >"$tmp/sources.list"
    APT_OPTS=(
        -o "Dir::State=$tmp/state"
        -o "Dir::State::status=$status"
        -o "Dir::Cache=$tmp/cache"
        -o "Dir::Etc::SourceList=$tmp/sources.list"
        -o "Dir::Etc::SourceParts=$tmp/parts"
        -o "APT::Get::List-Cleanup=0"
    )
    log "fetching the unstable package index from $mirror (temporary apt state in $tmp)"
}

# ---- cross dependencies (--cross: these only) ---------------------------
# For the builds of scripts/cross.sh: Debian's cross compilers for 64-bit and
# 32-bit ARM (the compilers of crossbuild-essential-arm64/-armhf, without its
# dpkg-cross, which nothing here uses and whose Perl modules would upgrade the
# host's perl) and qemu-user-static, installed as host packages. Nothing of the
# target architectures is installed into the system: each target gets a
# sysroot in build/sysroot-<arch>, holding yyjson 0.12 unpacked (dpkg -x) from
# the unstable suite's packages for that architecture, fetched through a
# throw-away apt state as above, and GoogleTest built from the sources in
# /usr/src/googletest with the target's toolchain file. Its lib/ links to the
# cross C library, so the sysroot is also the root qemu runs programs from.
. "$(dirname "$0")/cross-targets.sh"

install_cross() {
    local root; root=$(cd "$(dirname "$0")/.." && pwd)
    local pkgs=(cmake pkg-config googletest qemu-user-static) a
    for a in "${CROSS_ARCHES[@]}"; do pkgs+=("g++-$(cross_triplet "$a")"); done
    install_packages "cross compilers and qemu-user-static" "${pkgs[@]}"

    local fetch=() stamp triplet sysroot
    for a in "${CROSS_ARCHES[@]}"; do
        triplet=$(cross_triplet "$a")
        sysroot=$root/build/sysroot-$a
        if PKG_CONFIG_LIBDIR=$sysroot/usr/lib/$triplet/pkgconfig \
            pkg-config --atleast-version=0.12 yyjson 2>/dev/null; then
            log "yyjson for $a already in $sysroot"
        else
            fetch+=("$a")
        fi
    done
    if [ "${#fetch[@]}" -gt 0 ]; then fetch_cross_yyjson "$root" "${fetch[@]}"; fi

    # GoogleTest in a sysroot is current when its stamp names the sources and
    # the cross compiler it was built with.
    local gtest_v; gtest_v=$(dpkg-query -W -f='${Version}' googletest)
    for a in "${CROSS_ARCHES[@]}"; do
        triplet=$(cross_triplet "$a")
        sysroot=$root/build/sysroot-$a
        stamp="googletest $gtest_v, $($triplet-g++ -dumpfullversion)"
        if [ "$(cat "$sysroot/.gtest-stamp" 2>/dev/null)" = "$stamp" ]; then
            log "GoogleTest for $a already in $sysroot"
            continue
        fi
        log "building GoogleTest $gtest_v for $a into $sysroot"
        local gb=$root/build/gtest-$a
        rm -rf "$gb"
        cmake -S /usr/src/googletest -B "$gb" -DCMAKE_BUILD_TYPE=Release -DBUILD_GMOCK=OFF \
            -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/$triplet.cmake" \
            -DCMAKE_INSTALL_PREFIX="$sysroot/usr" -DCMAKE_INSTALL_LIBDIR="lib/$triplet" >/dev/null
        cmake --build "$gb" -j "$(nproc 2>/dev/null || echo 2)" >/dev/null
        cmake --install "$gb" >/dev/null
        rm -rf "$gb"
        echo "$stamp" >"$sysroot/.gtest-stamp"
    done
}

# fetch_cross_yyjson ROOT ARCH...: libyyjson0 and libyyjson-dev >= 0.12 of
# each architecture, from the unstable suite, unpacked into its sysroot.
fetch_cross_yyjson() {
    local root=$1; shift
    local tmp; tmp=$(mktemp -d)
    # shellcheck disable=SC2064  # the directory is known now
    trap "rm -rf '$tmp'" EXIT
    # Only the target architectures' indexes; the host's dpkg status is not read.
    : >"$tmp/status"
    unstable_apt_state "$tmp" "$tmp/status"
    local opts=("${APT_OPTS[@]}" -o "APT::Architecture=$1")
    local a v debs=()
    for a in "$@"; do opts+=(-o "APT::Architectures::=$a"); done
    log "package indexes for $*"
    apt-get "${opts[@]}" -qq update
    for a in "$@"; do
        v=$(apt-cache "${opts[@]}" policy "libyyjson-dev:$a" | awk '/Candidate:/ {print $2}')
        if ! yyjson_version_ok "$v"; then
            log "unstable offers no libyyjson-dev >= 0.12 for $a (found '${v:-none}')"
            exit 1
        fi
        debs+=("libyyjson0:$a=$v" "libyyjson-dev:$a=$v")
    done
    log "downloading ${debs[*]}"
    (cd "$tmp/debs" && apt-get "${opts[@]}" -qq download "${debs[@]}")
    local sysroot triplet deb
    for a in "$@"; do
        triplet=$(cross_triplet "$a")
        sysroot=$root/build/sysroot-$a
        rm -rf "$sysroot"
        mkdir -p "$sysroot"
        for deb in "$tmp"/debs/*_"$a".deb; do
            log "dpkg -x $(basename "$deb") $sysroot"
            dpkg -x "$deb" "$sysroot"
        done
        ln -s "/usr/$triplet/lib" "$sysroot/lib"
    done
    rm -rf "$tmp"
    trap - EXIT
}

if [ "${1:-}" = "--cross" ]; then
    install_cross
    exit 0
fi

# The clang runtime package carries the sanitizer and libFuzzer runtimes. The
# JetBrains annotations are the Java binding's nullability annotations, needed
# to compile it only; Maven and the two plugins a plain compile runs build the
# Java test project that takes the jar by its coordinates, offline, from
# Debian's repository of them (/usr/share/maven-repo). pytest runs the Python
# binding's tests, and venv installs its wheel into a fresh environment.
PACKAGES=(
    build-essential cmake pkg-config git binutils
    googletest libgtest-dev libgmock-dev
    clang libclang-rt-dev llvm
    libbenchmark-dev
    libcurl4-openssl-dev libcpp-httplib-dev libssl-dev zlib1g-dev openssl ca-certificates
    nghttp2-server  # nghttpd, the HTTP/2 server of libdvmovie_http's tests
    libsqlite3-dev
    valgrind locales
    doxygen help2man
    openjdk-17-jdk-headless junit5 libjetbrains-annotations-java
    maven libmaven-compiler-plugin-java libmaven-resources-plugin-java
    python3 python3-venv python3-pytest
)
install_packages "toolchain and libraries" "${PACKAGES[@]}"

# ---- yyjson 0.12 -------------------------------------------------------
if pkg-config --atleast-version=0.12 yyjson 2>/dev/null; then
    log "yyjson $(pkg-config --modversion yyjson) already installed"
    exit 0
fi

apt_update
if yyjson_version_ok "$(apt-cache policy libyyjson-dev 2>/dev/null | awk '/Candidate:/ {print $2}')"; then
    log "apt-get install libyyjson-dev (from this system's apt sources)"
    $SUDO apt-get install -y -qq libyyjson-dev
else
    tmp=$(mktemp -d)
    trap 'rm -rf "$tmp"' EXIT
    unstable_apt_state "$tmp" /var/lib/dpkg/status
    opts=("${APT_OPTS[@]}")
    apt-get "${opts[@]}" -qq update
    v=$(apt-cache "${opts[@]}" policy libyyjson-dev | awk '/Candidate:/ {print $2}')
    if ! yyjson_version_ok "$v"; then
        log "unstable offers no libyyjson-dev >= 0.12 (found '${v:-none}')"
        exit 1
    fi
    log "downloading libyyjson0 and libyyjson-dev $v"
    (cd "$tmp/debs" && apt-get "${opts[@]}" -qq download "libyyjson0=$v" "libyyjson-dev=$v")
    log "dpkg -i $(cd "$tmp/debs" && echo *.deb)"
    $SUDO dpkg -i "$tmp"/debs/*.deb
fi

pkg-config --atleast-version=0.12 yyjson || { log "yyjson 0.12 still not found by pkg-config"; exit 1; }
log "yyjson $(pkg-config --modversion yyjson) installed"
