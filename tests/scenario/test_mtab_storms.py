# SPDX-License-Identifier: MIT
"""Stress: storms of writers of /etc/mtab killed with SIGKILL at random
moments, which no handler can soften. Afterwards no record is torn into
another, every writer that finished has its record once, and the next mount
clears what the killed ones left (a stale lock file at once, their
per-process files once a minute old) and records. And mounts and unmounts
let go together: the appends and the removals of records take turns."""

import json
import pathlib
import re
import subprocess
import time

from conftest import MOUNT, TESTER_UID, UMOUNT

PYTHON = "/usr/bin/python3"
STORM = str(pathlib.Path(__file__).with_name("kill_storm.py"))
WRITERS = 300
# Writers are killed within this many milliseconds of their start: most of
# them while they wait for the lock or hold it.
LONGEST_DELAY_MS = 20
REMOVED = "removed stale lock file /etc/mtab~\n"


def storm(sb, seed, argv, uid=None):
    result = sb.run([PYTHON, STORM, str(WRITERS), str(seed), str(LONGEST_DELAY_MS), *argv],
                    uid=uid, timeout=120)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)["runs"]


def lock_files(sb):
    listing = sb.run(["/bin/ls", "-a", "/etc"]).stdout.split()
    return sorted(name for name in listing if name.startswith(("mtab~", "mtab.tmp")))


def check_records(text, runs, record_of):
    """Every line is a whole record, or the torn start of a killed writer's
    record on a line of its own; every writer that finished is recorded once.
    Returns (lines torn, killed writers whose record is there)."""
    by_line = {record_of(run["index"]): run for run in runs}
    seen, torn = set(), 0
    for line in text.splitlines():
        run = by_line.get(line)
        if run is None:
            assert any(record.startswith(line) and by_line[record]["status"] == -9
                       for record in by_line), f"a record torn into another: {line!r}"
            torn += 1
            continue
        assert line not in seen, f"recorded twice: {line!r}"
        seen.add(line)
    finished = [run for run in runs if run["status"] == 0]
    for run in finished:
        assert record_of(run["index"]) in seen, f"a finished writer is not recorded: {run}"
    killed = [run for run in runs if run["status"] == -9]
    others = [run for run in runs if run["status"] not in (0, -9)]
    assert not others, others
    # A lock file a killed writer left is removed by one of the writers
    # waiting for it, which says so; nothing else is said.
    assert all(run["stderr"] in ("", REMOVED) for run in runs), runs
    killed_recorded = sum(1 for run in killed if record_of(run["index"]) in seen)
    return torn, killed_recorded


def age_leftovers(sb):
    """Makes the per-process files left behind two minutes old, as they will
    be when the next writer comes a while later; and with them the note of
    the last look through /etc that found it clean (/etc/.mtab~swept), which
    is as old by then."""
    for name in lock_files(sb) + [".mtab~swept"]:
        if re.fullmatch(r"mtab~\d+|\.mtab~swept", name) and sb.read_file("/etc/" + name) is not None:
            assert sb.run(["/usr/bin/touch", "-m", "-d", "2 minutes ago",
                           "/etc/" + name]).returncode == 0


def next_mount_clears_and_records(sb, argv, record):
    result = sb.mount(*argv)
    assert result.returncode == 0, result.stderr
    assert result.stderr in ("", REMOVED)
    assert sb.read_etc("mtab").splitlines().count(record) == 1
    return result.stderr != ""


def report(what, runs, torn, killed_recorded, leftovers, stale_removed):
    """The figures, shown with pytest -s."""
    killed = sum(1 for run in runs if run["status"] == -9)
    finished = sum(1 for run in runs if run["status"] == 0)
    removals = sum(1 for run in runs if run["stderr"] == REMOVED)
    print(f"\n{what}: writers {len(runs)}, killed {killed}, finished {finished} (all recorded), "
          f"killed but recorded {killed_recorded}, torn lines {torn}, stale lock files removed "
          f"during the storm {removals}, left after it {len(leftovers)} {leftovers}, stale lock "
          f"removed by the next mount: {stale_removed}")


def test_sigkill_storm_of_fake_mounts(sandbox):
    runs = storm(sandbox, 14, [str(MOUNT), "-f", "-t", "tmpfs", "none", "/mnt/storm-{i}"])
    torn, killed_recorded = check_records(sandbox.read_etc("mtab"), runs,
                                          lambda i: f"none /mnt/storm-{i} tmpfs rw 0 0")
    leftovers = lock_files(sandbox)
    age_leftovers(sandbox)
    stale = next_mount_clears_and_records(sandbox, ["-f", "-t", "tmpfs", "after", "/mnt/after"],
                                          "after /mnt/after tmpfs rw 0 0")
    # Nothing older than a minute, and no lock file, is left.
    assert lock_files(sandbox) == []
    report("SIGKILL storm, mount -f as root", runs, torn, killed_recorded, leftovers, stale)


