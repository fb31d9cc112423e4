# SPDX-License-Identifier: MIT
"""The RPC library (libtirpc) is loaded by the command only when an NFS v2/v3
mount talks to a server: every other run goes without it, and an NFS mount
whose library cannot be loaded fails on its own, with a message. The
library is hidden from the command by binding another file over it inside
the sandbox's private mount namespace. Only the binary records of kernels
before 2.6.23 need the MOUNT protocol of the command's own, so every run
here plays such a kernel (OLD_NFS_KERNEL); on today's kernels no NFS mount
loads the library (test_nfs.py)."""

import glob
import os
import shutil
import subprocess

import pytest

from conftest import BUILD, KERNEL_PATHS, MOUNT, OLD_NFS_KERNEL, TESTER_UID
from test_nfs import KERNEL_REFUSAL, MountServer

LOAD_FAILURE = "mount: cannot load libtirpc.so.3: "

# Binds argv[1] over argv[2], argv[3] over argv[4], ... (inside the sandbox).
BIND_OVER = """
import ctypes, os, sys
libc = ctypes.CDLL(None, use_errno=True)
pairs = sys.argv[1:]
for source, target in zip(pairs[::2], pairs[1::2]):
    if libc.mount(source.encode(), target.encode(), None, 4096, None) != 0:  # MS_BIND
        sys.exit(f"{target}: {os.strerror(ctypes.get_errno())}")
"""


def rpc_linked_build():
    cache = BUILD / "CMakeCache.txt"
    return cache.exists() and "TARNWICK_RPC_LINKED:BOOL=ON" in cache.read_text()


def hide_rpc_library(sb, replacement):
    """Puts `replacement` ("empty": /dev/null, "other": the C library's libm,
    which has none of the RPC entry points) where the loader finds
    libtirpc.so.3, for both the 64- and the 32-bit command."""
    pairs = []
    for library in sorted({os.path.realpath(p) for p in glob.glob("/usr/lib/*/libtirpc.so.3")}):
        source = "/dev/null" if replacement == "empty" else \
            os.path.join(os.path.dirname(library), "libm.so.6")
        pairs += [source, library]
    assert pairs, "no libtirpc.so.3 on this machine"
    result = sb.run(["/usr/bin/python3", "-c", BIND_OVER, *pairs])
    assert result.returncode == 0, result.stderr


@pytest.fixture
def sandbox(sandbox_factory, kernel_path):
    return sandbox_factory(refuse=KERNEL_PATHS[kernel_path] + [OLD_NFS_KERNEL])


@pytest.fixture
def point(sandbox):
    (sandbox.tmp / "mnt").mkdir()
    return str(sandbox.tmp / "mnt")


@pytest.mark.skipif(rpc_linked_build(), reason="built with TARNWICK_RPC_LINKED")
def test_the_command_is_not_linked_with_the_rpc_library():
    readelf = shutil.which("readelf")
    if readelf is None:
        pytest.skip("readelf (binutils) is missing")
    dynamic = subprocess.run([readelf, "-d", str(MOUNT)], capture_output=True, text=True,
                             check=True).stdout
    needed = [line.split("[")[1].rstrip("]") for line in dynamic.splitlines()
              if "(NEEDED)" in line]
    assert "libc.so.6" in needed
    assert not [name for name in needed if "tirpc" in name or "krb5" in name or
                "gssapi" in name], needed


@pytest.mark.skipif(rpc_linked_build(), reason="built with TARNWICK_RPC_LINKED")
@pytest.mark.parametrize("replacement, reason", [
    ("empty", "file too short"),
    # The first entry point looked up is the first one missing.
    ("other", "undefined symbol: clnttcp_create"),
])
def test_an_nfs_mount_without_the_library_fails_alone(sandbox, point, replacement, reason):
    hide_rpc_library(sandbox, replacement)
    result = sandbox.mount("-t", "nfs", "127.0.0.1:/export", point)
    assert result.returncode == 32
    assert result.stdout == ""
    assert result.stderr.startswith(LOAD_FAILURE)
    assert reason in result.stderr
    assert result.stderr.count("\n") == 1
    assert sandbox.find_mount(point) is None
    # Nothing else needs it.
    assert sandbox.mount("-t", "tmpfs", "none", point).returncode == 0
    assert sandbox.find_mount(point)["fstype"] == "tmpfs"


@pytest.mark.skipif(rpc_linked_build(), reason="built with TARNWICK_RPC_LINKED")
def test_mount_all_goes_on_past_an_nfs_entry_without_the_library(sandbox, point):
    (sandbox.tmp / "after").mkdir()
    sandbox.write_etc("fstab", f"127.0.0.1:/export {point} nfs defaults 0 0\n"
                               f"none {sandbox.tmp / 'after'} tmpfs defaults 0 0\n")
    hide_rpc_library(sandbox, "empty")
    result = sandbox.mount("-a")
    # EXIT_FAIL for the NFS entry with EXIT_SOMEOK for the tmpfs one.
    assert result.returncode == 32 | 64
    assert result.stderr.startswith(LOAD_FAILURE)
    assert sandbox.find_mount(point) is None
    assert sandbox.find_mount(sandbox.tmp / "after")["fstype"] == "tmpfs"
    assert sandbox.read_etc("mtab") == f"none {sandbox.tmp / 'after'} tmpfs rw 0 0\n"


@pytest.mark.skipif(rpc_linked_build(), reason="built with TARNWICK_RPC_LINKED")
def test_an_nfs_remount_does_not_need_the_library(sandbox, point):
    hide_rpc_library(sandbox, "empty")
    result = sandbox.mount("-t", "nfs", "-o", "remount,soft", "127.0.0.1:/export", point)
    # Reaches the kernel (which has no such mount to change).
    assert result.returncode == 32
    assert "cannot load" not in result.stderr
    assert result.stderr.startswith("mount: ")


def test_a_user_mount_loads_the_system_library_whatever_the_environment(sandbox_factory,
                                                                         kernel_path):
    # A set-user-ID run takes the library from the system's directories
    # only: one planted by the caller is not loaded.
    sb = sandbox_factory(net=True, private_run=True,
                         refuse=KERNEL_PATHS[kernel_path] + [OLD_NFS_KERNEL])
    (sb.tmp / "mnt").mkdir()
    planted = sb.tmp / "planted"
    planted.mkdir()
    for library in glob.glob("/usr/lib/*/libm.so.6"):
        directory = planted / os.path.basename(os.path.dirname(library))
        directory.mkdir()
        shutil.copy(library, directory / "libtirpc.so.3")
    search = ":".join(str(d) for d in sorted(planted.iterdir()))
    server = MountServer(sb, "--versions", "2,3", "--nfs-port", "2049")
    sb.write_etc("fstab", f"127.0.0.1:/export {sb.tmp / 'mnt'} nfs user,noauto 0 0\n")
    result = sb.run(["mount", str(sb.tmp / "mnt")], uid=TESTER_UID,
                    env={"LD_LIBRARY_PATH": search, "LD_PRELOAD": ""})
    assert result.stderr == KERNEL_REFUSAL
    assert server.requests("MNT")[0] == "MNT 3 udp /export"
