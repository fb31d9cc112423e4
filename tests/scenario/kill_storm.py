# SPDX-License-Identifier: MIT
"""A kill storm, run inside the sandbox (as root or as the ordinary user):

    python3 kill_storm.py [--signal NAME] COUNT SEED LONGEST_DELAY_MS ARGV...

starts COUNT copies of ARGV at once, "{i}" in an argument standing for the
copy's number, and sends about half of them the signal (SIGKILL unless
--signal names another, "STOP" say), each at a random moment between its
start and LONGEST_DELAY_MS later. A signal the kernel refuses (the ordinary
user may not signal a copy that is root in every ID) is noted, not retried.
With SIGSTOP the storm then prints one JSON line {"stopped": [indices]} and
waits for a line on standard input before it sends SIGCONT to them and
goes on. Prints one JSON object at the end: {"runs": [{"index", "pid",
"status", "stderr", "refused"}...]}, status being the returncode (-9 for a
copy SIGKILL ended)."""

import json
import os
import random
import signal
import subprocess
import sys
import time


def main():
    args = sys.argv[1:]
    number = signal.SIGKILL
    if args[0] == "--signal":
        number = getattr(signal, "SIG" + args[1])
        args = args[2:]
    count, seed, longest_ms = int(args[0]), int(args[1]), float(args[2])
    argv = args[3:]
    chance = random.Random(seed)
    to_signal = set(chance.sample(range(count), count // 2))
    processes, due, refused, delivered = [], [], set(), []

    def send_due(wait):
        """Signals every copy whose moment has come; with `wait`, all of
        them, each at its moment."""
        due.sort()
        while due and (wait or due[0][0] <= time.monotonic()):
            moment, index = due.pop(0)
            delay = moment - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            # A copy that has already ended is a zombie until it is waited
            # for: the signal then does nothing, and its status shows it
            # finished.
            try:
                os.kill(processes[index].pid, number)
                delivered.append(index)
            except PermissionError:
                refused.add(index)

    for index in range(count):
        command = [part.replace("{i}", str(index)) for part in argv]
        started = time.monotonic()
        processes.append(subprocess.Popen(command, stdin=subprocess.DEVNULL,
                                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE))
        if index in to_signal:
            due.append((started + chance.uniform(0, longest_ms) / 1000, index))
        send_due(wait=False)
    send_due(wait=True)
    if number == signal.SIGSTOP:
        print(json.dumps({"stopped": sorted(delivered)}), flush=True)
        sys.stdin.readline()
        for index in delivered:
            os.kill(processes[index].pid, signal.SIGCONT)
    runs = []
    for index, process in enumerate(processes):
        stderr = process.stderr.read().decode("utf-8", "replace")
        process.wait()
        runs.append({"index": index, "pid": process.pid, "status": process.returncode,
                     "stderr": stderr, "refused": index in refused})
    print(json.dumps({"runs": runs}))


main()
