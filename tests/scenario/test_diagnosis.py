# SPDX-License-Identifier: MIT
"""What a user is told when the kernel refuses a mount, for every reason this
machine's kernel can be made to give, and the read-only retry of a
write-protected medium."""

import os
import re
import subprocess

import pytest

from conftest import MOUNT, bound_loops_under

FAIL = 32


def mounted(sb, path):
    return sb.find_mount(path) is not None


def dirs(sb, *names):
    paths = []
    for name in names:
        path = sb.tmp / name
        path.mkdir(exist_ok=True)
        paths.append(path)
    return paths


def small_file(sb, name, size):
    path = sb.tmp / name
    with open(path, "wb") as f:
        f.truncate(size)
    return path


# ---- the mount point and the device as paths --------------------------------

def test_missing_mount_point(sandbox):
    node = sandbox.tmp / "absent"
    result = sandbox.mount("-t", "tmpfs", "none", node)
    assert result.returncode == FAIL
    assert result.stderr == f"mount: mount point {node} does not exist\n"


def test_dangling_link_as_mount_point(sandbox):
    node = sandbox.tmp / "dangling"
    os.symlink(sandbox.tmp / "nowhere", node)
    result = sandbox.mount("-t", "tmpfs", "none", node)
    assert result.returncode == FAIL
    assert result.stderr == f"mount: mount point {node} is a symbolic link to nowhere\n"


def test_missing_device(sandbox, kernel_says):
    (node,) = dirs(sandbox, "m")
    spec = sandbox.tmp / "no-such-device"
    result = sandbox.mount("-t", "ext2", spec, node)
    assert result.returncode == FAIL
    assert result.stderr == (f"mount: special device {spec} does not exist\n" +
                             kernel_says(f"{spec}: Can't lookup blockdev"))


def test_path_prefix_of_device_not_a_directory(sandbox, kernel_says):
    (node,) = dirs(sandbox, "m")
    small_file(sandbox, "plain", 10)
    spec = sandbox.tmp / "plain" / "dev"
    result = sandbox.mount("-t", "ext2", spec, node)
    assert result.returncode == FAIL
    assert result.stderr == (f"mount: special device {spec} does not exist\n"
                             "       (a path prefix is not a directory)\n\n" +
                             kernel_says(f"{spec}: Can't lookup blockdev"))


def test_regular_file_as_device(sandbox, make_image, kernel_says):
    (node,) = dirs(sandbox, "m")
    image = make_image("ext2", 8)
    result = sandbox.mount("-t", "ext2", image, node)
    assert result.returncode == FAIL
    assert result.stderr == (f"mount: {image} is not a block device (maybe try `-o loop'?)\n" +
                             kernel_says(f"{image}: Can't lookup blockdev"))
    assert not mounted(sandbox, node)


def test_mount_point_not_a_directory(sandbox):
    node = small_file(sandbox, "plain", 10)
    result = sandbox.mount("-t", "tmpfs", "none", node)
    assert result.returncode == FAIL
    assert result.stderr == f"mount: mount point {node} is not a directory\n"


# ---- busy, already mounted ---------------------------------------------------

def test_already_mounted_names_the_mtab_record(sandbox, make_image):
    (node,) = dirs(sandbox, "m")
    device = sandbox.loop_attach(make_image("ext2", 8))
    first = sandbox.mount("-t", "ext2", device, node)
    assert first.returncode == 0, first.stderr
    again = sandbox.mount("-t", "ext2", device, node)
    assert again.returncode == FAIL
    assert again.stderr == (f"mount: {device} already mounted or {node} busy\n"
                            f"mount: according to mtab, {device} is already mounted on {node}\n")
    assert len([m for m in sandbox.mountinfo() if m["mount_point"] == str(node)]) == 1


def test_device_in_use_elsewhere_is_busy(sandbox, make_image, kernel_says):
    first_node, second_node = dirs(sandbox, "a", "b")
    device = sandbox.loop_attach(make_image("ext2", 8))
    assert sandbox.mount("-n", "-t", "ext2", device, first_node).returncode == 0
    # The device is held open exclusively by its ext2 mount.
    result = sandbox.mount("-n", "-t", "xfs", device, second_node)
    assert result.returncode == FAIL
    assert result.stderr == (f"mount: {device} already mounted or {second_node} busy\n" +
                             kernel_says(f"{device}: Can't open blockdev"))


