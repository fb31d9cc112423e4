# SPDX-License-Identifier: MIT
"""Devices named by volume label or UUID: "LABEL=" and "UUID=" specs, -L and
-U, resolved through the partition list (or the EVMS list, or the LVM volume
groups) of a replacement /proc, the refusal of an ambiguous label, and the
labels shown by the listing under -l; and partitions named by their own
GUID or name in a GPT, or by disk signature and number in an MBR
("PARTUUID=", "PARTLABEL=")."""

import os
import pathlib
import shutil
import struct
import subprocess
import zlib

import pytest

from conftest import TESTER_UID, make_filesystem_image

HEADING = "major minor  #blocks  name\n\n"
UUID_A = "3f1c2a9e-5b7d-4e11-9c3a-0123456789ab"
UUID_B = "8d2e4b6f-1a3c-4d5e-8f90-fedcba987654"


def kernel_filesystems():
    return pathlib.Path("/proc/filesystems").read_text()


def partition_lines(*entries):
    """/proc/partitions text for (name, blocks) pairs or bare names."""
    lines = []
    for number, entry in enumerate(entries):
        name, blocks = entry if isinstance(entry, tuple) else (entry, 65536)
        lines.append(f" 259 {number:8d} {blocks:10d} {name}\n")
    return HEADING + "".join(lines)


def loop_name(device):
    return device.removeprefix("/dev/")


def loop_minor(device):
    return int(device.removeprefix("/dev/loop"))


class Volumes:
    """Images bound to loop devices before the sandbox that scans them
    starts (its /proc must already list them)."""

    def __init__(self, sandbox_factory):
        self.factory = sandbox_factory
        self.binder = sandbox_factory()
        self.tmp = self.binder.tmp

    def add(self, kind="ext4", label=None, uuid=None, size_mb=16, options=(), owner=None):
        image = make_filesystem_image(self.tmp, kind, size_mb, label=label, uuid=uuid,
                                      options=options)
        if owner is not None:
            os.chown(image, owner, owner)
        return self.binder.loop_attach(image)

    def sandbox(self, *listed, **options):
        """A sandbox whose /proc/partitions lists the given devices."""
        if "proc_replace" not in options:
            options.setdefault("proc_files", {"partitions": partition_lines(*listed)})
        sb = self.factory(**options)
        (sb.tmp / "mnt").mkdir(exist_ok=True)
        return sb


@pytest.fixture
def volumes(sandbox_factory):
    return Volumes(sandbox_factory)


def mounted_source(sb):
    entry = sb.find_mount(sb.tmp / "mnt")
    return entry and entry["source"]


@pytest.mark.parametrize("spec", ["LABEL=data", f"UUID={UUID_A}", f"UUID={UUID_A.upper()}"])
def test_spec_on_the_command_line(volumes, spec):
    other = volumes.add(label="other", uuid=UUID_B)
    device = volumes.add(label="data", uuid=UUID_A)
    sb = volumes.sandbox(loop_name(other), loop_name(device))
    result = sb.mount(spec, sb.tmp / "mnt")
    assert result.returncode == 0, result.stderr
    assert mounted_source(sb) == device
    assert sb.read_etc("mtab").startswith(f"{device} {sb.tmp / 'mnt'} ext4 ")


@pytest.mark.parametrize("option, value", [("-L", "data"), ("-U", UUID_A), ("-U", UUID_A.upper())])
def test_label_and_uuid_options_with_a_mount_point(volumes, option, value):
    device = volumes.add(label="data", uuid=UUID_A)
    sb = volumes.sandbox(loop_name(device))
    result = sb.mount("-v", option, value, sb.tmp / "mnt")
    assert result.returncode == 0, result.stderr
    assert f"mount: mounting {device}\n" in result.stdout
    assert mounted_source(sb) == device


