# SPDX-License-Identifier: MIT
"""Mounts by an ordinary user: the set-user-ID root copy of the command run
as uid 4242 ("tester"), limited to what /etc/fstab allows."""

import pytest

from conftest import MOUNT, SYSCALL_REFUSER, TESTER_UID, make_filesystem_image

TESTER = 4242


def as_tester(sb, *argv):
    return sb.run(["mount", *argv], uid=TESTER)


def mtab_lines(sb):
    text = sb.read_etc("mtab")
    return text.splitlines() if text else []


def flags_of(entry):
    return set(entry["options"].split(","))


@pytest.mark.parametrize(
    "fstab_options, kernel_flags, kernel_absent, recorded",
    [
        ("user,noauto,size=1m", {"nosuid", "nodev", "noexec"}, set(),
         "rw,noexec,nosuid,nodev,size=1m,user=tester"),
        ("users,size=1m", {"nosuid", "nodev", "noexec"}, set(), "rw,noexec,nosuid,nodev,size=1m"),
        ("user,exec", {"nosuid", "nodev"}, {"noexec"}, "rw,nosuid,nodev,user=tester"),
        ("user,ro", {"ro", "nosuid", "nodev", "noexec"}, set(), "ro,noexec,nosuid,nodev,user=tester"),
        ("uid=useruid,gid=usergid,mode=700,user", {"nosuid", "nodev", "noexec"}, set(),
         "rw,noexec,nosuid,nodev,uid=4242,gid=4242,mode=700,user=tester"),
    ],
)
def test_allowed_entries(sandbox, target, fstab_options, kernel_flags, kernel_absent, recorded):
    sandbox.write_etc("fstab", f"none {target} tmpfs {fstab_options} 0 0\n")
    result = as_tester(sandbox, str(target))
    assert result.returncode == 0, result.stderr
    entry = sandbox.find_mount(target)
    assert entry["fstype"] == "tmpfs"
    assert kernel_flags <= flags_of(entry)
    assert not (kernel_absent & flags_of(entry))
    assert mtab_lines(sandbox) == [f"none {target} tmpfs {recorded} 0 0"]


def test_placeholder_ids_reach_the_kernel_as_the_callers(sandbox, target):
    sandbox.write_etc("fstab", f"none {target} tmpfs users,uid=useruid,gid=usergid 0 0\n")
    assert as_tester(sandbox, str(target)).returncode == 0
    supers = set(sandbox.find_mount(target)["super_options"].split(","))
    assert {"uid=4242", "gid=4242"} <= supers
    owner = sandbox.run(["/usr/bin/stat", "-c", "%u:%g", str(target)]).stdout.strip()
    assert owner == "4242:4242"


@pytest.mark.parametrize(
    "options",
    [["-r"], ["-v"], ["-s"], ["-i"], ["-p", "0"], ["-l"], ["-F"], ["-O", "user"], ["-vv", "-r"]],
)
def test_options_a_user_may_give(sandbox, target, options):
    sandbox.write_etc("fstab", f"none {target} tmpfs user 0 0\n")
    result = as_tester(sandbox, *options, str(target))
    assert result.returncode == 0, result.stderr
    read_only = "-r" in options
    assert ("ro" in flags_of(sandbox.find_mount(target))) == read_only
    assert mtab_lines(sandbox)[0].split()[3].split(",")[0] == ("ro" if read_only else "rw")


@pytest.mark.parametrize(
    "argv",
    [
        ["-t", "tmpfs", "@"],
        ["-o", "exec", "@"],
        ["-w", "@"],
        ["-n", "@"],
        ["-f", "@"],
        ["-a"],
        ["-a", "-t", "tmpfs"],
        ["--bind", "@"],
        ["--move", "@"],
        ["--rbind", "@", "@"],
        ["none", "@"],
        ["-L", "somelabel", "@"],
        ["-c", "@"],
        ["--no-canonicalize", "@"],
        ["-T", "/etc/fstab", "@"],
        ["--fstab=/etc/fstab", "@"],
        ["-m", "@"],
        ["--mkdir=0700", "@"],
        ["-N", "1", "@"],
        ["--source", "none", "--target", "@"],
    ],
)
def test_refused_options_and_operand_counts(sandbox, target, argv):
    sandbox.write_etc("fstab", f"none {target} tmpfs user 0 0\n")
    argv = [str(target) if a == "@" else a for a in argv]
    result = as_tester(sandbox, *argv)
    assert (result.returncode, result.stderr) == (1, "mount: only root can do that\n")
    assert sandbox.find_mount(target) is None
    assert mtab_lines(sandbox) == []


