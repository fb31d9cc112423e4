# SPDX-License-Identifier: MIT
"""The umount command as root, against the real kernel in the sandbox:
finding the mount by node or device, the kernel call and its messages, the
record taken out of /etc/mtab with the rest of the table kept byte for
byte, -n, -r, -l, -a with -t and -O, loop devices released, helper
programs, and the exit statuses."""

import json
import os

import pytest

from conftest import UMOUNT, bound_loops_under

FAIL = 32
USAGE = 1
FILEIO = 16
SOMEOK = 64


def escaped(path):
    """A path as the tables write it."""
    return (str(path).replace("\\", "\\134").replace(" ", "\\040").replace("\t", "\\011")
            .replace("\n", "\\012"))


def tmpfs(sb, node, *options, spec="none"):
    """Mounts a tmpfs on `node` with the built mount; its record line."""
    argv = ["-t", "tmpfs"] + (["-o", ",".join(options)] if options else []) + [spec, str(node)]
    result = sb.mount(*argv)
    assert result.returncode == 0, result.stderr
    return f"{spec} {escaped(node)} tmpfs {','.join(['rw', *options])} 0 0\n"


def mounted(sb, node):
    return sb.find_mount(node) is not None


@pytest.fixture
def points(sandbox):
    """Three empty mount points, the second with a blank and a tab in its
    name."""
    made = []
    for name in ("one", "two words\tand tab", "three"):
        path = sandbox.tmp / name
        path.mkdir()
        made.append(path)
    return made


# ---- finding the mount and the record ----------------------------------------

FOREIGN_HEAD = ("# a comment another program wrote\n"
                "proc /proc proc rw,nosuid 0 0\n"
                "skip   /somewhere\tignore  rw  0 0\n"
                "bad line with words\n")
FOREIGN_TAIL = "/dev/\\101 /m\\040n ext2 rw 0 0"  # no final newline


@pytest.mark.parametrize("by", ["node", "device", "relative node"])
def test_unmount_takes_out_its_record_and_keeps_every_other_line(sandbox, points, by):
    _, two, _ = points
    image = sandbox.make_image("ext2", 8)
    device = sandbox.loop_attach(image)
    result = sandbox.mount("-n", device, str(two))
    assert result.returncode == 0, result.stderr
    record = f"{device} {escaped(two)} ext2 rw 0 0\n"
    sandbox.write_etc("mtab", FOREIGN_HEAD + record + FOREIGN_TAIL)
    operand, cwd = {"node": (str(two), "/"), "device": (device, "/"),
                    "relative node": (two.name, str(sandbox.tmp))}[by]
    result = sandbox.run(["umount", operand], cwd=cwd)
    # The reader's word on the last line, as for every reader of the table.
    assert (result.returncode, result.stdout, result.stderr) == (
        0, "", "[mntent]: warning: no final newline at the end of /etc/mtab\n")
    assert not mounted(sandbox, two)
    assert sandbox.read_etc("mtab") == FOREIGN_HEAD + FOREIGN_TAIL
    # No -d: the loop device the spec names stays bound.
    assert [d for d, _ in bound_loops_under(sandbox.root)] == [device]
    sandbox.loop_detach(device)


def test_blanks_and_tabs_in_the_node(sandbox, points):
    _, two, _ = points
    line = tmpfs(sandbox, two)
    assert "\\040" in line and "\\011" in line
    assert sandbox.read_etc("mtab") == line
    result = sandbox.unmount(str(two))
    assert result.returncode == 0, result.stderr
    assert not mounted(sandbox, two)
    assert sandbox.read_etc("mtab") == ""


def test_the_last_record_of_a_node_is_the_top_mount(sandbox, points):
    one, _, _ = points
    tmpfs(sandbox, one, "size=1m", spec="lower")
    tmpfs(sandbox, one, "size=2m", spec="upper")
    # The second operand finds the record of the mount underneath, which
    # the first one uncovered.
    result = sandbox.unmount("-v", str(one), str(one))
    assert result.returncode == 0, result.stderr
    assert result.stdout == f"umount: {one} unmounted\n" * 2
    assert not mounted(sandbox, one)
    assert sandbox.read_etc("mtab") == ""


