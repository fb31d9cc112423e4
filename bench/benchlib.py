# SPDX-License-Identifier: MIT
"""What the paired benchmarks share: quiet process starts, the interleaved
timing loop, the sandbox they run in, and the report of medians and ratio."""

import argparse
import contextlib
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent


def paired_parser(doc, runs, warmup):
    """The arguments every paired benchmark takes: the build, how many timed
    runs and warm-up rounds, and the hidden ones with which the script runs
    its own timing loop inside the sandbox."""
    parser = argparse.ArgumentParser(description=doc.splitlines()[0])
    parser.add_argument("--build", default=os.environ.get("TARNWICK_BUILD", "/work/main/build"))
    parser.add_argument("--runs", type=int, default=runs)
    parser.add_argument("--warmup", type=int, default=warmup)
    parser.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--dir", help=argparse.SUPPRESS)
    return parser


def require_root():
    if os.geteuid() != 0:
        sys.exit("run as root: the benchmark mounts for real (inside a sandbox)")


def quiet_spawner(env):
    """A function that runs argv with standard input and output on /dev/null
    and ends the benchmark when it fails."""
    devnull = os.open(os.devnull, os.O_RDWR)
    file_actions = [(os.POSIX_SPAWN_DUP2, devnull, 0), (os.POSIX_SPAWN_DUP2, devnull, 1)]

    def spawn(argv):
        pid = os.posix_spawn(argv[0], argv, env, file_actions=file_actions)
        _, status = os.waitpid(pid, 0)
        if os.waitstatus_to_exitcode(status) != 0:
            sys.exit(f"{argv[0]} failed with status {status}")

    return spawn


def timed(action):
    start = time.perf_counter_ns()
    action()
    return time.perf_counter_ns() - start


def interleaved(command_once, floor_once, runs, warmup):
    """Times both sides `runs` times after `warmup` untimed rounds; returns
    the nanoseconds of each side and the paired ratios."""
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
    return {"command": command, "floor": base, "ratios": ratios}


@contextlib.contextmanager
def sandbox(build):
    """A sandbox of the scenario tests for the benchmark's inner loop; on the
    way out it checks that nothing was left (loop devices included)."""
    sys.path.insert(0, str(HERE.parent / "tests" / "scenario"))
    os.environ["TARNWICK_BUILD"] = str(build)
    import conftest  # noqa: E402

    root = pathlib.Path(tempfile.mkdtemp(prefix="tarnwick-bench-"))
    os.chmod(root, 0o755)
    (root / "scratch").mkdir()
    try:
        sb = conftest.Sandbox(root, 0)
    except BaseException:
        # A sandbox that did not start has nothing mounted to take down.
        shutil.rmtree(root, ignore_errors=True)
        raise
    try:
        yield sb, conftest
    finally:
        problems = sb.close()
        left = subprocess.run([str(conftest.SANDBOX_TOOL), "loop-release", str(root)],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if left.returncode != 0:
            problems.append("loop devices left: " + left.stdout.decode(errors="replace"))
        if problems:
            print("sandbox teardown:", *problems, sep="\n", file=sys.stderr)
        else:
            shutil.rmtree(root, ignore_errors=True)


def report(data, runs, warmup, what, target):
    """Prints the medians and their ratio; 0 when the ratio meets `target`."""
    command = statistics.median(data["command"]) / 1000
    floor = statistics.median(data["floor"]) / 1000
    paired = statistics.median(data["ratios"])
    ratio = command / floor
    print(f"runs: {runs} (after {warmup} warm-up runs each)")
    print(f"command {what}: median {command:9.1f} us")
    print(f"floor   {what}: median {floor:9.1f} us")
    print(f"ratio of medians: {ratio:.3f}   median of paired ratios: {paired:.3f}   "
          f"(target <= {target})")
    return 0 if ratio <= target else 1