def test_remount_read_only_with_a_writer_is_busy(sandbox):
    (node,) = dirs(sandbox, "m")
    assert sandbox.mount("-t", "tmpfs", "none", node).returncode == 0
    # A file held open for writing keeps the file system from going read-only.
    result = sandbox.run(["/bin/sh", "-c", f'exec 3>"$1/held"; exec "$2" -t tmpfs -o remount,ro none "$1"',
                          "sh", str(node), str(MOUNT)])
    assert result.returncode == FAIL
    assert result.stderr == f"mount: {node} is busy\n"
    assert "rw" in sandbox.find_mount(node)["options"].split(",")


def test_remount_of_something_not_mounted(sandbox):
    (node,) = dirs(sandbox, "m")
    result = sandbox.mount("-t", "tmpfs", "-o", "remount,ro", "none", node)
    assert result.returncode == FAIL
    assert result.stderr == f"mount: {node} not mounted already, or bad option\n"


# ---- types ---------------------------------------------------------------------

KERNEL_TYPES = "nodev\ttmpfs\nnodev\tproc\n\text2\n\text3\n\tiso9660\n"


@pytest.mark.parametrize("type_name, hint", [
    ("EXT2", "mount: probably you meant ext2\n"),
    ("Iso", "mount: maybe you meant iso9660 ?\n"),
    ("isofs", "mount: maybe you meant iso9660 ?\n"),
    ("nosuchfs", ""),
])
def test_unknown_type_with_name_hints(sandbox_factory, make_image, type_name, hint):
    sb = sandbox_factory(proc_files={"filesystems": KERNEL_TYPES})
    (node,) = dirs(sb, "m")
    device = sb.loop_attach(make_image("ext2", 8))
    result = sb.mount("-t", type_name, device, node)
    assert result.returncode == FAIL
    assert result.stderr == f"mount: fs type {type_name} not supported by kernel\n" + hint


def test_unknown_type_when_the_kernel_list_is_unreadable(sandbox_factory, make_image):
    # The list of /proc is replaced by a tree without "filesystems".
    sb = sandbox_factory(proc_replace={"version": "Linux\n"})
    (node,) = dirs(sb, "m")
    device = sb.loop_attach(make_image("ext2", 8))
    result = sb.mount("-t", "nosuchfs", device, node)
    assert result.returncode == FAIL
    assert result.stderr == (f"mount: {device} has wrong device number or fs type nosuchfs "
                             "not supported\n")


def test_type_listed_by_the_kernel_but_refused(sandbox_factory, make_image):
    # The kernel is told to list a type it does not have: that points at the
    # device rather than the type.
    sb = sandbox_factory(proc_files={"filesystems": KERNEL_TYPES + "\tnosuchfs\n"})
    (node,) = dirs(sb, "m")
    device = sb.loop_attach(make_image("ext2", 8))
    result = sb.mount("-t", "nosuchfs", device, node)
    assert result.returncode == FAIL
    assert result.stderr == f"mount: {device}: unknown device\n"


WRONG_TYPE = ("mount: wrong fs type, bad option, bad superblock on {},\n"
              "       or too many mounted file systems\n")
IDE_HINT = ("       (could this be the IDE device where you in fact use\n"
            "       ide-scsi so that sr0 or sda or so is needed?)\n")
EXTENDED_HINT = ("       (aren't you trying to mount an extended partition,\n"
                 "       instead of some logical partition inside?)\n")


def no_squashfs(device):
    """What the squashfs driver says of a device without its superblock."""
    return f"Can't find a SQUASHFS superblock on {os.path.basename(device)}"


def test_wrong_type_on_an_image(sandbox, make_image, kernel_says):
    (node,) = dirs(sandbox, "m")
    device = sandbox.loop_attach(make_image("ext2", 8))
    result = sandbox.mount("-t", "squashfs", device, node)
    assert result.returncode == FAIL
    assert result.stderr == WRONG_TYPE.format(device) + kernel_says(no_squashfs(device))
    assert not mounted(sandbox, node)


def test_bad_option_on_a_file_system(sandbox, kernel_says):
    (node,) = dirs(sandbox, "m")
    result = sandbox.mount("-t", "tmpfs", "-o", "size=plenty", "none", node)
    assert result.returncode == FAIL
    assert result.stderr == WRONG_TYPE.format("none") + kernel_says("tmpfs: Bad value for 'size'")


# Devices of 0 and of 2 sectors (loop devices over files of 0 and 1024
# bytes): the size points at the usual mistakes.
@pytest.mark.parametrize("size, type_name, hint", [
    (0, "btrfs", IDE_HINT),
    (1024, "squashfs", EXTENDED_HINT),
    (4096, "squashfs", ""),
])
def test_size_hints_after_wrong_type(sandbox, kernel_says, size, type_name, hint):
    (node,) = dirs(sandbox, "m")
    device = sandbox.loop_attach(small_file(sandbox, f"tiny{size}", size))
    result = sandbox.mount("-t", type_name, device, node)
    assert result.returncode == FAIL
    # btrfs says nothing of a device too small to hold its superblock.
    said = kernel_says(no_squashfs(device)) if type_name == "squashfs" else ""
    assert result.stderr == WRONG_TYPE.format(device) + hint + said


