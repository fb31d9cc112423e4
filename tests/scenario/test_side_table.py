# SPDX-License-Identifier: MIT
"""Where /etc/mtab is a symbolic link to the kernel's table, mount and umount
keep what that table does not in a table of their own, /run/tarnwick/mounts
(tarnwick-mounts(5)): one line per mount, matched to the very mount by the
kernel's mount ID. User entries, loop bindings, x- items and helper-made
mounts then work as with a regular /etc/mtab."""

import os
import re
import stat

import pytest

from conftest import MOUNT, TESTER_UID, UMOUNT, bound_loops_under

OTHER_UID = 4343
USAGE = 1
TABLE = "/run/tarnwick/mounts"
KEYS = ("id", "old_id", "source", "node", "user", "x", "loop", "backing", "helper")
FIELD = re.compile(r"([a-z0-9_-]+)=((?:[!-\[\]-~]|\\[0-3][0-7][0-7])+)")


def unescape(text):
    return re.sub(r"\\([0-3][0-7][0-7])", lambda m: chr(int(m.group(1), 8)), text)


def parse_line(line):
    """The fields of one line as the format describes it; AssertionError for
    a line the command could not have written."""
    fields = {}
    for field in line.split(" "):
        match = FIELD.fullmatch(field)
        assert match, f"bad field {field!r} in {line!r}"
        assert match.group(1) not in fields, line
        fields[match.group(1)] = unescape(match.group(2))
    assert ("id" in fields) != ("old_id" in fields), line
    assert ("source" in fields) == ("old_id" in fields), line
    assert "node" in fields, line
    order = [key for key in fields if key in KEYS]
    assert order == sorted(order, key=KEYS.index), line
    return fields


def table(sb):
    """The lines of the side table, parsed: [] when there is none."""
    text = sb.read_file(TABLE)
    if text is None:
        return []
    assert text == "" or text.endswith("\n"), text
    return [parse_line(line) for line in text.splitlines()]


@pytest.fixture
def linked(sandbox):
    """The sandbox with /etc/mtab a link to the kernel's table, as Debian
    has it, a second ordinary user "other" (4343) and a mount point."""
    sandbox.remove_etc("mtab")
    sandbox.etc_symlink("mtab", "../proc/self/mounts")
    passwd = sandbox.read_etc("passwd")
    sandbox.write_etc("passwd", passwd + f"other:x:{OTHER_UID}:{OTHER_UID}:other:/:/bin/sh\n")
    sandbox.node = sandbox.tmp / "point"
    sandbox.node.mkdir()
    os.chmod(sandbox.tmp, 0o755)
    return sandbox


def test_a_mount_gets_a_line_and_its_unmount_takes_it_out(linked):
    sb, node = linked, linked.node
    assert sb.mount("-t", "tmpfs", "-o", "size=1m", "none", str(node)).returncode == 0
    [line] = table(sb)
    # Only what the kernel does not keep: its never-reused ID and the node.
    assert set(line) == {"id", "node"} and line["node"] == str(node)
    assert int(line["id"]) > 0
    listing = sb.run(["stat", "-c", "%a %u %g %F", "/run/tarnwick", TABLE]).stdout.splitlines()
    assert listing == ["755 0 0 directory", "644 0 0 regular file"]
    result = sb.unmount(str(node))
    assert (result.returncode, result.stderr) == (0, "")
    assert table(sb) == []
    # The temporary file and the lock are gone too.
    assert sb.run(["ls", "-A", "/run/tarnwick"]).stdout == "mounts\n"


