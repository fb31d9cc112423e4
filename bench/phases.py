#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Where the command's overhead over the floor goes: start-up, main, exit.

The run of bench/overhead.py (`mount -t tmpfs none DIR` with its /etc/mtab
line, against bench/overhead_floor), timed with copies of both programs that
note the monotonic clock when their main begins and when they exit
(bench/phase_clock.c). With the parent's clock before the spawn and after
the reaping, each run splits into
  start-up: spawn, exec, dynamic loader, C library and static set-up;
  main:     the program's own work and its system calls;
  exit:     exit handlers, the kernel's teardown and the parent's wake-up.
The command's unmount is made by this script after the reaping, outside the
three; the floor's is inside its main. Interleaved, inside a throwaway
sandbox; reports the medians of each phase for both and their difference.

    sudo bench/phases.py [--build DIR] [--runs N] [--bare]
"""

import ctypes
import json
import os
import pathlib
import statistics
import sys
import time

import benchlib

PHASES = ("start-up", "main", "exit", "whole run")


def inside(build, directory, runs, warmup, bare):
    libc = ctypes.CDLL(None, use_errno=True)
    bench = pathlib.Path(build) / "bench"
    phase_file = pathlib.Path(directory).parent / "phases"
    devnull = os.open(os.devnull, os.O_RDWR)
    actions = [(os.POSIX_SPAWN_DUP2, devnull, 0), (os.POSIX_SPAWN_DUP2, devnull, 1)]
    env = {"PATH": "/usr/bin:/bin", "LC_ALL": "C", "TARNWICK_PHASE_FILE": str(phase_file)}
    command = [str(bench / "mount_phased")] + (["-n"] if bare else []) + \
        ["-t", "tmpfs", "none", directory]
    floor = [str(bench / "overhead_floor_phased")] + (["--bare"] if bare else []) + [directory]

    def phases(argv, unmount):
        phase_file.unlink(missing_ok=True)
        before = time.monotonic_ns()
        pid = os.posix_spawn(argv[0], argv, env, file_actions=actions)
        _, status = os.waitpid(pid, 0)
        reaped = time.monotonic_ns()
        if os.waitstatus_to_exitcode(status) != 0:
            sys.exit(f"{argv[0]} failed with status {status}")
        if unmount and libc.umount2(directory.encode(), 0) != 0:
            sys.exit("umount2: " + os.strerror(ctypes.get_errno()))
        entered, exiting = map(int, phase_file.read_text().split())
        return (entered - before, exiting - entered, reaped - exiting, reaped - before)

    results = {"command": [], "floor": []}
    for i in range(warmup + runs):
        # Alternate which side goes first, as the overhead benchmark does.
        order = [("command", command, True), ("floor", floor, False)]
        if i % 2:
            order.reverse()
        for side, argv, unmount in order:
            split = phases(argv, unmount)
            if i >= warmup:
                results[side].append(split)
    print(json.dumps(results))


def report(results, runs, warmup, bare):
    what = "mount + umount2" if bare else "mount + mtab line + umount2"
    print(f"{what}, LC_ALL=C; runs: {runs} (after {warmup} warm-up runs each); medians in us")
    print(f"{'':10} {'command':>9} {'floor':>9} {'difference':>11}")
    for k, name in enumerate(PHASES):
        command = statistics.median(run[k] for run in results["command"]) / 1000
        floor = statistics.median(run[k] for run in results["floor"]) / 1000
        print(f"{name:10} {command:9.1f} {floor:9.1f} {command - floor:+11.1f}")
    print("(the floor's main includes its umount2; the command's is made after the reaping)")


def main():
    parser = benchlib.paired_parser(__doc__, runs=400, warmup=20)
    parser.add_argument("--bare", action="store_true",
                        help="mount with -n against a floor without the mtab record")
    args = parser.parse_args()
    build = pathlib.Path(args.build).resolve()
    if args.inside:
        inside(build, args.dir, args.runs, args.warmup, args.bare)
        return 0
    benchlib.require_root()
    with benchlib.sandbox(build) as (sb, _):
        directory = sb.tmp / "point"
        directory.mkdir()
        result = sb.run(["/usr/bin/python3", str(pathlib.Path(__file__).resolve()), "--inside",
                         "--build", str(build), "--dir", str(directory), "--runs", str(args.runs),
                         "--warmup", str(args.warmup)] + (["--bare"] if args.bare else []),
                        timeout=3600)
        if result.returncode != 0:
            sys.exit("timing loop failed: " + result.stderr)
        report(json.loads(result.stdout), args.runs, args.warmup, args.bare)
    return 0


if __name__ == "__main__":
    sys.exit(main())