def test_unreadable_superblock(sandbox):
    (node,) = dirs(sandbox, "m")
    device = sandbox.loop_attach(small_file(sandbox, "empty", 0))
    result = sandbox.mount("-t", "ext2", device, node)
    assert result.returncode == FAIL
    assert result.stderr == f"mount: {device}: can't read superblock\n"


def test_error_outside_the_table_shows_the_system_text(sandbox):
    # ext2 over two sectors fails with ENOMEM on this kernel.
    (node,) = dirs(sandbox, "m")
    device = sandbox.loop_attach(small_file(sandbox, "two-sectors", 1024))
    result = sandbox.mount("-t", "ext2", device, node)
    assert result.returncode == FAIL
    assert result.stderr == f"mount: {os.strerror(12)}\n"


# ---- write protection ----------------------------------------------------------

def test_write_protected_device_is_mounted_read_only(sandbox, make_image):
    (node,) = dirs(sandbox, "m")
    device = sandbox.loop_attach(make_image("ext2", 8), read_only=True)
    result = sandbox.mount("-t", "ext2", device, node)
    assert result.returncode == 0, result.stderr
    assert result.stderr == (f"mount: block device {device} is write-protected, "
                             "mounting read-only\n")
    assert "ro" in sandbox.find_mount(node)["options"].split(",")
    record = sandbox.read_etc("mtab").split()
    assert record[:3] == [device, str(node), "ext2"]
    assert record[3].split(",")[0] == "ro"


def test_write_protected_device_with_explicit_rw(sandbox, make_image):
    (node,) = dirs(sandbox, "m")
    device = sandbox.loop_attach(make_image("ext2", 8), read_only=True)
    result = sandbox.mount("-w", "-t", "ext2", device, node)
    assert result.returncode == FAIL
    assert result.stderr == (f"mount: block device {device} is write-protected but explicit "
                             "`-w' flag given\n")
    assert not mounted(sandbox, node)
    assert sandbox.read_etc("mtab") == ""


def needs_recovery_image(make_image):
    # A journal that must be replayed cannot be on a device that is not
    # writable, even for a read-only mount.
    image = make_image("ext3", 8)
    subprocess.run(["debugfs", "-w", "-R", "feature needs_recovery", str(image)],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return image


@pytest.mark.parametrize("options, retry_line", [
    (["-r"], ""),
    ([], "mount: block device {} is write-protected, mounting read-only\n"),
])
def test_cannot_mount_read_only_either(sandbox, make_image, options, retry_line):
    (node,) = dirs(sandbox, "m")
    device = sandbox.loop_attach(needs_recovery_image(make_image), read_only=True)
    result = sandbox.mount(*options, "-t", "ext3", device, node)
    assert result.returncode == FAIL
    assert result.stderr == (retry_line.format(device) +
                             f"mount: cannot mount block device {device} read-only\n")
    assert not mounted(sandbox, node)


READ_ONLY_BIND = """
import ctypes, sys
libc = ctypes.CDLL(None, use_errno=True)
source, target = sys.argv[1].encode(), sys.argv[2].encode()
MS_RDONLY, MS_REMOUNT, MS_BIND = 1, 32, 4096
if libc.mount(source, target, None, MS_BIND, None) != 0:
    sys.exit("bind: %d" % ctypes.get_errno())
if libc.mount(None, target, None, MS_REMOUNT | MS_BIND | MS_RDONLY, None) != 0:
    sys.exit("remount: %d" % ctypes.get_errno())
"""


def test_loop_file_that_cannot_be_mounted_read_only(sandbox, make_image):
    # The backing file lies on a read-only mount, so the loop device is bound
    # read-only; the journal then cannot be replayed.
    source, read_only, node = dirs(sandbox, "src", "ro", "m")
    image = needs_recovery_image(make_image)
    image.rename(source / "j.img")
    made = sandbox.run(["/usr/bin/python3", "-c", READ_ONLY_BIND, str(source), str(read_only)])
    assert made.returncode == 0, made.stderr
    result = sandbox.mount("-o", "loop", "-t", "ext3", read_only / "j.img", node)
    assert result.returncode == FAIL
    assert re.fullmatch(r"mount: cannot mount /dev/loop\d+ read-only\n", result.stderr), \
        result.stderr
    assert not mounted(sandbox, node)
    # The failed attempt released its loop device.
    assert bound_loops_under(sandbox.tmp) == []