def test_mtab_as_a_link_is_read_from_the_kernel_and_never_written(sandbox, points):
    one, _, three = points
    sandbox.etc_symlink("mtab", "/proc/self/mounts")
    assert sandbox.mount("-t", "tmpfs", "first", str(one)).returncode == 0
    assert sandbox.mount("-t", "tmpfs", "second", str(three)).returncode == 0
    # By node and by the kernel's spec.
    assert sandbox.unmount(str(one)).returncode == 0
    result = sandbox.unmount("second")
    assert result.returncode == 0, result.stderr
    assert not mounted(sandbox, one) and not mounted(sandbox, three)
    assert sandbox.run(["/usr/bin/readlink", "/etc/mtab"]).stdout == "/proc/self/mounts\n"


def test_missing_mtab_is_not_created(sandbox, points):
    one, _, _ = points
    sandbox.remove_etc("mtab")
    assert sandbox.mount("-n", "-t", "tmpfs", "none", str(one)).returncode == 0
    result = sandbox.unmount(str(one))
    assert (result.returncode, result.stderr) == (0, "")
    assert not mounted(sandbox, one)
    assert sandbox.read_etc("mtab") is None


def test_no_mtab_option_leaves_the_record(sandbox, points):
    one, _, _ = points
    line = tmpfs(sandbox, one)
    result = sandbox.unmount("-n", str(one))
    assert result.returncode == 0, result.stderr
    assert not mounted(sandbox, one)
    assert sandbox.read_etc("mtab") == line


def test_stale_record_is_removed_and_the_failure_stands(sandbox, points):
    one, _, three = points
    live = tmpfs(sandbox, three)
    sandbox.write_etc("mtab", f"none {one} tmpfs rw 0 0\n" + live)
    result = sandbox.unmount(str(one))
    assert result.returncode == FAIL
    assert result.stderr == f"umount: {one}: not mounted\n"
    assert sandbox.read_etc("mtab") == live
    # With -n the stale record stays.
    sandbox.write_etc("mtab", f"none {one} tmpfs rw 0 0\n" + live)
    assert sandbox.unmount("-n", str(one)).returncode == FAIL
    assert sandbox.read_etc("mtab") == f"none {one} tmpfs rw 0 0\n" + live
    assert sandbox.umount(three) is None


def test_without_a_record_root_asks_the_kernel(sandbox, points):
    one, _, _ = points
    assert sandbox.mount("-n", "-t", "tmpfs", "none", str(one)).returncode == 0
    result = sandbox.unmount(str(one))
    assert (result.returncode, result.stderr) == (0, "")
    assert not mounted(sandbox, one)


@pytest.mark.parametrize("operand, message", [
    ("{tmp}/one", "umount: {tmp}/one: not mounted\n"),
    ("{tmp}/missing", "umount: {tmp}/missing: not found\n"),
    ("/etc/fstab/below", "umount: /etc/fstab/below: Not a directory\n"),
])
def test_the_kernels_refusals(sandbox, points, operand, message):
    operand = operand.format(tmp=sandbox.tmp)
    result = sandbox.unmount(operand)
    assert result.returncode == FAIL
    assert result.stderr == message.format(tmp=sandbox.tmp)


def test_each_operand_on_its_own(sandbox, points):
    one, _, three = points
    tmpfs(sandbox, one)
    result = sandbox.unmount(str(sandbox.tmp / "missing"), str(one))
    assert result.returncode == FAIL
    assert not mounted(sandbox, one)
    assert sandbox.read_etc("mtab") == ""
    assert three.exists()


