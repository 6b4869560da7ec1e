#!/usr/bin/env bash
# Installs everything that building, testing, fuzzing and benchmarking dvmovie
# needs, from Debian's packages. Safe to run again: what is there is left alone.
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

# The clang runtime package carries the sanitizer and libFuzzer runtimes.
PACKAGES=(
    build-essential cmake pkg-config git binutils
    googletest libgtest-dev libgmock-dev
    clang libclang-rt-dev llvm
    libbenchmark-dev
    libcurl4-openssl-dev libcpp-httplib-dev libssl-dev zlib1g-dev openssl ca-certificates
    valgrind
    doxygen
)

missing=()
for p in "${PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$p")
    fi
done

apt_updated=0
apt_update() {
    if [ "$apt_updated" -eq 0 ]; then
        log "apt-get update"
        $SUDO apt-get update -qq
        apt_updated=1
    fi
}

if [ "${#missing[@]}" -gt 0 ]; then
    apt_update
    log "apt-get install ${missing[*]}"
    $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
    log "toolchain and libraries already installed"
fi

# ---- yyjson 0.12 -------------------------------------------------------
if pkg-config --atleast-version=0.12 yyjson 2>/dev/null; then
    log "yyjson $(pkg-config --modversion yyjson) already installed"
    exit 0
fi

candidate_ok() {
    local v
    v=$(apt-cache policy libyyjson-dev 2>/dev/null | awk '/Candidate:/ {print $2}')
    [ -n "$v" ] && [ "$v" != "(none)" ] && dpkg --compare-versions "$v" ge 0.12
}

apt_update
if candidate_ok; then
    log "apt-get install libyyjson-dev (from this system's apt sources)"
    $SUDO apt-get install -y -qq libyyjson-dev
else
    # The Debian mirror this machine already uses: the first source that serves
    # the release's own suite (not -security, -updates or backports).
    codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
    mirror=$(apt-cache policy 2>/dev/null \
        | awk -v s="$codename/main" '$2 ~ /^https?:\/\// && $3 == s {print $2; exit}')
    if [ -z "$mirror" ]; then
        log "no Debian mirror for suite '$codename' found in this machine's apt sources"
        exit 1
    fi
    keyring=/usr/share/keyrings/debian-archive-keyring.gpg
    [ -r "$keyring" ] || { log "missing $keyring (package debian-archive-keyring)"; exit 1; }

    tmp=$(mktemp -d)
    trap 'rm -rf "$tmp"' EXIT
    chmod 755 "$tmp"
    mkdir -p "$tmp/state/lists/partial" "$tmp/cache/archives/partial" "$tmp/parts" "$tmp/debs"
    chown _apt "$tmp/debs" 2>/dev/null || true  # lets apt download without its root warning
    echo "deb [signed-by=$keyring] $mirror unstable main" >"$tmp/sources.list"
    opts=(
        -o "Dir::State=$tmp/state"
        -o "Dir::State::status=/var/lib/dpkg/status"
        -o "Dir::Cache=$tmp/cache"
        -o "Dir::Etc::SourceList=$tmp/sources.list"
        -o "Dir::Etc::SourceParts=$tmp/parts"
        -o "APT::Get::List-Cleanup=0"
    )
    log "fetching the unstable package index from $mirror (temporary apt state in $tmp)"
    apt-get "${opts[@]}" -qq update
    v=$(apt-cache "${opts[@]}" policy libyyjson-dev | awk '/Candidate:/ {print $2}')
    if [ -z "$v" ] || [ "$v" = "(none)" ] || ! dpkg --compare-versions "$v" ge 0.12; then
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
