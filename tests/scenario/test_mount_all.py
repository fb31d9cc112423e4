# SPDX-License-Identifier: MIT
"""Mount-all (-a): which fstab entries are mounted, in what order, with what
combined status; and -F, where groups of entries are mounted by children of
their own at the same time."""

import json
import os

import pytest

from conftest import MOUNT

FAIL = 32
SOMEOK = 64


def mount_points(sb, under):
    prefix = str(under) + "/"
    return [m["mount_point"] for m in sb.mountinfo() if m["mount_point"].startswith(prefix)]


@pytest.fixture
def table(sandbox_factory, make_image, sandbox_root):
    """A sandbox whose fstab mixes eligible and ineligible entries; returns
    (sandbox, {name: node}, [names of the entries -a must mount, in order])."""
    scratch = sandbox_root / "scratch"
    nodes = {}
    for name in ("ext", "looped", "t1", "t2", "bound", "net", "src"):
        nodes[name] = scratch / name
        nodes[name].mkdir()
    image = make_image("ext2", 8)
    backing = make_image("ext2", 8, name="backing.img")
    sb = sandbox_factory()
    device = sb.loop_attach(image)
    fstab = (
        "# mount-all fixture\n"
        f"{device} {nodes['ext']} ext2 defaults 1 2\n"
        f"{backing} {nodes['looped']} ext2 loop 0 0\n"
        f"none {nodes['t1']} tmpfs size=1m 0 0\n"
        f"none {nodes['t2']} tmpfs noauto,size=1m 0 0\n"
        "/dev/hda9 none swap sw 0 0\n"
        f"{nodes['src']} {nodes['bound']} none bind 0 0\n"
        f"none {nodes['net']} tmpfs _netdev 0 0\n"
        f"{device} / ext2 defaults 0 1\n"
        "none root tmpfs defaults 0 0\n"
    )
    sb.write_etc("fstab", fstab)
    nodes["backing"] = backing
    return sb, nodes, device


ALL = ["ext", "looped", "t1", "bound", "net"]


@pytest.mark.parametrize("filters, expected", [
    ([], ALL),
    (["-t", "tmpfs"], ["t1", "net"]),
    (["-t", "noext2"], ["t1", "bound", "net"]),
    (["-t", "ext2,none"], ["ext", "looped", "bound"]),
    (["-O", "_netdev"], ["net"]),
    (["-O", "no_netdev"], ["ext", "looped", "t1", "bound"]),
    (["-O", "loop"], ["looped"]),
    (["-t", "tmpfs", "-O", "no_netdev"], ["t1"]),
])
def test_mounts_exactly_the_eligible_entries_in_order(table, filters, expected):
    sb, nodes, device = table
    result = sb.mount("-a", *filters)
    assert result.returncode == 0, result.stderr
    assert mount_points(sb, nodes["ext"].parent) == [str(nodes[n]) for n in expected]
    records = [line.split() for line in sb.read_etc("mtab").splitlines()]
    assert [r[1] for r in records] == [str(nodes[n]) for n in expected]
    # freq and passno of the fstab are not carried into the records.
    assert all(r[4:] == ["0", "0"] for r in records)
    specs = {"ext": device, "looped": str(nodes["backing"]), "t1": "none",
             "bound": str(nodes["src"]), "net": "none"}
    assert [r[0] for r in records] == [specs[n] for n in expected]


def test_entries_already_mounted_are_skipped(table):
    sb, nodes, _ = table
    sb.write_etc("mtab", f"none {nodes['t1']} tmpfs rw 0 0\n")
    quiet = sb.mount("-a", "-t", "tmpfs")
    assert quiet.returncode == 0
    assert quiet.stdout == ""
    assert mount_points(sb, nodes["ext"].parent) == [str(nodes["net"])]
    sb.umount(nodes["net"])
    sb.write_etc("mtab", f"none {nodes['t1']} tmpfs rw 0 0\n")
    told = sb.mount("-a", "-v", "-t", "tmpfs")
    assert f"mount: none already mounted on {nodes['t1']}\n" in told.stdout
    assert mount_points(sb, nodes["ext"].parent) == [str(nodes["net"])]


@pytest.mark.parametrize("good, bad, status", [
    (2, 0, 0),
    (0, 2, FAIL),
    (1, 1, FAIL | SOMEOK),
])
def test_combined_status(sandbox, good, bad, status):
    lines = []
    for i in range(good):
        node = sandbox.tmp / f"good{i}"
        node.mkdir()
        lines.append(f"none {node} tmpfs defaults 0 0")
    for i in range(bad):
        lines.append(f"none {sandbox.tmp}/missing{i} tmpfs defaults 0 0")
    sandbox.write_etc("fstab", "\n".join(lines) + "\n")
    result = sandbox.mount("-a")
    assert result.returncode == status, result.stderr
    assert len(mount_points(sandbox, sandbox.tmp)) == good


@pytest.mark.parametrize("flags, told", [([], ""), (["-v"], "nothing was mounted\n")])
def test_nothing_to_mount(sandbox, flags, told):
    sandbox.write_etc("fstab", f"none {sandbox.tmp} tmpfs noauto 0 0\n/dev/hda9 none swap sw 0 0\n")
    result = sandbox.mount("-a", *flags)
    assert result.returncode == 0
    assert result.stderr == told


