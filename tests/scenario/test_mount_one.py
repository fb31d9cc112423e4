# SPDX-License-Identifier: MIT
"""One mount from the command line to the kernel and /etc/mtab: what the
kernel was asked to do (seen in mountinfo) and what was recorded."""

import pytest

from conftest import KERNEL_PATHS, OLD_NFS_KERNEL


def mtab_lines(sb):
    text = sb.read_etc("mtab")
    return text.splitlines() if text else []


def flags_of(entry):
    return set(entry["options"].split(","))


def supers_of(entry):
    return set(entry["super_options"].split(","))


def stat_in(sb, fmt, path):
    result = sb.run(["/usr/bin/stat", "-c", fmt, path])
    assert result.returncode == 0, result.stderr
    return result.stdout.strip()


@pytest.mark.parametrize(
    "options, kernel_flags, kernel_absent, recorded",
    [
        ("noexec,ro,nosuid,nodev,size=1m", {"ro", "nosuid", "nodev", "noexec"}, set(),
         "ro,noexec,nosuid,nodev,size=1m"),
        ("defaults", {"rw"}, {"nosuid", "nodev", "noexec"}, "rw"),
        ("defaults,ro", {"ro"}, set(), "ro"),
        ("ro,rw", {"rw"}, {"ro"}, "rw"),
        ("rw,ro", {"ro"}, {"rw"}, "ro"),
        ("noexec,exec,nosuid,suid,nodev,dev", {"rw"}, {"noexec", "nosuid", "nodev"}, "rw"),
        ("noatime,nodiratime", {"noatime", "nodiratime"}, set(), "rw,noatime,nodiratime"),
        ("nodiratime,noatime,atime", {"nodiratime"}, {"noatime"}, "rw,nodiratime"),
        ("_netdev,noauto,mode=711", {"rw"}, set(), "rw,_netdev,mode=711"),
        # "users" forces the safe flags even for root; the keyword itself is
        # not recorded.
        ("users", {"nosuid", "nodev", "noexec"}, set(), "rw,noexec,nosuid,nodev"),
        ("user,exec", {"nosuid", "nodev"}, {"noexec"}, "rw,nosuid,nodev"),
        ("exec,user", {"nosuid", "nodev", "noexec"}, set(), "rw,noexec,nosuid,nodev"),
    ],
)
def test_tmpfs_option_strings(sandbox, target, options, kernel_flags, kernel_absent, recorded):
    result = sandbox.mount("-t", "tmpfs", "-o", options, "none", str(target))
    assert result.returncode == 0, result.stderr
    entry = sandbox.find_mount(target)
    assert entry["fstype"] == "tmpfs" and entry["source"] == "none"
    assert kernel_flags <= flags_of(entry)
    assert not (kernel_absent & flags_of(entry))
    assert mtab_lines(sandbox) == [f"none {target} tmpfs {recorded} 0 0"]


def test_sync_and_dirsync_reach_the_kernel(sandbox, target):
    assert sandbox.mount("-t", "tmpfs", "-o", "sync,dirsync", "none", str(target)).returncode == 0
    assert {"sync", "dirsync"} <= supers_of(sandbox.find_mount(target))
    assert mtab_lines(sandbox) == [f"none {target} tmpfs rw,sync,dirsync 0 0"]


@pytest.mark.parametrize(
    "ids, numbers",
    [("uid=tester,gid=tester", ("4242", "4242")),
     ("uid=root,gid=tester", ("0", "4242")),
     ("uid=4242,gid=0", ("4242", "0"))],
)
def test_user_and_group_names_reach_the_kernel_as_numbers(sandbox, target, ids, numbers):
    result = sandbox.mount("-t", "tmpfs", "-o", ids + ",mode=700", "none", str(target))
    assert result.returncode == 0, result.stderr
    supers = supers_of(sandbox.find_mount(target))
    # The kernel shows only the ids that differ from root's.
    shown = {f"uid={n}" if i == 0 else f"gid={n}" for i, n in enumerate(numbers) if n != "0"}
    assert shown | {"mode=700"} <= supers
    assert mtab_lines(sandbox) == [
        f"none {target} tmpfs rw,uid={numbers[0]},gid={numbers[1]},mode=700 0 0"]
    assert stat_in(sandbox, "%u:%g", str(target)) == f"{numbers[0]}:{numbers[1]}"


