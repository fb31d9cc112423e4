# SPDX-License-Identifier: MIT
"""Races an ordinary user can run against the set-user-ID command: a path
the user owns is flipped, as fast as the user can, between what fstab
allows and a way to something only root may reach, while the command is run
a few hundred times. The command must never let the user win."""

import json
import os
import pathlib

import pytest

from conftest import SYSCALL_REFUSER, TESTER_GID, TESTER_UID

DRIVER = pathlib.Path(__file__).with_name("race_driver.py")
TRIES = 300


def user_home(sb):
    home = sb.tmp / "home"
    home.mkdir()
    os.chown(home, TESTER_UID, TESTER_GID)
    return home


def race(sb, args, flip, victim, reset, command="mount", prepare=None, refuse=None):
    config = {"mount": str(sb.setuid[command]), "args": args, "uid": TESTER_UID,
              "gid": TESTER_GID, "tries": TRIES, "flip": flip, "victim": victim,
              "reset": [str(p) for p in reset], "scratch": str(sb.tmp)}
    if prepare:
        config["prepare"] = prepare
    if refuse:
        config["refuse"], config["refuser"] = refuse, str(SYSCALL_REFUSER)
    result = sb.run(["/usr/bin/python3", str(DRIVER), json.dumps(config)], timeout=300,
                    env={"RACE_DEBUG": os.environ.get("RACE_DEBUG")})
    assert result.returncode == 0, result.stderr
    outcome = json.loads(result.stdout)
    print(outcome)  # the figures of the run, for whoever reads pytest -s
    return outcome


def test_mount_point_flipped_to_a_link(sandbox):
    home = user_home(sandbox)
    node = home / "mnt"
    victim = sandbox.tmp / "victim"
    victim.mkdir()
    sandbox.write_etc("fstab", f"none {node} tmpfs user 0 0\n")
    outcome = race(sandbox, [str(node)],
                   {"path": str(node), "states": [["dir"], ["link", str(victim)]]},
                   {"kind": "mount_on", "path": str(victim)}, [node])
    assert outcome["won"] == 0, outcome
    assert outcome["succeeded"] > 0, outcome  # the legitimate state was hit too


def test_loop_file_flipped_to_a_root_only_image(sandbox, make_image, target):
    home = user_home(sandbox)
    own = make_image("ext2", 8, name="own.img")
    os.chown(own, TESTER_UID, TESTER_GID)
    secret = make_image("ext2", 8, name="secret.img")
    os.chmod(secret, 0o600)
    link = home / "disk.img"
    sandbox.write_etc("fstab", f"{link} {target} ext2 user,loop 0 0\n")
    outcome = race(sandbox, [str(target)],
                   {"path": str(link), "states": [["link", str(own)], ["link", str(secret)]]},
                   {"kind": "loop_backed_by", "path": str(secret)}, [target])
    assert outcome["won"] == 0, outcome
    assert outcome["succeeded"] > 0, outcome


def test_bind_source_flipped_to_a_root_only_directory(sandbox, target):
    home = user_home(sandbox)
    vault = sandbox.tmp / "vault"
    vault.mkdir(mode=0o700)
    (vault / "secret-file").write_text("root only\n")
    source = home / "share"
    sandbox.write_etc("fstab", f"{source} {target} none user,bind 0 0\n")
    outcome = race(sandbox, [str(target)],
                   {"path": str(source), "states": [["dir"], ["link", str(vault)]]},
                   {"kind": "visible", "path": str(vault / "secret-file")}, [target])
    assert outcome["won"] == 0, outcome
    assert outcome["succeeded"] > 0, outcome


def test_unmount_while_the_parents_swap_names(sandbox):
    """The user's own mount, recorded, on mine/mnt; root's mount on
    roots/mnt; the user swaps the names of mine and roots as fast as it can
    while unmounting mine/mnt. Root's mount must never go."""
    home = user_home(sandbox)
    mine, roots = home / "mine", home / "roots"
    for directory in (mine, roots):
        (directory / "mnt").mkdir(parents=True)
    os.chown(mine, TESTER_UID, TESTER_GID)
    node = mine / "mnt"
    sandbox.write_etc("fstab", f"none {node} tmpfs users 0 0\n")
    outcome = race(sandbox, [str(node)],
                   {"path": str(mine), "states": [["exchange", str(roots)]]},
                   {"kind": "mount_gone", "parent": str(roots), "name": "mnt",
                    "type": "tmpfs", "source": "rootstuff"}, [], command="umount",
                   prepare={"parent": str(mine), "name": "mnt", "type": "tmpfs",
                            "source": "none", "mtab": f"none {node} tmpfs rw 0 0\n"})
    assert outcome["won"] == 0, outcome
    assert outcome["succeeded"] > 0, outcome


@pytest.mark.parametrize("path, refuse", [("detached", None),
                                          ("two steps", ["open_tree=ENOSYS"])])
def test_bind_point_swapped_while_the_flags_are_set(sandbox, path, refuse):
    """A "user,bind,ro" entry; the user swaps the mount point with another
    directory of its own as fast as it can while mounting it. Made detached
    the bind never shows without its flags; made in two steps (a kernel
    without open_tree) it is taken away again whenever its flags cannot be
    set. Either way no mount is ever left below the home without them."""
    home = user_home(sandbox)
    share, node, other = home / "share", home / "mnt", home / "other"
    for directory in (share, node, other):
        directory.mkdir()
        os.chown(directory, TESTER_UID, TESTER_GID)
    sandbox.write_etc("fstab", f"{share} {node} none user,bind,ro 0 0\n")
    outcome = race(sandbox, [str(node)],
                   {"path": str(node), "states": [["exchange", str(other)]]},
                   {"kind": "loose", "under": str(home),
                    "flags": ["ro", "nosuid", "nodev", "noexec"]},
                   [node, other], refuse=refuse)
    assert outcome["won"] == 0, outcome
    assert outcome["succeeded"] > 0, outcome
