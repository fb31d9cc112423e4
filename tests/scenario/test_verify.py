# SPDX-License-Identifier: MIT
"""mount --verify: an fstab checked before the next boot needs it. A table
as the Debian installer writes it passes clean; each broken table is caught
at its own line and nowhere else; an ordinary user may run it; and nothing
on the machine changes, whatever the table holds."""

import os
import subprocess

import pytest

from conftest import TESTER_UID, bound_loops_under, make_filesystem_image

ROOT_UUID = "3f1c2a9e-5b7d-4e11-9c3a-0123456789ab"
SWAP_UUID = "8d2e4b6f-1a3c-4d5e-8f90-fedcba987654"
EFI_SERIAL = "1a2b3c4d"
EFI_UUID = "1A2B-3C4D"

INSTALLER_FSTAB = """\
# /etc/fstab: static file system information.
#
# Use 'blkid' to print the universally unique identifier for a
# device; this may be used with UUID= as a more robust way to name devices
# that works even if disks are added and removed. See fstab(5).
#
# <file system> <mount point>   <type>  <options>       <dump>  <pass>
# / was on /dev/vda1 during installation
UUID={root} /               ext4    errors=remount-ro 0       1
# /boot/efi was on /dev/vda15 during installation
UUID={efi}  {tmp}/boot/efi       vfat    umask=0077      0       1
# swap was on /dev/vda5 during installation
UUID={swap} none            swap    sw              0       0
{cdrom}        {tmp}/media/cdrom0   udf,iso9660 user,noauto     0       0
"""

# The installer's table has its entries on these lines.
ROOT_LINE, EFI_LINE, SWAP_LINE, CDROM_LINE = 9, 11, 13, 14


def partition_list(*devices):
    lines = [f" 259 {n:8d} {65536:10d} {d.removeprefix('/dev/')}\n" for n, d in enumerate(devices)]
    return "major minor  #blocks  name\n\n" + "".join(lines)


class Machine:
    """The volumes of a freshly installed machine, bound to loop devices
    before the sandbox that scans them starts, and its fstab."""

    def __init__(self, sandbox_factory, extra_labels=()):
        self.factory = sandbox_factory
        binder = sandbox_factory()
        self.tmp = binder.tmp
        self.root = binder.loop_attach(make_filesystem_image(self.tmp, "ext4", 16, uuid=ROOT_UUID))
        self.efi = binder.loop_attach(make_filesystem_image(self.tmp, "vfat", 16, uuid=EFI_SERIAL))
        self.swap = binder.loop_attach(make_filesystem_image(self.tmp, "swap", 16, uuid=SWAP_UUID))
        source = self.tmp / "disc"
        source.mkdir()
        (source / "README").write_text("installer disc\n")
        disc = self.tmp / "disc.iso"
        subprocess.run(["genisoimage", "-quiet", "-o", str(disc), str(source)], check=True)
        self.cdrom = binder.loop_attach(disc)
        self.labelled = [binder.loop_attach(make_filesystem_image(self.tmp, "ext4", 16, label=label))
                         for label in extra_labels]
        for directory in ("boot/efi", "media/cdrom0", "data", "scratch"):
            (self.tmp / directory).mkdir(parents=True, exist_ok=True)
        self.fstab = INSTALLER_FSTAB.format(root=ROOT_UUID, efi=EFI_UUID, swap=SWAP_UUID,
                                            cdrom=self.cdrom, tmp=self.tmp)

    def sandbox(self, fstab, **options):
        devices = [self.root, self.efi, self.swap, self.cdrom, *self.labelled]
        sb = self.factory(proc_files={"partitions": partition_list(*devices)}, **options)
        sb.write_etc("fstab", fstab)
        return sb


@pytest.fixture
def machine(sandbox_factory):
    return Machine(sandbox_factory)


def summary(entries, errors, warnings):
    def counted(n, one, many):
        return f"{n} {one if n == 1 else many}"
    return (f"{counted(entries, 'entry checked', 'entries checked')}, "
            f"{counted(errors, 'error', 'errors')}, {counted(warnings, 'warning', 'warnings')}\n")


def test_installer_fstab_passes_clean(machine):
    sb = machine.sandbox(machine.fstab)
    result = sb.mount("--verify")
    assert (result.returncode, result.stdout, result.stderr) == (0, summary(4, 0, 0), "")
    result = sb.mount("--verify", "-v")
    assert result.returncode == 0, result.stdout
    assert result.stdout.splitlines() == [
        f"{ROOT_LINE}: /: ok", f"{EFI_LINE}: {machine.tmp}/boot/efi: ok", f"{SWAP_LINE}: none: ok",
        f"{CDROM_LINE}: {machine.tmp}/media/cdrom0: ok", summary(4, 0, 0).rstrip("\n")]