def test_an_unknown_user_name_is_passed_unchanged_and_refused(sandbox, target):
    result = sandbox.mount("-t", "tmpfs", "-o", "uid=no-such-user-zz", "none", str(target))
    assert result.returncode == 32
    assert sandbox.find_mount(target) is None
    assert mtab_lines(sandbox) == []


def test_fstab_placeholders_become_the_callers_ids_but_not_on_the_command_line(sandbox, target):
    sandbox.write_etc("fstab", f"none {target} tmpfs uid=useruid,gid=usergid 0 0\n")
    assert sandbox.mount(str(target)).returncode == 0
    assert sandbox.find_mount(target) is not None
    assert mtab_lines(sandbox) == [f"none {target} tmpfs rw,uid=0,gid=0 0 0"]
    other = sandbox.tmp / "other"
    other.mkdir()
    # From -o the placeholder is an ordinary (unknown) user name.
    result = sandbox.mount("-t", "tmpfs", "-o", "uid=useruid", "none", str(other))
    assert result.returncode == 32
    assert sandbox.find_mount(other) is None


def test_bind(sandbox, target):
    source = sandbox.tmp / "source"
    source.mkdir()
    (source / "marker").write_text("here\n")
    result = sandbox.mount("--bind", str(source), str(target))
    assert result.returncode == 0, result.stderr
    entry = sandbox.find_mount(target)
    assert entry is not None and entry["root"].endswith("/source")
    assert sandbox.run(["/bin/cat", str(target / "marker")]).stdout == "here\n"
    assert mtab_lines(sandbox) == [f"{source} {target} none rw,bind 0 0"]


def test_bind_keyword_with_ro_makes_a_bind_mount(sandbox, target):
    source = sandbox.tmp / "source"
    source.mkdir()
    result = sandbox.mount("-o", "bind", str(source), str(target))
    assert result.returncode == 0, result.stderr
    assert sandbox.find_mount(target)["root"].endswith("/source")
    assert mtab_lines(sandbox) == [f"{source} {target} none rw,bind 0 0"]


def test_rbind_takes_the_submounts_along(sandbox, target):
    source = sandbox.tmp / "source"
    (source / "inner").mkdir(parents=True)
    assert sandbox.mount("-t", "tmpfs", "none", str(source / "inner")).returncode == 0
    plain = sandbox.tmp / "plain"
    plain.mkdir()
    assert sandbox.mount("--bind", str(source), str(plain)).returncode == 0
    assert sandbox.mount("--rbind", str(source), str(target)).returncode == 0
    assert sandbox.find_mount(target / "inner") is not None
    assert sandbox.find_mount(plain / "inner") is None
    assert mtab_lines(sandbox)[-1] == f"{source} {target} none rw,bind 0 0"


def test_move_takes_the_records_along(sandbox, target):
    old = sandbox.tmp / "old"
    old.mkdir()
    other = sandbox.tmp / "oldish"
    other.mkdir()
    assert sandbox.mount("-t", "tmpfs", "-o", "size=1m", "none", str(old)).returncode == 0
    # The mount point inside the new tmpfs is made by --mkdir.
    result = sandbox.mount("--mkdir", "-t", "tmpfs", "-o", "ro", "inner", str(old / "inner"))
    assert result.returncode == 0, result.stderr
    assert sandbox.mount("-t", "tmpfs", "keep", str(other)).returncode == 0
    before = mtab_lines(sandbox)
    assert before == [f"none {old} tmpfs rw,size=1m 0 0", f"inner {old}/inner tmpfs ro 0 0",
                      f"keep {other} tmpfs rw 0 0"]
    result = sandbox.mount("--move", str(old), str(target))
    assert result.returncode == 0, result.stderr
    assert sandbox.find_mount(old) is None
    assert sandbox.find_mount(target)["fstype"] == "tmpfs"
    assert sandbox.find_mount(target / "inner")["fstype"] == "tmpfs"
    # The records now say where the mounts are: source, type and options
    # kept, the tree below moved with its top, a name that only shares a
    # prefix left alone.
    assert mtab_lines(sandbox) == [f"none {target} tmpfs rw,size=1m 0 0",
                                   f"inner {target}/inner tmpfs ro 0 0",
                                   f"keep {other} tmpfs rw 0 0"]
    # And they go with the mounts.
    result = sandbox.unmount("-R", str(target))
    assert result.returncode == 0, result.stderr
    assert mtab_lines(sandbox) == [f"keep {other} tmpfs rw 0 0"]
    assert sandbox.find_mount(target) is None
    assert sandbox.unmount(str(other)).returncode == 0


