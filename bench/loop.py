#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Cost of the command's loop mounting over the bare loop and mount(2) calls.

Times `build/mount -n -t ext2 -o loop IMAGE DIR`, followed by its unmount,
which releases its loop device, against bench/loop_floor, a program that
makes only the loop ioctls, mount calls and umount2 that this needs. Both
run in the same run, interleaved, inside a throwaway sandbox
(tests/scenario/conftest.py). Reports the medians and their ratio.

    sudo bench/loop.py [--build DIR] [--runs N]

Both sides pay one process start. The command's unmount is made by this
script directly (umount2; the device then frees itself), the floor's by the
floor program itself. Loop devices are shared with whatever else runs on
the machine: a run in which another program takes the device in between
fails and is reported, never retried silently.
"""

import argparse
import ctypes
import json
import os
import pathlib
import sys

import benchlib

# The command scans the loop devices and locks its memory before binding;
# the floor asks /dev/loop-control once. Both wait for the same ext2 mount.
TARGET_RATIO = 1.5


def mounted_device(directory):
    with open("/proc/self/mountinfo") as f:
        for line in f:
            fields = line.split(" ")
            if fields[4] == directory:
                return fields[fields.index("-") + 2]
    return None


def inside(build, image, directory, runs, warmup):
    """The timing loop; runs inside the sandbox and prints one JSON line."""
    libc = ctypes.CDLL(None, use_errno=True)
    mount_bin = str(pathlib.Path(build) / "mount")
    floor = str(pathlib.Path(build) / "bench" / "loop_floor")
    spawn = benchlib.quiet_spawner({"PATH": "/usr/bin:/bin", "LC_ALL": "C"})

    def command():
        spawn([mount_bin, "-n", "-t", "ext2", "-o", "loop", image, directory])
        if mounted_device(directory) is None:
            sys.exit("the command did not mount " + directory)
        if libc.umount2(directory.encode(), 0) != 0:
            sys.exit("umount2: " + os.strerror(ctypes.get_errno()))

    data = benchlib.interleaved(lambda: benchlib.timed(command),
                                lambda: benchlib.timed(lambda: spawn([floor, image, directory])),
                                runs, warmup)
    print(json.dumps(data))


def outside(build, runs, warmup):
    with benchlib.sandbox(build) as (sb, conftest):
        image = conftest.make_filesystem_image(sb.tmp, "ext2", 4)
        directory = sb.tmp / "point"
        directory.mkdir()
        result = sb.run(["/usr/bin/python3", str(pathlib.Path(__file__).resolve()), "--inside",
                         "--build", str(build), "--image", str(image), "--dir", str(directory),
                         "--runs", str(runs), "--warmup", str(warmup)], timeout=3600)
        if result.returncode != 0:
            sys.exit("timing loop failed: " + result.stderr)
        data = json.loads(result.stdout)
    return benchlib.report(data, runs, warmup, "loop mounting + unmount + release", TARGET_RATIO)


def main():
    parser = benchlib.paired_parser(__doc__, runs=200, warmup=10)
    parser.add_argument("--image", help=argparse.SUPPRESS)
    args = parser.parse_args()
    build = pathlib.Path(args.build).resolve()
    if args.inside:
        inside(build, args.image, args.dir, args.runs, args.warmup)
        return 0
    benchlib.require_root()
    return outside(build, args.runs, args.warmup)


if __name__ == "__main__":
    sys.exit(main())
