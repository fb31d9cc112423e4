# SPDX-License-Identifier: MIT
"""Races a set-user-ID mount against an ordinary user who flips a path.

Run inside a sandbox, as root, with one JSON argument:
  {"mount": setuid copy, "args": [...], "uid": U, "gid": G, "tries": N,
   "flip": {"path": P, "states": [...]},   the racer's path and its states
   "victim": {...},                          what must never be reached
   "reset": [mount points to clear after each try],
   "prepare": {...}}                         optional: made before each try

A state is ["dir"], ["link", target], ["file", source] (a copy of source,
owned by the racer) or ["exchange", other] (P and `other` swap names in one
step). The racer, running as the user, cycles through the states as fast as
it can, each made atomically where the kernel allows (rename over the old
name). The driver runs the command `tries` times as the user and after each
try looks whether the victim was reached:
  {"kind": "mount_on", "path": V}       a mount appeared on V
  {"kind": "loop_backed_by", "path": V} a loop device is bound to V
  {"kind": "visible", "path": F}        F (a file only root may read, under
                                        a root-only directory) shows up
                                        under a mount point of `reset`
  {"kind": "mount_gone", "parent": D, "name": N, "type": T, "source": S}
                                        the driver mounts T from S on D/N
                                        (D as it is at the start, wherever
                                        it is renamed to) and that mount
                                        went away
  {"kind": "loose", "under": D, "flags": [...]}
                                        a mount below D lacks one of the
                                        flags (ro, nosuid, ...)
"prepare": {"parent": D, "name": N, "type": T, "source": S, "mtab": text}
mounts T from S on D/N (D as at the start) before each try where nothing is
mounted there, and writes `text` to /etc/mtab: the user's own mount and its
record, for an unmount to be raced.
"refuse": [rules] runs the command through the syscall refuser ("refuser":
its path), which takes on the user's IDs once its filter is in place.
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
AT_FDCWD = -100
RENAME_EXCHANGE = 2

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
                elif state[0] == "exchange":
                    if libc.renameat2(AT_FDCWD, path.encode(), AT_FDCWD, state[1].encode(),
                                      RENAME_EXCHANGE) != 0:
                        raise OSError(ctypes.get_errno(), "renameat2")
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


def mount_id_of(directory, name):
    """The kernel's ID of the mount that the name `name` in the directory
    open as `directory` leads to."""
    fd = os.open(name, os.O_PATH | os.O_NOFOLLOW, dir_fd=directory)
    try:
        with open(f"/proc/self/fdinfo/{fd}") as f:
            for line in f:
                if line.startswith("mnt_id:"):
                    return int(line.split()[1])
    finally:
        os.close(fd)
    raise OSError("no mnt_id")


class Held:
    """A mount made by the driver on the name `name` of a directory held
    open, so that renames of the directory do not lose it."""

    def __init__(self, spec):
        self.spec = spec
        self.directory = os.open(spec["parent"], os.O_PATH | os.O_DIRECTORY)
        self.below = mount_id_of(self.directory, ".")

    def mounted_id(self):
        found = mount_id_of(self.directory, self.spec["name"])
        return None if found == self.below else found

    def make(self):
        point = os.open(self.spec["name"], os.O_PATH | os.O_NOFOLLOW, dir_fd=self.directory)
        try:
            if libc.mount(self.spec["source"].encode(), f"/proc/self/fd/{point}".encode(),
                          self.spec["type"].encode(), 0, None) != 0:
                raise OSError(ctypes.get_errno(), "mount")
        finally:
            os.close(point)
        return self.mounted_id()


def mount_ids():
    with open("/proc/self/mountinfo") as f:
        return {entry["id"] for entry in parse_mountinfo(f.read())}


def reached(victim, reset):
    kind, path = victim["kind"], victim.get("path")
    if kind == "loose":
        under = victim["under"].rstrip("/") + "/"
        wanted = set(victim["flags"])
        with open("/proc/self/mountinfo") as f:
            return any(entry["mount_point"].startswith(under) and
                       not wanted <= set(entry["options"].split(","))
                       for entry in parse_mountinfo(f.read()))
    if kind == "mount_gone":
        if victim["id"] in mount_ids():
            return False
        # Made again for the tries still to come.
        victim["id"] = victim["held"].make()
        return True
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
    # The directories the driver mounts on are opened before the racer
    # starts renaming them.
    victim = config["victim"]
    if victim["kind"] == "mount_gone":
        victim["held"] = Held(victim)
        victim["id"] = victim["held"].make()
    prepare = config.get("prepare")
    held = Held(prepare) if prepare else None
    racer = os.fork()
    if racer == 0:
        try:
            flip_forever(config["flip"], uid, gid)
        finally:
            os._exit(0)
    command = config.get("command", config.get("mount"))
    won = succeeded = 0
    statuses = {}
    try:
        for _ in range(config["tries"]):
            if held:
                if held.mounted_id() is None:
                    held.make()
                with open("/etc/mtab", "w") as f:
                    f.write(prepare["mtab"])
            child = os.fork()
            if child == 0:
                try:
                    devnull = os.open("/dev/null", os.O_RDWR)
                    os.dup2(devnull, 0)
                    os.dup2(devnull, 1)
                    if not os.environ.get("RACE_DEBUG"):
                        os.dup2(devnull, 2)
                    if config.get("refuse"):
                        rules = [word for rule in config["refuse"] for word in ("--refuse", rule)]
                        os.execv(config["refuser"], [config["refuser"], "--uid", str(uid),
                                                     "--gid", str(gid), *rules, "--",
                                                     command, *config["args"]])
                    become(uid, gid)
                    os.execv(command, [command, *config["args"]])
                finally:
                    os._exit(127)
            _, status = os.waitpid(child, 0)
            code = os.waitstatus_to_exitcode(status)
            statuses[str(code)] = statuses.get(str(code), 0) + 1
            succeeded += code == 0
            if reached(victim, config["reset"]):
                won += 1
            clear(victim, config["reset"], config["scratch"])
    finally:
        os.kill(racer, signal.SIGKILL)
        os.waitpid(racer, 0)
    print(json.dumps({"tries": config["tries"], "won": won, "succeeded": succeeded,
                      "statuses": statuses}))


if __name__ == "__main__":
    main()