def test_record_that_cannot_be_removed_is_status_16_and_the_unmount_stands(sandbox, points):
    one, _, _ = points
    line = tmpfs(sandbox, one)
    assert sandbox.run(["/bin/mkdir", "/etc/mtab.tmp"]).returncode == 0
    result = sandbox.unmount(str(one))
    assert result.returncode == FILEIO
    assert result.stderr == "cannot open /etc/mtab.tmp (Is a directory) - mtab not updated\n"
    assert not mounted(sandbox, one)
    assert sandbox.read_etc("mtab") == line


# ---- busy mounts: -r and -l -----------------------------------------------------

def hold(sb, directory, writing=False):
    """A process whose working directory is in the mount (and, with
    `writing`, that holds a file of it open for writing)."""
    command = "exec 3>held; " if writing else ""
    process = sb.spawn(["/bin/sh", "-c", command + "echo ready; exec sleep 60"], cwd=str(directory))
    assert process.stdout.readline() == "ready\n"
    return process


def test_fake_takes_only_the_record(sandbox, points):
    node = points[0]
    tmpfs(sandbox, node, "size=1m")
    other = tmpfs(sandbox, points[2])
    result = sandbox.unmount("--fake", str(node))
    assert (result.returncode, result.stderr) == (0, "")
    assert mounted(sandbox, node)
    assert sandbox.read_etc("mtab") == other
    # Nothing recorded there any more: nothing to take.
    result = sandbox.unmount("--fake", str(node))
    assert (result.returncode, result.stderr) == (FAIL, f"umount: {node}: not mounted\n")
    assert mounted(sandbox, node)
    assert sandbox.umount(node) is None
    assert sandbox.umount(points[2]) is None


@pytest.mark.parametrize("options, message", [
    ([], "umount: {node}: not mounted\n"),
    (["-q"], ""),
    (["--quiet", "-R"], ""),
    (["-q", "-A"], ""),
    (["-R"], "umount: {node}: not mounted\n"),
])
def test_quiet_says_nothing_of_what_is_not_mounted(sandbox, points, options, message):
    node = points[0]
    result = sandbox.unmount(*options, str(node))
    assert (result.returncode, result.stderr) == (FAIL, message.format(node=node))


def test_no_canonicalize_takes_the_operand_as_given(sandbox, points):
    node = points[0]
    (sandbox.tmp / "x").mkdir()
    indirect = f"{sandbox.tmp}/x/../{node.name}"
    line = tmpfs(sandbox, node)
    # Taken as given, the indirect name is no record's: the kernel unmounts
    # what it reaches, and the record stays.
    result = sandbox.unmount("-c", indirect)
    assert (result.returncode, result.stderr) == (0, "")
    assert not mounted(sandbox, node)
    assert sandbox.read_etc("mtab") == line
    sandbox.write_etc("mtab", "")
    tmpfs(sandbox, node)
    result = sandbox.unmount(indirect)
    assert (result.returncode, result.stderr) == (0, "")
    assert sandbox.read_etc("mtab") == ""
    # A record written as given (a FUSE program's call) goes as given.
    assert sandbox.mount("-c", "-t", "tmpfs", "none", indirect).returncode == 0
    assert sandbox.read_etc("mtab") == f"none {indirect} tmpfs rw 0 0\n"
    result = sandbox.unmount("--no-canonicalize", indirect)
    assert (result.returncode, result.stderr) == (0, "")
    assert sandbox.read_etc("mtab") == ""
    assert not mounted(sandbox, node)


def test_all_targets_takes_every_mount_of_the_device(sandbox, points, make_image):
    image = make_image("ext2", 8)
    device = sandbox.loop_attach(image)
    try:
        for node in points[:2]:
            assert sandbox.mount("-t", "ext2", device, str(node)).returncode == 0
        other = tmpfs(sandbox, points[2])
        result = sandbox.unmount("-A", str(points[0]))
        assert (result.returncode, result.stderr) == (0, "")
        assert not mounted(sandbox, points[0]) and not mounted(sandbox, points[1])
        assert sandbox.read_etc("mtab") == other
    finally:
        sandbox.loop_detach(device)
    assert sandbox.umount(points[2]) is None


