# SPDX-License-Identifier: MIT
"""Mounts the kernel's new mount calls shape before anyone can see them:
idmapped mounts (X-mount.idmap, --map-users, --map-groups), the owner, group
and mode of a new mount's root, a subdirectory of a file system alone
(X-mount.subdir), attributes for every mount of a bound tree
("ro=recursive" and the like), and the older spelling x-mount.mkdir. The
kernel's view is mountinfo, the record /etc/mtab; both must agree."""

import os
import subprocess

import pytest

from conftest import MOUNT, SYSCALL_REFUSER, TESTER_UID

FAIL = 32
USAGE = 1

@pytest.fixture
def kernel_path():
    """These mounts need the new calls: run as built whatever the suite's
    path (the kernel without them is played below, call by call)."""
    return "context"


# A child in a user namespace of its own whose uid_map and gid_map its
# parent writes ("0 1000 1" for both); it prints its process ID once mapped
# and lives until its standard input closes.
USERNS_CHILD = r"""
import ctypes, os, sys
ready_r, ready_w = os.pipe()
go_r, go_w = os.pipe()
pid = os.fork()
if pid == 0:
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(0x10000000) != 0:  # CLONE_NEWUSER
        os._exit(1)
    os.write(ready_w, b"x")
    os.read(go_r, 1)
    sys.stdin.read()
    os._exit(0)
os.read(ready_r, 1)
for name in ("uid_map", "gid_map"):
    with open(f"/proc/{pid}/{name}", "w") as f:
        f.write("0 1000 1\n")
os.write(go_w, b"x")
print(pid, flush=True)
os.waitpid(pid, 0)
"""


def mtab_lines(sb):
    text = sb.read_etc("mtab")
    return text.splitlines() if text else []


def options_of(entry):
    return set(entry["options"].split(","))


def owner_seen(sb, path):
    result = sb.run(["/usr/bin/stat", "-c", "%u %g", str(path)])
    assert result.returncode == 0, result.stderr
    return result.stdout.strip()


def mode_seen(sb, path):
    result = sb.run(["/usr/bin/stat", "-c", "%a", str(path)])
    assert result.returncode == 0, result.stderr
    return int(result.stdout, 8)


def exists(sb, path):
    return sb.run(["/usr/bin/test", "-e", str(path)]).returncode == 0


def assert_nothing_on(sb, *nodes):
    for node in nodes:
        assert sb.find_mount(node) is None, node


@pytest.fixture
def ext4(sandbox, make_image):
    """An ext4 file system on a loop device, mounted plainly on "plain",
    holding the directories "one" and "two" (each with a file) and a file
    "root-file", everything owned by 0:0; the device's name."""
    image = make_image("ext4", 16)
    device = sandbox.loop_attach(image)
    plain = sandbox.tmp / "plain"
    plain.mkdir()
    assert sandbox.mount(device, str(plain)).returncode == 0
    script = (f"mkdir {plain}/one {plain}/two && echo 1 > {plain}/one/in-one && "
              f"echo 2 > {plain}/two/in-two && echo r > {plain}/root-file && "
              f"ln -s / {plain}/out && ln -s one {plain}/link")
    assert sandbox.run(["/bin/sh", "-c", script]).returncode == 0
    return device


@pytest.fixture
def userns_child(sandbox):
    child = sandbox.spawn(["/usr/bin/python3", "-c", USERNS_CHILD], stdin=subprocess.PIPE)
    pid = child.stdout.readline().strip()
    assert pid.isdigit(), child.stderr.read()
    yield f"/proc/{pid}/ns/user"
    child.stdin.close()
    child.wait(timeout=30)


# ---- idmapped mounts ------------------------------------------------------------

