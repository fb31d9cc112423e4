# SPDX-License-Identifier: MIT
"""Races a set-user-ID mount against an ordinary user who flips a path.

Run inside a sandbox, as root, with one JSON argument:
  {"mount": setuid copy, "args": [...], "uid": U, "gid": G, "tries": N,
   "flip": {"path": P, "states": [...]},   the racer's path and its states
   "victim": {...},                          what must never be reached
   "reset": [mount points to clear after each try]}

A state is ["dir"], ["link", target] or ["file", source] (a copy of source,
owned by the racer). The racer, running as the user, cycles through the
states as fast as it can, each made atomically where the kernel allows
(rename over the old name). The driver runs the command `tries` times as the
user and after each try looks whether the victim was reached:
  {"kind": "mount_on", "path": V}       a mount appeared on V
  {"kind": "loop_backed_by", "path": V} a loop device is bound to V
  {"kind": "visible", "path": F}        F (a file only root may read, under
                                        a root-only directory) shows up
                                        under a mount point of `reset`
Prints one JSON line: {"tries", "won", "succeeded", "statuses"}.
"""

import ctypes
import json
import os
import random
import shutil
import signal
import sys
import time

from mount_tables import parse_mountinfo

MNT_DETACH = 2
LOOP_CLR_FD = 0x4C01

libc = ctypes.CDLL(None, use_errno=True)


def mount_points():
    with open("/proc/self/mountinfo") as f:
        return [entry["mount_point"] for entry in parse_mountinfo(f.read())]


def loops_backed_by(path):
    found = []
    for name in os.listdir("/sys/block"):
        try:
            with open(f"/sys/block/{name}/loop/backing_file") as f:
                if f.read().rstrip("\n") == path:
                    found.append("/dev/" + name)
        except OSError:
            pass
    return found


def release_loops_of(directory):
    for name in os.listdir("/sys/block"):
        try:
            with open(f"/sys/block/{name}/loop/backing_file") as f:
                backing = f.read().rstrip("\n")
        except OSError:
            continue
        if backing.startswith(directory.rstrip("/") + "/"):
            fd = os.open("/dev/" + name, os.O_RDONLY)
            try:
                import fcntl
                fcntl.ioctl(fd, LOOP_CLR_FD, 0)
            except OSError:
                pass
            finally:
                os.close(fd)


def become(uid, gid):
    os.setgroups([])
    os.setgid(gid)
    os.setuid(uid)


def flip_forever(flip, uid, gid):
    become(uid, gid)
    path = flip["path"]
    spare = path + ".next"
    while True:
        for state in flip["states"]:
            try:
                if state[0] == "link":
                    if os.path.lexists(spare):
                        os.unlink(spare)
                    os.symlink(state[1], spare)
                    try:
                        os.rename(spare, path)
                    except OSError:
                        # A directory cannot be replaced by a link in one
                        # step: it goes first (absent for a moment).
                        os.rmdir(path)
                        os.rename(spare, path)
                elif state[0] == "file":
                    shutil.copyfile(state[1], spare)
                    os.rename(spare, path)
                else:
                    if os.path.islink(path) or os.path.isfile(path):
                        os.unlink(path)
                    os.mkdir(path)
            except OSError:
                pass
            # Held for a random moment, so that every phase of the command
            # meets every state, the legitimate one included.
            time.sleep(random.uniform(0, 0.002))


def reached(victim, reset):
    kind, path = victim["kind"], victim["path"]
    if kind == "mount_on":
        return path in mount_points()
    if kind == "loop_backed_by":
        return bool(loops_backed_by(path))
    if kind == "visible":
        name = os.path.basename(path)
        return any(os.path.exists(os.path.join(point, name)) for point in reset)
    raise ValueError(kind)


def clear(victim, reset, scratch):
    points = mount_points()
    for point in reset + ([victim["path"]] if victim["kind"] == "mount_on" else []):
        while point in points:
            if libc.umount2(point.encode(), MNT_DETACH) != 0:
                break
            points = mount_points()
    release_loops_of(scratch)
    with open("/etc/mtab", "w"):
        pass


def main():
    config = json.loads(sys.argv[1])
    uid, gid = config["uid"], config["gid"]
    racer = os.fork()
    if racer == 0:
        try:
            flip_forever(config["flip"], uid, gid)
        finally:
            os._exit(0)
    won = succeeded = 0
    statuses = {}
    try:
        for _ in range(config["tries"]):
            child = os.fork()
            if child == 0:
                try:
                    devnull = os.open("/dev/null", os.O_RDWR)
                    os.dup2(devnull, 0)
                    os.dup2(devnull, 1)
                    if not os.environ.get("RACE_DEBUG"):
                        os.dup2(devnull, 2)
                    become(uid, gid)
                    os.execv(config["mount"], [config["mount"], *config["args"]])
                finally:
                    os._exit(127)
            _, status = os.waitpid(child, 0)
            code = os.waitstatus_to_exitcode(status)
            statuses[str(code)] = statuses.get(str(code), 0) + 1
            succeeded += code == 0
            if reached(config["victim"], config["reset"]):
                won += 1
            clear(config["victim"], config["reset"], config["scratch"])
    finally:
        os.kill(racer, signal.SIGKILL)
        os.waitpid(racer, 0)
    print(json.dumps({"tries": config["tries"], "won": won, "succeeded": succeeded,
                      "statuses": statuses}))


if __name__ == "__main__":
    main()