@pytest.mark.parametrize("option, value, fstab_spec", [
    ("-L", "data", "LABEL=data"),
    ("-U", UUID_A, f"UUID={UUID_A}"),
    ("-U", UUID_A, "{device}"),
])
def test_label_and_uuid_options_complete_from_fstab(volumes, option, value, fstab_spec):
    device = volumes.add(label="data", uuid=UUID_A)
    sb = volumes.sandbox(loop_name(device))
    sb.write_etc("fstab", f"{fstab_spec.format(device=device)} {sb.tmp / 'mnt'} ext4 ro 0 0\n")
    result = sb.mount(option, value)
    assert result.returncode == 0, result.stderr
    entry = sb.find_mount(sb.tmp / "mnt")
    assert entry["source"] == device and "ro" in entry["options"].split(",")


def test_fstab_label_entry_by_mount_point(volumes):
    device = volumes.add(label="data", uuid=UUID_A)
    sb = volumes.sandbox(loop_name(device))
    sb.write_etc("fstab", f"LABEL=data {sb.tmp / 'mnt'} ext4 defaults 0 0\n")
    result = sb.mount(sb.tmp / "mnt")
    assert result.returncode == 0, result.stderr
    assert mounted_source(sb) == device


def test_ordinary_user_mounts_by_label(volumes):
    device = volumes.add(label="stick", uuid=UUID_A)
    sb = volumes.sandbox(loop_name(device))
    sb.write_etc("fstab", f"LABEL=stick {sb.tmp / 'mnt'} ext4 user,noauto 0 0\n")
    result = sb.mount("-L", "stick", uid=TESTER_UID)
    assert result.returncode == 0, result.stderr
    assert mounted_source(sb) == device
    assert "user=tester" in sb.read_etc("mtab")


def test_duplicate_label_is_refused(volumes):
    first = volumes.add(label="dup")
    second = volumes.add(label="dup")
    # The list order, not the loop numbers, decides which device is first.
    sb = volumes.sandbox(loop_name(second), loop_name(first))
    result = sb.mount("-L", "dup", sb.tmp / "mnt")
    assert result.returncode == 32
    assert result.stderr == f"mount: the label dup occurs on both {second} and {first} - not mounted\n\n"
    result = sb.mount("-v", "LABEL=dup", sb.tmp / "mnt")
    assert result.returncode == 32
    assert "mount: LABEL=dup duplicate - not mounted" in result.stderr
    assert f"mount: the label dup occurs on both {second} and {first}\n" in result.stdout
    assert sb.find_mount(sb.tmp / "mnt") is None


def test_duplicate_uuid_is_refused(volumes):
    first = volumes.add(label="one", uuid=UUID_A)
    second = volumes.add(label="two", uuid=UUID_A)
    sb = volumes.sandbox(loop_name(first), loop_name(second))
    result = sb.mount("-U", UUID_A, sb.tmp / "mnt")
    assert (result.returncode, result.stderr) == (
        32, f"mount: the UUID {UUID_A} occurs on both {first} and {second} - not mounted\n\n")
    result = sb.mount("-v", f"UUID={UUID_A}", sb.tmp / "mnt")
    assert result.returncode == 32
    assert f"mount: UUID={UUID_A} duplicate - not mounted" in result.stderr
    assert f"mount: the UUID {UUID_A} occurs on both {first} and {second}\n" in result.stdout
    assert sb.find_mount(sb.tmp / "mnt") is None


# ---- a user's loop image never stands in for root's volume ------------------

@pytest.mark.parametrize("spec", ["LABEL=data", f"UUID={UUID_A}"])
@pytest.mark.parametrize("options, outcome", [
    ("defaults", "not found"),   # a root entry: the user's image does not count
    ("user", "the user's"),      # the user's own entry may name it
])
def test_loop_of_a_users_file_alone(volumes, spec, options, outcome):
    theirs = volumes.add(label="data", uuid=UUID_A, owner=TESTER_UID)
    sb = volumes.sandbox(loop_name(theirs))
    sb.write_etc("fstab", f"{spec} {sb.tmp / 'mnt'} ext4 {options} 0 0\n")
    result = sb.mount(sb.tmp / "mnt")
    if outcome == "not found":
        assert (result.returncode, result.stderr) == (1, "mount: no such partition found\n")
        assert sb.find_mount(sb.tmp / "mnt") is None
    else:
        assert result.returncode == 0, result.stderr
        assert mounted_source(sb) == theirs


