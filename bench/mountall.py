#!/usr/bin/python3
"""Mount-all cost per entry: an fstab of N tmpfs entries mounted with
`build/mount -a` inside a sandbox, at N = 100, 1000, 5000, against a floor program
that makes only the N mount(2) calls (bench/mountall_floor), measured in the
same run. Prints the time per entry of each and their ratio.

Run as root after a build:  TARNWICK_BUILD=/work/main/build bench/mountall.py
"""

import os
import pathlib
import shutil
import statistics
import sys
import tempfile
import time

TOP = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(TOP / "tests" / "scenario"))
from conftest import BUILD, Sandbox  # noqa: E402

FLOOR = BUILD / "bench" / "mountall_floor"
SIZES = [int(n) for n in os.environ.get("MOUNTALL_SIZES", "100 1000 5000").split()]


def repeats(n):
    return 5 if n <= 100 else 3 if n <= 1000 else 2


def one_run(n, floor):
    root = pathlib.Path(tempfile.mkdtemp(prefix="tarnwick-bench-"))
    os.chmod(root, 0o755)
    nodes = []
    for i in range(n):
        node = root / "scratch" / "m" / f"d{i:05d}"
        node.mkdir(parents=True)
        nodes.append(str(node))
    sb = Sandbox(root, 0)
    try:
        if floor:
            listing = root / "list"
            listing.write_text("".join(node + "\n" for node in nodes))
            argv = [str(FLOOR), str(listing)]
        else:
            sb.write_etc("fstab", "".join(f"none {node} tmpfs defaults 0 0\n" for node in nodes))
            argv = ["mount", "-a"]
        start = time.perf_counter()
        result = sb.run(argv, timeout=1200)
        elapsed = time.perf_counter() - start
        if result.returncode != 0:
            sys.exit(f"{argv[0]} failed ({result.returncode}): {result.stderr[-500:]}")
        prefix = str(root / "scratch" / "m") + "/"
        mounted = sum(1 for m in sb.mountinfo() if m["mount_point"].startswith(prefix))
        if mounted != n:
            sys.exit(f"{argv[0]}: {mounted} of {n} mounted")
    finally:
        problems = sb.close()
        shutil.rmtree(root, ignore_errors=True)
    if problems:
        sys.exit("sandbox teardown: " + "; ".join(problems))
    return elapsed


def main():
    if os.geteuid() != 0:
        sys.exit("run as root")
    print(f"{'N':>6} {'mount -a us/entry':>18} {'floor us/entry':>15} {'ratio':>6}")
    for n in SIZES:
        command, floor = [], []
        # Alternate so that drift of the machine hits both alike.
        for _ in range(repeats(n)):
            command.append(one_run(n, floor=False))
            floor.append(one_run(n, floor=True))
        per_command = statistics.median(command) / n * 1e6
        per_floor = statistics.median(floor) / n * 1e6
        print(f"{n:>6} {per_command:>18.1f} {per_floor:>15.1f} {per_command / per_floor:>6.2f}",
              flush=True)


if __name__ == "__main__":
    main()
