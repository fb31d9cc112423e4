# SPDX-License-Identifier: MIT
"""Unmounts by an ordinary user: the set-user-ID root copy of umount run as
uid 4242 ("tester"), allowed by the /etc/fstab entry whose spec and node
are the record's: "users", "user" for the user the record names, "owner"
for the owner of the device node; every other case refused, and a
symbolic link planted on the way to the node never followed."""

import errno
import fcntl
import json
import os
import random

import pytest

from conftest import SYSCALL_HOOK, TESTER_GID, TESTER_NAME, TESTER_UID, UMOUNT, bound_loops_under

OTHER_UID = 4343
USAGE = 1
FAIL = 32


def as_user(sb, *argv, uid=TESTER_UID):
    return sb.run(["umount", *argv], uid=uid)


def mounted(sb, node):
    return sb.find_mount(node) is not None


@pytest.fixture
def users(sandbox):
    """The sandbox, with a second ordinary user "other" (4343) besides
    tester, and a mount point."""
    passwd = sandbox.read_etc("passwd")
    sandbox.write_etc("passwd", passwd + f"other:x:{OTHER_UID}:{OTHER_UID}:other:/:/bin/sh\n")
    node = sandbox.tmp / "point"
    node.mkdir()
    sandbox.node = node
    return sandbox


def record_of(sb):
    text = sb.read_etc("mtab")
    return text.splitlines() if text else []


@pytest.mark.parametrize("words, mounter, status, message", [
    # "user": the user the record names, and nobody else.
    ("user", TESTER_UID, 0, ""),
    ("user", OTHER_UID, USAGE, "umount: only other can unmount none from {node}\n"),
    # Mounted by root, a "user" record names nobody: root's.
    ("user", None, USAGE, "umount: only root can unmount none from {node}\n"),
    ("users", TESTER_UID, 0, ""),
    ("users", OTHER_UID, 0, ""),
    ("users", None, 0, ""),
    # The last of a word and its "no" form decides, as for mount.
    ("users,nousers,user", OTHER_UID, USAGE, "umount: only other can unmount none from {node}\n"),
    ("user,nouser", None, USAGE, "umount: only root can unmount none from {node}\n"),
    ("defaults", None, USAGE, "umount: only root can unmount none from {node}\n"),
])
def test_what_the_fstab_entry_allows(users, words, mounter, status, message):
    sb, node = users, users.node
    sb.write_etc("fstab", f"none {node} tmpfs {words},noauto 0 0\n")
    if mounter is None:
        assert sb.mount("-t", "tmpfs", "none", str(node)).returncode == 0
    else:
        mounted_by = sb.run(["mount", str(node)], uid=mounter)
        assert mounted_by.returncode == 0, mounted_by.stderr
    before = record_of(sb)
    result = as_user(sb, str(node))
    assert (result.returncode, result.stdout, result.stderr) == (status, "",
                                                                 message.format(node=node))
    assert mounted(sb, node) == (status != 0)
    assert record_of(sb) == ([] if status == 0 else before)
    if status != 0:
        assert sb.umount(node) is None


@pytest.mark.parametrize("fstab, why", [
    ("", "no entry at all"),
    ("none {other} tmpfs users 0 0\n", "the spec alone"),
    ("other {node} tmpfs users 0 0\n", "the node alone"),
    ("other {other} tmpfs users 0 0\nnone {other} tmpfs users 0 0\nother {node} tmpfs users 0 0\n",
     "each in a different entry"),
])
def test_only_an_entry_of_the_same_spec_and_node_counts(users, fstab, why):
    sb, node = users, users.node
    other = sb.tmp / "elsewhere"
    sb.write_etc("fstab", fstab.format(node=node, other=other))
    assert sb.mount("-t", "tmpfs", "none", str(node)).returncode == 0
    result = as_user(sb, str(node))
    assert (result.returncode, result.stderr) == (
        USAGE, f"umount: only root can unmount none from {node}\n"), why
    assert mounted(sb, node)
    assert sb.umount(node) is None