def test_entry_without_user_is_refused(sandbox, target):
    sandbox.write_etc("fstab", f"none {target} tmpfs defaults,nouser 0 0\n")
    result = as_tester(sandbox, str(target))
    assert (result.returncode, result.stderr) == (1, f"mount: only root can mount none on {target}\n")
    assert sandbox.find_mount(target) is None
    assert mtab_lines(sandbox) == []


def test_user_then_nouser_is_refused(sandbox, target):
    sandbox.write_etc("fstab", f"none {target} tmpfs user,nouser 0 0\n")
    result = as_tester(sandbox, str(target))
    assert result.returncode == 1
    assert "only root can mount" in result.stderr


def test_entry_already_mounted_is_explained(sandbox, target):
    sandbox.write_etc("fstab", f"none {target} tmpfs defaults 0 0\n")
    assert sandbox.mount(str(target)).returncode == 0
    result = as_tester(sandbox, str(target))
    assert result.returncode == 1
    assert result.stderr == (f"mount: according to mtab, none is already mounted on {target}\n"
                             "mount failed\n")
    assert len([m for m in sandbox.mountinfo() if m["mount_point"] == str(target)]) == 1


def test_device_mounted_elsewhere_is_explained(sandbox, make_image, target):
    device = sandbox.loop_attach(make_image("ext2", 16))
    elsewhere = sandbox.tmp / "elsewhere"
    elsewhere.mkdir()
    assert sandbox.mount("-t", "ext2", device, str(elsewhere)).returncode == 0
    sandbox.write_etc("fstab", f"{device} {target} ext2 defaults 0 0\n")
    result = as_tester(sandbox, str(target))
    assert result.returncode == 1
    assert result.stderr == (f"mount: according to mtab, {device} is mounted on {elsewhere}\n"
                             "mount failed\n")
    assert sandbox.find_mount(target) is None


def test_operand_in_no_table(sandbox, target):
    result = as_tester(sandbox, str(target))
    assert result.returncode == 1
    assert result.stderr == f"mount: can't find {target} in /etc/fstab or /etc/mtab\n"


def test_listing_is_open_to_everyone(sandbox, target):
    assert sandbox.mount("-t", "tmpfs", "none", str(target)).returncode == 0
    result = as_tester(sandbox)
    assert result.returncode == 0
    assert f"none on {target} type tmpfs (rw)\n" in result.stdout


# ---- "owner": the owner of the device node may mount it ----------------------

@pytest.fixture
def owned_device(sandbox_factory, make_image):
    """A sandbox whose private /dev holds the loop node of an ext2 image, and
    that node's path."""
    helper = sandbox_factory()
    device = helper.loop_attach(make_image("ext2", 16))
    sb = sandbox_factory(dev_nodes=[device.removeprefix("/dev/")])
    return sb, device


@pytest.mark.parametrize("owner, allowed", [(TESTER, True), (0, False), (4243, False)])
def test_owner_entries(owned_device, owner, allowed):
    sb, device = owned_device
    target = sb.tmp / "owned"
    target.mkdir()
    assert sb.run(["/bin/chown", str(owner), device]).returncode == 0
    sb.write_etc("fstab", f"{device} {target} ext2 owner 0 0\n")
    result = as_tester(sb, str(target))
    if allowed:
        assert result.returncode == 0, result.stderr
        entry = sb.find_mount(target)
        assert entry["fstype"] == "ext2"
        assert {"nosuid", "nodev"} <= flags_of(entry) and "noexec" not in flags_of(entry)
        assert mtab_lines(sb) == [f"{device} {target} ext2 rw,nosuid,nodev,user=tester 0 0"]
    else:
        assert (result.returncode, result.stderr) == (
            1, f"mount: only root can mount {device} on {target}\n")
        assert sb.find_mount(target) is None


def test_owner_is_never_recorded_for_root(owned_device):
    sb, device = owned_device
    target = sb.tmp / "owned"
    target.mkdir()
    sb.write_etc("fstab", f"{device} {target} ext2 owner 0 0\n")
    assert sb.mount(str(target)).returncode == 0
    assert mtab_lines(sb) == [f"{device} {target} ext2 rw,nosuid,nodev 0 0"]


# ---- the mount point is the one fstab names, not where a link leads ---------