# One fault each: the line the fault is on (the installer's four lines come
# first, so an added entry is line 15), the node shown, and the message.
# `{...}` fields are filled from the machine.
BROKEN = [
    pytest.param(("errors=remount-ro 0", "errors=remount-ro,relatim 0"), None, ROOT_LINE, "/",
                 "relatim: did you mean relatime? (kernel: ext4: Unknown parameter 'relatim')",
                 id="typo-in-an-option"),
    pytest.param(None, "LABEL=nothere {tmp}/data ext4 defaults 0 2", 15, "{tmp}/data",
                 "LABEL=nothere: no device carries it", id="label-on-no-device"),
    pytest.param(None, "LABEL=twice {tmp}/data ext4 defaults 0 2", 15, "{tmp}/data",
                 "LABEL=twice occurs on both {twice0} and {twice1}", id="label-on-two-devices"),
    pytest.param(None, "UUID={root_uuid} {tmp}/data xfs defaults 0 0", 15, "{tmp}/data",
                 "fstab says xfs, {root} holds ext4", id="type-the-probe-contradicts"),
    pytest.param(None, "tmpfs {tmp}/nowhere tmpfs defaults 0 0", 15, "{tmp}/nowhere",
                 "the mount point does not exist", id="missing-mount-point"),
    pytest.param(None, "tmpfs {tmp}/scratch tmpfs sise=1m 0 0", 15, "{tmp}/scratch",
                 "kernel: tmpfs: Unknown parameter 'sise'", id="option-the-kernel-refuses"),
    pytest.param(None, "tmpfs {tmp}/scratch tmpfs nr_inodes=1k,mode=1777 0 0\n"
                 "tmpfs {tmp}/scratch tmpfs size=1m 0 0", 16, "{tmp}/scratch",
                 "warning: line 15 mounts on the same mount point", id="two-entries-one-node"),
    pytest.param(None, "{tmp}/data {tmp}/scratch ext4 defaults 0 0", 15, "{tmp}/scratch",
                 "{tmp}/data is not a block device", id="source-not-a-device"),
    pytest.param(None, "tmpfs scratch tmpfs defaults 0 0", 15, "scratch",
                 "the mount point is not an absolute path", id="relative-mount-point"),
    pytest.param(None, "tmpfs {tmp}/scratch tmpfs defaults 0 2", 15, "{tmp}/scratch",
                 "warning: passno 2, but there is no checker fsck.tmpfs", id="passno-without-checker"),
    pytest.param(None, "none {tmp}/scratch tmpfs suid,user,noauto 0 0", 15, "{tmp}/scratch",
                 "warning: a user's mount of this entry is forced to nosuid", id="user-rules-override"),
    pytest.param(None, "UUID={swap_uuid} none swap sw,noatime 0 0", 15, "none",
                 "warning: noatime does nothing for a swap entry", id="swap-with-idle-option"),
    pytest.param(None, "tmpfs {tmp}/scratch tmfps defaults 0 0", 15, "{tmp}/scratch",
                 "unknown file-system type tmfps", id="unknown-type"),
]


@pytest.mark.parametrize("change, added, line, node, message", BROKEN)
def test_each_broken_fstab_is_caught_at_its_line(sandbox_factory, change, added, line, node,
                                                 message):
    machine = Machine(sandbox_factory, extra_labels=("twice", "twice"))
    fields = dict(tmp=machine.tmp, root=machine.root, root_uuid=ROOT_UUID, swap_uuid=SWAP_UUID,
                  twice0=machine.labelled[0], twice1=machine.labelled[1])
    fstab = machine.fstab
    if change:
        fstab = fstab.replace(*change, 1)
    if added:
        fstab += added.format(**fields) + "\n"
    sb = machine.sandbox(fstab)
    result = sb.mount("--verify")
    expected_line = f"{line}: {node.format(**fields)}: {message.format(**fields)}"
    is_error = not message.startswith("warning:")
    entries = fstab.count("\n") - sum(1 for l in fstab.splitlines() if l.startswith("#"))
    assert result.stdout == expected_line + "\n" + summary(entries, int(is_error), int(not is_error))
    assert result.returncode == (32 if is_error else 0)


@pytest.mark.parametrize("spec, type, message", [
    ("server:/export", "nfs", None),
    ("[fd00::1]:/export", "nfs4", None),
    ("server", "nfs", "server is not in host:dir format"),
    ("[fd00::1]/export", "nfs", "[fd00::1]/export is not in host:dir format"),
    ("//server/share", "cifs", None),
    ("//server", "cifs", "//server is not in //host/share format"),
])
def test_network_sources(sandbox_factory, spec, type, message):
    # Stand-in helpers make the types known whatever this kernel has.
    sb = sandbox_factory(sbin={"mount.nfs": "#!/bin/sh\nexit 1\n", "mount.nfs4": "#!/bin/sh\nexit 1\n",
                               "mount.cifs": "#!/bin/sh\nexit 1\n"})
    sb.write_etc("fstab", f"{spec} / {type} defaults 0 0\n")
    result = sb.mount("--verify")
    problems = [f"1: /: {message}"] if message else []
    assert result.stdout.splitlines() == problems + [summary(1, len(problems), 0).rstrip("\n")]
    assert result.returncode == (32 if message else 0)


