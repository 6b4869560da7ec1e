# The ARM targets of the cross builds, read by install-deps.sh and cross.sh:
# each Debian architecture with its GNU triplet (the cross compiler's prefix
# and the name of its file in cmake/toolchains/) and qemu's user-mode emulator.
# shellcheck shell=bash
CROSS_ARCHES=(arm64 armhf)
cross_triplet() { case $1 in arm64) echo aarch64-linux-gnu ;; armhf) echo arm-linux-gnueabihf ;; esac; }
cross_qemu() { case $1 in arm64) echo qemu-aarch64-static ;; armhf) echo qemu-arm-static ;; esac; }