@pytest.mark.parametrize("spec", ["LABEL=data", f"UUID={UUID_A}"])
def test_loop_of_a_users_file_beside_roots_volume(volumes, spec):
    # Listed first, the user's copy of the name would have won.
    theirs = volumes.add(label="data", uuid=UUID_A, owner=TESTER_UID)
    ours = volumes.add(label="data", uuid=UUID_A)
    sb = volumes.sandbox(loop_name(theirs), loop_name(ours))
    sb.write_etc("fstab", f"{spec} {sb.tmp / 'mnt'} ext4 defaults 0 0\n"
                          f"{spec} {sb.tmp / 'user'} ext4 user,noauto 0 0\n")
    result = sb.mount(sb.tmp / "mnt")
    assert result.returncode == 0, result.stderr
    assert mounted_source(sb) == ours
    entry = sb.find_mount(sb.tmp / "mnt")
    assert "nosuid" not in entry["options"].split(",")
    # For the user's entry both count: the name is ambiguous there.
    (sb.tmp / "user").mkdir()
    result = sb.mount(sb.tmp / "user")
    assert result.returncode == 32
    assert result.stderr == f"mount: {spec} duplicate - not mounted\n"


@pytest.mark.parametrize("option, value, spec", [
    ("-L", "data", "LABEL=data"),
    ("-U", UUID_A, f"UUID={UUID_A}"),
])
@pytest.mark.parametrize("fstab_options", [None, "defaults"])
def test_user_learns_no_device_of_a_name_not_theirs(volumes, option, value, spec, fstab_options):
    device = volumes.add(label="data", uuid=UUID_A)
    sb = volumes.sandbox(loop_name(device))
    if fstab_options:
        sb.write_etc("fstab", f"{spec} {sb.tmp / 'mnt'} ext4 {fstab_options} 0 0\n")
    result = sb.mount(option, value, uid=TESTER_UID)
    assert (result.returncode, result.stderr) == (1, f"mount: cannot find {spec} in /etc/fstab\n")
    assert device not in result.stdout
    if fstab_options:
        # By mount point too, the refusal names the entry as fstab writes it.
        result = sb.mount(sb.tmp / "mnt", uid=TESTER_UID)
        assert (result.returncode, result.stderr) == (
            1, f"mount: only root can mount {spec} on {sb.tmp / 'mnt'}\n")
    assert sb.find_mount(sb.tmp / "mnt") is None


def test_label_on_only_the_last_device_is_not_ambiguous(volumes):
    other = volumes.add(label="other")
    device = volumes.add(label="last")
    sb = volumes.sandbox(loop_name(other), loop_name(device))
    assert sb.mount("-L", "last", sb.tmp / "mnt").returncode == 0
    assert mounted_source(sb) == device


def test_md_device_wins_over_its_members(volumes):
    device = volumes.add(label="raid", uuid=UUID_A)
    minor = loop_minor(device)
    # sda1 and md0 are the same volume, listed member first.
    sb = volumes.sandbox("sda1", "md0", dev_nodes=[("sda1", "b", 7, minor), ("md0", "b", 7, minor)])
    result = sb.mount(f"UUID={UUID_A}", sb.tmp / "mnt")
    assert result.returncode == 0, result.stderr
    assert mounted_source(sb) == "/dev/md0"


@pytest.mark.parametrize("listing", [
    [("sdq", 65536)],          # a whole disk: never a candidate
    [("sdq5", 1)],             # an extended partition's placeholder
])
def test_names_that_are_not_scanned(volumes, listing):
    device = volumes.add(label="hidden")
    nodes = [(name, "b", 7, loop_minor(device)) for name, _ in listing]
    sb = volumes.sandbox(*listing, dev_nodes=nodes)
    result = sb.mount("-L", "hidden", sb.tmp / "mnt")
    assert (result.returncode, result.stderr) == (1, "mount: no such partition found\n")