@pytest.mark.parametrize("operands", ["node", "spec_and_node"])
def test_remount_read_write_rewrites_the_record(sandbox, target, operands):
    other = sandbox.tmp / "other"
    other.mkdir()
    assert sandbox.mount("-t", "tmpfs", "-o", "ro,size=1m", "none", str(target)).returncode == 0
    assert sandbox.mount("-t", "tmpfs", "none", str(other)).returncode == 0
    assert "ro" in flags_of(sandbox.find_mount(target))
    argv = [str(target)] if operands == "node" else ["none", str(target)]
    result = sandbox.mount("-o", "remount,rw", *argv)
    assert result.returncode == 0, result.stderr
    assert "rw" in flags_of(sandbox.find_mount(target))
    # Rewritten in place, not appended, and "remount" is never recorded.
    expected_options = "rw,size=1m" if operands == "node" else "rw"
    assert mtab_lines(sandbox) == [f"none {target} tmpfs {expected_options} 0 0",
                                   f"none {other} tmpfs rw 0 0"]


def test_remount_does_not_guess_a_type(sandbox, target):
    assert sandbox.mount("-t", "tmpfs", "none", str(target)).returncode == 0
    result = sandbox.mount("-v", "-o", "remount,ro", "none", str(target))
    assert result.returncode == 0, result.stderr
    assert "ro" in flags_of(sandbox.find_mount(target))
    assert "guess" not in result.stdout + result.stderr
    # Only the options of the existing record change.
    assert mtab_lines(sandbox) == [f"none {target} tmpfs ro 0 0"]


def test_mtab_as_a_symbolic_link_is_left_alone(sandbox, target):
    sandbox.remove_etc("mtab")
    sandbox.etc_symlink("mtab", "/proc/self/mounts")
    result = sandbox.mount("-t", "tmpfs", "none", str(target))
    assert result.returncode == 0, result.stderr
    assert sandbox.find_mount(target) is not None
    assert sandbox.run(["/usr/bin/readlink", "/etc/mtab"]).stdout == "/proc/self/mounts\n"
    assert sandbox.read_file("/etc/mtab~") is None


@pytest.mark.parametrize(
    "fstab, first_line",
    [
        ("/dev/sdz9 / ext4 noatime,errors=remount-ro 0 1\n",
         "/dev/sdz9 / ext4 rw,noatime,errors=remount-ro 0 0"),
        ("/dev/sdz8 root ext3 ro 0 1\n", "/dev/sdz8 / ext3 ro 0 0"),
        ("", None),
    ],
)
def test_missing_mtab_is_created_with_the_root_entry(sandbox, target, fstab, first_line):
    sandbox.write_etc("fstab", fstab)
    sandbox.remove_etc("mtab")
    # -r and --bind describe this mount, not the root: they stay off its record.
    source = sandbox.tmp / "source"
    source.mkdir()
    result = sandbox.mount("-r", "--bind", str(source), str(target))
    assert result.returncode == 0, result.stderr
    assert stat_in(sandbox, "%a %F", "/etc/mtab") == "644 regular file"
    expected = ([first_line] if first_line else []) + [f"{source} {target} none ro,bind 0 0"]
    assert mtab_lines(sandbox) == expected


def test_missing_mtab_is_created_even_when_the_mount_fails(sandbox):
    sandbox.remove_etc("mtab")
    result = sandbox.mount("-vv", "-t", "tmpfs", "none", str(sandbox.tmp / "absent"))
    assert result.returncode == 32
    assert "mount: no /etc/mtab found - creating it..\n" in result.stdout
    assert stat_in(sandbox, "%a %s", "/etc/mtab") == "644 0"


def test_no_mtab_option_neither_creates_nor_writes(sandbox, target):
    sandbox.remove_etc("mtab")
    assert sandbox.mount("-n", "-t", "tmpfs", "none", str(target)).returncode == 0
    assert sandbox.find_mount(target) is not None
    assert sandbox.read_etc("mtab") is None


