# SPDX-License-Identifier: MIT
"""File-system identification seen from the command: the superblock probe
names images made by the system's own mkfs tools (and synthetic ones for the
types no tool makes), mounts without -t pick the type from the superblock,
swap areas are refused, and the type trial goes through /etc/filesystems and
/proc/filesystems when the probe has no answer."""

import os
import pathlib
import shutil
import struct
import subprocess

import pytest

from conftest import make_filesystem_image


def need(tool):
    if shutil.which(tool) is None:
        pytest.fail(f"{tool} is missing: scripts/test installs the Debian package holding it")


def run_tool(argv):
    need(argv[0])
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                   stdin=subprocess.DEVNULL)


def blank(path, size_mb):
    with open(path, "wb") as f:
        f.truncate(size_mb * 1024 * 1024)
    return path


def content_dir(directory):
    source = directory / "content"
    source.mkdir(exist_ok=True)
    (source / "hello").write_text("hello\n")
    return source


def patch(path, offset, data):
    with open(path, "r+b") as f:
        f.seek(offset)
        f.write(data)


def fat(kind, oem=None):
    """mkfs.vfat image, with today's OEM name "mkfs.fat" or the one older
    dosfstools wrote."""
    def make(path):
        run_tool(["mkfs.vfat", "-F", kind, "-n", "FAT" + kind, str(blank(path, 40))])
        if oem is not None:
            patch(path, 3, oem)
    return make


def squashfs(path, *options):
    run_tool(["mksquashfs", str(content_dir(path.parent)), str(path), "-noappend", "-quiet",
              *options])


def erofs(path):
    run_tool(["mkfs.erofs", "--quiet", str(path), str(content_dir(path.parent))])


def mke2fs(*options):
    return lambda path: run_tool(["mke2fs", "-q", "-F", *options, str(blank(path, 16))])


REAL_IMAGES = {
    "ext2": (mke2fs("-t", "ext2"), "ext2"),
    "ext3": (mke2fs("-t", "ext3"), "ext3"),
    "ext4": (mke2fs("-t", "ext4"), "ext4"),
    "ext4_no_extents": (mke2fs("-t", "ext4", "-O", "^extents,^64bit"), "ext4"),
    "xfs": (lambda p: run_tool(["mkfs.xfs", "-q", "-f", str(blank(p, 300))]), "xfs"),
    "jfs": (lambda p: run_tool(["mkfs.jfs", "-q", str(blank(p, 16))]), "jfs"),
    "reiserfs": (lambda p: run_tool(["mkreiserfs", "-q", "-f", str(blank(p, 40))]), "reiserfs"),
    "ntfs": (lambda p: run_tool(["mkntfs", "-q", "-F", "-f", str(blank(p, 8))]), "ntfs"),
    "udf": (lambda p: run_tool(["mkudffs", str(blank(p, 8))]), "udf"),
    # A fixed UUID: a random one may carry a minix magic where minix looks.
    "swap": (lambda p: run_tool(["mkswap", "-q", "-U", "5ab1e5ab-0000-4000-8000-000000000001",
                                 str(blank(p, 8))]), "swap"),
    "minix": (lambda p: run_tool(["mkfs.minix", str(blank(p, 8))]), "minix"),
    "bfs": (lambda p: run_tool(["mkfs.bfs", str(blank(p, 8))]), "bfs"),
    "cramfs": (lambda p: run_tool(["mkfs.cramfs", str(content_dir(p.parent)), str(p)]), "cramfs"),
    "romfs": (lambda p: run_tool(["genromfs", "-f", str(p), "-d", str(content_dir(p.parent))]),
              "romfs"),
    "iso9660": (lambda p: run_tool(["genisoimage", "-quiet", "-R", "-J", "-o", str(p),
                                    str(content_dir(p.parent))]), "iso9660"),
    "iso9660_udf_bridge": (lambda p: run_tool(["genisoimage", "-quiet", "-udf", "-o", str(p),
                                               str(content_dir(p.parent))]), "udf"),
    "fat12": (fat("12", b"mkdosfs\0"), "vfat"),
    "fat16": (fat("16", b"mkdosfs\0"), "vfat"),
    "fat32": (fat("32", b"mkdosfs\0"), "vfat"),
    "fat12_mkfs_fat": (fat("12"), "vfat"),
    "fat16_mkfs_fat": (fat("16"), "vfat"),
    "fat32_mkfs_fat": (fat("32"), "vfat"),
    "btrfs": (lambda p: run_tool(["mkfs.btrfs", "-q", "-f", str(blank(p, 128))]), "btrfs"),
    "squashfs": (squashfs, "squashfs"),
    "squashfs_xz": (lambda p: squashfs(p, "-comp", "xz"), "squashfs"),
    "erofs": (erofs, "erofs"),
    "exfat": (lambda p: run_tool(["mkfs.exfat", str(blank(p, 16))]), "exfat"),
    "f2fs": (lambda p: run_tool(["mkfs.f2fs", "-q", str(blank(p, 64))]), "f2fs"),
}