def test_evms_list_replaces_the_partitions(volumes):
    listed = volumes.add(label="evmsvol")
    unlisted = volumes.add(label="plain")
    sb = volumes.sandbox(proc_replace={
        "filesystems": kernel_filesystems(),
        "partitions": partition_lines(loop_name(listed), loop_name(unlisted)),
        "evms/volumes": f"117 0 65536 active rw {listed}\n",
    })
    assert sb.mount("-L", "plain", sb.tmp / "mnt").returncode == 1
    result = sb.mount("-L", "evmsvol", sb.tmp / "mnt")
    assert result.returncode == 0, result.stderr
    assert mounted_source(sb) == listed


def test_lvm_logical_volumes(volumes):
    device = volumes.add(label="lvdata")
    sb = volumes.sandbox(
        proc_replace={"filesystems": kernel_filesystems(), "partitions": HEADING,
                      "lvm/VGs/vg0/LVs/root": "name: /dev/vg0/root\n"},
        dev_nodes=[("vg0/root", "b", 7, loop_minor(device))])
    result = sb.mount("-L", "lvdata", sb.tmp / "mnt")
    assert result.returncode == 0, result.stderr
    assert mounted_source(sb) == "/dev/vg0/root"


@pytest.mark.parametrize("text", [
    UUID_A[:13] + "x" + UUID_A[14:],   # no "-" at 13
    UUID_A[:-1],                       # 35 characters
    "g" + UUID_A[1:],                  # not a hexadecimal digit
])
@pytest.mark.parametrize("form", ["option", "spec"])
def test_malformed_uuid_text(volumes, text, form):
    device = volumes.add(uuid=UUID_A)
    sb = volumes.sandbox(loop_name(device))
    argv = ["-U", text] if form == "option" else [f"UUID={text}"]
    result = sb.mount(*argv, sb.tmp / "mnt")
    assert (result.returncode, result.stderr) == (1, "mount: bad UUID\n")


def test_missing_partition_list_is_reported_once(volumes):
    sb = volumes.sandbox(proc_replace={"filesystems": kernel_filesystems()})
    result = sb.mount("-L", "data", sb.tmp / "mnt")
    assert result.returncode == 1
    assert result.stderr == ("mount: could not open /proc/partitions, so UUID and LABEL "
                             "conversion cannot be done.\n\nmount: no such partition found\n")


@pytest.mark.parametrize("kind, size_mb, options", [
    ("ext4", 16, "rw"), ("btrfs", 128, "rw"), ("erofs", 0, "ro")])
def test_listing_shows_labels(volumes, kind, size_mb, options):
    device = volumes.add(kind=kind, label="shown", size_mb=size_mb)
    sb = volumes.sandbox(loop_name(device))
    argv = ["-r"] if options == "ro" else []
    assert sb.mount(*argv, device, sb.tmp / "mnt").returncode == 0
    line = f"{device} on {sb.tmp / 'mnt'} type {kind} ({options}) [shown]"
    assert line in sb.mount("-l").stdout.splitlines()
    assert line in sb.mount("-l", "-t", kind).stdout.splitlines()
    assert "[shown]" not in sb.mount().stdout


def kernel_has(fstype):
    return any(line.split()[-1] == fstype for line in kernel_filesystems().splitlines() if line)