def test_no_mtab_option_does_not_record(sandbox, target):
    assert sandbox.mount("-n", "-t", "tmpfs", "none", str(target)).returncode == 0
    assert sandbox.find_mount(target) is not None
    assert mtab_lines(sandbox) == []


@pytest.mark.parametrize("kind", ["directory", "read_only_file"])
def test_unwritable_mtab_mounts_without_a_record(sandbox, target, kind):
    if kind == "directory":
        sandbox.remove_etc("mtab")
        assert sandbox.run(["/bin/mkdir", "/etc/mtab"]).returncode == 0
    else:
        backing = sandbox.tmp / "mtab-backing"
        backing.write_text("")
        assert sandbox.mount("-n", "--bind", str(backing), "/etc/mtab").returncode == 0
        result = sandbox.mount("-n", "-o", "remount,ro,bind", str(backing), "/etc/mtab")
        assert result.returncode == 0, result.stderr
    result = sandbox.mount("-t", "tmpfs", "none", str(target))
    assert result.returncode == 0, result.stderr
    assert sandbox.find_mount(target) is not None
    if kind == "read_only_file":
        assert (sandbox.tmp / "mtab-backing").read_text() == ""
    assert sandbox.read_file("/etc/mtab~") is None


def test_fake_records_without_mounting(sandbox, target):
    result = sandbox.mount("-f", "-t", "tmpfs", "-o", "size=1m", "none", str(target))
    assert result.returncode == 0, result.stderr
    assert sandbox.find_mount(target) is None
    assert mtab_lines(sandbox) == [f"none {target} tmpfs rw,size=1m 0 0"]


def test_fake_loop_records_the_file_and_binds_nothing(sandbox, target, make_image):
    image = make_image("ext2", 8)
    result = sandbox.mount("-f", "-v", "-t", "ext2", "-o", "loop", str(image), str(target))
    assert result.returncode == 0, result.stderr
    assert "mount: skipping the setup of a loop device\n" in result.stdout
    assert sandbox.find_mount(target) is None
    assert mtab_lines(sandbox) == [f"{image} {target} ext2 rw 0 0"]
    loops = sandbox.run(["/bin/sh", "-c", "cat /sys/block/loop*/loop/backing_file 2>/dev/null"])
    assert str(image) not in loops.stdout


def test_fake_with_a_named_loop_device_records_it(sandbox, target, make_image):
    image = make_image("ext2", 8)
    result = sandbox.mount("-f", "-t", "ext2", "-o", "loop=/dev/loop7,offset=0", str(image),
                           str(target))
    assert result.returncode == 0, result.stderr
    assert mtab_lines(sandbox) == [f"{image} {target} ext2 rw,loop=/dev/loop7,offset=0 0 0"]


def test_fake_with_lo_at_type_uses_vfs_type(sandbox, target, make_image):
    image = make_image("ext2", 8)
    result = sandbox.mount("-f", "-t", "lo@/dev/loop6", "-o", "vfs=ext2", str(image), str(target))
    assert result.returncode == 0, result.stderr
    assert mtab_lines(sandbox) == [f"{image} {target} ext2 rw,loop=/dev/loop6 0 0"]


def test_type_given_twice(sandbox, target):
    result = sandbox.mount("-f", "-t", "tmpfs", "-o", "vfs=ext2", "none", str(target))
    assert result.returncode == 0
    assert "mount: type specified twice\n" in result.stderr
    assert mtab_lines(sandbox) == [f"none {target} tmpfs rw 0 0"]


def test_noauto_under_mount_all_from_the_command_line_is_silent(sandbox, target):
    sandbox.write_etc("fstab", f"none {target} tmpfs defaults 0 0\n")
    result = sandbox.mount("-a", "-o", "noauto")
    assert (result.returncode, result.stdout, result.stderr) == (0, "", "")
    assert sandbox.find_mount(target) is None


def test_verbose_prints_the_record(sandbox, target):
    result = sandbox.mount("-v", "-t", "tmpfs", "-o", "nosuid", "none", str(target))
    assert result.returncode == 0
    assert f"none on {target} type tmpfs (rw,nosuid)\n" in result.stdout