@pytest.mark.parametrize("how", [
    ["-o", "X-mount.idmap=u:0:1000:1 g:0:1000:1"],
    ["-o", "X-mount.idmap=0:1000:1"],
    ["--map-users=0:1000:1", "--map-groups", "0:1000:1"],
    ["-o", "X-mount.idmap=u:0:1000:1", "--map-groups=0:1000:1"],
    "fstab",
    "userns-path",
])
def test_an_idmapped_mount_shows_root_s_files_as_1000(sandbox, ext4, target, request, how):
    if how == "fstab":
        sandbox.write_etc("fstab", f"{ext4} {target} ext4 "
                                   "noatime,X-mount.idmap=u:0:1000:1\\040g:0:1000:1 0 0\n")
        argv = [str(target)]
    elif how == "userns-path":
        argv = ["-o", "X-mount.idmap=" + request.getfixturevalue("userns_child"), ext4,
                str(target)]
    else:
        argv = [*how, ext4, str(target)]
    result = sandbox.mount(*argv)
    assert (result.returncode, result.stderr) == (0, "")
    assert owner_seen(sandbox, target / "root-file") == "1000 1000"
    assert owner_seen(sandbox, sandbox.tmp / "plain" / "root-file") == "0 0"
    entry = sandbox.find_mount(target)
    assert "idmapped" in options_of(entry)
    assert (entry["source"], entry["fstype"], entry["root"]) == (ext4, "ext4", "/")
    # The record says what mountinfo says; the X- items are not recorded.
    recorded = "rw,noatime" if how == "fstab" else "rw"
    assert mtab_lines(sandbox)[-1] == f"{ext4} {target} ext4 {recorded} 0 0"
    # What 1000 writes through the mount lands as 0; root itself is not
    # mapped there and may not create anything.
    assert sandbox.run(["/bin/sh", "-c", f"echo n > {target}/new-file"],
                       uid=1000).returncode == 0
    assert owner_seen(sandbox, sandbox.tmp / "plain" / "new-file") == "0 0"
    refused = sandbox.run(["/bin/sh", "-c", f"echo n > {target}/by-root"])
    assert "Value too large" in refused.stderr


def test_an_idmapped_bind(sandbox, ext4, target):
    result = sandbox.mount("--bind", "-o", "X-mount.idmap=b:0:3000:10,ro",
                           str(sandbox.tmp / "plain" / "one"), str(target))
    assert (result.returncode, result.stderr) == (0, "")
    assert owner_seen(sandbox, target / "in-one") == "3000 3000"
    entry = sandbox.find_mount(target)
    assert {"idmapped", "ro"} <= options_of(entry) and entry["root"] == "/one"
    assert mtab_lines(sandbox)[-1] == f"{sandbox.tmp}/plain/one {target} none ro,bind 0 0"


@pytest.mark.parametrize("options, message, status", [
    # The initial user namespace cannot be a mount's mapping: the kernel's words.
    ("X-mount.idmap=/proc/self/ns/user",
     "mount: X-mount.idmap on {target} refused: Operation not permitted\n", FAIL),
    ("X-mount.idmap=/proc/self/ns/mnt", "mount: /proc/self/ns/mnt is not a user namespace\n",
     FAIL),
    ("X-mount.idmap=/nonexistent", "mount: /nonexistent: No such file or directory\n", FAIL),
    ("X-mount.idmap=u:0:1000", "mount: bad X-mount.idmap u:0:1000\n", USAGE),
    ("X-mount.idmap=0:1000:0", "mount: bad X-mount.idmap 0:1000:0\n", USAGE),
])
def test_refused_idmaps_leave_nothing(sandbox, ext4, target, options, message, status):
    result = sandbox.mount("-o", options, ext4, str(target))
    assert (result.returncode, result.stderr) == (status, message.format(target=target))
    assert_nothing_on(sandbox, target)
    assert len(mtab_lines(sandbox)) == 1


def test_a_file_system_that_refuses_idmapping(sandbox, target):
    result = sandbox.mount("-t", "ramfs", "-o", "X-mount.idmap=0:1000:1", "none", str(target))
    assert result.returncode == FAIL
    assert result.stderr == f"mount: X-mount.idmap on {target} refused: Invalid argument\n"
    assert_nothing_on(sandbox, target)
    assert mtab_lines(sandbox) == []


# ---- owner, group and mode of the root --------------------------------------------

