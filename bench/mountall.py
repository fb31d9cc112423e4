#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Mount-all cost per entry, against floors measured in the same run.

1. An fstab of N tmpfs entries mounted with `build/mount -a` inside a
   sandbox, at N = 100, 1000, 5000, against bench/mountall_floor, which
   makes the same mount calls and the same mtab lock and append per entry and
   nothing else. Target: at most 1.3 times the floor. (The lock is taken
   per entry: holding it across mounts that may block would stall every
   other writer of /etc/mtab.)
2. `mount -a` run again once everything is mounted, at N = 1000 and 20000:
   the time per entry must stay flat (at most 1.3 times between the two).
3. The peak resident memory of one mount and of a 5000-entry `mount -a`.

Run as root after a build:  TARNWICK_BUILD=/work/main/build bench/mountall.py
(MOUNTALL_SIZES and REMOUNT_SIZES choose other N.)
"""

import argparse
import json
import os
import pathlib
import shutil
import statistics
import sys
import tempfile

TOP = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(TOP / "tests" / "scenario"))
from conftest import BUILD, MOUNT, Sandbox  # noqa: E402

FLOOR = BUILD / "bench" / "mountall_floor"
SIZES = [int(n) for n in os.environ.get("MOUNTALL_SIZES", "100 1000 5000").split()]
REMOUNT_SIZES = [int(n) for n in os.environ.get("REMOUNT_SIZES", "1000 20000").split()]
TARGET_RATIO = 1.3

# Runs a program inside the sandbox and prints its time and its peak
# resident memory as JSON.
PEAK_RSS = BUILD / "bench" / "peak_rss"


def repeats(n):
    return 5 if n <= 100 else 3 if n <= 1000 else 2


class Table:
    """A sandbox whose fstab lists N tmpfs mount points."""

    def __init__(self, n):
        self.root = pathlib.Path(tempfile.mkdtemp(prefix="tarnwick-bench-"))
        os.chmod(self.root, 0o755)
        self.prefix = str(self.root / "scratch" / "m") + "/"
        self.nodes = []
        for i in range(n):
            node = self.root / "scratch" / "m" / f"d{i:05d}"
            node.mkdir(parents=True)
            self.nodes.append(str(node))
        self.sb = Sandbox(self.root, 0)
        self.sb.write_etc("fstab",
                          "".join(f"none {node} tmpfs defaults 0 0\n" for node in self.nodes))

    def timed(self, argv):
        result = self.sb.run([str(PEAK_RSS), *argv], timeout=1800)
        if result.returncode != 0:
            sys.exit(f"timing failed: {result.stderr[-500:]}")
        data = json.loads(result.stdout)
        if data["status"] != 0:
            sys.exit(f"{argv[0]} failed with status {data['status']}")
        return data

    def mounted(self):
        return sum(1 for m in self.sb.mountinfo() if m["mount_point"].startswith(self.prefix))

    def close(self):
        problems = self.sb.close()
        shutil.rmtree(self.root, ignore_errors=True)
        if problems:
            sys.exit("sandbox teardown: " + "; ".join(problems))


def one_run(n, floor):
    table = Table(n)
    try:
        if floor:
            listing = table.root / "list"
            listing.write_text("".join(node + "\n" for node in table.nodes))
            data = table.timed([str(FLOOR), str(listing)])
        else:
            data = table.timed([str(MOUNT), "-a"])
        if table.mounted() != n:
            sys.exit(f"{table.mounted()} of {n} mounted")
        return data
    finally:
        table.close()


def all_mounted_run(n):
    """Seconds of a `mount -a` that finds every entry mounted already."""
    table = Table(n)
    try:
        table.timed([str(MOUNT), "-a"])
        return statistics.median(table.timed([str(MOUNT), "-a"])["seconds"] for _ in range(3))
    finally:
        table.close()


def single_mount_rss():
    table = Table(1)
    try:
        return table.timed([str(MOUNT), "-t", "tmpfs", "none", table.nodes[0]])["max_rss_kb"]
    finally:
        table.close()


def main():
    # No options: the sizes come from the environment (see above); --help
    # says so instead of starting the runs.
    argparse.ArgumentParser(description=__doc__.splitlines()[0], epilog=__doc__.split("\n\n", 1)[1],
                            formatter_class=argparse.RawDescriptionHelpFormatter).parse_args()
    if os.geteuid() != 0:
        sys.exit("run as root")
    failed = False
    print(f"{'N':>6} {'mount -a us/entry':>18} {'floor us/entry':>15} {'ratio':>6}")
    rss = {}
    for n in SIZES:
        command, floor = [], []
        # Alternate so that drift of the machine hits both alike.
        for _ in range(repeats(n)):
            data = one_run(n, floor=False)
            command.append(data["seconds"])
            rss[n] = data["max_rss_kb"]
            floor.append(one_run(n, floor=True)["seconds"])
        per_command = statistics.median(command) / n * 1e6
        per_floor = statistics.median(floor) / n * 1e6
        ratio = per_command / per_floor
        failed |= ratio > TARGET_RATIO
        print(f"{n:>6} {per_command:>18.1f} {per_floor:>15.1f} {ratio:>6.2f}", flush=True)

    print(f"\n{'N':>6} {'re-run, all mounted us/entry':>30}")
    per_entry = {}
    for n in REMOUNT_SIZES:
        per_entry[n] = all_mounted_run(n) / n * 1e6
        print(f"{n:>6} {per_entry[n]:>30.1f}", flush=True)
    if len(per_entry) >= 2:
        growth = per_entry[max(per_entry)] / per_entry[min(per_entry)]
        failed |= growth > TARGET_RATIO
        print(f"growth from N={min(per_entry)} to N={max(per_entry)}: {growth:.2f} "
              f"(target <= {TARGET_RATIO})")

    print(f"\npeak resident memory: one mount {single_mount_rss()} KiB", end="")
    for n, kib in sorted(rss.items()):
        print(f", mount -a of {n} entries {kib} KiB", end="")
    print()
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