def test_busy_mount_is_refused(sandbox, points):
    one, _, _ = points
    line = tmpfs(sandbox, one)
    holder = hold(sandbox, one)
    result = sandbox.unmount(str(one))
    assert result.returncode == FAIL
    assert result.stderr == f"umount: {one}: device is busy\n"
    assert sandbox.read_etc("mtab") == line
    holder.kill()
    holder.wait()


def test_read_only_fallback_for_a_busy_mount(sandbox, points):
    one, _, _ = points
    tmpfs(sandbox, one, "size=1m")
    holder = hold(sandbox, one)
    result = sandbox.unmount("-r", str(one))
    assert (result.returncode, result.stdout) == (0, "")
    assert result.stderr == f"umount: {one} busy - remounted read-only\n"
    assert sandbox.find_mount(one)["options"].split(",")[0] == "ro"
    assert sandbox.read_etc("mtab") == f"none {one} tmpfs ro,size=1m 0 0\n"
    holder.kill()
    holder.wait()


def test_read_only_fallback_that_fails_too(sandbox, points):
    one, _, _ = points
    line = tmpfs(sandbox, one)
    holder = hold(sandbox, one, writing=True)
    result = sandbox.unmount("-r", str(one))
    assert result.returncode == FAIL
    assert result.stderr == f"umount: {one}: device is busy\n"
    assert sandbox.find_mount(one)["options"].split(",")[0] == "rw"
    assert sandbox.read_etc("mtab") == line
    holder.kill()
    holder.wait()


def test_lazy_unmount_of_a_busy_mount(sandbox, points):
    one, _, _ = points
    tmpfs(sandbox, one)
    holder = hold(sandbox, one)
    result = sandbox.unmount("-l", str(one))
    assert (result.returncode, result.stderr) == (0, "")
    assert not mounted(sandbox, one)
    assert sandbox.read_etc("mtab") == ""
    holder.kill()
    holder.wait()


def test_force_reaches_the_kernel(sandbox, points):
    # tmpfs has no forced unmount of its own; an idle one goes all the same.
    one, _, _ = points
    tmpfs(sandbox, one)
    result = sandbox.unmount("-f", str(one))
    assert (result.returncode, result.stderr) == (0, "")
    assert not mounted(sandbox, one)


# ---- umount -a -----------------------------------------------------------------

@pytest.fixture
def several(sandbox):
    """A nested pair of tmpfs mounts, a bind mount and a tmpfs with a mode,
    in that order in /etc/mtab after a root record; returns the nodes."""
    outer = sandbox.tmp / "outer"
    outer.mkdir()
    source = sandbox.tmp / "source"
    source.mkdir()
    bound = sandbox.tmp / "bound"
    bound.mkdir()
    strict = sandbox.tmp / "strict"
    strict.mkdir()
    sandbox.write_etc("mtab", "/dev/root / ext4 rw 0 0\n")
    tmpfs(sandbox, outer, "size=2m")
    inner = outer / "inner"
    # Made inside, on the tmpfs the sandbox sees there.
    assert sandbox.run(["/bin/mkdir", str(inner)]).returncode == 0
    tmpfs(sandbox, inner)
    assert sandbox.mount("--bind", str(source), str(bound)).returncode == 0
    tmpfs(sandbox, strict, "mode=0755")
    return {"outer": outer, "inner": inner, "bound": bound, "strict": strict}


def unmounted_lines(nodes):
    return "".join(f"umount: {node} unmounted\n" for node in nodes)


def test_all_in_reverse_order_except_the_root(sandbox, several):
    result = sandbox.unmount("-a", "-v")
    assert (result.returncode, result.stderr) == (0, "")
    # The inner mount before the outer one, which would be busy otherwise.
    assert result.stdout == unmounted_lines([several["strict"], several["bound"],
                                             several["inner"], several["outer"]])
    assert sandbox.read_etc("mtab") == "/dev/root / ext4 rw 0 0\n"
    assert not any(mounted(sandbox, node) for node in several.values())