@pytest.mark.parametrize("kind, label, uuid, options, uuid_texts", [
    # FAT and exFAT: the serial number, most significant byte first, then
    # zeros; or the serial as their tools print it.
    ("vfat", "FAT12VOL", None, ["-F", "12", "-i", "1234ABCD"],
     ["1234abcd-0000-0000-0000-000000000000", "1234-ABCD", "1234-abcd"]),
    ("vfat", "FAT16VOL", None, ["-F", "16", "-i", "0000BEEF"],
     ["0000beef-0000-0000-0000-000000000000", "0000-BEEF"]),
    ("vfat", "FAT32VOL", None, ["-F", "32", "-i", "CAFE0001"],
     ["cafe0001-0000-0000-0000-000000000000", "CAFE-0001"]),
    ("xfs", "xfslabel", UUID_B, [], [UUID_B]),
    ("btrfs", "btrfslabel", UUID_B, [], [UUID_B, UUID_B.upper()]),
    ("exfat", "Exfat\u00e9tiq", "5EED0001", [], ["5EED-0001", "5eed0001-0000-0000-0000-000000000000"]),
    ("f2fs", "f2fs\u00e9tiquette", UUID_B, [], [UUID_B]),
    ("erofs", "erolabel", UUID_B, [], [UUID_B]),
    # Labels at the limits of their fields: exFAT 11 characters, F2FS 512
    # characters, EROFS 16 bytes; btrfs 254 bytes, the most mkfs.btrfs keeps
    # of its 256-byte field.
    ("exfat", "ABCDEFGHIJK", None, [], []),
    ("btrfs", "b" * 254, None, [], []),
    ("f2fs", "F" * 512, None, [], []),
    ("erofs", "sixteen-bytes-ab", None, [], []),
])
def test_labels_and_uuids_of_other_kinds(volumes, kind, label, uuid, options, uuid_texts):
    sizes = {"xfs": 300, "btrfs": 128, "f2fs": 64, "exfat": 16}
    device = volumes.add(kind=kind, label=label, uuid=uuid, options=options,
                         size_mb=sizes.get(kind, 40))
    sb = volumes.sandbox(loop_name(device))
    mountable = kernel_has(kind)
    read_only = ["-r"] if kind == "erofs" else []
    for argv in [["-L", label]] + [["-U", text] for text in uuid_texts]:
        result = sb.mount("-v", *read_only, *argv, sb.tmp / "mnt")
        # Kinds this kernel lacks fail after the resolution, which shows.
        assert f"mount: mounting {device}\n" in result.stdout, result.stderr
        if mountable:
            assert result.returncode == 0, result.stderr
            sb.umount(sb.tmp / "mnt")


@pytest.mark.parametrize("kind, options", [("vfat", ["-i", "1234ABCD"]), ("exfat", [])])
def test_volume_without_label_is_found_by_its_serial_only(volumes, kind, options):
    # An EFI system partition as installers make it: no label, and fstab
    # names it by the serial.
    device = volumes.add(kind=kind, uuid="1234ABCD" if kind == "exfat" else None,
                         options=options, size_mb=40)
    sb = volumes.sandbox(loop_name(device))
    node = sb.tmp / "mnt"
    sb.write_etc("fstab", f"UUID=1234-ABCD {node} {kind} defaults 0 0\n")
    result = sb.mount("-v", "-v", node)
    assert f"mount: going to mount {device} by UUID\n" in result.stdout, result.stderr
    result = sb.mount("-v", "-U", "1234abcd-0000-0000-0000-000000000000", node)
    assert f"mount: mounting {device}\n" in result.stdout, result.stderr
    # Nothing is found by a label it does not have.
    for label in ("", "NO NAME"):
        result = sb.mount("-L", label, node)
        assert (result.returncode, result.stderr) == (1, "mount: no such partition found\n")


def test_duplicate_label_across_kinds_is_refused(volumes):
    first = volumes.add(kind="btrfs", label="twin", size_mb=128)
    second = volumes.add(kind="exfat", label="twin", size_mb=16)
    sb = volumes.sandbox(loop_name(first), loop_name(second))
    result = sb.mount("-L", "twin", sb.tmp / "mnt")
    assert result.returncode == 32
    assert result.stderr == f"mount: the label twin occurs on both {first} and {second} - not mounted\n\n"


def test_jfs_label_resolves(volumes):
    if shutil.which("mkfs.jfs") is None:
        pytest.fail("mkfs.jfs is missing: install the Debian package jfsutils")
    image = volumes.tmp / "jfs.img"
    with open(image, "wb") as f:
        f.truncate(16 * 1024 * 1024)
    subprocess.run(["mkfs.jfs", "-q", "-L", "jfslabel", str(image)], check=True,
                   stdout=subprocess.DEVNULL)
    device = volumes.binder.loop_attach(image)
    sb = volumes.sandbox(loop_name(device))
    result = sb.mount("-v", "-L", "jfslabel", sb.tmp / "mnt")
    assert f"mount: mounting {device}\n" in result.stdout, result.stderr


