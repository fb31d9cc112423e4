#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Overhead of the command over the bare system calls.

Times `build/mount -t tmpfs none DIR`, which mounts and records the mount
in /etc/mtab, followed by its unmount against bench/overhead_floor, a
program that makes only the same system calls (the mount through the
file-system context calls, or mount(2) on a kernel without them, the mtab
lock and append, umount2), in the same run and interleaved, inside a throwaway
sandbox (tests/scenario/conftest.py), once with LC_ALL=C and once with
LANG=C.UTF-8 (the locale most users have: a successful mount prints
nothing, so it must not pay for setting a locale up). Reports the medians
and their ratio for each. With --bare the command runs with -n and the
floor leaves the record out: start-up and the mount alone.

    sudo bench/overhead.py [--build DIR] [--runs N] [--locale C|C.UTF-8] [--bare]

Both sides pay one process start; the command's unmount is made by this
script directly (umount2), the floor's by the floor program itself.
"""

import ctypes
import json
import os
import pathlib
import sys

import benchlib

TARGET_RATIO = 1.10

# The environments the command is timed in: the locale variable and value.
LOCALES = {"C": ("LC_ALL", "C"), "C.UTF-8": ("LANG", "C.UTF-8")}


def inside(build, directory, runs, warmup, locale, bare):
    """The timing loop; runs inside the sandbox and prints one JSON line."""
    libc = ctypes.CDLL(None, use_errno=True)
    mount_bin = str(pathlib.Path(build) / "mount")
    floor = str(pathlib.Path(build) / "bench" / "overhead_floor")
    variable, value = LOCALES[locale]
    spawn = benchlib.quiet_spawner({"PATH": "/usr/bin:/bin", variable: value})

    record = ["-n"] if bare else []
    floor_argv = [floor] + (["--bare"] if bare else []) + [directory]

    def command():
        spawn([mount_bin, *record, "-t", "tmpfs", "none", directory])
        if libc.umount2(directory.encode(), 0) != 0:
            sys.exit("umount2: " + os.strerror(ctypes.get_errno()))

    data = benchlib.interleaved(lambda: benchlib.timed(command),
                                lambda: benchlib.timed(lambda: spawn(floor_argv)),
                                runs, warmup)
    print(json.dumps(data))


def outside(build, runs, warmup, locales, bare):
    failed = 0
    with benchlib.sandbox(build) as (sb, _):
        directory = sb.tmp / "point"
        directory.mkdir()
        for locale in locales:
            result = sb.run(["/usr/bin/python3", str(pathlib.Path(__file__).resolve()),
                             "--inside", "--build", str(build), "--dir", str(directory),
                             "--runs", str(runs), "--warmup", str(warmup), "--locale", locale]
                            + (["--bare"] if bare else []),
                            timeout=3600)
            if result.returncode != 0:
                sys.exit("timing loop failed: " + result.stderr)
            print("== {}={}".format(*LOCALES[locale]))
            what = "mount + umount2" if bare else "mount + mtab line + umount2"
            failed |= benchlib.report(json.loads(result.stdout), runs, warmup, what,
                                      TARGET_RATIO)
    return failed


def main():
    parser = benchlib.paired_parser(__doc__, runs=400, warmup=20)
    parser.add_argument("--locale", choices=sorted(LOCALES), action="append",
                        help="time only in this locale (default: both)")
    parser.add_argument("--bare", action="store_true",
                        help="mount with -n against a floor without the mtab record")
    args = parser.parse_args()
    build = pathlib.Path(args.build).resolve()
    if args.inside:
        inside(build, args.dir, args.runs, args.warmup, args.locale[0], args.bare)
        return 0
    benchlib.require_root()
    return outside(build, args.runs, args.warmup, args.locale or ["C", "C.UTF-8"], args.bare)


if __name__ == "__main__":
    sys.exit(main())