def test_entry_named_by_other_forms_of_the_same_paths(users):
    """The fstab entry's names count canonicalised: a doubled slash or a
    "." does not make another entry."""
    sb, node = users, users.node
    sb.write_etc("fstab", f"none {sb.tmp}//./{node.name}/ tmpfs users 0 0\n")
    assert sb.mount("-t", "tmpfs", "none", str(node)).returncode == 0
    result = as_user(sb, f"{node}/.")
    assert (result.returncode, result.stderr) == (0, "")
    assert not mounted(sb, node)


def test_owner_of_the_device_node(sandbox_factory, sandbox_root):
    scratch = sandbox_root / "scratch"
    image = scratch / "owned.img"
    from conftest import make_filesystem_image
    make_filesystem_image(scratch, "ext2", 8, name="owned.img")
    first = sandbox_factory()
    device = first.loop_attach(image)
    number = int(device.removeprefix("/dev/loop"))
    node = scratch / "point"
    node.mkdir()
    sb = sandbox_factory(
        dev_nodes=[{"name": f"loop{number}", "type": "b", "major": 7, "minor": number}],
        etc={"fstab": f"{device} {node} ext2 owner,noauto 0 0\n"})
    assert sb.run(["/bin/chown", str(TESTER_UID), device]).returncode == 0
    passwd = sb.read_etc("passwd")
    sb.write_etc("passwd", passwd + f"other:x:{OTHER_UID}:{OTHER_UID}:other:/:/bin/sh\n")

    # Root's mount: the owner of the node may unmount it, nobody else.
    assert sb.mount(device, str(node)).returncode == 0
    refused = as_user(sb, str(node), uid=OTHER_UID)
    assert (refused.returncode, refused.stderr) == (
        USAGE, f"umount: only root can unmount {device} from {node}\n")
    assert mounted(sb, node)
    result = as_user(sb, device)
    assert (result.returncode, result.stderr) == (0, "")
    assert not mounted(sb, node)
    assert record_of(sb) == []
    first.loop_detach(device)


@pytest.mark.parametrize("options", [["-a"], ["-f"], ["-n"], ["-r"], ["-i"], ["-t", "tmpfs"],
                                     ["-O", "users"], ["--force"], ["-v", "-f"], ["-c"],
                                     ["--no-canonicalize"], ["--fake"], ["-R"], ["-A"],
                                     ["-N", "1"], ["-q", "-c"]])
def test_options_only_root_may_give(users, options):
    sb, node = users, users.node
    sb.write_etc("fstab", f"none {node} tmpfs users 0 0\n")
    assert sb.mount(str(node)).returncode == 0
    operands = [] if options == ["-a"] else [str(node)]
    result = as_user(sb, *options, *operands)
    assert (result.returncode, result.stderr) == (USAGE, "umount: only root can do that\n")
    assert mounted(sb, node)
    assert sb.umount(node) is None


@pytest.mark.parametrize("options", [["-v"], ["-l"], ["-d"], ["-v", "-l", "-d"], ["-q"]])
def test_options_every_user_may_give(users, options):
    sb, node = users, users.node
    sb.write_etc("fstab", f"none {node} tmpfs users 0 0\n")
    assert sb.mount(str(node)).returncode == 0
    result = as_user(sb, *options, str(node))
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout == (f"umount: {node} unmounted\n" if "-v" in options else "")
    assert not mounted(sb, node)


@pytest.mark.parametrize("argv", [["-h"], ["-V"]])
def test_help_and_version_for_everyone(users, argv):
    result = as_user(users, *argv)
    assert result.returncode == 0
    assert result.stdout == users.unmount(*argv).stdout


def test_what_the_table_does_not_know_is_not_the_users(users):
    sb, node = users, users.node
    sb.write_etc("fstab", f"none {node} tmpfs users 0 0\n")
    # Mounted, but not recorded: the kernel is not asked for the user.
    assert sb.mount("-n", str(node)).returncode == 0
    result = as_user(sb, str(node))
    assert (result.returncode, result.stderr) == (
        USAGE, f"umount: {node} is not mounted (according to mtab)\n")
    assert mounted(sb, node)
    assert sb.umount(node) is None