# ---- -F: parallel groups ----------------------------------------------------------

# Stands in for the mount of one entry: records when it ran and which process
# (the group's child) started it.
SLOW = """#!/usr/bin/python3
import json, os, sys, time
start = time.monotonic()
time.sleep(0.4)
{action}
end = time.monotonic()
with open("{log}", "a") as f:
    f.write(json.dumps({{"spec": sys.argv[1], "start": start, "end": end,
                        "parent": os.getppid()}}) + "\\n")
"""


def runs(log):
    return {r["spec"]: r for r in map(json.loads, log.read_text().splitlines())}


def overlap(a, b):
    return a["start"] < b["end"] and b["start"] < a["end"]


@pytest.fixture
def groups(sandbox_factory, sandbox_root):
    """fstab entries in interleaved order: two block devices of one disk
    (minors 208 and 209 differ only in the low four bits), one of another
    (224), two exports of server1, one of server2, two entries without key."""
    scratch = sandbox_root / "scratch"
    log = scratch / "runs.log"
    for name, minor in (("diskA1", 208), ("diskA2", 209), ("diskB1", 224)):
        os.mknod(scratch / name, 0o600 | 0o060000, os.makedev(7, minor))
    node = scratch / "m"
    node.mkdir()
    entries = [
        (f"{scratch}/diskA1", "slow"), (f"{scratch}/diskB1", "slow"),
        ("server1:/a", "nfs"), ("none-x", "slow"), (f"{scratch}/diskA2", "slow"),
        ("server1:/b", "nfs"), ("server2:/c", "nfs"), ("none-y", "slow"),
    ]
    fstab = "".join(f"{spec} {node} {type_name} defaults 0 0\n" for spec, type_name in entries)
    script = SLOW.format(log=log, action="")
    sb = sandbox_factory(sbin={"mount.slow": script, "mount.nfs": script},
                         etc={"fstab": fstab})
    return sb, log, scratch


def test_groups_run_at_once_and_their_entries_in_order(groups):
    sb, log, scratch = groups
    result = sb.mount("-a", "-F")
    assert result.returncode == 0, result.stderr
    ran = runs(log)
    a1, a2, b1 = (ran[f"{scratch}/{n}"] for n in ("diskA1", "diskA2", "diskB1"))
    s1a, s1b, s2 = ran["server1:/a"], ran["server1:/b"], ran["server2:/c"]
    x, y = ran["none-x"], ran["none-y"]
    # One child per group...
    assert a1["parent"] == a2["parent"]
    assert s1a["parent"] == s1b["parent"]
    parents = {a1["parent"], b1["parent"], s1a["parent"], s2["parent"], x["parent"],
               y["parent"]}
    assert len(parents) == 6
    # ...the entries of a group one after the other in fstab order...
    assert a2["start"] >= a1["end"]
    assert s1b["start"] >= s1a["end"]
    # ...and the groups at the same time.
    for first, second in ((a1, b1), (a1, s1a), (b1, x), (s2, y), (x, y)):
        assert overlap(first, second)


def test_without_fork_everything_runs_in_turn(groups):
    sb, log, _ = groups
    assert sb.mount("-a").returncode == 0
    ran = sorted(runs(log).values(), key=lambda r: r["start"])
    assert len(ran) == 8
    assert len({r["parent"] for r in ran}) == 1
    assert all(later["start"] >= earlier["end"] for earlier, later in zip(ran, ran[1:]))


def test_child_killed_by_a_signal_adds_2(sandbox_factory, sandbox_root):
    scratch = sandbox_root / "scratch"
    log = scratch / "runs.log"
    node = scratch / "m"
    node.mkdir()
    real = scratch / "real"
    real.mkdir()
    fstab = (f"victim {node} killer defaults 0 0\n"
             f"none {real} tmpfs defaults 0 0\n")
    killer = SLOW.format(log=log, action="os.kill(os.getppid(), 9)")
    sb = sandbox_factory(sbin={"mount.killer": killer}, etc={"fstab": fstab})
    result = sb.mount("-a", "-F")
    # 2 from the killed child, 64 from the child that mounted tmpfs.
    assert result.returncode == 2 | SOMEOK
    assert sb.find_mount(real) is not None
    assert "victim" in runs(log)


# Runs the command with SIGCHLD ignored, as a careless parent may leave it.
IGNORING_CHILDREN = ("import os, signal, sys\n"
                     "signal.signal(signal.SIGCHLD, signal.SIG_IGN)\n"
                     "os.execv(sys.argv[1], sys.argv[1:])\n")


def test_failures_of_children_count_with_sigchld_ignored(sandbox):
    good = sandbox.tmp / "good"
    good.mkdir()
    sandbox.write_etc("fstab", f"none {good} tmpfs defaults 0 0\n"
                               f"none {sandbox.tmp}/missing tmpfs defaults 0 0\n")
    result = sandbox.run(["/usr/bin/python3", "-c", IGNORING_CHILDREN, str(MOUNT), "-a", "-F"])
    assert result.returncode == FAIL | SOMEOK, result.stderr
    assert sandbox.find_mount(good) is not None