@pytest.mark.parametrize("kind", sorted(REAL_IMAGES))
def test_guess_fstype_names_real_images(sandbox, kind):
    make, expected = REAL_IMAGES[kind]
    image = sandbox.tmp / f"{kind}.img"
    make(image)
    result = sandbox.mount("--guess-fstype", image)
    assert (result.returncode, result.stdout, result.stderr) == (0, expected + "\n", "")


def synthetic(size, *fields):
    """An image of `size` zero bytes with (offset, bytes) fields written in."""
    data = bytearray(size)
    for offset, value in fields:
        data[offset:offset + len(value)] = value
    return bytes(data)


def le32(value):
    return struct.pack("<I", value)


def adfs_boot_block():
    block = bytearray(512)
    block[448] = 9
    value = 0
    for i in range(510, 0, -1):
        value = (value >> 8) + (value & 0xFF) + block[i]
    block[511] = value
    return bytes(block)


ROOMY = 131072
SYNTHETIC_IMAGES = {
    "xiafs": (synthetic(ROOMY, (572, le32(0x012FD16D))), "xiafs"),
    "qnx4": (synthetic(ROOMY, (4, b"QNX4FS")), "qnx4"),
    "sysv": (synthetic(ROOMY, (1016, le32(0xFD187E20))), "sysv"),
    "ext": (synthetic(ROOMY, (1024 + 56, struct.pack("<H", 0x137D))), "ext"),
    "vxfs": (synthetic(ROOMY, (1024, le32(0xA501FCF5))), "vxfs"),
    "hfs": (synthetic(ROOMY, (1024, b"BD"), (1044, struct.pack(">I", 4096))), "hfs"),
    "adfs": (synthetic(ROOMY, (3072, adfs_boot_block())), "adfs"),
    "ufs": (synthetic(ROOMY, (8192 + 1372, le32(0x00011954))), "ufs"),
    "hpfs": (synthetic(ROOMY, (8192, le32(0xF995E849))), "hpfs"),
    "reiserfs_at_65536": (synthetic(ROOMY, (65536 + 52, b"ReIsEr2Fs")), "reiserfs"),
    "high_sierra": (synthetic(ROOMY, (32768 + 9, b"CDROM")), "iso9660"),
    "swap_at_8192": (synthetic(ROOMY, (8182, b"SWAPSPACE2")), "swap"),
    "udf_descriptors_4096_apart": (
        synthetic(ROOMY, (32769, b"CD001"), (32768 + 4096 + 1, b"BEA01"),
                  (32768 + 8192 + 1, b"NSR02"), (32768 + 12288 + 1, b"TEA01")), "udf"),
}


@pytest.mark.parametrize("kind", sorted(SYNTHETIC_IMAGES))
def test_guess_fstype_names_synthetic_images(sandbox, kind):
    data, expected = SYNTHETIC_IMAGES[kind]
    image = sandbox.tmp / f"{kind}.img"
    image.write_bytes(data)
    result = sandbox.mount("--guess-fstype", image)
    assert (result.returncode, result.stdout) == (0, expected + "\n")


@pytest.mark.parametrize("size, message", [
    (ROOMY, ""),
    (1000, "mount: error while guessing filesystem type\n"),
    (500, "mount: error while guessing filesystem type\n"),
])
def test_guess_fstype_unknown(sandbox, size, message):
    image = sandbox.tmp / "blank.img"
    image.write_bytes(bytes(size))
    result = sandbox.mount("--guess-fstype", image)
    assert (result.returncode, result.stdout, result.stderr) == (32, "unknown\n", message)


def test_guess_fstype_of_a_directory_is_silent(sandbox):
    result = sandbox.mount("--guess-fstype", sandbox.tmp)
    assert (result.returncode, result.stdout, result.stderr) == (32, "unknown\n", "")


def test_ext4_named_ext3_on_a_kernel_without_ext4(sandbox_factory):
    kernel = "".join(line + "\n" for line in
                     pathlib.Path("/proc/filesystems").read_text().splitlines()
                     if line.split()[-1] != "ext4")
    sb = sandbox_factory(proc_files={"filesystems": kernel})
    image = sb.tmp / "ext4.img"
    REAL_IMAGES["ext4"][0](image)
    assert sb.mount("--guess-fstype", image).stdout == "ext3\n"


def mount_point(sb, name="mnt"):
    node = sb.tmp / name
    node.mkdir(exist_ok=True)
    return node


def kernel_has(fstype):
    return any(line.split()[-1] == fstype
               for line in pathlib.Path("/proc/filesystems").read_text().splitlines() if line)


# Of today's formats, those the test kernel has; exFAT, F2FS and FAT it was
# built without, and those are named by --guess-fstype above.
MOUNTABLE = ["ext2", "ext3", "ext4", "ext4_no_extents", "xfs", "btrfs", "squashfs", "erofs"]


