# SPDX-License-Identifier: MIT
"""Runs many commands at once, run inside the sandbox:

    python3 concurrent_runs.py COMMANDS.json

COMMANDS.json holds a list of argv lists. Every command is started before
any is waited for; they are held at a barrier (a pipe, their standard
input, from which each reads one line before it execs) and let go
together. Prints one JSON object:
{"runs": [{"argv", "status", "stderr"}...], "seconds": wall time from the
release to the last end}."""

import json
import os
import subprocess
import sys
import time


def main():
    with open(sys.argv[1]) as f:
        commands = json.load(f)
    release, hold = os.pipe()
    processes = []
    for argv in commands:
        # The shell's read builtin takes one line of the shared pipe and no
        # more (it reads a byte at a time from a pipe).
        waiting = ["/bin/sh", "-c", 'read -r _; exec "$@" </dev/null', "wait", *argv]
        processes.append(subprocess.Popen(waiting, stdin=release, stdout=subprocess.DEVNULL,
                                          stderr=subprocess.PIPE))
    os.close(release)
    started = time.monotonic()
    os.write(hold, b"\n" * len(commands))
    os.close(hold)
    runs = []
    for argv, process in zip(commands, processes):
        stderr = process.stderr.read().decode("utf-8", "replace")
        process.wait()
        runs.append({"argv": argv, "status": process.returncode, "stderr": stderr})
    print(json.dumps({"runs": runs, "seconds": time.monotonic() - started}))


main()
