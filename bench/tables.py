#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Speed beside large tables, each case against a floor in the same run.

Every case runs in a throwaway sandbox (tests/scenario/conftest.py) whose
/etc/mtab holds N records of other mounts, command and floor interleaved:

  umount      `build/umount DIR` of a tmpfs whose record is the newest, with
              N = 0, 1000, 10000 other records, against bench/table_floor
              umount (reads the table to find the record, umount2, and under
              the lock the table read again and written back without it
              through /etc/mtab.tmp). Target 1.2.
  remount     `build/mount -o remount,rw DIR` beside 10000 records, against
              table_floor remount (the same, with mount(2) MS_REMOUNT and the
              line written back changed). Target 1.2.
  umount-all  `build/umount -a` of N = 100, 1000, 5000 tmpfs mounts and their
              records, per entry, against table_floor umount-all (the table
              read once, then for each record, last first, umount2 and the
              rewrite without it under the lock: a kill midway loses
              nothing). Target 1.3 at every N, and the command's time per
              entry may grow from the smallest N to the largest no more than
              the floor's (times 1.1 for noise).
  listing     `build/mount` (the listing) of 10000 records against `cat
              /etc/mtab`, both writing to /dev/null. Target 2.0.
  mount       `build/mount -t tmpfs none DIR` beside 10000 records against
              bench/overhead_floor --keep (the same mount calls, the record
              appended under the lock); both mounts are unmounted by this
              script after the timed run. Target 1.1.

    sudo bench/tables.py [--build DIR] [--commands DIR] [--runs N] [--case NAME]...
                         [--sizes N,N...]

