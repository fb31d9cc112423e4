#!/bin/sh
# SPDX-License-Identifier: MIT
# The kernel of the NFS test guest: Debian's current linux-image package for
# amd64, fetched with apt-get download and unpacked (only the kernel image
# and the module directories the guest can need) into a cache that outlives
# the test run, so a machine downloads it once per kernel version.
#
#   fetch_kernel.sh [CACHE]
#
# CACHE defaults to $TARNWICK_VM_CACHE, else /var/cache/tarnwick-vm. Prints
# the directory holding "vmlinuz" and "modules/" (the package's
# lib/modules/<release>/kernel tree). Without a package list (no mirror) the
# newest kernel already in the cache is used; with neither, the lists are
# fetched first (apt-get update).
set -eu

cache=${1:-${TARNWICK_VM_CACHE:-/var/cache/tarnwick-vm}}
mkdir -p "$cache"

# Parallel test runs on one machine share the cache.
exec 9>"$cache/.lock"
flock 9

newest_cached() {
    ls -d "$cache"/linux-image-*/ 2>/dev/null | sort -V | tail -n 1 | sed 's:/$::'
}

kernel_package() {
    apt-cache depends linux-image-amd64 2>/dev/null |
        awk '$1 == "Depends:" && $2 ~ /^linux-image-/ { print $2; exit }'
}

package=$(kernel_package)
if [ -z "$package" ] && [ -z "$(newest_cached)" ]; then
    # A machine whose package lists were never fetched.
    apt-get update >/dev/null 2>&1 || true
    package=$(kernel_package)
fi
if [ -z "$package" ]; then
    found=$(newest_cached)
    if [ -n "$found" ] && [ -f "$found/vmlinuz" ]; then
        echo "$found"
        exit 0
    fi
    echo "fetch_kernel.sh: apt-cache knows no linux-image-amd64 (run apt-get update)" >&2
    exit 1
fi
version=$(apt-cache policy "$package" | awk '$1 == "Candidate:" { print $2 }')
target="$cache/${package}_${version}"
if [ -f "$target/vmlinuz" ]; then
    echo "$target"
    exit 0
fi

work="$cache/.unpack.$$"
rm -rf "$work"
mkdir -p "$work/debs"
trap 'rm -rf "$work"' EXIT
# apt-get download runs as _apt when it can; a root-only directory makes it
# fall back to root, which is fine for a download.
chmod 700 "$work/debs"
if ! (cd "$work/debs" && apt-get download "$package" >/dev/null 2>&1); then
    echo "fetch_kernel.sh: apt-get download $package failed" >&2
    exit 1
fi
deb=$(ls "$work"/debs/*.deb)
# Network drivers, virtio and the NFS client with everything it can depend
# on; the test picks its modules from here by their dependency lists.
dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$work" --wildcards \
    './boot/vmlinuz-*' \
    './lib/modules/*/kernel/drivers/virtio/*' \
    './lib/modules/*/kernel/drivers/net/virtio_net.ko' \
    './lib/modules/*/kernel/drivers/net/net_failover.ko' \
    './lib/modules/*/kernel/net/core/*' \
    './lib/modules/*/kernel/net/sunrpc/*' \
    './lib/modules/*/kernel/net/dns_resolver/*' \
    './lib/modules/*/kernel/fs/nfs/*' \
    './lib/modules/*/kernel/fs/nfs_common/*' \
    './lib/modules/*/kernel/fs/fscache/*' \
    './lib/modules/*/kernel/fs/netfs/*' \
    './lib/modules/*/kernel/fs/lockd/*'
mkdir -p "$work/out"
mv "$work"/boot/vmlinuz-* "$work/out/vmlinuz"
mv "$work"/lib/modules/*/kernel "$work/out/modules"
# The finished tree appears under its final name in one step.
rm -rf "$target"
mv "$work/out" "$target"
echo "$target"
