# SPDX-License-Identifier: MIT
"""What an fstab and a command line of today carry: the access-time,
lazytime, iversion, nosymfollow and silent keywords, and the options meant
for programs other than the kernel (nofail, x-..., X-..., comment=,
X-mount.mkdir). The kernel's view is mountinfo, the record /etc/mtab."""

import os
import stat

import pytest

from conftest import TESTER_UID

FAIL = 32


def mtab_lines(sb):
    text = sb.read_etc("mtab")
    return text.splitlines() if text else []


def kernel_words(entry):
    """The per-mount and the file system's options together."""
    return set(entry["options"].split(",")) | set(entry["super_options"].split(","))


# iversion and silent leave no trace in mountinfo; that their bits reach the
# call is shown by the attempt's unit tests.
@pytest.mark.parametrize("options, present, absent, recorded", [
    ("relatime", {"relatime"}, {"noatime"}, "rw,relatime"),
    ("relatime,norelatime,noatime", {"noatime"}, {"relatime"}, "rw,noatime"),
    ("strictatime", set(), {"relatime", "noatime"}, "rw,strictatime"),
    ("strictatime,nostrictatime", {"relatime"}, set(), "rw"),
    ("lazytime", {"lazytime"}, set(), "rw,lazytime"),
    ("lazytime,nolazytime", set(), {"lazytime"}, "rw"),
    ("iversion", set(), set(), "rw,iversion"),
    ("iversion,noiversion", set(), set(), "rw"),
    ("nosymfollow", {"nosymfollow"}, set(), "rw,nosymfollow"),
    ("nosymfollow,symfollow", set(), {"nosymfollow"}, "rw"),
    ("silent", set(), set(), "rw"),
    ("silent,loud", set(), set(), "rw"),
    # Recorded after nodiratime, in the table's order, whatever the order given.
    ("silent,nosymfollow,iversion,lazytime,relatime,nodiratime,size=1m",
     {"nosymfollow", "lazytime", "relatime", "nodiratime"}, set(),
     "rw,nodiratime,relatime,lazytime,iversion,nosymfollow,size=1m"),
])
def test_todays_keywords_on_tmpfs(sandbox, target, options, present, absent, recorded):
    result = sandbox.mount("-t", "tmpfs", "-o", options, "none", str(target))
    assert result.returncode == 0, result.stderr
    seen = kernel_words(sandbox.find_mount(target))
    assert present <= seen and not (absent & seen)
    assert mtab_lines(sandbox) == [f"none {target} tmpfs {recorded} 0 0"]


def test_nosymfollow_is_what_the_kernel_does(sandbox, target):
    assert sandbox.mount("-t", "tmpfs", "-o", "nosymfollow", "none", str(target)).returncode == 0
    assert sandbox.run(["/bin/sh", "-c", f"echo x > {target}/file && "
                        f"ln -s file {target}/link"]).returncode == 0
    assert sandbox.run(["/bin/cat", str(target / "link")]).returncode != 0


# ---- an fstab of today's shape --------------------------------------------------

@pytest.fixture
def todays_fstab(sandbox, make_image):
    """An fstab as a current installer writes one; returns the nodes by name.
    "made" and its parents do not exist yet; "gone" names a device that is not
    there, "nolabel" a label no device carries; "broken" a device that is
    there but does not hold the file system named."""
    scratch = sandbox.tmp
    nodes = {name: scratch / name for name in ("tmp", "gone", "nolabel", "broken")}
    for node in nodes.values():
        node.mkdir()
    nodes["made"] = scratch / "new" / "deeper" / "made"
    image = make_image("ext2", 8)
    device = sandbox.loop_attach(image)
    sandbox.write_etc("fstab", (
        f"none {nodes['tmp']} tmpfs relatime,nofail,x-systemd.automount,"
        "X-systemd.device-timeout=5,comment=systemd.automount,size=1m,x-gvfs-show 0 0\n"
        f"/dev/disk/by-uuid/0000-gone {nodes['gone']} vfat nofail,x-systemd.device-timeout=1 0 2\n"
        f"LABEL=no-such-label-here {nodes['nolabel']} ext4 defaults,nofail 0 2\n"
        f"{device} {nodes['broken']} xfs nofail 0 0\n"
        f"none {nodes['made']} tmpfs X-mount.mkdir=0750,size=1m 0 0\n"
    ))
    return nodes, device