@pytest.mark.parametrize("options, owner, mode", [
    ("X-mount.owner=nobody,X-mount.mode=0710", "65534 0", 0o710),
    ("X-mount.owner=1234,X-mount.group=4321", "1234 4321", 0o1777),
    ("X-mount.group=tester,X-mount.mode=2750", f"0 {TESTER_UID}", 0o2750),
    ("X-mount.mode=0", "0 0", 0),
])
def test_tmpfs_root_owner_and_mode(sandbox, target, options, owner, mode):
    result = sandbox.mount("-t", "tmpfs", "-o", options + ",size=1m", "none", str(target))
    assert (result.returncode, result.stderr) == (0, "")
    assert owner_seen(sandbox, target) == owner
    assert mode_seen(sandbox, target) == mode
    # The mount point under the mount keeps its own.
    assert sandbox.find_mount(target) is not None
    assert mtab_lines(sandbox) == [f"none {target} tmpfs rw,size=1m 0 0"]


@pytest.mark.parametrize("options", ["X-mount.mode=0700", "X-mount.idmap=0:1000:1"])
def test_the_same_file_system_twice_on_one_mount_point(sandbox, ext4, options):
    plain = sandbox.tmp / "plain"
    result = sandbox.mount("-o", options, ext4, str(plain))
    assert result.returncode == FAIL
    assert result.stderr.startswith(f"mount: {ext4} already mounted or {plain} busy\n")
    assert [m["mount_point"] for m in sandbox.mountinfo()].count(str(plain)) == 1
    assert len(mtab_lines(sandbox)) == 1


def test_a_refused_mode_takes_the_mount_back(sandbox, target):
    result = sandbox.run([str(SYSCALL_REFUSER), "--refuse", "fchmod=EPERM", "--", str(MOUNT),
                          "-t", "tmpfs", "-o", "X-mount.mode=0700", "none", str(target)])
    assert (result.returncode, result.stderr) == (
        FAIL, f"mount: X-mount.mode on {target} refused: Operation not permitted\n")
    assert_nothing_on(sandbox, target)
    assert mtab_lines(sandbox) == []


@pytest.mark.parametrize("options, message", [
    ("X-mount.owner=no-such-user", "mount: X-mount.owner=no-such-user: no such user\n"),
    ("X-mount.group=no-such-group", "mount: X-mount.group=no-such-group: no such group\n"),
    ("X-mount.mode=0800", "mount: bad X-mount.mode 0800\n"),
    ("X-mount.mode=17777", "mount: bad X-mount.mode 17777\n"),
    ("X-mount.mode=", "mount: bad X-mount.mode \n"),
])
def test_bad_owner_or_mode_is_refused_before_the_mount(sandbox, target, options, message):
    result = sandbox.mount("-t", "tmpfs", "-o", options, "none", str(target))
    assert (result.returncode, result.stderr) == (USAGE, message)
    assert_nothing_on(sandbox, target)
    assert mtab_lines(sandbox) == []


# ---- a subdirectory alone --------------------------------------------------------

@pytest.mark.parametrize("subdir, inside, absent", [
    ("one", "in-one", "in-two"),
    ("/two", "in-two", "in-one"),
    ("two/", "in-two", "root-file"),
])
def test_subdir_of_an_image_with_two_directories(sandbox, ext4, target, subdir, inside, absent):
    result = sandbox.mount("-o", f"X-mount.subdir={subdir}", ext4, str(target))
    assert (result.returncode, result.stderr) == (0, "")
    assert exists(sandbox, target / inside) and not exists(sandbox, target / absent)
    entry = sandbox.find_mount(target)
    assert entry["root"] == "/" + subdir.strip("/") and entry["source"] == ext4
    assert mtab_lines(sandbox)[-1] == f"{ext4} {target} ext4 rw 0 0"


# Kernels before 6.15 will not clone from a mount made by fsmount (EINVAL):
# played by refusing open_tree with AT_EMPTY_PATH (0x1000), the command
# clones the directory in a private mount namespace of a child instead.
@pytest.mark.parametrize("options, owner", [
    ("X-mount.subdir=one", "0 0"),
    ("X-mount.subdir=one,X-mount.idmap=0:1000:1", "1000 1000"),
])
def test_subdir_where_the_kernel_will_not_clone_a_detached_mount(sandbox, ext4, target, options,
                                                                  owner):
    before = len(sandbox.mountinfo())
    result = sandbox.run([str(SYSCALL_REFUSER), "--refuse", "open_tree@2&0x1000=EINVAL", "--",
                          str(MOUNT), "-o", options, ext4, str(target)])
    assert (result.returncode, result.stderr) == (0, "")
    assert owner_seen(sandbox, target / "in-one") == owner
    assert not exists(sandbox, target / "root-file")
    entry = sandbox.find_mount(target)
    assert (entry["root"], entry["source"]) == ("/one", ext4)
    # The child's own copy of the tree is gone with its namespace.
    assert len(sandbox.mountinfo()) == before + 1
    assert mtab_lines(sandbox)[-1] == f"{ext4} {target} ext4 rw 0 0"