--commands takes mount and umount from another build (the floors still come
from --build): how the figures before a change are measured.
"""

import argparse
import ctypes
import json
import os
import pathlib
import statistics
import sys

import benchlib

CASES = ["umount", "remount", "umount-all", "listing", "mount"]
TARGETS = {"umount": 1.2, "remount": 1.2, "umount-all": 1.3, "listing": 2.0, "mount": 1.1}
UMOUNT_SIZES = [0, 1000, 10000]
UMOUNT_ALL_SIZES = [100, 1000, 5000]
BIG = 10000
# The floor's growth of the time per entry from the smallest N to the
# largest, times this, bounds the command's.
GROWTH_SLACK = 1.1


def other_records(n):
    return "".join(f"none /bench/other/d{i:05d} tmpfs rw,size={i % 97 + 1}k 0 0\n"
                   for i in range(n))


class Inside:
    """The timing loops, run inside the sandbox."""

    def __init__(self, build, commands, directory, runs, warmup):
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.mount_bin = str(pathlib.Path(commands) / "mount")
        self.umount_bin = str(pathlib.Path(commands) / "umount")
        self.table_floor = str(pathlib.Path(build) / "bench" / "table_floor")
        self.overhead_floor = str(pathlib.Path(build) / "bench" / "overhead_floor")
        self.mountall_floor = str(pathlib.Path(build) / "bench" / "mountall_floor")
        self.directory = directory
        self.runs, self.warmup = runs, warmup
        self.spawn = benchlib.quiet_spawner({"PATH": "/usr/bin:/bin", "LC_ALL": "C"})

    def kernel_mount(self, node):
        if self.libc.mount(b"none", node.encode(), b"tmpfs", 0, None) != 0:
            sys.exit("mount: " + os.strerror(ctypes.get_errno()))

    def kernel_umount(self, node):
        if self.libc.umount2(node.encode(), 0) != 0:
            sys.exit("umount2: " + os.strerror(ctypes.get_errno()))

    @staticmethod
    def write_mtab(text):
        with open("/etc/mtab", "w") as mtab:
            mtab.write(text)

    def paired(self, command, floor, prepare=lambda: None, check=lambda: None,
               floor_check=None):
        """Times `command` and `floor` (argv lists), each after `prepare`
        (untimed) and followed by `check` (untimed; `floor_check` after the
        floor when given)."""
        def once(argv, after):
            def run():
                prepare()
                elapsed = benchlib.timed(lambda: self.spawn(argv))
                after()
                return elapsed
            return run
        return benchlib.interleaved(once(command, check), once(floor, floor_check or check),
                                    self.runs, self.warmup)

    def umount(self, n):
        record = f"none {self.directory} tmpfs rw 0 0\n"
        table = other_records(n) + record
        others = other_records(n)

        def prepare():
            self.write_mtab(table)
            self.kernel_mount(self.directory)

        def check():
            with open("/etc/mtab") as mtab:
                if mtab.read() != others:
                    sys.exit("the record was not removed, or others changed")

        return self.paired([self.umount_bin, self.directory],
                           [self.table_floor, "umount", self.directory], prepare, check)

    def remount(self, n):
        record = f"none {self.directory} tmpfs rw 0 0\n"
        table = other_records(n) + record
        self.kernel_mount(self.directory)
        self.write_mtab(table)

        def check():
            with open("/etc/mtab") as mtab:
                if mtab.read() != table:
                    sys.exit("the remount changed the table: " + repr(record))

        try:
            return self.paired([self.mount_bin, "-o", "remount,rw", self.directory],
                               [self.table_floor, "remount", self.directory, record],
                               check=check)
        finally:
            self.kernel_umount(self.directory)

    def umount_all(self, n):
        nodes = [f"{self.directory}/m{i:05d}" for i in range(n)]
        for node in nodes:
            os.makedirs(node, exist_ok=True)
        listing = pathlib.Path(self.directory) / "list"

        def prepare():
            self.write_mtab("")
            listing.write_text("".join(node + "\n" for node in nodes))
            self.spawn([self.mountall_floor, str(listing)])

        def check():
            with open("/etc/mtab") as mtab:
                if mtab.read() != "":
                    sys.exit("umount -a left records")

        # Fewer rounds for the larger tables: each is N unmounts.
        self.runs, self.warmup = max(5, self.runs * 100 // max(n, 100)), 1
        return self.paired([self.umount_bin, "-a"], [self.table_floor, "umount-all"],
                           prepare, check)

    def listing(self, n):
        self.write_mtab(other_records(n))
        return self.paired([self.mount_bin], ["/bin/cat", "/etc/mtab"])

    def mount(self, n):
        table = other_records(n)
        self.write_mtab(table)

        # Both mounts are unmounted here, after the timed run: an unmount
        # waits for the kernel's grace period, which is no part of a mount.
        def check():
            self.kernel_umount(self.directory)
            os.truncate("/etc/mtab", len(table))

        return self.paired([self.mount_bin, "-t", "tmpfs", "none", self.directory],
                           [self.overhead_floor, "--keep", self.directory], check=check)


def inside(args):
    loops = Inside(args.build, args.commands or args.build, args.dir, args.runs, args.warmup)
    method = getattr(loops, args.case[0].replace("-", "_"))
    print(json.dumps(method(args.n)))


def sizes(case, chosen):
    if chosen:
        return chosen
    return {"umount": UMOUNT_SIZES, "umount-all": UMOUNT_ALL_SIZES}.get(case, [BIG])


def outside(args):
    build = pathlib.Path(args.build).resolve()
    commands = pathlib.Path(args.commands).resolve() if args.commands else build
    failed = False
    print(f"{'case':<11} {'N':>6} {'command us':>11} {'floor us':>10} {'ratio':>6} {'target':>6}")
    results = {}
    with benchlib.sandbox(build) as (sb, _):
        directory = sb.tmp / "point"
        directory.mkdir()
        for case in args.case or CASES:
            for n in sizes(case, args.sizes):
                result = sb.run(["/usr/bin/python3", str(pathlib.Path(__file__).resolve()),
                                 "--inside", "--build", str(build), "--commands", str(commands),
                                 "--dir", str(directory), "--runs", str(args.runs),
                                 "--warmup", str(args.warmup), "--case", case, "--n", str(n)],
                                timeout=3600)
                if result.returncode != 0:
                    sys.exit(f"{case} N={n}: timing loop failed: " + result.stderr)
                data = json.loads(result.stdout)
                per = n if case == "umount-all" else 1
                command = statistics.median(data["command"]) / 1000 / per
                floor = statistics.median(data["floor"]) / 1000 / per
                ratio = command / floor
                results[(case, n)] = (command, floor)
                failed |= ratio > TARGETS[case]
                unit = "/entry" if per > 1 else ""
                print(f"{case:<11} {n:>6} {command:>11.1f} {floor:>10.1f} {ratio:>6.2f} "
                      f"{TARGETS[case]:>6} {unit}", flush=True)
    measured = [n for n in UMOUNT_ALL_SIZES if ("umount-all", n) in results]
    if len(measured) >= 2:
        small, large = results[("umount-all", measured[0])], results[("umount-all", measured[-1])]
        command_growth, floor_growth = large[0] / small[0], large[1] / small[1]
        failed |= command_growth > floor_growth * GROWTH_SLACK
        print(f"umount -a per entry from N={measured[0]} to N={measured[-1]}: command x"
              f"{command_growth:.2f}, floor x{floor_growth:.2f} (target: command <= floor x"
              f"{GROWTH_SLACK})")
    return 1 if failed else 0


def main():
    parser = benchlib.paired_parser(__doc__, runs=100, warmup=5)
    parser.add_argument("--commands", help="take mount and umount from this build")
    parser.add_argument("--case", choices=CASES, action="append",
                        help="run only this case (default: all)")
    parser.add_argument("--sizes", type=lambda text: [int(n) for n in text.split(",")],
                        help="the numbers of records to run each case with (default: "
                             "each case's own)")
    parser.add_argument("--n", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    args.build = str(pathlib.Path(args.build).resolve())
    if args.inside:
        inside(args)
        return 0
    benchlib.require_root()
    return outside(args)


if __name__ == "__main__":
    sys.exit(main())