def test_bad_lines_and_named_entries(machine):
    fstab = machine.fstab + "tmpfs {tmp}/scratch tmpfs defaults x 0\n".format(tmp=machine.tmp)
    sb = machine.sandbox(fstab)
    result = sb.mount("--verify")
    assert result.stdout == f"15: [mntent]: line 15 in /etc/fstab is bad\n" + summary(5, 1, 0)
    assert result.returncode == 32
    # Only the entries named: by node or by spec; a name no entry has is
    # an error of its own.
    result = sb.mount("--verify", "-v", "/", machine.cdrom, "/srv/none")
    assert result.stdout.splitlines() == [
        f"{ROOT_LINE}: /: ok", f"{CDROM_LINE}: {machine.tmp}/media/cdrom0: ok",
        "/srv/none: no entry in /etc/fstab", summary(2, 1, 0).rstrip("\n")]
    assert result.returncode == 32


def test_another_table_and_usage(machine):
    sb = machine.sandbox("")
    sb.write_file(machine.tmp / "next.fstab", "tmpfs /nowhere-at-all tmpfs defaults 0 0\n")
    result = sb.mount("--verify", "-T", machine.tmp / "next.fstab")
    assert result.stdout == "1: /nowhere-at-all: the mount point does not exist\n" + summary(1, 1, 0)
    assert result.returncode == 32
    for argv in (["--verify", "-a"], ["--verify", "-o", "ro"], ["--verify", "-t", "ext4"]):
        assert sb.mount(*argv).returncode == 1, argv


def test_an_ordinary_user_checks_what_needs_no_root(sandbox_factory):
    machine = Machine(sandbox_factory)
    fstab = machine.fstab.replace("errors=remount-ro 0", "errors=remount-ro,relatim 0", 1)
    fstab += "LABEL=nothere {tmp}/data ext4 defaults 0 2\n".format(tmp=machine.tmp)
    fstab += "tmpfs {tmp}/nowhere tmpfs sise=1m 0 0\n".format(tmp=machine.tmp)
    sb = machine.sandbox(fstab)
    result = sb.mount("--verify", uid=TESTER_UID)
    # No device is read for the user (the label goes unchecked) and the
    # kernel's parser is not asked: the slip is still seen, the unknown
    # tmpfs parameter is not.
    assert result.stdout.splitlines() == [
        f"{ROOT_LINE}: /: relatim: did you mean relatime?",
        f"16: {machine.tmp}/nowhere: the mount point does not exist",
        "not root: devices are not read and options are not offered to the kernel; "
        "those checks were skipped",
        summary(6, 2, 0).rstrip("\n")]
    assert result.returncode == 32
    # A table the user may not read is not read for the user.
    sb.write_file(machine.tmp / "secret.fstab", "tmpfs /x tmpfs defaults 0 0\n", mode=0o600)
    result = sb.mount("--verify", "-T", machine.tmp / "secret.fstab", uid=TESTER_UID)
    assert result.returncode == 32 and "Permission denied" in result.stderr
    assert result.stdout == ""


def snapshot(sb):
    """What a mount, a record, a lock, a side table or a loop binding
    would change."""
    mountinfo = [" ".join(line.split()[3:]) for line in
                 sb.run(["cat", "/proc/self/mountinfo"]).stdout.splitlines()]
    return (mountinfo, sb.read_etc("mtab"), sb.run(["ls", "-laR", "/run"]).stdout,
            sb.run(["ls", "-la", "--time-style=full-iso", "/etc"]).stdout,
            sorted(bound_loops_under(sb.root)), sorted(os.listdir(sb.tmp)))


def test_nothing_changes(sandbox_factory):
    machine = Machine(sandbox_factory)
    image = make_filesystem_image(machine.tmp, "ext4", 16, name="loop.img")
    fstab = machine.fstab + "\n".join([
        f"{image} {machine.tmp}/data ext4 loop 0 0",
        f"tmpfs {machine.tmp}/scratch tmpfs sise=1m,X-mount.mkdir 0 0",
        f"tmpfs {machine.tmp}/made/here tmpfs X-mount.mkdir 0 0",
        f"{machine.tmp}/data {machine.tmp}/scratch none bind 0 0",
        f"squashfuse#{image} {machine.tmp}/scratch fuse defaults 0 0",
    ]) + "\n"
    sb = machine.sandbox(fstab, private_run=True)
    sb.write_etc("mtab", "")
    before = snapshot(sb)
    for uid in (None, TESTER_UID):
        result = sb.mount("--verify", "-v", uid=uid)
        assert "sise" in result.stdout or uid is not None
    assert snapshot(sb) == before
    assert not (machine.tmp / "made").exists()