def test_nothing_is_kept_with_a_regular_mtab_or_with_n(sandbox):
    node = sandbox.tmp / "point"
    node.mkdir()
    assert sandbox.mount("-t", "tmpfs", "-o", "x-a", "none", str(node)).returncode == 0
    assert sandbox.read_etc("mtab") == f"none {node} tmpfs rw,x-a 0 0\n"
    assert sandbox.unmount(str(node)).returncode == 0
    assert sandbox.run(["ls", "-A", "/run"]).stdout == "tarnwick-sandbox\n"
    sandbox.remove_etc("mtab")
    sandbox.etc_symlink("mtab", "../proc/self/mounts")
    assert sandbox.mount("-n", "-t", "tmpfs", "-o", "x-a", "none", str(node)).returncode == 0
    assert sandbox.run(["ls", "-A", "/run"]).stdout == "tarnwick-sandbox\n"
    assert sandbox.mount("-t", "tmpfs", "none", str(node)).returncode == 0
    assert len(table(sandbox)) == 1
    # umount -n leaves the line; the next write drops it with its mount.
    assert sandbox.unmount("-n", str(node)).returncode == 0
    assert len(table(sandbox)) == 1
    assert sandbox.unmount("-n", str(node)).returncode == 0
    other = sandbox.tmp / "other"
    other.mkdir()
    assert sandbox.mount("-t", "tmpfs", "none", str(other)).returncode == 0
    assert [line["node"] for line in table(sandbox)] == [str(other)]
    sandbox.umount(other)


@pytest.mark.parametrize("unmounter, status, message", [
    (TESTER_UID, 0, ""),
    (OTHER_UID, USAGE, "umount: only tester can unmount none from {node}\n"),
    (None, 0, ""),
])
def test_a_user_entry_is_the_mounting_users_to_unmount(linked, unmounter, status, message):
    sb, node = linked, linked.node
    sb.write_etc("fstab", f"none {node} tmpfs user,noauto 0 0\n")
    mounted = sb.run(["mount", str(node)], uid=TESTER_UID)
    assert (mounted.returncode, mounted.stderr) == (0, "")
    [line] = table(sb)
    assert (line["node"], line["user"]) == (str(node), "tester")
    listed = sb.mount().stdout
    assert re.search(rf"^none on {re.escape(str(node))} type tmpfs \(rw,[^)]*user=tester\)$",
                     listed, re.M), listed
    if unmounter is None:
        result = sb.unmount(str(node))
    else:
        result = sb.run(["umount", str(node)], uid=unmounter)
    assert (result.returncode, result.stdout, result.stderr) == (status, "",
                                                                 message.format(node=node))
    assert (sb.find_mount(node) is None) == (status == 0)
    assert len(table(sb)) == (0 if status == 0 else 1)
    if status != 0:
        sb.umount(node)


@pytest.mark.parametrize("replace", ["unmounted_and_mounted_again", "mounted_over"])
def test_a_user_may_not_unmount_a_mount_that_replaced_his(linked, replace):
    sb, node = linked, linked.node
    sb.write_etc("fstab", f"none {node} tmpfs user,noauto 0 0\n")
    assert sb.run(["mount", str(node)], uid=TESTER_UID).returncode == 0
    if replace == "unmounted_and_mounted_again":
        # Behind the table's back: the user's line stays, naming a mount that
        # is gone; root's new mount there is another.
        sb.umount(node)
        assert sb.mount("-n", "-t", "tmpfs", "none", str(node)).returncode == 0
    else:
        assert sb.mount("-t", "tmpfs", "none", str(node)).returncode == 0
    result = sb.run(["umount", str(node)], uid=TESTER_UID)
    assert (result.returncode, result.stderr) == (USAGE,
                                                   f"umount: only root can unmount none from {node}\n")
    assert sb.find_mount(node) is not None
    sb.umount(node)
    if replace == "mounted_over":
        # Root's mount gone, the user's own is on top again, and his.
        result = sb.run(["umount", str(node)], uid=TESTER_UID)
        assert (result.returncode, result.stderr) == (0, "")
    assert sb.find_mount(node) is None


