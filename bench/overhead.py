#!/usr/bin/python3
"""Overhead of the command over the bare system calls.

Times `mount -n -t tmpfs none DIR` followed by its unmount against
bench/overhead_floor, a program that makes only the same mount(2) and
umount2 calls, in the same run and interleaved, inside a throwaway sandbox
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
import statistics
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
TARGET_RATIO = 1.3


def inside(build, directory, runs, warmup):
    """The timing loop; runs inside the sandbox and prints one JSON line."""
    libc = ctypes.CDLL(None, use_errno=True)
    mount = str(pathlib.Path(build) / "mount")
    floor = str(pathlib.Path(build) / "bench" / "overhead_floor")
    env = {"PATH": "/usr/bin:/bin", "LC_ALL": "C"}
    devnull = os.open(os.devnull, os.O_RDWR)
    actions = [(devnull, 0), (devnull, 1)]
    file_actions = [(os.POSIX_SPAWN_DUP2, fd, target) for fd, target in actions]

    def spawn(argv):
        pid = os.posix_spawn(argv[0], argv, env, file_actions=file_actions)
        _, status = os.waitpid(pid, 0)
        if os.waitstatus_to_exitcode(status) != 0:
            sys.exit(f"{argv[0]} failed with status {status}")

    def command_once():
        start = time.perf_counter_ns()
        spawn([mount, "-n", "-t", "tmpfs", "none", directory])
        if libc.umount2(directory.encode(), 0) != 0:
            sys.exit("umount2: " + os.strerror(ctypes.get_errno()))
        return time.perf_counter_ns() - start

    def floor_once():
        start = time.perf_counter_ns()
        spawn([floor, directory])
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
        directory = sb.tmp / "point"
        directory.mkdir()
        result = sb.run(["/usr/bin/python3", str(pathlib.Path(__file__).resolve()), "--inside",
                         "--build", str(build), "--dir", str(directory), "--runs", str(runs),
                         "--warmup", str(warmup)], timeout=3600)
        if result.returncode != 0:
            sys.exit("timing loop failed: " + result.stderr)
        data = json.loads(result.stdout)
    finally:
        problems = sb.close()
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
    print(f"command mount + umount2: median {command:9.1f} us")
    print(f"floor   mount + umount2: median {floor:9.1f} us")
    print(f"ratio of medians: {ratio:.3f}   median of paired ratios: {paired:.3f}   "
          f"(target <= {TARGET_RATIO})")
    return 0 if ratio <= TARGET_RATIO else 1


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