# ---- PARTUUID= and PARTLABEL= ---------------------------------------------

MIB = 1024 * 1024
PART_MB = 16
GUID_A = "0fc63daf-8483-4772-8e79-3d69d8477de4"
GUID_B = "a19d880f-05fc-4d3b-a006-743f0f84911e"
DISK_SIGNATURE = 0x5EEDCAFE


def copy_into(disk, offset, image):
    with open(image, "rb") as source, open(disk, "r+b") as target:
        target.seek(offset)
        shutil.copyfileobj(source, target)


class Disks:
    """Partitioned disk images bound to loop devices whose partitions the
    harness adds, each partition holding an ext4 volume."""

    def __init__(self, volumes):
        self.volumes = volumes
        self.count = 0

    def _file(self, size):
        self.count += 1
        path = self.volumes.tmp / f"disk{self.count}.img"
        with open(path, "wb") as f:
            f.truncate(size)
        return path

    def _fill(self, path, extents, alter=None, owner=None):
        if owner is not None:
            os.chown(path, owner, owner)
        for number, start, length in extents:
            volume = make_filesystem_image(self.volumes.tmp, "ext4", length // MIB,
                                           label=f"fs{self.count}p{number}")
            copy_into(path, start, volume)
            volume.unlink()
        if alter is not None:
            alter(path)
        device = self.volumes.binder.loop_attach_partitioned(path, extents)
        return device, path

    def gpt(self, partitions, table_entries=None, alter=None, owner=None):
        """partitions: [(name, guid)], 16 MiB each from 1 MiB on, made by
        sgdisk; `alter(image)` runs before the image is bound. Returns (loop
        device, image)."""
        if shutil.which("sgdisk") is None:
            pytest.fail("sgdisk is missing: scripts/test installs the Debian package gdisk")
        path = self._file((2 + PART_MB * len(partitions)) * MIB)
        command = ["sgdisk", "-o"]
        if table_entries is not None:
            command += ["-S", str(table_entries)]
        extents = []
        for number, (name, guid) in enumerate(partitions, start=1):
            first = (1 + PART_MB * (number - 1)) * MIB // 512
            command += ["-n", f"{number}:{first}:{first + PART_MB * MIB // 512 - 1}",
                        "-c", f"{number}:{name}", "-u", f"{number}:{guid}"]
            extents.append((number, first * 512, PART_MB * MIB))
        subprocess.run(command + [str(path)], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE)
        return self._fill(path, extents, alter, owner)

    def mbr(self, signature=DISK_SIGNATURE):
        """Partition 1 primary; partition 2 extended, holding logical
        partition 5 behind its extended boot record."""
        path = self._file((2 + 2 * PART_MB + 1) * MIB)
        first = MIB // 512
        extended = first + PART_MB * MIB // 512
        sectors = PART_MB * MIB // 512

        def entry(kind, start, count):
            return struct.pack("<B3sB3sII", 0, b"", kind, b"", start, count)

        mbr = bytearray(512)
        mbr[440:444] = struct.pack("<I", signature)
        mbr[446:478] = entry(0x83, first, sectors) + entry(0x05, extended, sectors + 2048 + 2048)
        mbr[510:512] = b"\x55\xaa"
        ebr = bytearray(512)
        ebr[446:462] = entry(0x83, 2048, sectors)
        ebr[510:512] = b"\x55\xaa"
        with open(path, "r+b") as f:
            f.write(mbr)
            f.seek(extended * 512)
            f.write(ebr)
        return self._fill(path, [(1, first * 512, PART_MB * MIB),
                                 (5, (extended + 2048) * 512, PART_MB * MIB)])


@pytest.fixture
def disks(volumes):
    return Disks(volumes)


def listing(*devices_and_partitions):
    return [loop_name(device) for device in devices_and_partitions]