@pytest.fixture
def planted(users):
    """A "users" entry and its record for a node in a directory the user
    owns (in a directory the user owns too), and a mount of root's
    elsewhere that the user would like gone."""
    sb = users
    home = sb.tmp / "home"
    home.mkdir()
    os.chown(home, TESTER_UID, TESTER_GID)
    directory = home / "dir"
    directory.mkdir()
    os.chown(directory, TESTER_UID, TESTER_GID)
    secret_parent = sb.tmp / "root-only"
    secret_parent.mkdir()
    secret = secret_parent / "node"
    secret.mkdir()
    assert sb.mount("-t", "tmpfs", "-o", "size=1m", "none", str(secret)).returncode == 0
    node = directory / "node"
    sb.write_etc("fstab", f"none {node} tmpfs users 0 0\n")
    sb.write_etc("mtab", sb.read_etc("mtab") + f"none {node} tmpfs rw 0 0\n")
    sb.planted = {"dir": directory, "node": node, "secret": secret,
                  "secret_parent": secret_parent}
    return sb


@pytest.mark.parametrize("link_at", ["node", "parent"])
def test_a_link_planted_on_the_way_is_never_followed(planted, link_at):
    """/etc/mtab names the user's node; the user puts a link to root's mount
    in its place ("node"), or replaces the directory holding it by a link
    to the directory holding root's mount ("parent")."""
    sb = planted
    paths = sb.planted
    if link_at == "node":
        planted_link, target = paths["node"], paths["secret"]
    else:
        os.rmdir(paths["dir"])
        planted_link, target = paths["dir"], paths["secret_parent"]
    made = sb.run(["/bin/ln", "-s", str(target), str(planted_link)], uid=TESTER_UID)
    assert made.returncode == 0, made.stderr
    before = sb.read_etc("mtab")
    result = as_user(sb, str(paths["node"]))
    assert (result.returncode, result.stderr) == (
        USAGE, f"umount: only root can unmount none from {paths['node']}\n")
    # Root's mount is still there, and so is every record.
    assert mounted(sb, paths["secret"])
    assert sb.read_etc("mtab") == before
    assert sb.umount(paths["secret"]) is None


def test_unmount_by_the_user_reaches_the_users_own_mount(planted):
    """The same entry without a link: the pinned path leads to the mount."""
    sb = planted
    node = sb.planted["node"]
    made = sb.run(["/bin/mkdir", str(node)], uid=TESTER_UID)
    assert made.returncode == 0, made.stderr
    sb.write_etc("mtab", "".join(line + "\n" for line in record_of(sb)
                                 if f" {node} " not in line))
    mounted_by = sb.run(["mount", str(node)], uid=TESTER_UID)
    assert mounted_by.returncode == 0, mounted_by.stderr
    result = as_user(sb, str(node))
    assert (result.returncode, result.stderr) == (0, "")
    assert not mounted(sb, node)
    assert mounted(sb, sb.planted["secret"])
    assert sb.umount(sb.planted["secret"]) is None


def test_user_loop_mount_releases_its_device(users):
    sb, node = users, users.node
    image = sb.make_image("ext2", 8)
    os.chown(image, TESTER_UID, TESTER_GID)
    sb.write_etc("fstab", f"{image} {node} ext2 user,loop,noauto 0 0\n")
    mounted_by = sb.run(["mount", str(node)], uid=TESTER_UID)
    assert mounted_by.returncode == 0, mounted_by.stderr
    assert len(bound_loops_under(sb.root)) == 1
    result = as_user(sb, str(node))
    assert (result.returncode, result.stderr) == (0, "")
    assert not mounted(sb, node)
    assert bound_loops_under(sb.root) == []
    assert record_of(sb) == []


HELPER = """#!/usr/bin/python3
import json, os, sys
with open("{log}", "a") as f:
    f.write(json.dumps({{"argv": sys.argv, "ids": [os.getuid(), os.geteuid(), os.getgid(),
                                                 os.getegid()]}}) + "\\n")
"""


