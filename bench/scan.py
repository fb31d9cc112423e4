#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Cost of LABEL= resolution per candidate device.

For 8, 32 and 128 candidate devices (loop devices, created through
/dev/loop-control by the sandbox tool as needed, each backed by a small ext4
image with a label of its own), times `build/mount -f -n -L LABEL DIR`, whose
label is carried by the last device listed, against bench/scan_floor, a
program that makes the calls the lookup needs: /etc/fstab and
/proc/partitions read once, the EVMS volume list and the LVM volume-group
directory looked for (absent here, as on most systems, but a lookup must
look), each device opened once and the same superblock
window read and compared, and the device found asked once what it is bound
to (whether root may take its label on trust). Both run in the same
sandbox, whose /proc/partitions lists the candidates, interleaved, in the
same run. Reports the medians, the time per device and the ratio.

    sudo bench/scan.py [--build DIR] [--runs N] [--counts 8,32,128]

Both sides pay one process start.
"""

import argparse
import json
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import benchlib

HERE = pathlib.Path(__file__).resolve().parent
TARGET_RATIO = 1.1
IMAGE_MB = 4


def inside(build, directory, label, devices, runs, warmup):
    """The timing loop; runs inside the sandbox and prints one JSON line."""
    mount_bin = str(pathlib.Path(build) / "mount")
    floor = str(pathlib.Path(build) / "bench" / "scan_floor")
    env = {"PATH": "/usr/bin:/bin", "LC_ALL": "C"}
    devnull = os.open(os.devnull, os.O_RDWR)
    file_actions = [(os.POSIX_SPAWN_DUP2, devnull, 0), (os.POSIX_SPAWN_DUP2, devnull, 1)]

    def timed(argv):
        start = time.perf_counter_ns()
        pid = os.posix_spawn(argv[0], argv, env, file_actions=file_actions)
        _, status = os.waitpid(pid, 0)
        elapsed = time.perf_counter_ns() - start
        if os.waitstatus_to_exitcode(status) != 0:
            sys.exit(f"{argv[0]} failed with status {status}")
        return elapsed

    command_argv = [mount_bin, "-f", "-n", "-L", label, directory]
    floor_argv = [floor, label, *devices]
    for _ in range(warmup):
        timed(command_argv)
        timed(floor_argv)
    command, base = [], []
    for i in range(runs):
        # Alternate which side goes first so that neither always follows
        # the other's cache effects.
        order = [(command, command_argv), (base, floor_argv)]
        for times, argv in (order if i % 2 else order[::-1]):
            times.append(timed(argv))
    print(json.dumps({"command": command, "floor": base}))


def partitions_text(devices):
    lines = ["major minor  #blocks  name", ""]
    for device in devices:
        number = int(device.removeprefix("/dev/loop"))
        lines.append(f"   7 {number:8d} {IMAGE_MB * 1024:10d} {device.removeprefix('/dev/')}")
    return "\n".join(lines) + "\n"


def measure(conftest, root, build, count, runs, warmup):
    scratch = root / "scratch"
    binder = conftest.Sandbox(root, 2 * count)
    try:
        devices = []
        for i in range(count):
            image = scratch / f"dev{i}.img"
            with open(image, "wb") as f:
                f.truncate(IMAGE_MB * 1024 * 1024)
            subprocess.run(["mke2fs", "-q", "-F", "-t", "ext4", "-L", f"bench{i}", str(image)],
                           check=True, stdout=subprocess.DEVNULL)
            devices.append(binder.loop_attach(image))
        sb = conftest.Sandbox(root, 2 * count + 1, proc_files={"partitions": partitions_text(devices)})
        try:
            directory = scratch / "point"
            directory.mkdir(exist_ok=True)
            result = sb.run(["/usr/bin/python3", str(pathlib.Path(__file__).resolve()), "--inside",
                             "--build", str(build), "--dir", str(directory), "--runs", str(runs),
                             "--warmup", str(warmup), "--label", f"bench{count - 1}", "--",
                             *devices], timeout=3600)
            if result.returncode != 0:
                sys.exit("timing loop failed: " + result.stderr)
            return json.loads(result.stdout)
        finally:
            problems = sb.close()
    finally:
        problems = binder.close()
        released = subprocess.run([str(conftest.SANDBOX_TOOL), "loop-release", str(root)],
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if problems or released.returncode != 0:
            print("sandbox teardown:", *problems, released.stdout.decode(), sep="\n",
                  file=sys.stderr)
        for image in scratch.glob("dev*.img"):
            image.unlink()


def outside(build, counts, runs, warmup):
    sys.path.insert(0, str(HERE.parent / "tests" / "scenario"))
    os.environ["TARNWICK_BUILD"] = str(build)
    import conftest  # noqa: E402  (the sandbox of the scenario tests)

    root = pathlib.Path(tempfile.mkdtemp(prefix="tarnwick-bench-"))
    os.chmod(root, 0o755)
    (root / "scratch").mkdir()
    worst = 0.0
    try:
        print(f"runs: {runs} per count (after {warmup} warm-up runs each)")
        for count in counts:
            data = measure(conftest, root, build, count, runs, warmup)
            command = statistics.median(data["command"]) / 1000
            floor = statistics.median(data["floor"]) / 1000
            ratio = command / floor
            worst = max(worst, ratio)
            print(f"{count:4d} devices: command {command:9.1f} us ({command / count:7.2f} us/device)"
                  f"   floor {floor:9.1f} us ({floor / count:7.2f} us/device)"
                  f"   ratio {ratio:.3f}")
    finally:
        shutil.rmtree(root, ignore_errors=True)
    print(f"worst ratio {worst:.3f} (target <= {TARGET_RATIO})")
    return 0 if worst <= TARGET_RATIO else 1


def main():
    parser = benchlib.paired_parser(__doc__, runs=200, warmup=10)
    parser.add_argument("--counts", default="8,32,128")
    parser.add_argument("--label", help=argparse.SUPPRESS)
    parser.add_argument("devices", nargs="*", help=argparse.SUPPRESS)
    args = parser.parse_args()
    build = pathlib.Path(args.build).resolve()
    if args.inside:
        inside(build, args.dir, args.label, args.devices, args.runs, args.warmup)
        return 0
    if os.geteuid() != 0:
        sys.exit("run as root: the benchmark binds loop devices (inside a sandbox)")
    counts = [int(c) for c in args.counts.split(",")]
    return outside(build, counts, args.runs, args.warmup)


if __name__ == "__main__":
    sys.exit(main())
