"""Devices named by volume label or UUID: "LABEL=" and "UUID=" specs, -L and
-U, resolved through the partition list (or the EVMS list, or the LVM volume
groups) of a replacement /proc, the refusal of an ambiguous label, and the
labels shown by the listing under -l."""

import os
import pathlib
import shutil
import subprocess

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


def test_listing_shows_labels(volumes):
    device = volumes.add(label="shown")
    sb = volumes.sandbox(loop_name(device))
    assert sb.mount(device, sb.tmp / "mnt").returncode == 0
    line = f"{device} on {sb.tmp / 'mnt'} type ext4 (rw) [shown]"
    assert line in sb.mount("-l").stdout.splitlines()
    assert line in sb.mount("-l", "-t", "ext4").stdout.splitlines()
    assert "[shown]" not in sb.mount().stdout


@pytest.mark.parametrize("kind, label, uuid_option, found_uuid", [
    # FAT: the serial number, most significant byte first, then zeros.
    ("vfat", "FAT12VOL", ["-F", "12", "-i", "1234ABCD"], "1234abcd-0000-0000-0000-000000000000"),
    ("vfat", "FAT16VOL", ["-F", "16", "-i", "0000BEEF"], "0000beef-0000-0000-0000-000000000000"),
    ("vfat", "FAT32VOL", ["-F", "32", "-i", "CAFE0001"], "cafe0001-0000-0000-0000-000000000000"),
    ("xfs", "xfslabel", ["-m", f"uuid={UUID_B}"], UUID_B),
])
def test_labels_and_uuids_of_other_kinds(volumes, kind, label, uuid_option, found_uuid):
    device = volumes.add(kind=kind, label=label, options=uuid_option, size_mb=300 if kind == "xfs" else 40)
    sb = volumes.sandbox(loop_name(device))
    for argv in (["-L", label], ["-U", found_uuid]):
        result = sb.mount("-v", *argv, sb.tmp / "mnt")
        # This kernel has no vfat: the resolution still shows.
        assert f"mount: mounting {device}\n" in result.stdout, result.stderr
        if kind == "xfs":
            assert result.returncode == 0
            sb.umount(sb.tmp / "mnt")


def test_fat_without_label_is_found_by_nothing(volumes):
    device = volumes.add(kind="vfat", options=["-i", "1234ABCD"], size_mb=40)
    sb = volumes.sandbox(loop_name(device))
    result = sb.mount("-U", "1234abcd-0000-0000-0000-000000000000", sb.tmp / "mnt")
    assert (result.returncode, result.stderr) == (1, "mount: no such partition found\n")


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