def test_helper_runs_as_the_user(sandbox_factory, sandbox_root):
    logs = sandbox_root / "scratch" / "logs"
    logs.mkdir(parents=True)
    os.chmod(logs, 0o777)
    sb = sandbox_factory(sbin={"umount.fake": HELPER.format(log=logs / "fake.log")})
    node = sb.tmp / "m"
    node.mkdir()
    sb.write_etc("fstab", f"thing {node} fake users 0 0\n")
    sb.write_etc("mtab", f"thing {node} fake rw 0 0\n")
    result = as_user(sb, "-v", str(node))
    assert (result.returncode, result.stderr) == (0, "")
    call, = [json.loads(line) for line in (logs / "fake.log").read_text().splitlines()]
    assert call["argv"] == ["/sbin/umount.fake", str(node), "-n", "-v"]
    assert call["ids"] == [TESTER_UID, TESTER_UID, TESTER_GID, TESTER_GID]
    assert sb.read_etc("mtab") == ""


# ---- the mount found at the node must be the recorded one ------------------

def run_as_user(sb, *argv):
    made = sb.run(list(argv), uid=TESTER_UID)
    assert made.returncode == 0, made.stderr
    return made


@pytest.fixture
def two_homes(users):
    """In a directory the user owns: "mine", the user's directory with the
    mount point of an fstab "user" entry, and "roots", a directory root
    made there with a mount point of its own. The user can rename both."""
    sb = users
    home = sb.tmp / "home"
    home.mkdir()
    os.chown(home, TESTER_UID, TESTER_GID)
    mine = home / "mine"
    run_as_user(sb, "/bin/mkdir", "-p", str(mine / "mnt"))
    roots = home / "roots"
    (roots / "mnt").mkdir(parents=True)
    sb.home, sb.mine, sb.roots = home, mine, roots
    return sb


def users_mount(sb, kind):
    """The user's own mount on mine/mnt by an fstab "user" entry; returns the
    entry's spec."""
    node = sb.mine / "mnt"
    if kind == "tmpfs":
        spec, line = "none", f"none {node} tmpfs user,noauto 0 0\n"
    elif kind == "bind":
        spec = sb.mine / "share"
        run_as_user(sb, "/bin/mkdir", str(spec))
        line = f"{spec} {node} none user,bind,noauto 0 0\n"
    else:
        spec = sb.make_image("ext2", 8, name="users.img")
        os.chown(spec, TESTER_UID, TESTER_GID)
        line = f"{spec} {node} ext2 user,loop,noauto 0 0\n"
    sb.write_etc("fstab", line)
    run_as_user(sb, sb.setuid["mount"], str(node))
    return str(spec)


def roots_mount(sb, kind):
    """Root's mount on roots/mnt, of a kind whose record would differ."""
    node = sb.roots / "mnt"
    if kind == "tmpfs":
        argv = ["-t", "tmpfs", "-o", "size=1m", "rootstuff", str(node)]
    elif kind == "bind":
        vault = sb.tmp / "vault"
        vault.mkdir(mode=0o700)
        argv = ["--bind", str(vault), str(node)]
    else:
        image = sb.make_image("ext2", 8, name="roots.img")
        os.chmod(image, 0o600)
        argv = ["-o", "loop", str(image), str(node)]
    result = sb.mount(*argv)
    assert result.returncode == 0, result.stderr


def swap_names(sb):
    """The user gives root's directory the name of the user's own."""
    run_as_user(sb, "/bin/mv", str(sb.mine), str(sb.home / "away"))
    run_as_user(sb, "/bin/mv", str(sb.roots), str(sb.mine))
    run_as_user(sb, "/bin/mv", str(sb.home / "away"), str(sb.roots))


