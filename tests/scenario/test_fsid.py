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


def fat(kind):
    """mkfs.vfat image with the OEM name older dosfstools wrote: today's
    "mkfs.fat" is not among the names the probe accepts (the type trial
    still tries vfat for such volumes)."""
    def make(path):
        run_tool(["mkfs.vfat", "-F", kind, "-n", "FAT" + kind, str(blank(path, 40))])
        patch(path, 3, b"mkdosfs\0")
    return make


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
    "fat12": (fat("12"), "vfat"),
    "fat16": (fat("16"), "vfat"),
    "fat32": (fat("32"), "vfat"),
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


@pytest.mark.parametrize("kind", ["ext2", "ext3", "ext4", "ext4_no_extents", "xfs"])
def test_mount_without_type_uses_the_superblock(sandbox, kind):
    make, expected = REAL_IMAGES[kind]
    image = sandbox.tmp / f"{kind}.img"
    make(image)
    device = sandbox.loop_attach(image)
    node = mount_point(sandbox)
    result = sandbox.mount("-v", device, node)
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


def btrfs_device(sb):
    need("mkfs.btrfs")
    image = make_filesystem_image(sb.tmp, "btrfs", 128, name="btrfs.img")
    return sb.loop_attach(image)


def test_trial_through_the_kernel_list(sandbox):
    # btrfs has no entry in the signature table: the trial finds it.
    device = btrfs_device(sandbox)
    node = mount_point(sandbox)
    result = sandbox.mount("-v", device, node)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert "       I will try all types mentioned in /etc/filesystems or /proc/filesystems" in lines
    assert "Trying btrfs" in lines
    # Types the probe knows are never tried.
    assert not {"Trying ext2", "Trying ext3", "Trying ext4", "Trying xfs"} & set(lines)
    assert sandbox.find_mount(node)["fstype"] == "btrfs"


def test_trial_with_etc_filesystems_and_star(sandbox):
    device = btrfs_device(sandbox)
    node = mount_point(sandbox)
    sandbox.write_etc("filesystems", "nodev proc\nsquashfs\nnosuchfs\n*\n")
    result = sandbox.mount("-v", device, node)
    assert result.returncode == 0, result.stderr
    tries = [line for line in result.stdout.splitlines() if line.startswith("Trying ")]
    assert tries[:2] == ["Trying squashfs", "Trying nosuchfs"]
    assert tries[-1] == "Trying btrfs"
    assert tries.count("Trying squashfs") == 1
    assert sandbox.find_mount(node)["fstype"] == "btrfs"


def test_trial_ends_with_etc_filesystems_without_star(sandbox):
    device = btrfs_device(sandbox)
    node = mount_point(sandbox)
    sandbox.write_etc("filesystems", "ext2\nsquashfs\n")
    result = sandbox.mount("-v", device, node)
    assert result.returncode == 32
    tries = [line for line in result.stdout.splitlines() if line.startswith("Trying ")]
    assert tries == ["Trying squashfs"]
    assert sandbox.find_mount(node) is None


def test_short_device_is_reported_then_tried(sandbox):
    # A squashfs image of a few kilobytes: the probe cannot read its later
    # windows and says so; the trial still mounts it.
    need("mksquashfs")
    image = make_filesystem_image(sandbox.tmp, "squashfs", 0, name="small.sqfs")
    assert os.path.getsize(image) < 65600
    device = sandbox.loop_attach(image, read_only=True)
    node = mount_point(sandbox)
    result = sandbox.mount("-r", device, node)
    assert result.returncode == 0, result.stderr
    assert "mount: error while guessing filesystem type" in result.stderr
    assert sandbox.find_mount(node)["fstype"] == "squashfs"
