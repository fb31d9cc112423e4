# SPDX-License-Identifier: MIT
"""Listing what is mounted: the line format, the -t filter, the labels of -l,
the fallback on /proc/mounts, and callers who are not root."""

import re

import pytest

from conftest import MOUNT, TESTER_UID

MTAB = (
    "/dev/hda1 / ext3 rw,errors=remount-ro 0 0\n"
    "proc /proc proc rw 0 0\n"
    "server:/export /net/export nfs rw,addr=10.0.0.1 0 0\n"
    "/dev/hda2 none swap sw 0 0\n"
    "none /dev/shm tmpfs rw,size=10m 0 0\n"
    "/dev/hda3 /home ext2 ro,nosuid 0 0\n"
)

LINES = {
    "ext3": "/dev/hda1 on / type ext3 (rw,errors=remount-ro)\n",
    "proc": "proc on /proc type proc (rw)\n",
    "nfs": "server:/export on /net/export type nfs (rw,addr=10.0.0.1)\n",
    "tmpfs": "none on /dev/shm type tmpfs (rw,size=10m)\n",
    "ext2": "/dev/hda3 on /home type ext2 (ro,nosuid)\n",
}
ORDER = ["ext3", "proc", "nfs", "tmpfs", "ext2"]


@pytest.mark.parametrize("argv, shown", [
    ([], ORDER),
    (["-t", "ext2"], ["ext2"]),
    (["-t", "ext2,ext3"], ["ext3", "ext2"]),
    (["-t", "nonfs"], ["ext3", "proc", "tmpfs", "ext2"]),
    (["-t", "nonfs,proc"], ["ext3", "tmpfs", "ext2"]),
    (["-t", "swap"], []),
    (["-t", "vfat"], []),
])
def test_lists_mtab_in_order_filtered_by_type(sandbox, argv, shown):
    sandbox.write_etc("mtab", MTAB)
    result = sandbox.mount(*argv)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "".join(LINES[t] for t in shown)
    assert result.stderr == ""


def test_caller_who_is_not_root_may_list(sandbox):
    sandbox.write_etc("mtab", MTAB)
    result = sandbox.mount(uid=TESTER_UID)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "".join(LINES[t] for t in ORDER)


def test_escaped_fields_are_shown_as_names(sandbox):
    sandbox.write_etc("mtab", "/srv/my\\040disk /mnt/a\\011b ext2 rw 0 0\n")
    result = sandbox.mount()
    assert result.stdout == "/srv/my disk on /mnt/a\\011b type ext2 (rw)\n"


def test_control_bytes_never_reach_the_terminal(sandbox):
    # An escape sequence in a mount point name is shown in octal.
    sandbox.write_etc("mtab", "none /mnt/\\033[2Jx tmpfs rw 0 0\n")
    result = sandbox.mount()
    assert result.stdout == "none on /mnt/\\033[2Jx type tmpfs (rw)\n"
    assert "\x1b" not in result.stdout


def test_without_mtab_the_kernel_table_is_listed(sandbox):
    node = sandbox.tmp / "m"
    node.mkdir()
    assert sandbox.mount("-n", "-t", "tmpfs", "-o", "size=1m", "scratchfs", node).returncode == 0
    sandbox.remove_etc("mtab")
    result = sandbox.mount("-t", "tmpfs")
    assert result.returncode == 0, result.stderr
    lines = [line for line in result.stdout.splitlines() if line.startswith("scratchfs on ")]
    assert lines == [f"scratchfs on {node} type tmpfs (rw,relatime,size=1024k)"]
    # Listing must not create the missing table.
    assert sandbox.read_etc("mtab") is None


@pytest.mark.parametrize("uid", [None, TESTER_UID])
def test_labels_with_l(sandbox, make_image, uid):
    device = sandbox.loop_attach(make_image("ext2", 8, label="rootvol"))
    sandbox.write_etc("mtab", f"{device} /mnt ext2 rw 0 0\nproc /proc proc rw 0 0\n")
    result = sandbox.mount("-l", uid=uid)
    assert result.returncode == 0, result.stderr
    assert result.stdout == (f"{device} on /mnt type ext2 (rw) [rootvol]\n"
                             "proc on /proc type proc (rw)\n")
    plain = sandbox.mount(uid=uid)
    assert plain.stdout == f"{device} on /mnt type ext2 (rw)\nproc on /proc type proc (rw)\n"


def test_label_from_the_medium_is_shown_safely(sandbox, make_image):
    device = sandbox.loop_attach(make_image("ext2", 8, label="ev\x1b[2Jil"))
    sandbox.write_etc("mtab", f"{device} /mnt ext2 rw 0 0\n")
    result = sandbox.mount("-l")
    assert result.stdout == f"{device} on /mnt type ext2 (rw) [ev\\033[2Jil]\n"


def test_a_large_table_is_listed_in_one_pass_of_large_writes(sandbox):
    """Thousands of records: every line as before, what the reader says of
    the table first, and the output in a few large writes rather than one
    per buffer's worth."""
    records = [f"none /mnt/r\\040{i} tmpfs rw,size={i}k 0 0\n" for i in range(5000)]
    sandbox.write_etc("mtab", "".join(records[:2500]) + "bad line x y z w\n"
                      + "other /mnt/i ignore rw 0 0\n" + "".join(records[2500:]))
    log = sandbox.tmp / "trace"
    result = sandbox.run(["/usr/bin/strace", "-qq", "-o", str(log), "-e", "trace=write",
                          str(MOUNT)])
    assert result.returncode == 0, result.stderr
    assert result.stdout == "".join(f"none on /mnt/r {i} type tmpfs (rw,size={i}k)\n"
                                    for i in range(5000))
    assert result.stderr == "[mntent]: line 2501 in /etc/mtab is bad\n"
    output = [line for line in log.read_text().splitlines() if re.match(r"write\(1,", line)]
    assert 1 <= len(output) <= 3, output