def test_subdir_with_idmap_and_owner(sandbox, ext4, target):
    result = sandbox.mount("-o", "X-mount.subdir=two,X-mount.idmap=b:0:2000:10,X-mount.mode=0700",
                           ext4, str(target))
    assert (result.returncode, result.stderr) == (0, "")
    assert owner_seen(sandbox, target / "in-two") == "2000 2000"
    assert mode_seen(sandbox, sandbox.tmp / "plain" / "two") == 0o700
    entry = sandbox.find_mount(target)
    assert entry["root"] == "/two" and "idmapped" in options_of(entry)


@pytest.mark.parametrize("subdir, message", [
    ("three", "mount: {target}: no directory three in the file system\n"),
    ("root-file", "mount: {target}: no directory root-file in the file system\n"),
    ("link", "mount: {target}: link leads out of the file system or through a symbolic link\n"),
    ("out", "mount: {target}: out leads out of the file system or through a symbolic link\n"),
    ("../..", "mount: {target}: ../.. leads out of the file system or through a symbolic link\n"),
    ("one/../..",
     "mount: {target}: one/../.. leads out of the file system or through a symbolic link\n"),
])
def test_subdir_refused_leaves_nothing(sandbox, ext4, target, subdir, message):
    result = sandbox.mount("-o", f"X-mount.subdir={subdir}", ext4, str(target))
    assert (result.returncode, result.stderr) == (FAIL, message.format(target=target))
    assert_nothing_on(sandbox, target)
    assert len(mtab_lines(sandbox)) == 1


# ---- attributes for a whole tree ------------------------------------------------

@pytest.fixture
def tree(sandbox):
    """A tmpfs with two levels of tmpfs below it: tree, tree/a, tree/a/b."""
    top = sandbox.tmp / "tree"
    top.mkdir()
    assert sandbox.mount("-t", "tmpfs", "-o", "nodev", "none", str(top)).returncode == 0
    for inner in (top / "a", top / "a" / "b"):
        assert sandbox.run(["/bin/mkdir", str(inner)]).returncode == 0
        assert sandbox.mount("-t", "tmpfs", "none", str(inner)).returncode == 0
    return top


def writable(sb, directory):
    return sb.run(["/bin/sh", "-c", f"echo x > {directory}/probe"]).returncode == 0


def below(top):
    return [top, top / "a", top / "a" / "b"]


def test_rbind_read_only_for_every_mount(sandbox, tree, target):
    result = sandbox.mount("--rbind", "-o", "ro=recursive", str(tree), str(target))
    assert (result.returncode, result.stderr) == (0, "")
    for node in below(target):
        assert "ro" in options_of(sandbox.find_mount(node)), node
        assert not writable(sandbox, node), node
    # The source tree stays writable.
    for node in below(tree):
        assert writable(sandbox, node), node
    assert mtab_lines(sandbox)[-1] == f"{tree} {target} none ro,bind,ro=recursive 0 0"


@pytest.mark.parametrize("options, present, absent, recorded", [
    ("nosuid=recursive,noexec=recursive", {"nosuid", "noexec", "rw"}, {"ro"},
     "rw,bind,nosuid=recursive,noexec=recursive"),
    ("ro,nosuid=recursive", {"nosuid"}, set(), "ro,bind,nosuid=recursive"),
    ("noatime=recursive,ro=recursive,rw=recursive", {"noatime", "rw"}, {"relatime", "ro"},
     "rw,bind,noatime=recursive,ro=recursive,rw=recursive"),
])
def test_rbind_tree_words(sandbox, tree, target, options, present, absent, recorded):
    result = sandbox.mount("--rbind", "-o", options, str(tree), str(target))
    assert (result.returncode, result.stderr) == (0, "")
    top, *rest = below(target)
    seen_top = options_of(sandbox.find_mount(top))
    assert present <= seen_top and not (absent & seen_top)
    for node in rest:
        seen = options_of(sandbox.find_mount(node))
        assert (present - {"ro", "rw"}) <= seen and not ((absent - {"ro"}) & seen), node
    # ro without =recursive is for the top mount alone.
    if "ro," in options:
        assert all("rw" in options_of(sandbox.find_mount(node)) for node in rest)
    # nodev came with the source's top mount and stays.
    assert "nodev" in seen_top
    assert mtab_lines(sandbox)[-1] == f"{tree} {target} none {recorded} 0 0"


