#!/bin/sh
# SPDX-License-Identifier: MIT
# rpcbind and nfs-ganesha (VFS backend) for the NFS tests. Run only inside a
# private network namespace with a private /run (the sandbox's net and
# private_run, or the NFS unit tests' own namespaces): both keep sockets and
# pid files in /run, and the server listens on every address it sees.
#
#   nfs_ganesha.sh fetch ROOT
#       unpacks nfs-ganesha, its VFS backend and libraries into ROOT unless
#       they are there. The nfs-ganesha package is never installed: it
#       depends on packages this project must not pull in.
#   nfs_ganesha.sh serve ROOT EXPORT STATE [PROTOCOLS [MINOR_VERSIONS]]
#       exports directory EXPORT (as /export and at its own path, NFSv3 and
#       NFSv4 pseudo path /export) with the NFS versions PROTOCOLS ("3, 4",
#       the default, or "3") and the NFSv4 minor versions MINOR_VERSIONS
#       ("0, 1, 2", the default), over IPv4 and IPv6, keeps config, log (STATE/ganesha.log,
#       with a line for each protocol request) and recovery data in STATE,
#       prints "ready" once MOUNT v3 is registered, and stays until TERM,
#       taking rpcbind and the server with it.
set -eu

PACKAGES="nfs-ganesha nfs-ganesha-vfs libntirpc4.3 liburcu8 libwbclient0 libnfsidmap1"

fetch() {
    root=$1
    [ -x "$root/usr/bin/ganesha.nfsd" ] && return 0
    mkdir -p "$root/debs"
    # Test programs run in parallel may all arrive here on a fresh tree.
    exec 9>"$root/.fetch.lock"
    flock 9
    [ -x "$root/usr/bin/ganesha.nfsd" ] && return 0
    # apt-get download runs as _apt when it can; a private directory makes it
    # fall back to root, which is fine for a download.
    (cd "$root/debs" && apt-get download $PACKAGES >/dev/null 2>&1) || {
        echo "nfs_ganesha.sh: cannot download $PACKAGES" >&2
        exit 1
    }
    # The server binary last, so that its presence means a whole tree.
    for deb in "$root"/debs/*.deb; do
        case "$deb" in */nfs-ganesha_*) continue ;; esac
        dpkg-deb -x "$deb" "$root"
    done
    dpkg-deb -x "$root"/debs/nfs-ganesha_*.deb "$root"
}

wait_for() {
    # $1: what to look for in the portmapper's list (empty: any answer).
    # Both normally take well under a second; a loaded machine gets a minute.
    deadline=$(($(date +%s) + 60))
    while [ "$(date +%s)" -lt $deadline ]; do
        if list=$(rpcinfo -p 127.0.0.1 2>/dev/null); then
            if [ -z "$1" ] || printf '%s\n' "$list" | grep -q "$1"; then
                return 0
            fi
        fi
        sleep 0.05
    done
    echo "nfs_ganesha.sh: timed out waiting for ${1:-rpcbind}" >&2
    return 1
}

serve() {
    root=$1 export=$2 state=$3 protocols=${4:-3, 4} minors=${5:-0, 1, 2}
    fetch "$root"
    mkdir -p "$state/recovery" /run/rpcbind
    libs="$root/usr/lib/x86_64-linux-gnu"
    cat >"$state/ganesha.conf" <<CONF
NFS_CORE_PARAM {
  Plugins_Dir = "$libs/ganesha";
  Protocols = $protocols;
  Enable_NLM = false;
  Enable_RQUOTA = false;
}
NFSv4 {
  Minor_Versions = $minors;
  UseGetpwnam = true;
  Graceless = true;
  RecoveryBackend = fs;
  RecoveryRoot = "$state/recovery";
}
NFS_KRB5 { Active_krb5 = false; }
EXPORT {
  Export_Id = 1;
  Path = "$export";
  Pseudo = /export;
  Access_Type = RW;
  Squash = No_Root_Squash;
  SecType = sys;
  Protocols = $protocols;
  Transports = UDP, TCP;
  FSAL { Name = VFS; }
}
LOG {
  Default_Log_Level = WARN;
  # The protocol's requests, MOUNT's UMNT among them, for the tests that
  # look for what a client told the server.
  COMPONENTS { NFSPROTO = DEBUG; }
}
CONF
    pids=""
    trap 'kill $pids 2>/dev/null; exit 0' TERM INT HUP
    /sbin/rpcbind -f &
    pids="$!"
    wait_for ""
    LD_LIBRARY_PATH="$libs:$libs/ganesha:$root/usr/lib/ganesha" \
        "$root/usr/bin/ganesha.nfsd" -F -f "$state/ganesha.conf" \
        -L "$state/ganesha.log" -p /run/ganesha.pid &
    pids="$pids $!"
    wait_for "100005 *3 *udp"
    echo ready
    wait
}

case "${1:-}" in
    fetch) fetch "$2" ;;
    serve) serve "$2" "$3" "$4" "${5:-3, 4}" "${6:-0, 1, 2}" ;;
    *) echo "usage: nfs_ganesha.sh fetch ROOT | serve ROOT EXPORT STATE [PROTOCOLS [MINORS]]" >&2
       exit 2 ;;
esac