@pytest.mark.parametrize(
    "spec, line",
    [("no-such-host.invalid:/export", "I'll assume nfs because of the colon"),
     ("//no-such-host.invalid/share", "I'll assume cifs because of the // prefix")],
)
def test_type_inferred_from_the_spec(sandbox_factory, spec, line):
    sb = sandbox_factory(net=True)
    target = sb.tmp / "net"
    target.mkdir()
    result = sb.mount("-v", spec, str(target), timeout=120)
    assert f"mount: no type was given - {line}\n" in result.stdout
    assert result.returncode != 0
    assert sb.find_mount(target) is None


def test_no_type_inferred_for_a_mount_kind(sandbox, target):
    odd = sandbox.tmp / "odd:name"
    odd.mkdir()
    result = sandbox.mount("-v", "--bind", str(odd), str(target))
    assert result.returncode == 0, result.stderr
    assert "assume" not in result.stdout
    assert mtab_lines(sandbox) == [f"{odd} {target} none rw,bind 0 0"]


# ---- block devices: ext2/ext3 images on loop devices bound by the harness ----

@pytest.mark.parametrize(
    "kind, type_args, mounted_as",
    [
        ("ext2", ["-t", "ext2"], "ext2"),
        ("ext3", ["-t", "ext3"], "ext3"),
        ("ext2", ["-t", "auto"], "ext2"),
        ("ext2", ["-t", "AUTO"], "ext2"),
        ("ext3", [], "ext3"),
        ("ext2", ["-t", "ext3,ext2"], "ext2"),
        ("ext3", ["-t", "ext3,ext2"], "ext3"),
        ("ext2", ["-t", "xfs,btrfs,ext2"], "ext2"),
    ],
)
def test_ext_images(sandbox, make_image, target, kind, type_args, mounted_as):
    device = sandbox.loop_attach(make_image(kind, 16))
    result = sandbox.mount(*type_args, device, str(target))
    assert result.returncode == 0, result.stderr
    entry = sandbox.find_mount(target)
    assert (entry["fstype"], entry["source"]) == (mounted_as, device)
    assert mtab_lines(sandbox) == [f"{device} {target} {mounted_as} rw 0 0"]


def test_negated_type_list_goes_to_the_kernel_unsplit(sandbox, make_image, target):
    device = sandbox.loop_attach(make_image("ext2", 16))
    result = sandbox.mount("-t", "noext3,ext2", device, str(target))
    assert result.returncode == 32
    assert "noext3,ext2" in result.stderr
    assert sandbox.find_mount(target) is None


@pytest.mark.parametrize("operand", ["device", "directory"])
def test_ext_image_by_fstab_entry(sandbox, make_image, target, operand):
    device = sandbox.loop_attach(make_image("ext3", 16))
    sandbox.write_etc("fstab", f"{device} {target} ext3 ro,noatime 0 2\n")
    result = sandbox.mount(device if operand == "device" else str(target))
    assert result.returncode == 0, result.stderr
    entry = sandbox.find_mount(target)
    assert entry["fstype"] == "ext3" and {"ro", "noatime"} <= flags_of(entry)
    assert mtab_lines(sandbox) == [f"{device} {target} ext3 ro,noatime 0 0"]


def test_command_line_options_override_fstab(sandbox, make_image, target):
    device = sandbox.loop_attach(make_image("ext2", 16))
    sandbox.write_etc("fstab", f"{device} {target} ext2 ro,nodev 0 0\n")
    result = sandbox.mount("-o", "rw,dev,noexec", str(target))
    assert result.returncode == 0, result.stderr
    entry = sandbox.find_mount(target)
    assert "rw" in flags_of(entry) and "nodev" not in flags_of(entry)
    assert mtab_lines(sandbox) == [f"{device} {target} ext2 rw,noexec 0 0"]


def test_ext_image_fake_and_no_mtab(sandbox, make_image, target):
    device = sandbox.loop_attach(make_image("ext2", 16))
    assert sandbox.mount("-f", "-t", "ext2", device, str(target)).returncode == 0
    assert sandbox.find_mount(target) is None
    assert mtab_lines(sandbox) == [f"{device} {target} ext2 rw 0 0"]
    sandbox.write_etc("mtab", "")
    assert sandbox.mount("-n", "-t", "ext2", device, str(target)).returncode == 0
    assert sandbox.find_mount(target)["fstype"] == "ext2"
    assert mtab_lines(sandbox) == []