# Reads the mount table over and over until its standard input closes, then
# prints every line it saw of a mount at or below the path in argv[1] that
# was read-write, and how many tables it read.
WATCHER = r"""
import os, sys, threading
top = sys.argv[1]
done = threading.Event()
threading.Thread(target=lambda: (sys.stdin.read(), done.set()), daemon=True).start()
seen, reads = set(), 0
print("watching", flush=True)
while not done.is_set():
    with open("/proc/self/mountinfo") as table:
        for line in table:
            fields = line.split()
            point = fields[4]
            if (point == top or point.startswith(top + "/")) and "rw" in fields[5].split(","):
                seen.add(point)
    reads += 1
print(reads, *sorted(seen), flush=True)
"""


def test_a_read_only_tree_never_shows_writable(sandbox, tree, target):
    watcher = sandbox.spawn(["/usr/bin/python3", "-c", WATCHER, str(target)],
                            stdin=subprocess.PIPE)
    assert watcher.stdout.readline() == "watching\n"
    for _ in range(200):
        result = sandbox.mount("--rbind", "-o", "ro=recursive", str(tree), str(target))
        assert (result.returncode, result.stderr) == (0, "")
        sandbox.umount(target, lazy=True)
    watcher.stdin.close()
    reads, *writable_seen = watcher.stdout.readline().split()
    watcher.wait(timeout=30)
    assert int(reads) > 200
    assert writable_seen == []


def test_bind_remount_of_a_whole_tree(sandbox, tree, target):
    assert sandbox.mount("--rbind", str(tree), str(target)).returncode == 0
    result = sandbox.mount("-o", "remount,bind,ro=recursive", str(target))
    assert (result.returncode, result.stderr) == (0, "")
    for node in below(target):
        entry = sandbox.find_mount(node)
        assert "ro" in options_of(entry), node
        assert not writable(sandbox, node)
    # Only what the word names changed: the top mount keeps nodev.
    assert "nodev" in options_of(sandbox.find_mount(target))
    assert mtab_lines(sandbox)[-1] == f"{tree} {target} none ro,bind,ro=recursive 0 0"
    result = sandbox.mount("-o", "remount,bind,rw=recursive", str(target))
    assert (result.returncode, result.stderr) == (0, "")
    assert all(writable(sandbox, node) for node in below(target))


def test_a_tree_made_read_only_in_place(sandbox, tree):
    result = sandbox.mount("--rbind", "-o", "ro=recursive", str(tree), str(tree))
    assert (result.returncode, result.stderr) == (0, "")
    assert not any(writable(sandbox, node) for node in below(tree))
    assert mtab_lines(sandbox)[-1] == f"{tree} {tree} none ro,bind,ro=recursive 0 0"


def test_without_recursive_only_the_top_mount(sandbox, tree, target):
    result = sandbox.mount("--rbind", "-o", "ro", str(tree), str(target))
    assert result.returncode == 0
    top, *rest = below(target)
    assert not writable(sandbox, top)
    assert all(writable(sandbox, node) for node in rest)


# ---- x-mount.mkdir ---------------------------------------------------------------

@pytest.mark.parametrize("option, mode", [("x-mount.mkdir", 0o755), ("x-mount.mkdir=0700", 0o700)])
def test_the_older_mkdir_spelling(sandbox, option, mode):
    node = sandbox.tmp / "new" / "deeper"
    sandbox.write_etc("fstab", f"none {node} tmpfs {option},size=1m 0 0\n")
    result = sandbox.mount(str(node))
    assert (result.returncode, result.stderr) == (0, "")
    assert sandbox.find_mount(node) is not None
    assert mode_seen(sandbox, node.parent) == mode
    assert mtab_lines(sandbox) == [f"none {node} tmpfs rw,size=1m,{option} 0 0"]


