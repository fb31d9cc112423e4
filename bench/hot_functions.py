#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Writes src/hot_functions.txt: the functions of the commands that the
everyday runs execute.

The linker places these first and together (cmake/hot_layout.cmake), so a
short run touches a few windows of the program's code instead of one in
every part of it: each first touch of a window costs a page fault, and on
a virtual machine the fault, the mapping and its teardown dominate a
run that mounts one file system.

The runs, inside a throwaway sandbox under callgrind (valgrind): mount of a
tmpfs with its /etc/mtab line, `mount -a` over an fstab of three tmpfs
entries, a remount of the first (found in /etc/mtab), the listing, umount
of the first and of one that mount -a mounted, and a LABEL= lookup (`mount -f -n -L`) over a loop device that
a second sandbox's partition list names, as bench/scan.py measures it.
Regenerate after a change that moves work on those paths, from a build of
the tree (symbol names are the link's, mangled):

    sudo bench/hot_functions.py [--build DIR]     (needs: apt-get install valgrind)

A name that no longer exists is skipped by the linker; a stale list only
costs speed.
"""

import argparse
import os
import pathlib
import re
import shutil
import subprocess
import sys

import benchlib

TOP = pathlib.Path(__file__).resolve().parent.parent
OUTPUT = TOP / "src" / "hot_functions.txt"
SYMBOL = re.compile(r"^[A-Za-z_][A-Za-z0-9_.]*$")
HEADER = ("# The commands' functions that everyday runs execute; written by\n"
          "# bench/hot_functions.py, read by the linker (cmake/hot_layout.cmake).\n")


def executed_functions(profile, program):
    """The mangled names of `program`'s own functions in a callgrind
    profile (written with --demangle=no), in the order they appear."""
    objects, functions, current, order = {}, {}, None, []
    for line in profile.read_text(errors="replace").splitlines():
        match = re.match(r"^(c?ob)=\((\d+)\)(?: (.*))?$", line)
        if match:
            kind, key, name = match.groups()
            if name:
                objects[key] = name
            if kind == "ob":
                current = objects.get(key)
            continue
        match = re.match(r"^(c?fn)=\((\d+)\)(?: (.*))?$", line)
        if match:
            kind, key, name = match.groups()
            if name:
                functions[key] = name
            # Callgrind names code without a symbol by its address, and the
            # start-up code "(below main)": the linker knows neither.
            if (kind == "fn" and current == program and SYMBOL.match(functions[key])
                    and functions[key] not in order):
                order.append(functions[key])
    return order


def label_lookup_names(sb, conftest, valgrind, profiles):
    """The functions a LABEL= lookup runs beyond the others: the device scan
    and the superblock reads, over one labelled ext4 image bound to a loop
    device, in a sandbox whose partition list names only that device."""
    image = sb.tmp / "labelled.img"
    with open(image, "wb") as f:
        f.truncate(4 * 1024 * 1024)
    subprocess.run(["mke2fs", "-q", "-F", "-t", "ext4", "-L", "hotlabel", str(image)],
                   check=True, stdout=subprocess.DEVNULL)
    device = sb.loop_attach(image)
    number = int(device.removeprefix("/dev/loop"))
    listed = f"major minor  #blocks  name\n\n   7 {number:8d} {4096:10d} loop{number}\n"
    scan = conftest.Sandbox(sb.root, 1, proc_files={"partitions": listed})
    try:
        # The copy this second sandbox, too, bound and checked by device
        # and inode at its start (it refuses to start otherwise).
        program = pathlib.Path(conftest.COMMANDS_DIR) / "mount"
        point = sb.tmp / "labelled"
        point.mkdir()
        profile = profiles / "label"
        result = scan.run([valgrind, "--tool=callgrind", "--demangle=no",
                           f"--callgrind-out-file={profile}", str(program), "-f", "-n", "-L",
                           "hotlabel", str(point)], env={"LC_ALL": "C"}, timeout=300)
        if result.returncode != 0:
            sys.exit(f"mount -L failed:\n{result.stderr[-2000:]}")
        return set(executed_functions(profile, str(program)))
    finally:
        problems = scan.close()
        if problems:
            print("sandbox teardown:", *problems, sep="\n", file=sys.stderr)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.environ.get("TARNWICK_BUILD", "/work/main/build"))
    args = parser.parse_args()
    build = pathlib.Path(args.build).resolve()
    if os.geteuid() != 0:
        sys.exit("run as root: the runs mount for real (inside a sandbox)")
    valgrind = shutil.which("valgrind")
    if valgrind is None:
        sys.exit("valgrind is not installed (apt-get install valgrind)")

    # The entry point and the C runtime's set-up and tear-down run in every
    # run; the profile names the latter by address only.
    names = ["_start", "frame_dummy", "register_tm_clones", "__do_global_dtors_aux",
             "deregister_tm_clones"]
    # The file-system context path of a mount (fsopen, fsmount, move_mount),
    # which no profile shows: under valgrind fsopen answers ENOSYS and the
    # command takes mount(2) instead.
    names += ["_ZN8tarnwick11attach_treeEii", "_ZN8tarnwick19mount_attributes_ofEj",
              "_ZN8tarnwick22mount_point_descriptorERKNS_9MountCallERNS_8UniqueFdE"]
    with benchlib.sandbox(build) as (sb, conftest):
        # The copies the sandbox binds into its own directory, which it has
        # checked by device and inode to be this build's: the build's path
        # may be hidden inside (a checkout under /tmp), and nothing here may
        # run another mount than the one measured.
        commands = pathlib.Path(conftest.COMMANDS_DIR)
        points = [sb.tmp / f"p{i}" for i in range(4)]
        for point in points:
            point.mkdir()
        sb.write_etc("fstab", "".join(f"none {p} tmpfs defaults 0 0\n" for p in points[1:]))
        profiles = sb.tmp / "profiles"
        profiles.mkdir()
        runs = [
            (commands / "mount", ["-t", "tmpfs", "none", str(points[0])]),
            (commands / "mount", ["-a"]),
            # The first mount is in no fstab entry: its remount finds it in
            # /etc/mtab, as a remount of a mount made by hand does.
            (commands / "mount", ["-o", "remount,rw", str(points[0])]),
            (commands / "mount", []),
            (commands / "umount", [str(points[0])]),
            (commands / "umount", [str(points[1])]),
        ]
        for number, (program, argv) in enumerate(runs):
            profile = profiles / f"run{number}"
            result = sb.run([valgrind, "--tool=callgrind", "--demangle=no",
                             f"--callgrind-out-file={profile}", str(program), *argv],
                            env={"LC_ALL": "C"}, timeout=300)
            if result.returncode != 0:
                sys.exit(f"{program.name} {' '.join(argv)} failed:\n{result.stderr[-2000:]}")
            # Each run's new names together, after the earlier runs' (the
            # one mount's code first); sorted, because the order within a
            # profile varies from one profile to the next.
            names += sorted(set(executed_functions(profile, str(program))) - set(names))
        for point in points[2:]:
            sb.umount(str(point))
        names += sorted(label_lookup_names(sb, conftest, valgrind, profiles) - set(names))
    OUTPUT.write_text(HEADER + "".join(name + "\n" for name in names))
    print(f"{OUTPUT}: {len(names)} functions")
    return 0


if __name__ == "__main__":
    sys.exit(main())