@pytest.mark.parametrize("swap", ["none", "mount_point", "component"])
def test_mount_point_reached_through_a_callers_link_is_refused(sandbox, swap):
    import os
    home = sandbox.tmp / "home"
    (home / "sub" / "cd").mkdir(parents=True)
    victim = sandbox.tmp / "victim"
    (victim / "cd").mkdir(parents=True)
    for path in (home, home / "sub", home / "sub" / "cd"):
        os.chown(path, TESTER, TESTER)
    node = home / "sub" / "cd"
    sandbox.write_etc("fstab", f"none {node} tmpfs user 0 0\n")
    # What the caller, who owns the directories, can do between the admin
    # writing fstab and the mount.
    if swap == "mount_point":
        (home / "sub" / "cd").rmdir()
        (home / "sub" / "cd").symlink_to(victim / "cd")
    elif swap == "component":
        (home / "sub" / "cd").rmdir()
        (home / "sub").rmdir()
        (home / "sub").symlink_to(victim)
    result = as_tester(sandbox, str(node))
    if swap == "none":
        assert result.returncode == 0, result.stderr
        assert sandbox.find_mount(node)["fstype"] == "tmpfs"
        assert mtab_lines(sandbox) == [f"none {node} tmpfs rw,noexec,nosuid,nodev,user=tester 0 0"]
    else:
        assert (result.returncode, result.stderr) == (1, f"mount: only root can mount none on {node}\n")
        assert sandbox.find_mount(victim / "cd") is None
        assert mtab_lines(sandbox) == []


def test_root_may_still_mount_through_links(sandbox):
    real = sandbox.tmp / "real"
    real.mkdir()
    link = sandbox.tmp / "link"
    link.symlink_to(real)
    sandbox.write_etc("fstab", f"none {link} tmpfs user 0 0\n")
    result = sandbox.mount(str(link))
    assert result.returncode == 0, result.stderr
    assert sandbox.find_mount(real) is not None


# ---- loop files: the caller's own access to the backing file ----------------

@pytest.mark.parametrize(
    "owner, mode, outcome",
    [(TESTER, 0o644, "rw"), (0, 0o644, "ro"), (0, 0o600, "refused")],
)
def test_loop_file_gives_no_more_than_the_callers_access(sandbox, make_image, target, owner,
                                                         mode, outcome):
    import os
    image = make_image("ext2", 16)
    os.chown(image, owner, owner)
    os.chmod(image, mode)
    sandbox.write_etc("fstab", f"{image} {target} ext2 user,loop 0 0\n")
    result = as_tester(sandbox, str(target))
    if outcome == "refused":
        assert result.returncode == 32
        assert result.stderr == f"mount: {image}: Permission denied\n"
        assert sandbox.find_mount(target) is None
        return
    assert result.returncode == 0, result.stderr
    entry = sandbox.find_mount(target)
    assert entry["fstype"] == "ext2"
    assert (outcome == "ro") == ("ro" in flags_of(entry))
    [line] = mtab_lines(sandbox)
    spec, node, kind, options, *_ = line.split()
    assert (spec, node, kind) == (str(image), str(target), "ext2")
    assert options.startswith(outcome + ",noexec,nosuid,nodev,loop=/dev/loop")
    assert options.endswith(",user=tester")


# ---- binds: the kernel's view matches the record ----------------------------

@pytest.fixture
def bind_source(sandbox):
    source = sandbox.tmp / "share"
    source.mkdir()
    (source / "file").write_text("shared\n")
    return source


@pytest.mark.parametrize("fstab_options, kernel_flags, recorded", [
    ("user,bind", {"nosuid", "nodev", "noexec"}, "rw,noexec,nosuid,nodev,bind,user=tester"),
    ("users,bind,ro", {"ro", "nosuid", "nodev", "noexec"}, "ro,noexec,nosuid,nodev,bind"),
    ("owner,bind", None, None),  # a directory is no device: refused
])
def test_user_bind_carries_the_forced_flags(sandbox, bind_source, target, fstab_options,
                                            kernel_flags, recorded):
    sandbox.write_etc("fstab", f"{bind_source} {target} none {fstab_options} 0 0\n")
    result = as_tester(sandbox, str(target))
    if kernel_flags is None:
        assert (result.returncode, result.stderr) == (
            1, f"mount: only root can mount {bind_source} on {target}\n")
        return
    assert result.returncode == 0, result.stderr
    assert kernel_flags <= flags_of(sandbox.find_mount(target))
    assert mtab_lines(sandbox) == [f"{bind_source} {target} none {recorded} 0 0"]


# The bind's flags refused on the detached bind (never attached), and on a
# kernel without open_tree the second call refused after the bind (taken
# away again).
@pytest.mark.parametrize("refusals", [["mount_setattr=EINVAL"],
                                      ["open_tree=ENOSYS", "mount@3&0x20=EPERM"]])