def user_entries(sandbox):
    """WRITERS fstab entries an ordinary user may mount, each on a mount
    point of its own under the returned directory."""
    points = sandbox.tmp / "user"
    points.mkdir()
    sandbox.write_etc("fstab", "".join(f"none {points}/u-{i} tmpfs user,noauto,size=64k 0 0\n"
                                       for i in range(WRITERS)))
    for i in range(WRITERS):
        (points / f"u-{i}").mkdir()
    return points


def test_kill_storm_of_user_mounts(sandbox, target):
    """An ordinary user kills their own set-user-ID mounts; root's next
    mount is not blocked and records."""
    points = user_entries(sandbox)
    runs = storm(sandbox, 13, [str(sandbox.setuid["mount"]), f"{points}/u-{{i}}"], uid=TESTER_UID)
    record = lambda i: f"none {points}/u-{i} tmpfs rw,noexec,nosuid,nodev,size=64k,user=tester 0 0"
    torn, killed_recorded = check_records(sandbox.read_etc("mtab"), runs, record)
    mounted = {entry["mount_point"] for entry in sandbox.mountinfo()}
    for run in runs:
        if run["status"] == 0:
            assert f"{points}/u-{run['index']}" in mounted
    leftovers = lock_files(sandbox)

    stale = next_mount_clears_and_records(sandbox, ["-t", "tmpfs", "none", str(target)],
                                          f"none {target} tmpfs rw 0 0")
    # The lock file is gone at once; per-process files may stay until they
    # are a minute old.
    assert all(re.fullmatch(r"mtab~\d+", name) for name in lock_files(sandbox))
    report("SIGKILL storm, user mounts", runs, torn, killed_recorded, leftovers, stale)
    # A copy that held the lock was root in every ID: the user's kill was
    # refused, and it finished.
    print(f"kills refused: {sum(run['refused'] for run in runs)}")
    assert all(run["status"] == 0 for run in runs if run["refused"])


def test_stop_storm_of_user_mounts_never_holds_root_up(sandbox, target):
    """An ordinary user stops their own set-user-ID mounts with SIGSTOP at
    random moments and leaves them stopped. No copy can be stopped while it
    holds the lock (it is root in every ID then), so root's mount, made
    while they stand stopped, takes the lock at once and records."""
    points = user_entries(sandbox)
    storming = sandbox.spawn([PYTHON, STORM, "--signal", "STOP", str(WRITERS), "17",
                              str(LONGEST_DELAY_MS), str(sandbox.setuid["mount"]),
                              f"{points}/u-{{i}}"], uid=TESTER_UID, stdin=subprocess.PIPE)
    stopped = json.loads(storming.stdout.readline())["stopped"]
    started = time.monotonic()
    result = sandbox.mount("-t", "tmpfs", "none", str(target))
    took = time.monotonic() - started
    assert (result.returncode, result.stderr) == (0, "")
    assert f"none {target} tmpfs rw 0 0" in sandbox.read_etc("mtab").splitlines()
    out, err = storming.communicate("go\n", timeout=120)
    assert storming.returncode == 0, err
    runs = json.loads(out)["runs"]
    record = lambda i: f"none {points}/u-{i} tmpfs rw,noexec,nosuid,nodev,size=64k,user=tester 0 0"
    roots = f"none {target} tmpfs rw 0 0\n"
    check_records(sandbox.read_etc("mtab").replace(roots, ""), runs, record)
    assert all(run["status"] == 0 for run in runs)
    assert lock_files(sandbox) == []
    print(f"\nSIGSTOP storm: {len(stopped)} user mounts stopped, "
          f"{sum(run['refused'] for run in runs)} stops refused; root's mount took {took:.3f} s")


# ---- mounts and unmounts at once ------------------------------------------------

RUNS = str(pathlib.Path(__file__).with_name("concurrent_runs.py"))
PAIRS = 100