@pytest.mark.parametrize("filters, chosen", [
    (["-t", "tmpfs"], ["strict", "inner", "outer"]),
    (["-t", "notmpfs"], ["bound"]),
    # A leading "no" negates the whole list, as for mount -a: "none" first
    # would read as "all but ne".
    (["-t", "ext4,none"], ["bound"]),
    (["-t", "none,ext4"], ["strict", "bound", "inner", "outer"]),
    (["-O", "mode=0755"], ["strict"]),
    (["-O", "nomode=0755", "-t", "tmpfs"], ["inner", "outer"]),
    (["-t", "tmpfs", "-O", "size=2m"], ["outer"]),
    (["-t", "xfs"], []),
])
def test_all_filtered_by_type_and_options(sandbox, several, filters, chosen):
    result = sandbox.unmount("-a", "-v", *filters)
    if "outer" in chosen and "inner" not in chosen:
        # The outer mount is busy with the inner one on it.
        assert result.returncode == FAIL
        assert result.stderr == f"umount: {several['outer']}: device is busy\n"
        assert sandbox.umount(several["inner"]) is None
        return
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout == unmounted_lines([several[name] for name in chosen])
    for name, node in several.items():
        assert mounted(sandbox, node) == (name not in chosen), name


def test_all_goes_on_after_a_failure_and_says_how_many_went(sandbox, points):
    one, _, three = points
    live = tmpfs(sandbox, one)
    sandbox.write_etc("mtab", live + f"none {three} tmpfs rw 0 0\n")
    result = sandbox.unmount("-a")
    assert result.returncode == SOMEOK
    assert result.stderr == f"umount: {three}: not mounted\n"
    assert not mounted(sandbox, one)
    assert sandbox.read_etc("mtab") == ""
    # None went.
    sandbox.write_etc("mtab", f"none {three} tmpfs rw 0 0\n")
    assert sandbox.unmount("-a").returncode == FAIL


# ---- loop devices ----------------------------------------------------------------

def test_loop_mount_releases_its_device(sandbox, points):
    one, _, _ = points
    image = sandbox.make_image("ext2", 8)
    result = sandbox.mount("-o", "loop", str(image), str(one))
    assert result.returncode == 0, result.stderr
    (device, _), = bound_loops_under(sandbox.root)
    assert f"loop={device}" in sandbox.read_etc("mtab")
    result = sandbox.unmount("-v", str(one))
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout == f"umount: {one} unmounted\numount: {device}: loop device released\n"
    assert bound_loops_under(sandbox.root) == []
    assert sandbox.read_etc("mtab") == ""


def test_a_device_the_kernel_freed_already_is_fine(sandbox, points):
    one, _, _ = points
    image = sandbox.make_image("ext2", 8)
    assert sandbox.mount("-o", "loop", str(image), str(one)).returncode == 0
    (device, _), = bound_loops_under(sandbox.root)
    # Released while mounted: the kernel lets go of it with the mount.
    sandbox.loop_detach(device)
    result = sandbox.unmount(str(one))
    assert (result.returncode, result.stdout, result.stderr) == (0, "", "")
    assert bound_loops_under(sandbox.root) == []


def test_detach_option_releases_a_loop_device_named_as_the_spec(sandbox, points):
    one, _, _ = points
    image = sandbox.make_image("ext2", 8)
    device = sandbox.loop_attach(image)
    assert sandbox.mount(device, str(one)).returncode == 0
    result = sandbox.unmount("-d", "-v", device)
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout == f"umount: {one} unmounted\numount: {device}: loop device released\n"
    assert bound_loops_under(sandbox.root) == []