def test_the_listing_shows_x_items_as_a_regular_mtab_would(linked):
    sb, node = linked, linked.node
    assert sb.mount("-t", "tmpfs", "-o", "size=1m,x-gvfs-show,x-a=b c", "none",
                    str(node)).returncode == 0
    [line] = table(sb)
    assert line["x"] == "x-gvfs-show,x-a=b c"
    for argv in ([], ["-l"], ["-t", "tmpfs"]):
        listed = sb.mount(*argv).stdout.splitlines()
        mine = [entry for entry in listed if f" on {node} " in entry]
        assert mine == [f"none on {node} type tmpfs (rw,relatime,size=1024k,"
                        "x-gvfs-show,x-a=b c)"], (argv, listed)
    # Other mounts are listed as the kernel has them.
    assert "proc on /proc type proc (rw,nosuid,nodev,noexec,relatime)" in sb.mount().stdout
    sb.umount(node)


def backing_of(path):
    info = os.stat(path)
    return f"{os.major(info.st_dev)}:{os.minor(info.st_dev)}:{info.st_ino}"


def two_loop_mounts(sb):
    """Two images mounted through loop devices: (nodes, images, device of
    each image)."""
    nodes = [sb.tmp / "first", sb.tmp / "second"]
    images = [sb.make_image("ext2", 8), sb.make_image("ext2", 8, label="two")]
    for image, node in zip(images, nodes):
        node.mkdir()
        result = sb.mount("-o", "loop", str(image), str(node))
        assert (result.returncode, result.stderr) == (0, "")
    bound = {backing: device for device, backing in bound_loops_under(sb.root)}
    return nodes, images, bound


def test_a_loop_mount_releases_exactly_its_own_device(linked):
    sb = linked
    (first, second), images, bound = two_loop_mounts(sb)
    lines = {line["node"]: line for line in table(sb)}
    for image, node in zip(images, (first, second)):
        line = lines[str(node)]
        assert (line["loop"], line["backing"]) == (bound[str(image)], backing_of(image))
    result = sb.unmount("-v", str(first))
    assert result.returncode == 0, result.stderr
    assert {backing for _, backing in bound_loops_under(sb.root)} == {str(images[1])}
    assert [line["node"] for line in table(sb)] == [str(second)]
    assert sb.unmount(str(second)).returncode == 0
    assert bound_loops_under(sb.root) == []


def test_a_line_whose_backing_file_is_not_the_devices_releases_nothing(linked):
    sb = linked
    (first, second), images, bound = two_loop_mounts(sb)
    # The first mount's line made to name the second's device: its backing
    # file is not the one bound there, so that device is not released.
    text = sb.read_file(TABLE).replace(f"loop={bound[str(images[0])]} ",
                                       f"loop={bound[str(images[1])]} ")
    sb.write_file(TABLE, text)
    assert sb.unmount(str(first)).returncode == 0
    assert {backing for _, backing in bound_loops_under(sb.root)} == {str(images[1])}
    assert sb.find_mount(second) is not None
    assert sb.unmount(str(second)).returncode == 0


# A helper as a FUSE file system has one: it mounts, then tells mount what
# it made with a callback under -f; its unmount helper is found by the
# helper's name recorded in the line, not by the kernel's type.
MOUNT_HELPER = f"""#!/bin/sh
spec=$1; node=$2; shift 2
while [ $# -gt 0 ]; do case $1 in -o) opts=$2; shift 2;; *) shift;; esac; done
{MOUNT} -i -n -t tmpfs "$spec" "$node" || exit 32
exec {MOUNT} -i -f -t fakefs -o "$opts" "$spec" "$node"
"""
UNMOUNT_HELPER = f"""#!/bin/sh
echo "$@" > /run/umount.fakefs.called
exec {UMOUNT} -i -n "$1"
"""


def test_a_helpers_mount_gets_one_line_with_its_callback_and_name(sandbox_factory):
    sb = sandbox_factory(sbin={"mount.fakefs": MOUNT_HELPER, "umount.fakefs": UNMOUNT_HELPER})
    sb.remove_etc("mtab")
    sb.etc_symlink("mtab", "../proc/self/mounts")
    node = sb.tmp / "fuse"
    node.mkdir()
    result = sb.mount("-t", "fakefs", "-o", "x-fake=1", "remote:/", str(node))
    assert (result.returncode, result.stderr) == (0, "")
    [line] = table(sb)
    assert (line["node"], line["x"], line["helper"]) == (str(node), "x-fake=1", "fakefs")
    # The kernel calls it tmpfs: the line's helper name finds umount.fakefs.
    assert sb.find_mount(node)["fstype"] == "tmpfs"
    result = sb.unmount(str(node))
    assert (result.returncode, result.stderr) == (0, "")
    assert sb.read_file("/run/umount.fakefs.called") == f"{node} -n\n"
    assert sb.find_mount(node) is None
    assert table(sb) == []