def test_concurrent_mounts_and_unmounts_of_other_entries(sandbox):
    """100 mounts and 100 unmounts of other mounts, let go together: every
    append and every removal through /etc/mtab.tmp waits its turn at the
    lock, so the table ends with exactly the new mounts' records, each once,
    and none of the unmounted ones, and it agrees with the kernel."""
    sb = sandbox
    old = [sb.tmp / f"old-{i}" for i in range(PAIRS)]
    new = [sb.tmp / f"new-{i}" for i in range(PAIRS)]
    for node in old + new:
        node.mkdir()
    for i, node in enumerate(old):
        assert sb.mount("-t", "tmpfs", f"old-{i}", str(node)).returncode == 0
    kept = "# the table's own comment\nproc /proc proc rw 0 0\n"
    sb.write_etc("mtab", kept + sb.read_etc("mtab"))

    commands = []
    for i in range(PAIRS):
        commands.append([str(MOUNT), "-t", "tmpfs", f"new-{i}", str(new[i])])
        commands.append([str(UMOUNT), str(old[i])])
    plan = sb.tmp / "commands.json"
    plan.write_text(json.dumps(commands))
    result = sb.run([PYTHON, RUNS, str(plan)], timeout=300)
    assert result.returncode == 0, result.stderr
    report = json.loads(result.stdout)
    failed = [run for run in report["runs"] if (run["status"], run["stderr"]) != (0, "")]
    assert failed == []

    lines = sb.read_etc("mtab").splitlines(keepends=True)
    expected = [f"new-{i} {new[i]} tmpfs rw 0 0\n" for i in range(PAIRS)]
    assert "".join(lines[:2]) == kept
    assert sorted(lines[2:]) == sorted(expected)
    points = [entry["mount_point"] for entry in sb.mountinfo()]
    assert all(str(node) in points for node in new)
    assert not any(str(node) in points for node in old)
    assert lock_files(sb) == []
    print(f"\nconcurrent writers: {PAIRS} mounts and {PAIRS} unmounts of other entries in "
          f"{report['seconds']:.2f} s; /etc/mtab holds the {len(lines) - 2} new records, each "
          f"once, no unmounted one, and its 2 other lines as they were")


# ---- our own table where /etc/mtab is a link ---------------------------------

SIDE_REMOVED = "removed stale lock file /run/tarnwick/mounts~\n"


def test_kill_storm_of_side_table_writers(sandbox):
    """Where /etc/mtab is a link, 150 mounts and 150 unmounts of other mounts
    write /run/tarnwick/mounts at once, half of them killed with SIGKILL at
    random moments. The table always parses; after the next write it holds
    every surviving mount of theirs at most once and nothing else, each
    finished mount with its line and no finished unmount's."""
    from test_side_table import table

    sb = sandbox
    sb.remove_etc("mtab")
    sb.etc_symlink("mtab", "../proc/self/mounts")
    plans = sb.tmp / "plans"
    plans.mkdir()
    nodes = [sb.tmp / f"s-{i}" for i in range(WRITERS)]
    for i, node in enumerate(nodes):
        node.mkdir()
        if i % 2:
            assert sb.mount("-t", "tmpfs", "-o", f"x-old{i}", f"s{i}", str(node)).returncode == 0
            (plans / str(i)).write_text(f"{UMOUNT} {node}\n")
        else:
            (plans / str(i)).write_text(f"{MOUNT} -t tmpfs -o x-new{i} s{i} {node}\n")
    assert len(table(sb)) == WRITERS // 2
    # The shell replaces itself with the command at once: a kill reaches it.
    runs = storm(sb, 29, ["/bin/sh", "-c", f'set -- $(cat {plans}/{{i}}); exec "$@"'])
    assert [run for run in runs if run["status"] not in (0, -9)] == []
    assert all(run["stderr"] in ("", SIDE_REMOVED) for run in runs), runs
    during = table(sb)

    after = sb.tmp / "after"
    after.mkdir()
    result = sb.mount("-t", "tmpfs", "after", str(after))
    assert result.returncode == 0 and result.stderr in ("", SIDE_REMOVED), result.stderr
    lines = table(sb)
    assert len({line["id"] for line in lines}) == len(lines)
    by_node = {line["node"]: line for line in lines}
    assert len(by_node) == len(lines), "a mount with two lines"
    mounted = {entry["mount_point"] for entry in sb.mountinfo()}
    assert set(by_node) <= mounted, "a line of a mount that is gone"
    for run in runs:
        i = run["index"]
        node = str(nodes[i])
        if i % 2 == 0 and run["status"] == 0:
            assert node in mounted and by_node[node]["x"] == f"x-new{i}"
        elif i % 2 == 1 and run["status"] == 0:
            assert node not in mounted and node not in by_node
        elif i % 2 == 1:
            # Killed before the kernel call: mount and line stay together.
            assert (node in mounted) == (node in by_node)
            if node in by_node:
                assert by_node[node]["x"] == f"x-old{i}"
    listing = sb.run(["/bin/ls", "-A", "/run/tarnwick"]).stdout.split()
    assert "mounts~" not in listing and "mounts.tmp" not in listing
    killed = sum(1 for run in runs if run["status"] == -9)
    print(f"\nside-table storm: writers {len(runs)}, killed {killed}, lines during the storm "
          f"{len(during)} (all parsed), after the next write {len(lines)}, stale lock files "
          f"removed {sum(1 for run in runs if run['stderr'] == SIDE_REMOVED)}, left "
          f"{[name for name in listing if name != 'mounts']}")