def test_detach_option_leaves_other_block_devices_alone(sandbox, points):
    one, _, _ = points
    image = sandbox.make_image("ext2", 8)
    device = sandbox.loop_attach_partitioned(image, [(1, 1 << 20, 6 << 20)])
    assert sandbox.run(["/sbin/mke2fs", "-q", "-F", "-t", "ext2", f"{device}p1"]).returncode == 0
    assert sandbox.mount(f"{device}p1", str(one)).returncode == 0
    result = sandbox.unmount("-d", str(one))
    assert (result.returncode, result.stderr) == (0, "")
    # A partition is not a loop device of its own: nothing is released.
    assert [d for d, _ in bound_loops_under(sandbox.root)] == [device]
    sandbox.loop_detach(device)


# ---- helper programs ------------------------------------------------------------

HELPER = """#!/usr/bin/python3
import json, os, sys
with open("{log}", "a") as f:
    f.write(json.dumps({{"argv": sys.argv, "uid": os.getuid(), "euid": os.geteuid()}}) + "\\n")
sys.exit({status})
"""


@pytest.fixture
def helper_sandbox(sandbox_factory, sandbox_root):
    logs = sandbox_root / "scratch" / "logs"
    logs.mkdir(parents=True)
    os.chmod(logs, 0o777)
    sb = sandbox_factory(sbin={
        "umount.fake": HELPER.format(log=logs / "fake.log", status=0),
        "umount.failing": HELPER.format(log=logs / "failing.log", status=3),
    })
    sb.logs = logs
    node = sb.tmp / "m"
    node.mkdir()
    sb.node = node
    return sb


def helper_calls(sb, name):
    path = sb.logs / f"{name}.log"
    return [json.loads(line) for line in path.read_text().splitlines()] if path.exists() else []


@pytest.mark.parametrize("flags, tail", [
    ([], ["-n"]),
    (["-v"], ["-n", "-v"]),
    (["-f", "-l"], ["-n", "-f", "-l"]),
    (["-n", "-v", "-l", "-f", "-d"], ["-n", "-v", "-f", "-l"]),
])
def test_helper_gets_the_node_and_the_options_and_the_record_goes(helper_sandbox, flags, tail):
    sb = helper_sandbox
    sb.write_etc("mtab", f"thing {sb.node} fake rw 0 0\nother /x ext2 rw 0 0\n")
    result = sb.unmount(*flags, str(sb.node))
    assert (result.returncode, result.stderr) == (0, "")
    call, = helper_calls(sb, "fake")
    assert call["argv"] == ["/sbin/umount.fake", str(sb.node), *tail]
    assert (call["uid"], call["euid"]) == (0, 0)
    expected = "other /x ext2 rw 0 0\n"
    if "-n" in flags:
        expected = f"thing {sb.node} fake rw 0 0\n" + expected
    assert sb.read_etc("mtab") == expected


@pytest.mark.parametrize("record_type, called, tail", [
    ("fake.sub", "fake", ["-t", "fake.sub"]),
    ("fake", "fake", []),
])
def test_dotted_type_reaches_the_helper_of_its_main_type(helper_sandbox, record_type, called,
                                                         tail):
    sb = helper_sandbox
    sb.write_etc("mtab", f"thing {sb.node} {record_type} rw 0 0\n")
    result = sb.unmount(str(sb.node))
    assert (result.returncode, result.stderr) == (0, "")
    call, = helper_calls(sb, called)
    assert call["argv"] == [f"/sbin/umount.{called}", str(sb.node), "-n", *tail]
    assert sb.read_etc("mtab") == ""


def test_helper_status_is_the_result_and_the_record_stays(helper_sandbox):
    sb = helper_sandbox
    sb.write_etc("mtab", f"thing {sb.node} failing rw 0 0\n")
    result = sb.unmount(str(sb.node))
    assert result.returncode == 3
    assert len(helper_calls(sb, "failing")) == 1
    assert sb.read_etc("mtab") == f"thing {sb.node} failing rw 0 0\n"


def test_internal_only_runs_no_helper(helper_sandbox):
    sb = helper_sandbox
    sb.write_etc("mtab", f"thing {sb.node} fake rw 0 0\n")
    result = sb.unmount("-i", str(sb.node))
    # The kernel has nothing there: the stale record goes.
    assert result.returncode == FAIL
    assert result.stderr == f"umount: {sb.node}: not mounted\n"
    assert helper_calls(sb, "fake") == []
    assert sb.read_etc("mtab") == ""


