# SPDX-License-Identifier: MIT
"""The NFS server told of an unmount: after umount takes away the mount of an
/etc/mtab record of type nfs with "addr=", the server gets the MOUNT
protocol's UMNT for the export, with the version, port and transport the
record names, from a reserved port with AUTH_UNIX, within 3 seconds in
all, and best effort. The kernel here has no NFS client, so the mount the
record stands for is a tmpfs; the servers are our MOUNT test server (which
logs every request) and nfs-ganesha, in the sandbox's private network."""

import subprocess
import time

import pytest

from conftest import TESTER_UID
from test_nfs import GANESHA_ROOT, GANESHA_SCRIPT, MountServer, read_ready_line

FAIL = 32


@pytest.fixture
def net(sandbox_factory):
    sb = sandbox_factory(net=True, private_run=True)
    sb.node = sb.tmp / "mnt"
    sb.node.mkdir()
    return sb


def nfs_record(sb, options, fstype="nfs", spec="127.0.0.1:/export"):
    """A tmpfs on the node (unrecorded), and the record of an NFS mount
    there."""
    assert sb.mount("-n", "-t", "tmpfs", "none", str(sb.node)).returncode == 0
    sb.write_etc("mtab", f"{spec} {sb.node} {fstype} {options} 0 0\n")


def unmount(sb, *argv, **kwargs):
    started = time.monotonic()
    result = sb.unmount(*argv, str(sb.node), **kwargs)
    result.elapsed = time.monotonic() - started
    return result


def requests(server):
    """The portmapper queries for MOUNT and the UMNT calls, in order."""
    return [line for line in server.log()
            if line.startswith(("UMNT", "GETPORT 100005", "MNT"))]


@pytest.mark.parametrize("server_args, options, seen", [
    # No word in the record: version 3 over UDP, the port from the portmapper.
    ([], "rw,addr=127.0.0.1",
     ["GETPORT 100005 3 17", "UMNT 3 udp /export reserved"]),
    # Version 3 is not registered: version 1.
    (["--versions", "1"], "rw,addr=127.0.0.1",
     ["GETPORT 100005 3 17", "GETPORT 100005 1 17", "UMNT 1 udp /export reserved"]),
    (["--versions", "1,2,3"], "rw,mountvers=2,addr=127.0.0.1",
     ["GETPORT 100005 2 17", "UMNT 2 udp /export reserved"]),
    (["--versions", "3"], "rw,mountproto=tcp,addr=127.0.0.1",
     ["GETPORT 100005 3 6", "UMNT 3 tcp /export reserved"]),
])
def test_umnt_as_the_record_says(net, server_args, options, seen):
    server = MountServer(net, *server_args)
    nfs_record(net, options)
    result = unmount(net)
    assert (result.returncode, result.stdout, result.stderr) == (0, "", "")
    assert net.find_mount(net.node) is None
    assert net.read_etc("mtab") == ""
    assert requests(server) == seen
    # The credentials are root's, as for the MNT of the mount.
    umnt_index = server.log().index(seen[-1])
    assert server.log()[umnt_index - 1] == "AUTH_UNIX uid=0"


@pytest.mark.parametrize("protocol, word", [("udp", ""), ("tcp", ",mountproto=tcp")])
def test_mountport_reaches_a_server_without_portmapper(net, protocol, word):
    server = MountServer(net, "--versions", "3", "--protocols", protocol, "--no-portmapper")
    port = server.ready.split(f"{protocol}=")[1].split()[0]
    nfs_record(net, f"rw,mountport={port}{word},addr=127.0.0.1")
    result = unmount(net)
    assert (result.returncode, result.stderr) == (0, "")
    assert requests(server) == [f"UMNT 3 {protocol} /export reserved"]


def test_the_path_after_the_first_colon_is_the_export(net):
    server = MountServer(net, "--versions", "3")
    nfs_record(net, "rw,addr=127.0.0.1", spec="server.example:/a:b")
    assert unmount(net).returncode == 0
    assert requests(server)[-1] == "UMNT 3 udp /a:b reserved"