@pytest.mark.parametrize("spec, partition", [
    (f"PARTUUID={GUID_A}", "gpt1"),
    (f"PARTUUID={GUID_B.upper()}", "gpt2"),
    ("PARTLABEL=EFI system partition", "gpt1"),
    ("PARTLABEL=d\u00e9j\u00e0", "gpt2"),
    (f"PARTUUID={DISK_SIGNATURE:08X}-01", "mbr1"),
    (f"PARTUUID={DISK_SIGNATURE:08x}-05", "mbr5"),
])
def test_partition_specs_on_the_command_line(volumes, disks, spec, partition):
    gpt, _ = disks.gpt([("EFI system partition", GUID_A), ("d\u00e9j\u00e0", GUID_B)])
    mbr, _ = disks.mbr()
    nodes = {"gpt1": gpt + "p1", "gpt2": gpt + "p2", "mbr1": mbr + "p1", "mbr5": mbr + "p5"}
    sb = volumes.sandbox(*listing(gpt, gpt + "p1", gpt + "p2", mbr, mbr + "p1", mbr + "p5"))
    result = sb.mount("-v", "-v", spec, sb.tmp / "mnt")
    assert result.returncode == 0, result.stderr
    word = "PARTUUID" if spec.startswith("PARTUUID=") else "partition label"
    assert f"mount: going to mount {nodes[partition]} by {word}\n" in result.stdout
    assert mounted_source(sb) == nodes[partition]
    assert sb.read_etc("mtab").startswith(f"{nodes[partition]} {sb.tmp / 'mnt'} ext4 ")


def test_partition_specs_in_fstab_and_mount_all(volumes, disks):
    gpt, _ = disks.gpt([("boot", GUID_A), ("home", GUID_B)])
    sb = volumes.sandbox(*listing(gpt, gpt + "p1", gpt + "p2"))
    (sb.tmp / "boot").mkdir()
    sb.write_etc("fstab", f"PARTLABEL=home {sb.tmp / 'mnt'} ext4 ro 0 0\n"
                          f"PARTUUID={GUID_A} {sb.tmp / 'boot'} ext4 defaults 0 0\n")
    result = sb.mount(sb.tmp / "mnt")
    assert result.returncode == 0, result.stderr
    assert mounted_source(sb) == gpt + "p2"
    assert "ro" in sb.find_mount(sb.tmp / "mnt")["options"].split(",")
    # mount -a mounts the other entry and passes over the one mounted.
    for _ in range(2):
        result = sb.mount("-a")
        assert result.returncode == 0, result.stderr
    points = [m["mount_point"] for m in sb.mountinfo()]
    assert points.count(str(sb.tmp / "mnt")) == 1 and points.count(str(sb.tmp / "boot")) == 1
    assert sb.find_mount(sb.tmp / "boot")["source"] == gpt + "p1"


@pytest.mark.parametrize("spec", ["PARTLABEL=twin", f"PARTUUID={GUID_A}"])
def test_duplicate_partition_names_are_refused(volumes, disks, spec):
    first, _ = disks.gpt([("twin", GUID_A)])
    second, _ = disks.gpt([("twin", GUID_A)])
    sb = volumes.sandbox(*listing(second, second + "p1", first, first + "p1"))
    result = sb.mount("-v", spec, sb.tmp / "mnt")
    assert result.returncode == 32
    assert f"mount: {spec} duplicate - not mounted" in result.stderr
    word, name = spec.split("=", 1)
    word = "partition label" if word == "PARTLABEL" else word
    assert (f"mount: the {word} {name} occurs on both {second}p1 and {first}p1\n"
            in result.stdout)
    assert sb.find_mount(sb.tmp / "mnt") is None


@pytest.mark.parametrize("options, taken", [("defaults", False), ("user", True)])
def test_partition_of_a_users_loop_image(volumes, disks, options, taken):
    gpt, _ = disks.gpt([("boot", GUID_A)], owner=TESTER_UID)
    sb = volumes.sandbox(*listing(gpt, gpt + "p1"))
    sb.write_etc("fstab", f"PARTUUID={GUID_A} {sb.tmp / 'mnt'} ext4 {options} 0 0\n")
    result = sb.mount(sb.tmp / "mnt")
    if taken:
        assert result.returncode == 0, result.stderr
        assert mounted_source(sb) == gpt + "p1"
    else:
        assert (result.returncode, result.stderr) == (1, "mount: no such partition found\n")
        assert sb.find_mount(sb.tmp / "mnt") is None


