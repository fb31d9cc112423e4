#!/usr/bin/python3
"""Cost of a loop mount by the command over the bare loop and mount calls.

Times `mount -n -t ext2 -o loop IMAGE DIR`, followed by its unmount and the
release of its loop device, against bench/loop_floor, a program that makes
only the loop ioctls, mount(2) and umount2 such a mount needs. Both run in
the same run, interleaved, inside a throwaway sandbox
(tests/scenario/conftest.py). Reports the medians and their ratio.

    sudo bench/loop.py [--build DIR] [--runs N]

Both sides pay one process start. The command's unmount and release are
made by this script directly (umount2, LOOP_CLR_FD), the floor's by the
floor program itself. Loop devices are shared with whatever else runs on
the machine: a run in which another program takes the device in between
fails and is reported, never retried silently.
"""

import argparse
import ctypes
import fcntl
import json
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
LOOP_CLR_FD = 0x4C01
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
    mount = str(pathlib.Path(build) / "mount")
    floor = str(pathlib.Path(build) / "bench" / "loop_floor")
    env = {"PATH": "/usr/bin:/bin", "LC_ALL": "C"}
    devnull = os.open(os.devnull, os.O_RDWR)
    file_actions = [(os.POSIX_SPAWN_DUP2, devnull, 0), (os.POSIX_SPAWN_DUP2, devnull, 1)]

    def spawn(argv):
        pid = os.posix_spawn(argv[0], argv, env, file_actions=file_actions)
        _, status = os.waitpid(pid, 0)
        if os.waitstatus_to_exitcode(status) != 0:
            sys.exit(f"{argv[0]} failed with status {status}")

    def command_once():
        start = time.perf_counter_ns()
        spawn([mount, "-n", "-t", "ext2", "-o", "loop", image, directory])
        device = mounted_device(directory)
        if libc.umount2(directory.encode(), 0) != 0:
            sys.exit("umount2: " + os.strerror(ctypes.get_errno()))
        fd = os.open(device, os.O_RDONLY)
        try:
            fcntl.ioctl(fd, LOOP_CLR_FD, 0)
        finally:
            os.close(fd)
        return time.perf_counter_ns() - start

    def floor_once():
        start = time.perf_counter_ns()
        spawn([floor, image, directory])
        return time.perf_counter_ns() - start

    for _ in range(warmup):
        command_once()
        floor_once()
    command, base, ratios = [], [], []
    for i in range(runs):
        # Alternate which side goes first so that neither always follows
        # the other's cache effects.
        if i % 2:
            c = command_once()
            f = floor_once()
        else:
            f = floor_once()
            c = command_once()
        command.append(c)
        base.append(f)
        ratios.append(c / f)
    print(json.dumps({"command": command, "floor": base, "ratios": ratios}))


def outside(build, runs, warmup):
    sys.path.insert(0, str(HERE.parent / "tests" / "scenario"))
    os.environ["TARNWICK_BUILD"] = str(build)
    import conftest  # noqa: E402  (the sandbox of the scenario tests)

    root = pathlib.Path(tempfile.mkdtemp(prefix="tarnwick-bench-"))
    os.chmod(root, 0o755)
    (root / "scratch").mkdir()
    sb = conftest.Sandbox(root, 0)
    try:
        image = conftest.make_filesystem_image(sb.tmp, "ext2", 4)
        directory = sb.tmp / "point"
        directory.mkdir()
        result = sb.run(["/usr/bin/python3", str(pathlib.Path(__file__).resolve()), "--inside",
                         "--build", str(build), "--image", str(image), "--dir", str(directory),
                         "--runs", str(runs), "--warmup", str(warmup)], timeout=3600)
        if result.returncode != 0:
            sys.exit("timing loop failed: " + result.stderr)
        data = json.loads(result.stdout)
    finally:
        problems = sb.close()
        left = subprocess.run([str(conftest.SANDBOX_TOOL), "loop-release", str(root)],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if left.returncode != 0:
            problems.append("loop devices left: " + left.stdout.decode(errors="replace"))
        if problems:
            print("sandbox teardown:", *problems, sep="\n", file=sys.stderr)
        else:
            import shutil
            shutil.rmtree(root, ignore_errors=True)

    command = statistics.median(data["command"]) / 1000
    floor = statistics.median(data["floor"]) / 1000
    paired = statistics.median(data["ratios"])
    ratio = command / floor
    print(f"runs: {runs} (after {warmup} warm-up runs each)")
    print(f"command loop mount + unmount + release: median {command:9.1f} us")
    print(f"floor   loop mount + unmount + release: median {floor:9.1f} us")
    print(f"ratio of medians: {ratio:.3f}   median of paired ratios: {paired:.3f}   "
          f"(target <= {TARGET_RATIO})")
    return 0 if ratio <= TARGET_RATIO else 1


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.environ.get("TARNWICK_BUILD", "/work/main/build"))
    parser.add_argument("--runs", type=int, default=200)
    parser.add_argument("--warmup", type=int, default=10)
    parser.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--image", help=argparse.SUPPRESS)
    parser.add_argument("--dir", help=argparse.SUPPRESS)
    args = parser.parse_args()
    build = pathlib.Path(args.build).resolve()
    if args.inside:
        inside(build, args.image, args.dir, args.runs, args.warmup)
        return 0
    if os.geteuid() != 0:
        sys.exit("run as root: the benchmark mounts for real (inside a sandbox)")
    return outside(build, args.runs, args.warmup)


if __name__ == "__main__":
    sys.exit(main())