def test_a_type_with_a_slash_names_no_helper(helper_sandbox):
    sb = helper_sandbox
    sb.write_etc("mtab", f"thing {sb.node} x/../fake rw 0 0\n")
    result = sb.unmount(str(sb.node))
    assert result.returncode == FAIL
    assert helper_calls(sb, "fake") == []


# ---- the command line ------------------------------------------------------------

USAGE_TEXT = (
    "Usage: umount [-dflnrv] [-i] DEVICE | NODE...\n"
    "       umount -a [-dflnrv] [-i] [-t TYPES] [-O OPTIONS]\n"
    "       umount -h | -V\n"
    "\n"
    "Options:\n"
    " -a, --all                 unmount everything recorded, the last mounted first\n"
    " -A, --all-targets         every mount of the device in this namespace\n"
    " -c, --no-canonicalize     take each operand as given\n"
    " -d                        release the loop device that was mounted too\n"
    " -f, --force               force the unmount (a server that cannot be reached)\n"
    " -h, --help                print this help and exit\n"
    " -i, --internal-only       never run a helper /sbin/umount.TYPE\n"
    " -l, --lazy                detach now, clean up when no longer busy\n"
    " -n, --no-mtab             leave /etc/mtab as it is\n"
    " -N, --namespace NS        in the mount namespace of process NS (or file NS)\n"
    " -O, --test-opts OPTIONS   with -a: only the records with these options\n"
    " -q, --quiet               say nothing of what is not mounted\n"
    " -r, --read-only           when busy, remount read-only instead\n"
    " -R, --recursive           the mount and every mount below it, deepest first\n"
    " -t, --types TYPES         with -a: only the records of these types\n"
    " -v, --verbose             say what is done\n"
    " -V, --version             print the version and exit\n"
    "     --fake                do all but the unmount itself: drop the record\n"
    "\n"
    "For more, see umount(8).\n")


@pytest.mark.parametrize("argv, status, out, err", [
    (["-h"], 0, USAGE_TEXT, ""),
    (["--help"], 0, USAGE_TEXT, ""),
    ([], USAGE, "", USAGE_TEXT),
    (["-a", "/mnt"], USAGE, "", USAGE_TEXT),
    (["-v"], USAGE, "", USAGE_TEXT),
    (["-x", "/mnt"], USAGE, "", f"{UMOUNT}: invalid option -- 'x'\n" + USAGE_TEXT),
    (["--bogus"], USAGE, "", f"{UMOUNT}: unrecognized option '--bogus'\n" + USAGE_TEXT),
    (["-t"], USAGE, "", f"{UMOUNT}: option requires an argument -- 't'\n" + USAGE_TEXT),
])
def test_usage(sandbox, argv, status, out, err):
    result = sandbox.unmount(*argv)
    assert (result.returncode, result.stdout, result.stderr) == (status, out, err)


def test_version_names_the_same_release_as_mount(sandbox):
    result = sandbox.unmount("-V")
    assert result.returncode == 0
    assert result.stdout == sandbox.mount("-V").stdout.replace("mount:", "umount:", 1)


@pytest.mark.parametrize("long_form, short_form", [
    ("--all", "-a"), ("--lazy", "-l"), ("--no-mtab", "-n"), ("--verbose", "-v"),
])
def test_long_options(sandbox, points, long_form, short_form):
    one, _, _ = points
    line = tmpfs(sandbox, one)
    result = sandbox.unmount(long_form, *([] if long_form == "--all" else [str(one)]))
    assert result.returncode == 0, result.stderr
    assert not mounted(sandbox, one)
    assert sandbox.read_etc("mtab") == (line if short_form == "-n" else "")
    assert result.stdout == (f"umount: {one} unmounted\n" if short_form == "-v" else "")
