#!/usr/bin/python3
"""Overhead of the command over the bare system calls.

Times `build/mount -n -t tmpfs none DIR` followed by its unmount against
bench/overhead_floor, a program that makes only the same kernel calls (the
file-system context calls, or mount(2) on a kernel without them) and
umount2, in the same run and interleaved, inside a throwaway sandbox
(tests/scenario/conftest.py). Reports the medians and their ratio.

    sudo bench/overhead.py [--build DIR] [--runs N]

Both sides pay one process start; the command's unmount is made by this
script directly (umount2), the floor's by the floor program itself.
"""

import argparse
import ctypes
import json
import os
import pathlib
import sys

import benchlib

TARGET_RATIO = 1.3


def inside(build, directory, runs, warmup):
    """The timing loop; runs inside the sandbox and prints one JSON line."""
    libc = ctypes.CDLL(None, use_errno=True)
    mount_bin = str(pathlib.Path(build) / "mount")
    floor = str(pathlib.Path(build) / "bench" / "overhead_floor")
    spawn = benchlib.quiet_spawner({"PATH": "/usr/bin:/bin", "LC_ALL": "C"})

    def command():
        spawn([mount_bin, "-n", "-t", "tmpfs", "none", directory])
        if libc.umount2(directory.encode(), 0) != 0:
            sys.exit("umount2: " + os.strerror(ctypes.get_errno()))

    data = benchlib.interleaved(lambda: benchlib.timed(command),
                                lambda: benchlib.timed(lambda: spawn([floor, directory])),
                                runs, warmup)
    print(json.dumps(data))


def outside(build, runs, warmup):
    with benchlib.sandbox(build) as (sb, _):
        directory = sb.tmp / "point"
        directory.mkdir()
        result = sb.run(["/usr/bin/python3", str(pathlib.Path(__file__).resolve()), "--inside",
                         "--build", str(build), "--dir", str(directory), "--runs", str(runs),
                         "--warmup", str(warmup)], timeout=3600)
        if result.returncode != 0:
            sys.exit("timing loop failed: " + result.stderr)
        data = json.loads(result.stdout)
    return benchlib.report(data, runs, warmup, "mount + umount2", TARGET_RATIO)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.environ.get("TARNWICK_BUILD", "/work/main/build"))
    parser.add_argument("--runs", type=int, default=400)
    parser.add_argument("--warmup", type=int, default=20)
    parser.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--dir", help=argparse.SUPPRESS)
    args = parser.parse_args()
    build = pathlib.Path(args.build).resolve()
    if args.inside:
        inside(build, args.dir, args.runs, args.warmup)
        return 0
    if os.geteuid() != 0:
        sys.exit("run as root: the benchmark mounts for real (inside a sandbox)")
    return outside(build, args.runs, args.warmup)


if __name__ == "__main__":
    sys.exit(main())
