# SPDX-License-Identifier: MIT
"""Binds with per-mount flags: the kernel takes no flags on the bind call
itself, so the command remounts the new bind with them; mountinfo then shows
what the record says. And a remount of a bind changes that mount alone."""

import json
import os
import pathlib

import pytest

from conftest import MOUNT, SYSCALL_REFUSER, TESTER_GID, TESTER_UID

WATCHER = pathlib.Path(__file__).with_name("mount_watcher.py")
BINDS = 200

FAIL = 32


def mtab_lines(sb):
    text = sb.read_etc("mtab")
    return text.splitlines() if text else []


def flags_of(entry):
    return set(entry["options"].split(","))


@pytest.fixture
def source(sandbox):
    """A tmpfs (read-write, suid, dev, exec) with a tmpfs below it on
    source/inner."""
    path = sandbox.tmp / "source"
    path.mkdir()
    assert sandbox.mount("-t", "tmpfs", "none", str(path)).returncode == 0
    assert sandbox.run(["/bin/mkdir", str(path / "inner")]).returncode == 0
    assert sandbox.mount("-t", "tmpfs", "none", str(path / "inner")).returncode == 0
    return path


@pytest.mark.parametrize("how", [["--bind"], ["--rbind"], ["-o", "bind"]])
@pytest.mark.parametrize("options, present, absent, recorded", [
    ("ro", {"ro"}, {"rw"}, "ro,bind"),
    ("nosuid,noexec", {"nosuid", "noexec"}, set(), "rw,noexec,nosuid,bind"),
    ("nodev,noatime", {"nodev", "noatime"}, {"relatime"}, "rw,nodev,bind,noatime"),
    ("strictatime", set(), {"relatime", "noatime"}, "rw,bind,strictatime"),
    ("nosymfollow,ro", {"ro", "nosymfollow"}, set(), "ro,bind,nosymfollow"),
])
def test_bind_with_flags(sandbox, source, target, how, options, present, absent, recorded):
    result = sandbox.mount(*how, "-o", options, str(source), str(target))
    assert result.returncode == 0, result.stderr
    seen = flags_of(sandbox.find_mount(target))
    assert present <= seen and not (absent & seen)
    # The source keeps its own flags.
    assert "rw" in flags_of(sandbox.find_mount(source))
    assert mtab_lines(sandbox)[-1] == f"{source} {target} none {recorded} 0 0"
    inner = sandbox.find_mount(target / "inner")
    if how == ["--rbind"]:
        # The flags are for the top mount only.
        assert inner is not None and "rw" in flags_of(inner)
    else:
        assert inner is None


def test_relatime_on_a_noatime_bind(sandbox, target):
    source = sandbox.tmp / "quiet"
    source.mkdir()
    assert sandbox.mount("-t", "tmpfs", "-o", "noatime", "none", str(source)).returncode == 0
    assert sandbox.mount("--bind", "-o", "relatime", str(source), str(target)).returncode == 0
    seen = flags_of(sandbox.find_mount(target))
    assert "relatime" in seen and "noatime" not in seen


def test_a_bind_keeps_the_restrictions_of_its_source(sandbox, target):
    source = sandbox.tmp / "locked"
    source.mkdir()
    assert sandbox.mount("-t", "tmpfs", "-o", "nosuid,nodev", "none", str(source)).returncode == 0
    assert sandbox.mount("--bind", "-o", "ro", str(source), str(target)).returncode == 0
    assert {"ro", "nosuid", "nodev"} <= flags_of(sandbox.find_mount(target))


# A bind with flags is made detached and given its flags before anyone can
# see it; where the kernel lacks open_tree (5.2) or mount_setattr (5.12) it
# is made in two calls, the bind and a remount with the flags.
REFUSED_FLAGS = {
    # The flags of the detached bind are refused: it is never attached.
    "detached": ["mount_setattr=EINVAL"],
    # No open_tree, and the second call (MS_REMOUNT, 0x20) is refused after
    # the bind went through: the bind is taken away again.
    "two steps": ["open_tree=ENOSYS", "mount@3&0x20=EPERM"],
}


@pytest.mark.parametrize("path", sorted(REFUSED_FLAGS))
@pytest.mark.parametrize("how", [["--bind"], ["--rbind"]])
def test_refused_flags_leave_nothing_mounted(sandbox, source, target, how, path):
    refusals = [word for rule in REFUSED_FLAGS[path] for word in ("--refuse", rule)]
    result = sandbox.run([str(SYSCALL_REFUSER), *refusals, "--",
                          str(MOUNT), *how, "-o", "ro", str(source), str(target)])
    message = ("mount: permission denied\n" if path == "two steps"
               else f"mount: wrong fs type, bad option, bad superblock on {source},\n")
    assert (result.returncode, result.stderr[:len(message)]) == (FAIL, message)
    assert sandbox.find_mount(target) is None
    assert sandbox.find_mount(target / "inner") is None
    assert len(mtab_lines(sandbox)) == 2  # the fixture's own two mounts


def test_remount_of_a_bind_changes_that_mount_only(sandbox, source, target):
    assert sandbox.mount("--bind", str(source), str(target)).returncode == 0
    result = sandbox.mount("-o", "remount,bind,ro", str(target))
    assert result.returncode == 0, result.stderr
    bind = sandbox.find_mount(target)
    assert "ro" in flags_of(bind)
    # Neither the file system nor the mount it was bound from became read-only.
    assert bind["super_options"].split(",")[0] == "rw"
    assert "rw" in flags_of(sandbox.find_mount(source))
    assert sandbox.run(["/bin/sh", "-c", f"echo x > {source}/file"]).returncode == 0
    assert sandbox.run(["/bin/sh", "-c", f"echo x > {target}/other"]).returncode != 0


@pytest.mark.parametrize("caller", ["user", "root"])
def test_a_bind_never_shows_with_fewer_flags_than_asked(sandbox, caller):
    """A second process reads the mount table without pause while a bind
    with flags is made and taken away again, 200 times: the bind is made
    detached and gets its flags before it is attached, so no reading ever
    finds it without them."""
    home = sandbox.tmp / "home"
    for directory in (home / "share", home / "mnt"):
        directory.mkdir(parents=True)
    os.chown(home / "share", TESTER_UID, TESTER_GID)
    target = home / "mnt"
    sandbox.write_etc("fstab", f"{home}/share {target} none user,bind,ro 0 0\n")
    uid = TESTER_UID if caller == "user" else None
    wanted = ["ro", "nosuid", "nodev", "noexec"]
    stop = sandbox.tmp / "stop"
    watcher = sandbox.spawn(["/usr/bin/python3", str(WATCHER),
                             json.dumps({"path": str(target), "flags": wanted,
                                         "stop": str(stop)})])
    for _ in range(BINDS):
        made = sandbox.run(["mount", str(target)], uid=uid)
        assert (made.returncode, made.stderr) == (0, "")
        gone = sandbox.run(["umount", str(target)], uid=uid)
        assert (gone.returncode, gone.stderr) == (0, "")
    stop.write_text("")
    out, err = watcher.communicate(timeout=60)
    assert watcher.returncode == 0, err
    watched = json.loads(out)
    assert watched["seen"] > 0, watched
    assert watched["loose"] == [], watched