def test_background_retry_returns_at_once_and_retitles_the_child(sandbox_factory, kernel_path):
    # Nothing answers on the loopback of a private network namespace, so the
    # NFS preparation asks for the mount to go on in the background. The
    # preparation that talks to the server itself is that of the binary
    # records: a kernel before 2.6.23 is played (this one has no NFS client
    # to find out that nobody answers).
    sb = sandbox_factory(net=True, refuse=KERNEL_PATHS[kernel_path] + [OLD_NFS_KERNEL])
    target = sb.tmp / "nfs"
    target.mkdir()
    spec = "127.0.0.1:/export"
    with open(sb.tmp / "output", "w") as output:
        # The background child keeps the output open; the foreground must
        # not wait for it.
        foreground = sb.spawn(["mount", "-t", "nfs", "-o", "bg,retry=1", spec, str(target)],
                              stdout=output, stderr=output)
        assert foreground.wait(timeout=60) == 0
    assert f'mount: backgrounding "{spec}"\n' in (sb.tmp / "output").read_text()
    listing = sb.run(["/bin/sh", "-c",
                      "for p in /proc/[0-9]*; do cat $p/cmdline; printf '\\n'; done"]).stdout
    titles = [line for line in listing.split("\n") if line.startswith("mount -- ")]
    assert len(titles) == 1
    title, _, rest = titles[0].partition("\0")
    assert title == f"mount -- {spec}"
    assert rest.strip("\0") == ""  # the rest of the old argument area is cleared
    assert sb.find_mount(target) is None


def test_a_live_lock_holder_is_waited_for_only_as_long_as_the_lock_allows(sandbox, target):
    from conftest import BUILD
    holder = sandbox.spawn([str(BUILD / "tests" / "tools" / "mtab_driver"), "lock", "say", "held",
                            "sleep", "40"])
    assert holder.stdout.readline() in ("held\n", "locked\n")
    result = sandbox.mount("-t", "tmpfs", "none", str(target), timeout=25)
    assert result.returncode == 16
    assert result.stderr == "can't lock lock file /etc/mtab~: timed out\n"


# ---- the options of today's callers ----------------------------------------------

def test_no_canonicalize_records_the_names_as_given(sandbox, target):
    (sandbox.tmp / "x").mkdir()
    indirect = f"{sandbox.tmp}/x/../{target.name}"
    result = sandbox.mount("-c", "-t", "tmpfs", "none", indirect)
    assert result.returncode == 0, result.stderr
    assert sandbox.find_mount(target)["fstype"] == "tmpfs"
    assert mtab_lines(sandbox) == [f"none {indirect} tmpfs rw 0 0"]
    assert sandbox.umount(target) is None
    sandbox.write_etc("mtab", "")
    result = sandbox.mount("-t", "tmpfs", "none", indirect)
    assert result.returncode == 0, result.stderr
    assert mtab_lines(sandbox) == [f"none {target} tmpfs rw 0 0"]


@pytest.mark.parametrize("argv, mounted", [
    # The role of a lone operand is stated: only that column of fstab.
    (["--target", "@"], True),
    (["--source", "@"], False),
    (["--source", "thing"], True),
    (["--target", "thing"], False),
    # With a second operand, the other role.
    (["--source", "thing", "@"], True),
    (["--target", "@", "thing"], True),
    (["--source", "thing", "--target", "@"], True),
])
def test_source_and_target_state_the_role(sandbox, target, argv, mounted):
    sandbox.write_etc("fstab", f"thing {target} tmpfs size=1m 0 0\n")
    argv = [str(target) if a == "@" else a for a in argv]
    if len([a for a in argv if not a.startswith("--")]) == 2:
        argv = ["-t", "tmpfs"] + argv
    result = sandbox.mount(*argv)
    if mounted:
        assert (result.returncode, result.stderr) == (0, "")
        assert sandbox.find_mount(target)["source"] == "thing"
    else:
        assert result.returncode == 1
        assert "can't find" in result.stderr
        assert sandbox.find_mount(target) is None


@pytest.mark.parametrize("argv", [
    ["--source", "a", "--target", "@", "extra"],
    ["--source", "a", "b", "@"],
    ["--target", "@", "a", "b"],
    ["-L", "x", "--source", "a"],
])
def test_source_and_target_with_too_many_operands(sandbox, target, argv):
    argv = [str(target) if a == "@" else a for a in argv]
    result = sandbox.mount(*argv)
    assert result.returncode == 1
    assert result.stderr.startswith("Usage: mount")