@pytest.mark.parametrize("ours", ["tmpfs", "bind", "loop"])
@pytest.mark.parametrize("theirs", ["tmpfs", "bind", "loop"])
def test_root_mount_renamed_under_the_users_record_stays(two_homes, ours, theirs):
    """Root's mount appears under the name of the user's record once the
    user renames the directories holding them: the user is refused, and
    root's mount, its loop device and every record stay. Renamed back, the
    user's own unmount goes through."""
    sb = two_homes
    node = sb.mine / "mnt"
    spec = users_mount(sb, ours)
    roots_mount(sb, theirs)
    before = sb.read_etc("mtab")
    loops = bound_loops_under(sb.root)
    swap_names(sb)
    roots_id = sb.find_mount(node)["id"]
    result = as_user(sb, str(node))
    assert (result.returncode, result.stderr) == (
        USAGE, f"umount: only root can unmount {spec} from {node}\n")
    assert sb.find_mount(node)["id"] == roots_id
    assert sb.read_etc("mtab") == before
    assert bound_loops_under(sb.root) == loops
    swap_names(sb)
    result = as_user(sb, str(node))
    assert (result.returncode, result.stderr) == (0, "")
    assert sb.find_mount(sb.roots / "mnt")["id"] == roots_id
    assert sb.umount(sb.roots / "mnt") is None


# ---- loop devices: only the record's own binding, never one made since -----

def loop_option(sb, node):
    line, = [line for line in record_of(sb) if f" {node} " in line]
    return [item.split("=", 1)[1] for item in line.split()[3].split(",")
            if item.startswith("loop=")][0]


def test_minus_d_never_releases_a_device_root_bound(users):
    """A user mounts root's loop device by a "user" entry and unmounts it
    with -d: the mount goes, root's binding stays."""
    sb, node = users, users.node
    image = sb.make_image("ext2", 8)
    device = sb.loop_attach(image)
    sb.write_etc("fstab", f"{device} {node} ext2 user,noauto 0 0\n")
    run_as_user(sb, sb.setuid["mount"], str(node))
    result = as_user(sb, "-d", "-v", str(node))
    assert (result.returncode, result.stdout, result.stderr) == (0, f"umount: {node} unmounted\n", "")
    assert not mounted(sb, node)
    assert (device, str(image)) in bound_loops_under(sb.root)
    sb.loop_detach(device)


def test_a_record_whose_loop_device_is_bound_to_another_file(users):
    """The user's record names a loop device that is now bound to root's
    image, and root's mount of it sits at the record's node: refused, and
    root's mount and binding stay."""
    sb, node = users, users.node
    own = sb.make_image("ext2", 8, name="own.img")
    os.chown(own, TESTER_UID, TESTER_GID)
    secret = sb.make_image("ext2", 8, name="secret.img")
    os.chmod(secret, 0o600)
    assert sb.mount("-o", "loop", str(secret), str(node)).returncode == 0
    device = loop_option(sb, node)
    sb.write_etc("fstab", f"{own} {node} ext2 user,loop,noauto 0 0\n")
    sb.write_etc("mtab", f"{own} {node} ext2 rw,loop={device},user={TESTER_NAME} 0 0\n")
    result = as_user(sb, "-d", str(node))
    assert (result.returncode, result.stderr) == (
        USAGE, f"umount: only root can unmount {own} from {node}\n")
    assert mounted(sb, node)
    assert (device, str(secret)) in bound_loops_under(sb.root)
    assert sb.umount(node) is None


REBIND_HOOK = """#!/usr/bin/python3
import fcntl, os
LOOP_SET_FD = 0x4C00
image = os.open({image!r}, os.O_RDWR)
device = os.open({device!r}, os.O_RDWR)
fcntl.ioctl(device, LOOP_SET_FD, image)
"""


LOOP_CTL_ADD = 0x4C80
LOOP_CTL_REMOVE = 0x4C81


@pytest.fixture
def own_loop_device():
    """A loop device made for the test, numbered far above those others
    take (the lowest free), so that no other program binds it the moment
    it is free: "/dev/loopN". Removed again afterwards."""
    control = os.open("/dev/loop-control", os.O_RDWR)
    try:
        for number in random.sample(range(4000, 8000), 50):
            try:
                fcntl.ioctl(control, LOOP_CTL_ADD, number)
                break
            except OSError as problem:
                if problem.errno != errno.EEXIST:
                    raise
        yield f"/dev/loop{number}"
        try:
            fcntl.ioctl(control, LOOP_CTL_REMOVE, number)
        except OSError:
            pass  # still bound: the sandbox's teardown releases it, and fails the test
    finally:
        os.close(control)