def test_fake_writes_a_line_only_for_a_mount_that_is_there(linked):
    sb, node = linked, linked.node
    result = sb.mount("-f", "-t", "tmpfs", "-o", "x-a", "none", str(node))
    assert (result.returncode, result.stderr) == (0, "")
    assert table(sb) == []
    assert sb.mount("-n", "-t", "tmpfs", "none", str(node)).returncode == 0
    assert sb.mount("-f", "-t", "tmpfs", "-o", "x-a", "none", str(node)).returncode == 0
    assert sb.mount("-f", "-t", "tmpfs", "-o", "x-b", "none", str(node)).returncode == 0
    [line] = table(sb)
    assert (line["node"], line["x"]) == (str(node), "x-b")
    sb.umount(node)


def test_lines_of_mounts_taken_away_behind_its_back_go_at_the_next_write(linked):
    sb = linked
    nodes = [sb.tmp / f"n{index}" for index in range(3)]
    for node in nodes:
        node.mkdir()
        assert sb.mount("-t", "tmpfs", "none", str(node)).returncode == 0
    sb.umount(nodes[0])
    sb.umount(nodes[2])
    assert len(table(sb)) == 3
    last = sb.tmp / "last"
    last.mkdir()
    assert sb.mount("-t", "tmpfs", "none", str(last)).returncode == 0
    assert [line["node"] for line in table(sb)] == [str(nodes[1]), str(last)]
    for node in (nodes[1], last):
        sb.umount(node)


@pytest.mark.parametrize("spoil", ["world_writable", "group_writable", "users", "link"])
def test_a_directory_root_alone_does_not_control_is_refused(linked, spoil):
    sb, node = linked, linked.node
    if spoil == "link":
        sb.run(["mkdir", "-m", "0755", "/run/elsewhere"])
        sb.symlink("/run/tarnwick", "/run/elsewhere")
    else:
        sb.run(["mkdir", "-m", "0755", "/run/tarnwick"])
        if spoil == "users":
            sb.run(["chown", str(TESTER_UID), "/run/tarnwick"])
        else:
            sb.run(["chmod", "0775" if spoil == "group_writable" else "0777", "/run/tarnwick"])
    result = sb.mount("-t", "tmpfs", "none", str(node))
    assert result.returncode == 0
    assert result.stderr == ("/run/tarnwick is not a directory of root's that only root may "
                             "write - not used\n")
    assert sb.read_file(TABLE) is None
    assert sb.read_file("/run/elsewhere/mounts") is None
    result = sb.unmount(str(node))
    assert result.returncode == 0
    assert result.stderr == ("/run/tarnwick is not a directory of root's that only root may "
                             "write - not used\n")


def test_a_remount_and_a_move_keep_the_mounts_line(linked):
    sb, node = linked, linked.node
    assert sb.mount("-t", "tmpfs", "-o", "x-a", "none", str(node)).returncode == 0
    [before] = table(sb)
    assert sb.mount("-o", "remount,ro,x-b", str(node)).returncode == 0
    [line] = table(sb)
    assert (line["id"], line["node"], line["x"]) == (before["id"], str(node), "x-b")
    moved = sb.tmp / "moved"
    moved.mkdir()
    assert sb.mount("--move", str(node), str(moved)).returncode == 0
    [line] = table(sb)
    assert (line["id"], line["node"], line["x"]) == (before["id"], str(moved), "x-b")
    assert sb.unmount(str(moved)).returncode == 0
    assert table(sb) == []


