#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Parallel mount-all speed-up: 8 groups (entries without a grouping key),
each handed to a helper program that takes 0.5 s, mounted with `build/mount -a`
and with `build/mount -a -F` in the same run. Prints the median times and the
ratio, which should come close to 8.

Run as root after a build:  TARNWICK_BUILD=/work/main/build bench/parallel.py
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
from conftest import Sandbox  # noqa: E402

GROUPS = 8
REPEATS = int(os.environ.get("PARALLEL_REPEATS", "5"))
# PATH is gone in the helper's environment: the sleep is named in full.
HELPER = "#!/bin/sh\nexec /bin/sleep 0.5\n"


def main():
    if os.geteuid() != 0:
        sys.exit("run as root")
    root = pathlib.Path(tempfile.mkdtemp(prefix="tarnwick-bench-"))
    os.chmod(root, 0o755)
    node = root / "scratch" / "m"
    node.mkdir(parents=True)
    fstab = "".join(f"none{i} {node} slow defaults 0 0\n" for i in range(GROUPS))
    sb = Sandbox(root, 0, etc={"fstab": fstab}, sbin={"mount.slow": HELPER})
    times = {"-a": [], "-a -F": []}
    try:
        for _ in range(REPEATS):
            for flags in times:
                start = time.perf_counter()
                result = sb.run(["mount", *flags.split()])
                times[flags].append(time.perf_counter() - start)
                if result.returncode != 0:
                    sys.exit(f"mount {flags} failed ({result.returncode}): {result.stderr}")
    finally:
        problems = sb.close()
        shutil.rmtree(root, ignore_errors=True)
    if problems:
        sys.exit("sandbox teardown: " + "; ".join(problems))
    serial = statistics.median(times["-a"])
    parallel = statistics.median(times["-a -F"])
    print(f"{GROUPS} groups of one 0.5 s helper each, median of {REPEATS}:")
    print(f"  mount -a     {serial:6.3f} s")
    print(f"  mount -a -F  {parallel:6.3f} s")
    print(f"  speed-up     {serial / parallel:6.2f}")


if __name__ == "__main__":
    main()