@pytest.mark.parametrize("caller", ["root", "user"])
def test_refused_flags_call_takes_the_bind_away(sandbox, bind_source, target, caller, refusals):
    sandbox.write_etc("fstab", f"{bind_source} {target} none users,bind 0 0\n")
    identity = ["--uid", str(TESTER), "--gid", str(TESTER)] if caller == "user" else []
    program = sandbox.setuid["mount"] if caller == "user" else MOUNT
    rules = [word for rule in refusals for word in ("--refuse", rule)]
    result = sandbox.run([str(SYSCALL_REFUSER), *identity, *rules,
                          "--", str(program), str(target)])
    assert result.returncode == 32
    assert result.stderr.startswith("mount: ")
    assert sandbox.find_mount(target) is None
    assert mtab_lines(sandbox) == []


def test_bind_source_through_a_planted_link_is_refused(sandbox, target):
    home = sandbox.tmp / "home"
    home.mkdir()
    import os
    os.chown(home, TESTER, TESTER)
    vault = sandbox.tmp / "vault"
    vault.mkdir(mode=0o700)
    (home / "share").symlink_to(vault)
    sandbox.write_etc("fstab", f"{home}/share {target} none user,bind 0 0\n")
    result = as_tester(sandbox, str(target))
    assert (result.returncode, result.stderr) == (
        1, f"mount: only root can mount {home}/share on {target}\n")
    assert sandbox.find_mount(target) is None


# ---- no mount upon a mount ---------------------------------------------------

def test_user_cannot_stack_mounts(sandbox, target):
    sandbox.write_etc("fstab", f"none {target} tmpfs users 0 0\n")
    assert as_tester(sandbox, str(target)).returncode == 0
    result = as_tester(sandbox, str(target))
    assert result.returncode == 32
    assert result.stderr == (f"mount: none already mounted or {target} busy\n"
                             f"mount: according to mtab, none is already mounted on {target}\n")
    assert len([m for m in sandbox.mountinfo() if m["mount_point"] == str(target)]) == 1
    assert len(mtab_lines(sandbox)) == 1


def test_user_cannot_mount_on_roots_mount_point(sandbox, target):
    # Mounted by root through another name, so /etc/mtab says nothing.
    assert sandbox.mount("-n", "-t", "tmpfs", "none", str(target)).returncode == 0
    sandbox.write_etc("fstab", f"none {target} tmpfs users 0 0\n")
    result = as_tester(sandbox, str(target))
    assert (result.returncode, result.stderr) == (
        32, f"mount: none already mounted or {target} busy\n")
    assert len([m for m in sandbox.mountinfo() if m["mount_point"] == str(target)]) == 1


# ---- a relative spec is recorded as fstab writes it ---------------------------

@pytest.mark.parametrize("caller, recorded", [("user", "disk.img"), ("root", None)])
def test_relative_spec_of_a_user_entry(sandbox, make_image, target, caller, recorded):
    import os
    home = sandbox.tmp / "home"
    home.mkdir()
    os.chown(home, TESTER, TESTER)
    image = make_image("ext2", 8, name="disk.img")
    os.rename(image, home / "disk.img")
    os.chown(home / "disk.img", TESTER, TESTER)
    sandbox.write_etc("fstab", f"disk.img {target} ext2 user,loop 0 0\n")
    uid = TESTER if caller == "user" else None
    result = sandbox.run(["mount", str(target)], uid=uid, cwd=str(home))
    assert result.returncode == 0, result.stderr
    [line] = mtab_lines(sandbox)
    assert line.split()[0] == (recorded or str(home / "disk.img"))


@pytest.mark.parametrize("caller", ["user", "root"])
def test_nofail_looks_for_the_device_with_the_callers_rights(sandbox, caller):
    """A "user,nofail" entry names an image in a directory only root may
    search: for the user, present and absent give the same answer (the
    file cannot be reached either way); root is told which it is."""
    vault = sandbox.tmp / "vault"
    vault.mkdir(mode=0o700)
    node = sandbox.tmp / "point"
    node.mkdir()
    spec = vault / "disk.img"
    sandbox.write_etc("fstab", f"{spec} {node} ext2 user,loop,nofail,noauto 0 0\n")
    uid = TESTER_UID if caller == "user" else None
    answers = {}
    for present in (False, True):
        if present:
            make_filesystem_image(vault, "ext2", 8, name="disk.img")
        result = sandbox.run(["mount", "-v", str(node)], uid=uid)
        answers[present] = (result.returncode, result.stdout, result.stderr)
        if sandbox.find_mount(node) is not None:
            assert sandbox.umount(node) is None
    if caller == "user":
        assert answers[False] == answers[True]
        assert answers[False][0] != 0
    else:
        assert answers[False] == (0, f"mount: {spec} not present, skipped (nofail)\n", "")
        assert answers[True][0] == 0