@pytest.mark.parametrize("caller", ["user", "root"])
def test_a_device_bound_again_right_after_the_unmount_stays_bound(users, own_loop_device,
                                                                  caller):
    """The kernel frees a mount's loop device with the mount; root binds it
    to another image at once (a hook between umount2 and the command's next
    system call). The unmount's release must not reach root's new binding."""
    sb, node, device = users, users.node, own_loop_device
    image = sb.make_image("ext2", 8, name="first.img")
    os.chown(image, TESTER_UID, TESTER_GID)
    other = sb.make_image("ext2", 8, name="other.img")
    os.chmod(other, 0o600)
    if caller == "user":
        sb.write_etc("fstab", f"{image} {node} ext2 user,loop={device},noauto 0 0\n")
        run_as_user(sb, sb.setuid["mount"], str(node))
        command = ["--uid", str(TESTER_UID), "--gid", str(TESTER_GID), "--",
                   str(sb.setuid["umount"])]
    else:
        assert sb.mount("-o", f"loop={device}", str(image), str(node)).returncode == 0
        command = ["--", str(UMOUNT)]
    assert loop_option(sb, node) == device
    hook = sb.tmp / "hook"
    hook.write_text(REBIND_HOOK.format(image=str(other), device=device))
    hook.chmod(0o755)
    result = sb.run([str(SYSCALL_HOOK), "--after", "umount2", "--hook", str(hook), *command,
                     "-d", "-v", str(node)])
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith(f"umount: {node} unmounted\n")
    assert not mounted(sb, node)
    assert (device, str(other)) in bound_loops_under(sb.root)
    assert record_of(sb) == []
    sb.loop_detach(device)


# ---- a table that cannot be opened for want of descriptors -----------------

FEW_DESCRIPTORS = ("import os, resource, sys\n"
                   "limit = int(sys.argv[1])\n"
                   "resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))\n"
                   "os.execv(sys.argv[2], sys.argv[2:])\n")


def without_descriptors(sb, caller, limit, *argv):
    program = sb.setuid["umount"] if caller == "user" else UMOUNT
    return sb.run(["/usr/bin/python3", "-c", FEW_DESCRIPTORS, str(limit), str(program), *argv],
                  uid=TESTER_UID if caller == "user" else None)


def test_a_table_that_does_not_open_is_a_failed_update(users):
    """Root's umount -d of a loop device holds the device open across the
    unmount; with four descriptors /etc/mtab then does not open. That is no
    read-only table to be skipped in silence, but an update that failed,
    reported, with status 16 (and the device is released all the same).
    With descriptors enough the same table is written."""
    sb, node = users, users.node
    image = sb.make_image("ext2", 8)
    device = sb.loop_attach(image)
    assert sb.mount(device, str(node)).returncode == 0
    before = sb.read_etc("mtab")
    result = without_descriptors(sb, "root", 4, "-d", str(node))
    assert result.returncode == 16, result.stderr
    assert result.stderr.endswith(": Too many open files (use -n flag to override)\n"), result.stderr
    assert not mounted(sb, node)
    assert sb.read_etc("mtab") == before
    assert bound_loops_under(sb.root) == []
    sb.write_etc("mtab", "")
    sb.write_etc("fstab", f"none {node} tmpfs users 0 0\n")
    for caller in ("root", "user"):
        assert sb.mount(str(node)).returncode == 0
        result = without_descriptors(sb, caller, 16, str(node))
        assert (result.returncode, result.stderr) == (0, "")
        assert record_of(sb) == []


def test_a_user_without_descriptors_is_told_so_before_anything_changes(users):
    """The user's umount needs descriptors to find the mount before it may
    unmount it: with four there are too few, and it stops there, saying
    why, with the mount and its record as they were."""
    sb, node = users, users.node
    sb.write_etc("fstab", f"none {node} tmpfs users 0 0\n")
    assert sb.mount(str(node)).returncode == 0
    before = sb.read_etc("mtab")
    result = without_descriptors(sb, "user", 4, str(node))
    assert (result.returncode, result.stderr) == (FAIL, f"umount: {node}: Too many open files\n")
    assert mounted(sb, node)
    assert sb.read_etc("mtab") == before
    assert sb.umount(node) is None
