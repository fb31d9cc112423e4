# SPDX-License-Identifier: MIT
"""A kill storm, run inside the sandbox (as root or as the ordinary user):

    python3 kill_storm.py COUNT SEED LONGEST_DELAY_MS ARGV...

starts COUNT copies of ARGV at once, "{i}" in an argument standing for the
copy's number, and kills about half of them with SIGKILL, each at a random
moment between its start and LONGEST_DELAY_MS later. Prints one JSON object:
{"runs": [{"index", "pid", "status", "stderr"}...]}, status being the
returncode (-9 for a copy the kill ended)."""

import json
import os
import random
import signal
import subprocess
import sys
import time


def main():
    count, seed, longest_ms = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
    argv = sys.argv[4:]
    chance = random.Random(seed)
    to_kill = set(chance.sample(range(count), count // 2))
    processes, kills = [], []

    def kill_due(wait):
        """Kills every copy whose moment has come; with `wait`, all of them,
        each at its moment."""
        kills.sort()
        while kills and (wait or kills[0][0] <= time.monotonic()):
            moment, index = kills.pop(0)
            delay = moment - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            # A copy that has already ended is a zombie until it is waited
            # for: the kill then does nothing, and its status shows it
            # finished.
            os.kill(processes[index].pid, signal.SIGKILL)

    for index in range(count):
        command = [part.replace("{i}", str(index)) for part in argv]
        started = time.monotonic()
        processes.append(subprocess.Popen(command, stdin=subprocess.DEVNULL,
                                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE))
        if index in to_kill:
            kills.append((started + chance.uniform(0, longest_ms) / 1000, index))
        kill_due(wait=False)
    kill_due(wait=True)
    runs = []
    for index, process in enumerate(processes):
        stderr = process.stderr.read().decode("utf-8", "replace")
        process.wait()
        runs.append({"index": index, "pid": process.pid, "status": process.returncode,
                     "stderr": stderr})
    print(json.dumps({"runs": runs}))


main()