@pytest.mark.parametrize("spec, status, message", [
    ("PARTUUID=1234", 1, "mount: bad PARTUUID\n"),
    ("PARTUUID=5eedcafe-0g", 1, "mount: bad PARTUUID\n"),
    (f"PARTUUID={GUID_A[:-1]}x", 1, "mount: bad PARTUUID\n"),
    ("PARTLABEL=nothing", 1, "mount: no such partition found\n"),
    ("PARTUUID=5eedcafe-03", 1, "mount: no such partition found\n"),
    # The volume's label is no partition name.
    ("PARTLABEL=fs1p1", 1, "mount: no such partition found\n"),
])
def test_partition_specs_that_name_nothing(volumes, disks, spec, status, message):
    gpt, _ = disks.gpt([("data", GUID_A)])
    mbr, _ = disks.mbr()
    sb = volumes.sandbox(*listing(gpt, gpt + "p1", mbr, mbr + "p1", mbr + "p5"))
    result = sb.mount(spec, sb.tmp / "mnt")
    assert (result.returncode, result.stderr) == (status, message)


def rewrite_gpt_header(path, count=None, header_crc=True):
    """Changes the primary GPT header of the image: its entry count (the
    entry array's CRC renewed over the new count) and then its own CRC,
    unless header_crc is false."""
    with open(path, "r+b") as f:
        f.seek(512)
        header = bytearray(f.read(92))
        if count is not None:
            entry_lba, _, size = struct.unpack_from("<QII", header, 72)
            f.seek(entry_lba * 512)
            header[80:84] = struct.pack("<I", count)
            header[88:92] = struct.pack("<I", zlib.crc32(f.read(count * size)))
        header[16:20] = bytes(4)
        crc = zlib.crc32(bytes(header))
        header[16:20] = struct.pack("<I", crc if header_crc else crc ^ 1)
        f.seek(512)
        f.write(header)


@pytest.mark.parametrize("damage", ["header_crc", "entry_count_4097"])
def test_damaged_gpt_is_no_table(volumes, disks, damage):
    # The partitions the harness adds are there all the same, so only the
    # table decides.
    good, _ = disks.gpt([("good", GUID_A)])
    bad, _ = disks.gpt([("bad", GUID_B)], alter=lambda path: rewrite_gpt_header(
        path, count=4097 if damage == "entry_count_4097" else None,
        header_crc=damage != "header_crc"))
    sb = volumes.sandbox(*listing(good, good + "p1", bad, bad + "p1"))
    assert sb.mount("PARTLABEL=good", sb.tmp / "mnt").returncode == 0
    sb.umount(sb.tmp / "mnt")
    for spec in ("PARTLABEL=bad", f"PARTUUID={GUID_B}"):
        result = sb.mount(spec, sb.tmp / "mnt")
        assert (result.returncode, result.stderr) == (1, "mount: no such partition found\n")


def test_table_of_4096_entries_is_read(volumes, disks):
    # sgdisk makes the largest table the reader takes: 4096 entries, an
    # entry array of 512 KiB.
    gpt, _ = disks.gpt([("wide", GUID_A)], table_entries=4096)
    sb = volumes.sandbox(*listing(gpt, gpt + "p1"))
    result = sb.mount("PARTLABEL=wide", sb.tmp / "mnt")
    assert result.returncode == 0, result.stderr
    assert mounted_source(sb) == gpt + "p1"


def test_longest_partition_name(volumes, disks):
    name = "n" * 36
    gpt, _ = disks.gpt([(name, GUID_A)])
    sb = volumes.sandbox(*listing(gpt, gpt + "p1"))
    assert sb.mount(f"PARTLABEL={name}", sb.tmp / "mnt").returncode == 0
    assert mounted_source(sb) == gpt + "p1"