def test_an_ordinary_user_is_held_to_what_the_record_says(net):
    """The tmpfs standing in for the NFS mount is not what the record says
    (this kernel has no NFS client): root unmounts it and tells the server,
    an ordinary user is refused and the server hears nothing. The user's
    unmount of a real NFS mount is root's, told the same way."""
    server = MountServer(net, "--versions", "3")
    net.write_etc("fstab", f"127.0.0.1:/export {net.node} nfs users 0 0\n")
    nfs_record(net, "rw,addr=127.0.0.1")
    result = unmount(net, uid=TESTER_UID)
    assert (result.returncode, result.stderr) == (
        1, f"umount: only root can unmount 127.0.0.1:/export from {net.node}\n")
    assert requests(server) == []
    assert net.find_mount(net.node) is not None
    result = unmount(net)
    assert (result.returncode, result.stderr) == (0, "")
    assert requests(server) == ["GETPORT 100005 3 17", "UMNT 3 udp /export reserved"]


@pytest.mark.parametrize("fstype, options, kernel_has_it", [
    ("nfs4", "rw,addr=127.0.0.1", True),     # NFSv4 has no MOUNT protocol
    ("nfs", "rw", True),                     # no server address recorded
    ("nfs", "rw,addr=127.0.0.1", False),     # a stale record: the kernel had nothing
])
def test_nothing_is_sent(net, fstype, options, kernel_has_it):
    server = MountServer(net, "--versions", "3")
    if kernel_has_it:
        nfs_record(net, options, fstype=fstype)
    else:
        net.write_etc("mtab", f"127.0.0.1:/export {net.node} {fstype} {options} 0 0\n")
    result = unmount(net, "-v")
    assert result.returncode == (0 if kernel_has_it else FAIL)
    assert requests(server) == []
    assert net.read_etc("mtab") == ""


def test_a_server_that_never_answers_holds_the_unmount_three_seconds(net):
    server = MountServer(net, "--versions", "1,3", "--reply", "silent")
    nfs_record(net, "rw,addr=127.0.0.1")
    result = unmount(net, "-v")
    assert result.returncode == 0
    assert result.stderr == ""
    assert result.stdout.startswith(f"umount: {net.node} unmounted\n"
                                    "umount: 127.0.0.1:/export: could not tell the server: ")
    # Version 3 used up the time, sent again each second: version 1 is not
    # tried.
    seen = requests(server)
    assert seen[0] == "GETPORT 100005 3 17"
    assert set(seen[1:]) == {"UMNT 3 udp /export reserved"} and 1 <= len(seen[1:]) <= 4, seen
    # The limit is 3 seconds; the rest is room for a loaded machine.
    assert 2.5 <= result.elapsed < 6
    assert net.read_etc("mtab") == ""


def test_no_server_at_all_changes_nothing_but_says_so_with_v(net):
    nfs_record(net, "rw,addr=127.0.0.1")
    quiet = unmount(net)
    assert (quiet.returncode, quiet.stdout, quiet.stderr) == (0, "", "")
    assert net.find_mount(net.node) is None
    nfs_record(net, "rw,mountproto=tcp,addr=127.0.0.1")
    told = unmount(net, "-v")
    assert told.returncode == 0
    # Nobody at the portmapper's port.
    assert told.stdout == (f"umount: {net.node} unmounted\n"
                           "umount: 127.0.0.1:/export: could not tell the server: "
                           "RPC: Unable to receive\n")
    assert net.read_etc("mtab") == ""


# ---- nfs-ganesha -------------------------------------------------------------

@pytest.fixture
def ganesha(net):
    fetched = subprocess.run([str(GANESHA_SCRIPT), "fetch", str(GANESHA_ROOT)],
                             capture_output=True, text=True)
    if fetched.returncode != 0:
        pytest.fail("cannot fetch nfs-ganesha: " + fetched.stderr)
    export = net.tmp / "export"
    export.mkdir()
    state = net.tmp / "ganesha-state"
    state.mkdir()
    process = net.spawn([str(GANESHA_SCRIPT), "serve", str(GANESHA_ROOT), str(export),
                         str(state)])
    assert read_ready_line(process, 120) == "ready"
    net.export = export
    net.ganesha_log = state / "ganesha.log"
    return net


def test_ganesha_logs_the_umnt(ganesha):
    sb = ganesha
    nfs_record(sb, "rw,addr=127.0.0.1", spec=f"127.0.0.1:{sb.export}")
    result = unmount(sb, "-v")
    assert result.returncode == 0
    assert result.stdout == f"umount: {sb.node} unmounted\n"
    umnt = [line for line in sb.ganesha_log.read_text().splitlines() if "MNT_UMNT" in line]
    assert len(umnt) == 1 and umnt[0].endswith(f"Calling MNT_UMNT path {sb.export}"), umnt