@pytest.mark.parametrize("kind", MOUNTABLE)
def test_mount_without_type_uses_the_superblock(sandbox, kind):
    make, expected = REAL_IMAGES[kind]
    if not kernel_has(expected):
        pytest.skip(f"this kernel has no {expected}")
    image = sandbox.tmp / f"{kind}.img"
    make(image)
    device = sandbox.loop_attach(image)
    node = mount_point(sandbox)
    # The read-only formats are mounted read-only, as their users ask.
    read_only = ["-r"] if expected in ("squashfs", "erofs") else []
    result = sandbox.mount("-v", *read_only, device, node)
    assert result.returncode == 0, result.stderr
    assert (f"mount: you didn't specify a filesystem type for {device}\n"
            f"       I will try type {expected}\n") in result.stdout
    mounted = sandbox.find_mount(node)
    assert mounted is not None and mounted["fstype"] == expected
    assert f"{device} {node} {expected} " in sandbox.read_etc("mtab")


def test_swap_area_is_not_mounted(sandbox):
    image = sandbox.tmp / "swap.img"
    REAL_IMAGES["swap"][0](image)
    device = sandbox.loop_attach(image)
    node = mount_point(sandbox)
    result = sandbox.mount("-v", device, node)
    assert result.returncode != 0
    assert f"{device} looks like swapspace - not mounted" in result.stderr
    assert result.stdout.splitlines()[-2:] == [
        f"mount: you didn't specify a filesystem type for {device}",
        "       and it looks like this is swapspace"]
    assert sandbox.find_mount(node) is None


def unknown_device(sb, size=8 * 1024 * 1024):
    """A loop device holding nothing the probe or any kernel type knows."""
    image = sb.tmp / "unknown.img"
    with open(image, "wb") as f:
        f.truncate(size)
    return sb.loop_attach(image)


# A kernel list with the types the probe names, which are never tried, and
# fuseblk, which the probe does not know and which refuses a mount without
# its daemon's descriptor (EINVAL, so the trial goes on).
KERNEL_LIST = ("nodev\tproc\n\text3\n\text2\n\text4\n\tsquashfs\n\tfuseblk\n\txfs\n\terofs\n"
               "\tbtrfs\n\tf2fs\n\texfat\n")


def trial_sandbox(sandbox_factory):
    return sandbox_factory(proc_files={"filesystems": KERNEL_LIST})


def tries(result):
    return [line for line in result.stdout.splitlines() if line.startswith("Trying ")]


@pytest.mark.parametrize("etc_filesystems, expected", [
    # No /etc/filesystems: the kernel's list, every type the probe knows
    # (today's included) passed over.
    (None, ["Trying fuseblk"]),
    # nosuchfs from /etc/filesystems, then fuseblk from the kernel's list.
    ("nodev proc\nsquashfs\nnosuchfs\nbtrfs\n*\n", ["Trying nosuchfs", "Trying fuseblk"]),
    # Without "*" the trial ends with /etc/filesystems.
    ("ext2\nerofs\nnosuchfs\n", ["Trying nosuchfs"]),
])
def test_trial_through_the_type_lists(sandbox_factory, etc_filesystems, expected):
    sb = trial_sandbox(sandbox_factory)
    device = unknown_device(sb)
    node = mount_point(sb)
    if etc_filesystems is not None:
        sb.write_etc("filesystems", etc_filesystems)
    result = sb.mount("-v", device, node)
    assert result.returncode == 32
    assert ("       I will try all types mentioned in /etc/filesystems or /proc/filesystems"
            in result.stdout.splitlines())
    assert tries(result) == expected
    assert sb.find_mount(node) is None


def test_short_device_is_reported_then_tried(sandbox_factory):
    # A device of a few kilobytes that holds nothing: the probe cannot read
    # its later windows and says so; the trial still goes on.
    sb = trial_sandbox(sandbox_factory)
    device = unknown_device(sb, size=4096)
    node = mount_point(sb)
    result = sb.mount("-v", device, node)
    assert result.returncode == 32
    assert "mount: error while guessing filesystem type" in result.stderr
    assert tries(result) == ["Trying fuseblk"]


@pytest.mark.parametrize("kind", ["squashfs", "erofs"])
def test_small_images_of_today_are_named_and_mounted(sandbox, kind):
    # Images of a few kilobytes, too short for the windows of the older
    # stages: named without a read failure, and mounted as what they are.
    make, expected = REAL_IMAGES[kind]
    image = sandbox.tmp / f"small.{kind}"
    make(image)
    assert os.path.getsize(image) < 65600
    assert sandbox.mount("--guess-fstype", image).stdout == expected + "\n"
    if not kernel_has(expected):
        pytest.skip(f"this kernel has no {expected}")
    device = sandbox.loop_attach(image, read_only=True)
    node = mount_point(sandbox)
    result = sandbox.mount("-r", device, node)
    assert (result.returncode, result.stderr) == (0, "")
    assert sandbox.find_mount(node)["fstype"] == expected
    assert sandbox.read_file(node / "hello") == "hello\n"