def check_todays_mounts(sb, nodes):
    tmp = sb.find_mount(nodes["tmp"])
    assert "relatime" in tmp["options"]
    assert not {w for w in kernel_words(tmp) if w.lower().startswith(("x-", "comment"))}
    assert sb.find_mount(nodes["made"]) is not None
    for name in ("gone", "nolabel", "broken"):
        assert sb.find_mount(nodes[name]) is None
    # x- items are kept in the record after the other options; X-, comment=
    # and nofail are not.
    assert f"none {nodes['tmp']} tmpfs rw,relatime,size=1m,x-systemd.automount,x-gvfs-show 0 0" \
        in mtab_lines(sb)
    assert f"none {nodes['made']} tmpfs rw,size=1m 0 0" in mtab_lines(sb)


def test_mount_all_on_todays_fstab(sandbox, todays_fstab):
    nodes, device = todays_fstab
    result = sandbox.mount("-a")
    # Only the present device that fails is reported, and raises the status.
    assert result.returncode == FAIL | 64
    assert result.stderr.startswith(f"mount: wrong fs type, bad option, bad superblock on {device}")
    assert "nofail" not in result.stderr and result.stdout == ""
    check_todays_mounts(sandbox, nodes)
    made = nodes["made"]
    for directory in (made, made.parent, made.parent.parent):
        assert stat.S_IMODE(os.stat(directory).st_mode) == 0o750


def test_mount_all_says_what_nofail_skipped(sandbox, todays_fstab):
    nodes, _ = todays_fstab
    result = sandbox.mount("-a", "-v")
    lines = result.stdout.splitlines()
    assert "mount: /dev/disk/by-uuid/0000-gone not present, skipped (nofail)" in lines
    assert "mount: LABEL=no-such-label-here not present, skipped (nofail)" in lines
    check_todays_mounts(sandbox, nodes)


@pytest.mark.parametrize("name, status, verbose_line, message", [
    ("tmp", 0, None, ""),
    ("made", 0, None, ""),
    ("gone", 0, "mount: /dev/disk/by-uuid/0000-gone not present, skipped (nofail)", ""),
    ("nolabel", 0, "mount: LABEL=no-such-label-here not present, skipped (nofail)", ""),
    ("broken", FAIL, None, "mount: wrong fs type, bad option, bad superblock on {device}"),
])
@pytest.mark.parametrize("verbose", [False, True])
def test_single_mounts_of_todays_fstab(sandbox, todays_fstab, name, status, verbose_line,
                                       message, verbose):
    nodes, device = todays_fstab
    result = sandbox.mount(*(["-v"] if verbose else []), str(nodes[name]))
    assert result.returncode == status
    assert result.stderr.startswith(message.format(device=device))
    if verbose_line:
        assert (verbose_line in result.stdout.splitlines()) == verbose
        assert mtab_lines(sandbox) == []
    if status == 0 and not verbose_line:
        assert sandbox.find_mount(nodes[name]) is not None


def test_a_missing_device_without_nofail_still_fails(sandbox, target):
    sandbox.write_etc("fstab", f"/dev/no-such-disk {target} ext2 x-systemd.automount 0 0\n")
    result = sandbox.mount(str(target))
    assert result.returncode == FAIL
    # The kernel's own line may follow where the context calls heard it.
    assert result.stderr.splitlines()[0] == "mount: special device /dev/no-such-disk does not exist"


def test_helpers_get_the_annotations_only(sandbox_factory, sandbox_root):
    log = sandbox_root / "scratch" / "helper.args"
    node = sandbox_root / "scratch" / "m"
    node.mkdir()
    sb = sandbox_factory(sbin={"mount.fake": f'#!/bin/sh\necho "$@" > {log}\n'})
    sb.write_etc("fstab", f"srv {node} fake nofail,x-a=1,X-b,comment=c,ro,x-d 0 0\n")
    assert sb.mount(str(node)).returncode == 0
    assert log.read_text() == f"srv {node} -o ro,x-a=1,x-d\n"


def test_mkdir_is_for_root_only(sandbox):
    node = sandbox.tmp / "new" / "node"
    sandbox.write_etc("fstab", f"none {node} tmpfs users,X-mount.mkdir 0 0\n")
    result = sandbox.mount(str(node), uid=TESTER_UID)
    assert (result.returncode, result.stderr) == (1, "mount: only root can use X-mount.mkdir\n")
    assert not node.parent.exists()
    # Root gets the default mode.
    assert sandbox.mount(str(node)).returncode == 0
    assert stat.S_IMODE(os.stat(node.parent).st_mode) == 0o755
    assert sandbox.find_mount(node) is not None


def test_mkdir_with_a_mode_that_is_not_octal(sandbox):
    node = sandbox.tmp / "new"
    sandbox.write_etc("fstab", f"none {node} tmpfs X-mount.mkdir=0789 0 0\n")
    result = sandbox.mount(str(node))
    assert (result.returncode, result.stderr) == (1, "mount: bad X-mount.mkdir mode 0789\n")
    assert not node.exists()