def test_mount_all_writes_lines_and_skips_what_is_mounted(linked):
    sb = linked
    nodes = [sb.tmp / f"a{index}" for index in range(2)]
    for node in nodes:
        node.mkdir()
    sb.write_etc("fstab", "".join(f"none{index} {node} tmpfs x-n={index} 0 0\n"
                                  for index, node in enumerate(nodes)))
    for _ in range(2):
        result = sb.mount("-a")
        assert (result.returncode, result.stderr) == (0, "")
    assert [(line["node"], line["x"]) for line in table(sb)] == [
        (str(node), f"x-n={index}") for index, node in enumerate(nodes)]
    assert [m["mount_point"] for m in sb.mountinfo()].count(str(nodes[0])) == 1
    for node in nodes:
        sb.umount(node)


SQUASHFUSE = "/usr/bin/squashfuse"
FUSE_HELPER = "/sbin/mount.fuse3"


@pytest.mark.skipif(not (os.path.exists(SQUASHFUSE) and os.path.exists(FUSE_HELPER)
                         and os.path.exists("/dev/fuse")), reason="needs squashfuse and fuse3")
def test_a_real_fuse_mount_through_its_helper(sandbox_factory):
    # The built commands stand over the system's (checked by the harness by
    # device and inode): a FUSE program calling /bin/mount reaches ours.
    sb = sandbox_factory(bind_commands=True)
    sb.remove_etc("mtab")
    sb.etc_symlink("mtab", "../proc/self/mounts")
    node = sb.tmp / "fuse"
    node.mkdir()
    source = sb.tmp / "content"
    source.mkdir()
    (source / "hello").write_text("from squashfs\n")
    image = sb.tmp / "image.sqfs"
    made = sb.run(["mksquashfs", str(source), str(image), "-quiet", "-noappend"])
    assert made.returncode == 0, made.stderr
    result = sb.mount("-t", "fuse3", "-o", "ro", f"squashfuse#{image}", str(node))
    assert (result.returncode, result.stderr) == (0, "")
    assert sb.run(["cat", f"{node}/hello"]).stdout == "from squashfs\n"
    [line] = table(sb)
    assert set(line) == {"id", "node", "helper"} and line["helper"] == "fuse3"
    assert sb.find_mount(node)["fstype"] == "fuse.squashfuse"
    result = sb.unmount(str(node))
    assert (result.returncode, result.stderr) == (0, "")
    assert sb.find_mount(node) is None
    assert table(sb) == []


def test_a_stale_lock_of_the_table_is_broken_as_the_mtab_lock_is(linked):
    sb, node = linked, linked.node
    # A lock file nobody holds (a writer killed while it held the lock), and
    # the per-process file of a process long gone.
    sb.run(["mkdir", "-m", "0755", "/run/tarnwick"])
    sb.write_file("/run/tarnwick/mounts~", "")
    sb.write_file("/run/tarnwick/mounts~999999", "")
    assert sb.run(["/usr/bin/touch", "-m", "-d", "2 minutes ago",
                   "/run/tarnwick/mounts~999999"]).returncode == 0
    result = sb.mount("-t", "tmpfs", "none", str(node))
    assert (result.returncode, result.stderr) == (
        0, "removed stale lock file /run/tarnwick/mounts~\n")
    assert [line["node"] for line in table(sb)] == [str(node)]
    assert sb.run(["ls", "-A", "/run/tarnwick"]).stdout == "mounts\n"
    sb.umount(node)


def test_umount_fake_takes_out_the_line_of_the_mount_there(linked):
    """A FUSE program's own unmount calls umount --fake: the mount is gone by
    then, or stays as here; either way its line goes and nothing else."""
    sb, node = linked, linked.node
    other = sb.tmp / "other"
    other.mkdir()
    for point in (node, other):
        assert sb.mount("-t", "tmpfs", "-o", "x-a", "none", str(point)).returncode == 0
    result = sb.unmount("--fake", str(node))
    assert (result.returncode, result.stderr) == (0, "")
    assert sb.find_mount(node) is not None
    assert [line["node"] for line in table(sb)] == [str(other)]
    for point in (node, other):
        sb.umount(point)