# ---- an ordinary user ------------------------------------------------------------

@pytest.mark.parametrize("options, word", [
    ("X-mount.idmap=0:4242:1", "X-mount.idmap"),
    ("X-mount.owner=tester", "X-mount.owner"),
    ("X-mount.group=tester", "X-mount.group"),
    ("X-mount.mode=0777", "X-mount.mode"),
    ("X-mount.subdir=a", "X-mount.subdir"),
    ("suid=recursive", "suid=recursive"),
    ("ro=recursive", "ro=recursive"),
    ("x-mount.mkdir", "X-mount.mkdir"),
])
def test_an_ordinary_user_is_refused(sandbox, target, options, word):
    sandbox.write_etc("fstab", f"none {target} tmpfs user,{options} 0 0\n")
    result = sandbox.mount(str(target), uid=TESTER_UID)
    assert (result.returncode, result.stderr) == (USAGE, f"mount: only root can use {word}\n")
    assert_nothing_on(sandbox, target)
    assert mtab_lines(sandbox) == []


def test_an_ordinary_user_cannot_ask_on_the_command_line(sandbox, target):
    sandbox.write_etc("fstab", f"none {target} tmpfs user 0 0\n")
    result = sandbox.mount("--map-users=0:4242:1", str(target), uid=TESTER_UID)
    assert (result.returncode, result.stderr) == (USAGE, "mount: only root can do that\n")
    assert_nothing_on(sandbox, target)


# ---- kernels without the new calls -----------------------------------------------

@pytest.mark.parametrize("refuse, argv, word", [
    (["mount_setattr=ENOSYS"], ["--rbind", "-o", "ro=recursive", "TREE", "TARGET"],
     "ro=recursive"),
    (["open_tree=ENOSYS"], ["--rbind", "-o", "nodev=recursive", "TREE", "TARGET"],
     "nodev=recursive"),
    (["mount_setattr=ENOSYS"], ["-o", "remount,bind,ro=recursive", "TREE"], "ro=recursive"),
    (["mount_setattr=ENOSYS"], ["--map-users=0:1000:1", "-t", "tmpfs", "none", "TARGET"],
     "X-mount.idmap"),
    (["fsopen=ENOSYS"], ["-t", "tmpfs", "-o", "X-mount.idmap=0:1000:1", "none", "TARGET"],
     "X-mount.idmap"),
    (["fsopen=ENOSYS"], ["-t", "tmpfs", "-o", "X-mount.subdir=x", "none", "TARGET"],
     "X-mount.subdir"),
    (["openat2=ENOSYS"], ["-t", "tmpfs", "-o", "X-mount.subdir=x", "none", "TARGET"],
     "X-mount.subdir"),
])
def test_a_kernel_without_the_calls(sandbox_factory, refuse, argv, word):
    sb = sandbox_factory(refuse=refuse)
    top = sb.tmp / "tree"
    top.mkdir()
    target = sb.tmp / "target"
    target.mkdir()
    # The tree itself is made without the refuser in the way.
    assert sb.run([os.fspath(sb.setuid["mount"]), "-t", "tmpfs", "none", str(top)]).returncode == 0
    before = mtab_lines(sb)
    argv = [str(top) if a == "TREE" else str(target) if a == "TARGET" else a for a in argv]
    result = sb.mount(*argv)
    assert (result.returncode, result.stderr) == (FAIL, f"mount: {word} not supported by this kernel\n")
    assert_nothing_on(sb, target)
    assert mtab_lines(sb) == before
    assert writable(sb, top)


@pytest.mark.parametrize("refuse", [["fsopen=ENOSYS"], ["fsopen=ENOSYS", "open_tree=ENOSYS"]])
def test_owner_and_mode_need_no_new_call(sandbox_factory, refuse):
    sb = sandbox_factory(refuse=refuse)
    target = sb.tmp / "target"
    target.mkdir()
    result = sb.mount("-t", "tmpfs", "-o", "X-mount.owner=1234,X-mount.mode=0701", "none",
                      str(target))
    assert (result.returncode, result.stderr) == (0, "")
    assert owner_seen(sb, target) == "1234 0"
    assert mode_seen(sb, target) == 0o701