def test_other_fstab(sandbox, target):
    other = sandbox.tmp / "fstab.other"
    other.write_text(f"elsewhere {target} tmpfs size=1m 0 0\n")
    sandbox.write_etc("fstab", f"main {target} tmpfs size=2m 0 0\n")
    result = sandbox.mount("-T", str(other), str(target))
    assert (result.returncode, result.stderr) == (0, "")
    assert mtab_lines(sandbox) == [f"elsewhere {target} tmpfs rw,size=1m 0 0"]
    assert sandbox.umount(target) is None
    sandbox.write_etc("mtab", "")
    missing = sandbox.tmp / "none.fstab"
    result = sandbox.mount("--fstab", str(missing), str(target))
    assert result.returncode == 1
    assert result.stderr == (f"warning: can't open {missing}: No such file or directory\n"
                             f"mount: can't find {target} in {missing} or /etc/mtab\n")
    # -a goes through the other fstab too.
    result = sandbox.mount("-a", "-T", str(other))
    assert (result.returncode, result.stderr) == (0, "")
    assert sandbox.find_mount(target)["source"] == "elsewhere"


@pytest.mark.parametrize("argv, mode", [
    (["-m"], "755"),
    (["--mkdir"], "755"),
    (["--mkdir=0700"], "700"),
    (["-m0711"], "711"),
])
def test_mkdir_makes_the_mount_point(sandbox, target, argv, mode):
    node = target / "a" / "b"
    result = sandbox.mount(*argv, "-t", "tmpfs", "none", str(node))
    assert (result.returncode, result.stderr) == (0, "")
    assert sandbox.find_mount(node)["fstype"] == "tmpfs"
    assert stat_in(sandbox, "%a", target / "a") == mode
    assert mtab_lines(sandbox) == [f"none {node} tmpfs rw 0 0"]


def test_onlyonce_refuses_a_second_mount_of_the_same(sandbox, target):
    assert sandbox.mount("--onlyonce", "-t", "tmpfs", "one", str(target)).returncode == 0
    result = sandbox.mount("--onlyonce", "-t", "tmpfs", "one", str(target))
    assert (result.returncode, result.stderr) == (
        32, f"mount: one is already mounted on {target}\n")
    assert len([m for m in sandbox.mountinfo() if m["mount_point"] == str(target)]) == 1
    # Another source there, or the same without the option, is mounted.
    assert sandbox.mount("--onlyonce", "-t", "tmpfs", "two", str(target)).returncode == 0
    assert sandbox.mount("-t", "tmpfs", "one", str(target)).returncode == 0
    assert len([m for m in sandbox.mountinfo() if m["mount_point"] == str(target)]) == 3
    assert len(mtab_lines(sandbox)) == 3


def test_namespace_mounts_in_another_process_namespace(sandbox, target):
    holder = sandbox.spawn(["/bin/sh", "-c", "echo $$; exec unshare -m sleep 300"])
    pid = holder.stdout.readline().strip()
    # Wait until the process is in its own namespace.
    for _ in range(200):
        theirs = sandbox.run(["readlink", f"/proc/{pid}/ns/mnt"]).stdout
        if theirs != sandbox.run(["readlink", "/proc/self/ns/mnt"]).stdout:
            break
    else:
        pytest.fail("the holder never entered its namespace")

    def their_mounts():
        text = sandbox.run(["cat", f"/proc/{pid}/mountinfo"]).stdout
        return [line.split()[4] for line in text.splitlines()]

    for which in (pid, f"/proc/{pid}/ns/mnt"):
        result = sandbox.mount("-N", which, "-t", "tmpfs", "inside", str(target))
        assert (result.returncode, result.stderr) == (0, "")
        assert str(target) in their_mounts()
        assert sandbox.find_mount(target) is None
        assert mtab_lines(sandbox) == [f"inside {target} tmpfs rw 0 0"]
        result = sandbox.unmount("--namespace", which, str(target))
        assert (result.returncode, result.stderr) == (0, "")
        assert str(target) not in their_mounts()
        assert mtab_lines(sandbox) == []
    result = sandbox.mount("-N", "/nonexistent", "-t", "tmpfs", "x", str(target))
    assert result.returncode == 32
    assert result.stderr == ("mount: cannot enter the mount namespace /nonexistent: "
                             "No such file or directory\n")
    holder.kill()
    holder.wait()
