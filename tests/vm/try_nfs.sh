#!/bin/bash
# SPDX-License-Identifier: MIT
# scripts/try --nfs: watch this project's mount make real NFS mounts in a
# virtual machine (NFSv4.2 by default, over IPv6, with nconnect=2, and
# NFSv3), and its umount take one away. Boots the NFS test guest (tests/vm) once with a short
# demonstration: the host side (rpcbind and nfs-ganesha exporting a scratch
# directory) and qemu run inside a throwaway sandbox with its own network,
# so nothing on this machine changes. The guest's console is shown as it
# comes: "@@" lines are the test init's reports.
#
#   tests/vm/try_nfs.sh BUILD_DIR        (run as root; scripts/try --nfs)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=$(cd "$1" && pwd)
ninja -C "$build" mount umount sandbox nfs_test_server mount_static umount_static vm_guest_init \
  initramfs_writer syscall_refuser_static >/dev/null

for tool in qemu-system-x86_64 rpcinfo; do
  if ! command -v "$tool" >/dev/null; then
    echo "scripts/try --nfs: $tool is missing (apt-get install qemu-system-x86 rpcbind)" >&2
    exit 1
  fi
done

tool=$build/tests/harness/sandbox
ganesha=$build/nfs-servers/ganesha
dir=$(mktemp -d /tmp/tarnwick-try-nfs-XXXXXX)
chmod 755 "$dir"
server=

finish() {
  local status=$?
  if [ -n "$server" ]; then
    kill -TERM "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || status=1
  fi
  [ -s "$dir/sandbox.log" ] && cat "$dir/sandbox.log" >&2
  rm -rf "$dir"
  exit "$status"
}
trap finish EXIT

# Downloads (the server packages, the guest kernel) happen out here: the
# sandbox's network reaches nothing.
"$root/tests/harness/nfs_ganesha.sh" fetch "$ganesha"
mkdir -p "$dir/export"
echo "hello from the host side" > "$dir/export/greeting"
kernel=$(python3 "$root/tests/vm/vm_driver.py" pack --build "$build" --work "$dir/vm" \
         --demo "$dir/export")

# nfs-ganesha finds its export's file system in /etc/mtab.
mkdir -p "$dir/etc-upper" "$dir/etc-work"
ln -s /proc/self/mounts "$dir/etc-upper/mtab"
# The host side's programs find this build's mount and umount first on PATH,
# never the machine's own (checked below before anything runs).
{
  printf 'base\t%s\netc\t%s\t%s\nnet\nrun\n' "$dir" "$dir/etc-upper" "$dir/etc-work"
  printf 'command\t%s\t%s\n' mount "$build/mount" umount "$build/umount"
} > "$dir/sandbox.conf"

exec 3< <(exec "$tool" serve --config "$dir/sandbox.conf" 2>"$dir/sandbox.log")
server=$!
read -r -t 30 word holder <&3 || true
if [ "${word:-}" != ready ]; then
  echo "scripts/try --nfs: the sandbox did not start" >&2
  exit 1
fi

path=/run/tarnwick-sandbox/bin:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
if ! "$tool" check-commands --target "$holder" --path "$path" \
     mount="$build/mount" umount="$build/umount"; then
  echo "scripts/try --nfs: the sandbox would not run $build/mount and $build/umount; nothing was run" >&2
  exit 1
fi
"$tool" exec --target "$holder" --cwd / --env "PATH=$path" \
  --env "LANG=C" -- /usr/bin/python3 "$root/tests/vm/vm_driver.py" boot --echo \
  --work "$dir/vm" --kernel "$kernel" --ganesha "$ganesha" --export "$dir/export"
