# SPDX-License-Identifier: MIT
"""Loop mounts with the real loop driver: finding a device, binding a file
(offset, read-only media, long paths), recording and releasing it."""

import fcntl
import os
import pathlib
import re
import struct
import subprocess
import time

import pytest

from conftest import MOUNT, SYSCALL_REFUSER, TESTER_UID, bound_loops_under

LOOP_CLR_FD = 0x4C01
LOOP_GET_STATUS64 = 0x4C05
LOOP_CTL_REMOVE = 0x4C81
# struct loop_info64: five 64-bit numbers, four 32-bit ones, then the names.
LOOP_INFO64 = struct.Struct("=5Q4I64s64s32s2Q")

NO_DEVICE = "mount: could not find any device /dev/loop#\n"
NO_DRIVER = ("mount: Could not find any loop device. Maybe this kernel does not know\n"
             "       about the loop device? (If so, recompile or `modprobe loop'.)\n")
NONE_FREE = "mount: could not find any free loop device\n"


@pytest.fixture
def free_device(sandbox):
    """A free loop device of the test's own: "/dev/loopN" (other programs
    bind the machine's meanwhile)."""
    return sandbox.loop_add()


def loop_status64(device):
    """(offset, file name field) of a bound loop device."""
    fd = os.open(device, os.O_RDONLY)
    try:
        raw = fcntl.ioctl(fd, LOOP_GET_STATUS64, bytes(LOOP_INFO64.size))
    finally:
        os.close(fd)
    fields = LOOP_INFO64.unpack(raw)
    return fields[3], fields[9].split(b"\0")[0].decode()


def is_bound(device):
    return os.path.exists(f"/sys/block/{os.path.basename(device)}/loop/backing_file")


def release(device):
    """Releases a binding that is still there: a loop device of a mount
    frees itself when the mount goes, so after an unmount there is mostly
    nothing left to release."""
    if not is_bound(device):
        return
    fd = os.open(device, os.O_RDONLY)
    try:
        fcntl.ioctl(fd, LOOP_CLR_FD, 0)
    finally:
        os.close(fd)


def sys_loop(device, name):
    return pathlib.Path(f"/sys/block/{os.path.basename(device)}/loop/{name}").read_text().strip()


def mtab_entries(sb):
    return [line.split() for line in (sb.read_etc("mtab") or "").splitlines()]


def loop_option(options):
    """The device of the "loop=" option of an mtab options field."""
    values = [o.split("=", 1)[1] for o in options.split(",") if o.startswith("loop=")]
    assert len(values) == 1, options
    return values[0]


def mount_point(sb, name="mnt"):
    path = sb.tmp / name
    path.mkdir()
    return path


def ext2_at_offset(directory, offset):
    """An image file holding an ext2 file system that starts `offset` bytes in."""
    path = pathlib.Path(directory) / f"ext2-at-{offset}.img"
    with open(path, "wb") as f:
        f.truncate(offset + 8 * 1024 * 1024)
    subprocess.run(["mke2fs", "-q", "-F", "-t", "ext2", "-E", f"offset={offset}", str(path),
                    "8M"], check=True, stdout=subprocess.DEVNULL)
    return path


def test_loop_mount_binds_mounts_and_records_the_backing_file(sandbox, make_image):
    image = make_image("ext2", 8)
    mnt = mount_point(sandbox)
    result = sandbox.mount("-o", "loop", str(image), str(mnt))
    assert (result.returncode, result.stderr) == (0, "")

    [[spec, node, fstype, options, freq, passno]] = mtab_entries(sandbox)
    assert (spec, node, fstype, freq, passno) == (str(image), str(mnt), "ext2", "0", "0")
    device = loop_option(options)
    assert options.split(",")[0] == "rw"
    assert sys_loop(device, "backing_file") == str(image)
    mounted = sandbox.find_mount(mnt)
    assert mounted["source"] == device and mounted["fstype"] == "ext2"
    assert "rw" in mounted["options"].split(",")


def test_loop_option_names_the_device(sandbox, make_image, free_device):
    image = make_image("ext2", 8)
    mnt = mount_point(sandbox)
    device = free_device
    result = sandbox.mount("-t", "ext2", "-o", f"loop={device}", str(image), str(mnt))
    assert (result.returncode, result.stderr) == (0, "")
    assert sandbox.find_mount(mnt)["source"] == device
    assert sys_loop(device, "backing_file") == str(image)
    assert loop_option(mtab_entries(sandbox)[0][3]) == device


@pytest.mark.parametrize("written", ["1048576", "0x100000", "04000000"])
def test_offset_binds_the_file_from_that_byte(sandbox, written):
    image = ext2_at_offset(sandbox.tmp, 1048576)
    mnt = mount_point(sandbox)
    result = sandbox.mount("-vv", "-t", "ext2", "-o", f"offset={written}", str(image), str(mnt))
    assert result.returncode == 0, result.stderr
    device = sandbox.find_mount(mnt)["source"]
    assert sys_loop(device, "offset") == "1048576"
    assert loop_status64(device)[0] == 1048576
    assert f"set_loop({device},{image},1048576): success\n" in result.stdout
    assert "mount: setup loop device successfully\n" in result.stdout


def test_without_offset_a_shifted_file_system_is_not_found(sandbox):
    # The check of the one above: the offset is what makes the mount work.
    image = ext2_at_offset(sandbox.tmp, 1048576)
    mnt = mount_point(sandbox)
    result = sandbox.mount("-t", "ext2", "-o", "loop", str(image), str(mnt))
    assert result.returncode == 32
    assert sandbox.find_mount(mnt) is None
    assert bound_loops_under(sandbox.tmp) == []


def test_vfs_gives_the_type_on_top_of_the_loop_device(sandbox, make_image):
    image = make_image("ext3", 8)
    mnt = mount_point(sandbox)
    result = sandbox.mount("-o", "loop,vfs=ext2", str(image), str(mnt))
    assert (result.returncode, result.stderr) == (0, "")
    assert sandbox.find_mount(mnt)["fstype"] == "ext2"
    assert mtab_entries(sandbox)[0][2] == "ext2"


def test_type_and_vfs_together_keep_the_type(sandbox, make_image):
    image = make_image("ext3", 8)
    mnt = mount_point(sandbox)
    result = sandbox.mount("-t", "ext3", "-o", "loop,vfs=ext2", str(image), str(mnt))
    assert result.returncode == 0
    assert result.stderr == "mount: type specified twice\n"
    assert sandbox.find_mount(mnt)["fstype"] == "ext3"


def test_lo_type_names_the_loop_device(sandbox, make_image, free_device):
    image = make_image("ext2", 8)
    mnt = mount_point(sandbox)
    device = free_device
    result = sandbox.mount("-t", f"lo@{device}", "-o", "vfs=ext2", str(image), str(mnt))
    assert (result.returncode, result.stderr) == (0, "")
    mounted = sandbox.find_mount(mnt)
    assert (mounted["source"], mounted["fstype"]) == (device, "ext2")


def test_lo_type_wins_over_loop_option(sandbox, make_image, free_device):
    image = make_image("ext2", 8)
    mnt = mount_point(sandbox)
    device = free_device
    result = sandbox.mount("-t", f"lo@{device}", "-o", "loop=/dev/loop-unused", str(image),
                           str(mnt))
    assert result.returncode == 0
    assert result.stderr == "mount: loop device specified twice\n"
    assert sandbox.find_mount(mnt)["source"] == device


@pytest.mark.parametrize("fstype", ["ext2", None])
def test_failed_mount_releases_its_loop_device(sandbox, make_image, fstype):
    image = make_image("zero", 4)
    mnt = mount_point(sandbox)
    argv = (["-t", fstype] if fstype else []) + ["-o", "loop", str(image), str(mnt)]
    result = sandbox.mount(*argv)
    assert result.returncode == 32
    assert bound_loops_under(sandbox.tmp) == []
    assert mtab_entries(sandbox) == []


def test_fake_loop_mount_binds_nothing_and_records_the_file(sandbox, make_image):
    image = make_image("ext2", 8)
    mnt = mount_point(sandbox)
    result = sandbox.mount("-f", "-v", "-t", "ext2", "-o", "loop", str(image), str(mnt))
    assert result.returncode == 0
    assert "mount: skipping the setup of a loop device\n" in result.stdout
    assert bound_loops_under(sandbox.tmp) == []
    [[spec, node, fstype, options, _, _]] = mtab_entries(sandbox)
    assert (spec, node, fstype) == (str(image), str(mnt), "ext2")
    assert "loop=" not in options
    assert sandbox.find_mount(mnt) is None


def test_file_on_read_only_medium_gives_a_read_only_binding_and_mount(sandbox, make_image):
    # The inner image lies on a squashfs: opening it for writing fails with
    # EROFS, which must turn the binding and the mount read-only.
    source = sandbox.tmp / "media"
    source.mkdir()
    inner = make_image("ext2", 8, name="inner.img")
    os.rename(inner, source / "inner.img")
    squash = sandbox.tmp / "media.squashfs"
    subprocess.run(["mksquashfs", str(source), str(squash), "-noappend", "-quiet"], check=True,
                   stdout=subprocess.DEVNULL)
    media = mount_point(sandbox, "media-mnt")
    assert sandbox.mount("-t", "squashfs", "-o", "loop", str(squash), str(media)).returncode == 0

    mnt = mount_point(sandbox)
    result = sandbox.mount("-t", "ext2", "-o", "loop", str(media / "inner.img"), str(mnt))
    device = None
    try:
        assert (result.returncode, result.stderr) == (0, "")
        mounted = sandbox.find_mount(mnt)
        device = mounted["source"]
        assert "ro" in mounted["options"].split(",")
        assert sys_loop(device, "../ro") == "1"
        entry = mtab_entries(sandbox)[-1]
        assert entry[0] == str(media / "inner.img")
        assert entry[3].split(",")[0] == "ro"
    finally:
        # The inner binding's file lies on a mount only the sandbox can see:
        # it is released here, before the sandbox goes.
        if device is None and sandbox.find_mount(mnt):
            device = sandbox.find_mount(mnt)["source"]
        if device:
            sandbox.umount(mnt)
            release(device)


def test_long_path_is_recorded_in_the_binding_as_its_first_63_bytes(sandbox, make_image):
    prefix = str(sandbox.tmp) + "/"
    name = "i" * (70 - len(prefix))
    image = make_image("ext2", 8, name=name)
    assert len(str(image)) == 70
    mnt = mount_point(sandbox)
    result = sandbox.mount("-t", "ext2", "-o", "loop", str(image), str(mnt))
    assert result.returncode == 0, result.stderr
    device = sandbox.find_mount(mnt)["source"]
    assert loop_status64(device)[1] == str(image)[:63]
    assert sys_loop(device, "backing_file") == str(image)


def test_user_mount_through_fstab_binds_a_loop_device(sandbox, make_image):
    image = make_image("ext2", 8)
    mnt = mount_point(sandbox)
    sandbox.write_etc("fstab", f"{image} {mnt} ext2 loop,user,noauto 0 0\n")
    result = sandbox.run(["mount", str(mnt)], uid=TESTER_UID)
    assert (result.returncode, result.stderr) == (0, "")
    device = sandbox.find_mount(mnt)["source"]
    assert sys_loop(device, "backing_file") == str(image)
    [[spec, node, _, options, _, _]] = mtab_entries(sandbox)
    assert (spec, node) == (str(image), str(mnt))
    assert loop_option(options) == device
    assert "user=tester" in options.split(",")


# ---- finding a free device in a /dev of the test's making ----------------------

@pytest.fixture
def bound_device(sandbox, make_image):
    """A real loop device bound to an image of the test: "/dev/loopN"."""
    return sandbox.loop_attach(make_image("zero", 1))


def loop_node(name, device):
    return (name, "b", 7, int(device[len("/dev/loop"):]))


def mount_with_dev(sandbox_factory, make_image, dev_nodes, *extra):
    sb = sandbox_factory(dev_nodes=dev_nodes, dev_replace=True)
    image = make_image("ext2", 8)
    mnt = mount_point(sb)
    return sb, image, mnt, sb.mount(*extra, "-t", "ext2", "-o", "loop", str(image), str(mnt))


def test_no_loop_nodes_at_all(sandbox_factory, make_image):
    sb, _, _, result = mount_with_dev(sandbox_factory, make_image, [])
    assert (result.returncode, result.stderr) == (2, NO_DEVICE)
    assert bound_loops_under(sb.tmp) == []


def test_bound_nodes_are_passed_over(sandbox_factory, make_image, bound_device, free_device):
    free = free_device
    nodes = [loop_node("loop0", bound_device), loop_node("loop1", free)]
    sb, image, mnt, result = mount_with_dev(sandbox_factory, make_image, nodes, "-v")
    assert result.returncode == 0, result.stderr
    assert "mount: going to use the loop device /dev/loop1\n" in result.stdout
    assert sys_loop(free, "backing_file") == str(image)
    assert loop_option(mtab_entries(sb)[0][3]) == "/dev/loop1"


def test_all_nodes_bound(sandbox_factory, make_image, bound_device):
    sb, _, _, result = mount_with_dev(sandbox_factory, make_image,
                                      [loop_node("loop0", bound_device)])
    assert (result.returncode, result.stderr) == (2, NONE_FREE)


def test_second_name_pattern_after_the_first_stops(sandbox_factory, make_image, bound_device,
                                                   free_device):
    # /dev/loop1 is never looked at: the first pattern ends where /dev/loopN
    # is missing, and /dev/loop/N follows.
    free = free_device
    nodes = [loop_node("loop0", bound_device), loop_node("loop2", free),
             loop_node("loop/0", bound_device), loop_node("loop/1", free)]
    sb, image, _, result = mount_with_dev(sandbox_factory, make_image, nodes, "-v")
    assert result.returncode == 0, result.stderr
    assert "mount: going to use the loop device /dev/loop/1\n" in result.stdout
    assert sys_loop(free, "backing_file") == str(image)


def other_block_device():
    for name in ("zram0", "vda", "sda", "nvme0n1"):
        path = "/dev/" + name
        if os.path.exists(path) and os.stat(path).st_mode & 0o170000 == 0o060000:
            st = os.stat(path)
            return (os.major(st.st_rdev), os.minor(st.st_rdev))
    pytest.skip("no block device other than loop devices")


@pytest.mark.parametrize("kind", ["cannot-open", "no-status"])
def test_nodes_that_are_no_loop_devices(sandbox_factory, make_image, kind):
    # A major number with no driver: every open fails. Another block device:
    # it opens, but knows no loop status call.
    major, minor = (241, 0) if kind == "cannot-open" else other_block_device()
    nodes = [("loop0", "b", major, minor), ("loop1", "b", major, minor)]
    sb, _, _, result = mount_with_dev(sandbox_factory, make_image, nodes)
    assert (result.returncode, result.stderr) == (2, NO_DRIVER)
    assert bound_loops_under(sb.tmp) == []


def test_more_loop_mounts_than_loop_nodes(sandbox, make_image):
    # /dev/loop-control makes devices on demand once the nodes are used up.
    def loop_nodes():
        return {n for n in os.listdir("/dev") if n.startswith("loop") and n[4:].isdigit()}

    existing = loop_nodes()
    count = len(existing) + 1
    mounts = []
    try:
        for i in range(count):
            image = make_image("ext2", 2)
            mnt = mount_point(sandbox, f"many-{i}")
            result = sandbox.mount("-t", "ext2", "-o", "loop", str(image), str(mnt))
            assert (result.returncode, result.stderr) == (0, ""), f"mount {i}"
            mounts.append((mnt, sandbox.find_mount(mnt)["source"]))
        assert len({device for _, device in mounts}) == count
        assert len(bound_loops_under(sandbox.tmp)) == count
    finally:
        # The devices made for this test go again, so that runs do not pile
        # up loop devices on the machine.
        for mnt, device in mounts:
            sandbox.umount(mnt)
            release(device)
        control = os.open("/dev/loop-control", os.O_RDWR)
        try:
            for name in sorted(loop_nodes() - existing):
                try:
                    fcntl.ioctl(control, LOOP_CTL_REMOVE, int(name[4:]))
                except OSError:
                    pass  # in use by someone else by now
        finally:
            os.close(control)


# ---- devices that free themselves; size limits ---------------------------------

BLKGETSIZE64 = 0x80081272
LOOP_CONFIGURE = 0x4C0A


def device_bytes(device):
    fd = os.open(device, os.O_RDONLY)
    try:
        return struct.unpack("=Q", fcntl.ioctl(fd, BLKGETSIZE64, bytes(8)))[0]
    finally:
        os.close(fd)


def freed_within(device, seconds):
    deadline = time.monotonic() + seconds
    while is_bound(device):
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)
    return True


# The loop driver's call refused as kernels before 5.8 refuse it.
CONFIGURE_REFUSED = {
    "configure": [],
    "configure-einval": [f"ioctl@1=={LOOP_CONFIGURE:#x}=EINVAL"],
    "configure-enotty": [f"ioctl@1=={LOOP_CONFIGURE:#x}=ENOTTY"],
}


@pytest.mark.parametrize("refusal", sorted(CONFIGURE_REFUSED))
@pytest.mark.parametrize("caller", ["root", "user"])
def test_unmount_alone_frees_the_loop_device(sandbox_factory, make_image, refusal, caller):
    sb = sandbox_factory(refuse=CONFIGURE_REFUSED[refusal])
    image = make_image("ext2", 8)
    mnt = mount_point(sb)
    uid = TESTER_UID if caller == "user" else None
    if caller == "user":
        os.chown(image, TESTER_UID, TESTER_UID)
        sb.write_etc("fstab", f"{image} {mnt} ext2 loop,user,noauto 0 0\n")
        result = sb.run(["mount", str(mnt)], uid=uid)
    else:
        result = sb.mount("-o", "loop", str(image), str(mnt))
    assert (result.returncode, result.stderr) == (0, "")
    device = sb.find_mount(mnt)["source"]
    # The record still names the device, and the kernel frees it by itself.
    assert loop_option(mtab_entries(sb)[0][3]) == device
    assert sys_loop(device, "autoclear") == "1"
    assert sys_loop(device, "backing_file") == str(image)
    sb.umount(mnt)  # umount2 only: nothing releases the device by name
    assert freed_within(device, 1.0)


@pytest.mark.parametrize("refusal", sorted(CONFIGURE_REFUSED))
def test_failed_loop_mount_leaves_nothing_bound(sandbox_factory, make_image, refusal):
    sb = sandbox_factory(refuse=CONFIGURE_REFUSED[refusal])
    image = make_image("ext2", 8)
    mnt = mount_point(sb)
    result = sb.mount("-vv", "-t", "ext2", "-o", "loop,nosuchoption", str(image), str(mnt))
    assert result.returncode == 32
    assert bound_loops_under(sb.tmp) == []
    # Released at once, by name, as before: the verbose line says so.
    assert re.search(r"del_loop\(/dev/loop\d+\): success\n", result.stdout), result.stdout
    assert mtab_entries(sb) == []


def ext2_within(directory, file_mb, fs_mb, offset=0):
    """An image file of `file_mb` MiB holding an ext2 of `fs_mb` MiB that
    starts `offset` bytes in."""
    path = pathlib.Path(directory) / f"ext2-{fs_mb}-in-{file_mb}-at-{offset}.img"
    with open(path, "wb") as f:
        f.truncate(file_mb * 1024 * 1024)
    subprocess.run(["mke2fs", "-q", "-F", "-t", "ext2", "-E", f"offset={offset}", str(path),
                    f"{fs_mb}M"], check=True, stdout=subprocess.DEVNULL)
    return path


@pytest.mark.parametrize("refusal", sorted(CONFIGURE_REFUSED))
@pytest.mark.parametrize("written, offset", [
    ("4194304", None), ("0x400000", "1048576"), ("020000000", "0x100000"),
])
def test_size_limit_is_the_devices_size_and_is_recorded(sandbox_factory, refusal, written, offset):
    sb = sandbox_factory(refuse=CONFIGURE_REFUSED[refusal])
    image = ext2_within(sb.tmp, 16, 4, offset=1048576 if offset else 0)
    mnt = mount_point(sb)
    options = f"sizelimit={written}" + (f",offset={offset}" if offset else "")
    result = sb.mount("-t", "ext2", "-o", options, str(image), str(mnt))
    assert (result.returncode, result.stderr) == (0, "")
    device = sb.find_mount(mnt)["source"]
    assert device_bytes(device) == 4194304
    assert sys_loop(device, "sizelimit") == "4194304"
    recorded = mtab_entries(sb)[0][3].split(",")
    assert f"sizelimit={written}" in recorded
    assert (f"offset={offset}" in recorded) == bool(offset)
    assert loop_option(",".join(recorded)) == device


@pytest.mark.parametrize("options, message", [
    ("sizelimit=1000",
     "mount: {image}: size limit 1000 is not a multiple of 512 bytes\n"),
    ("sizelimit=16777728",
     "mount: {image}: size limit 16777728 from offset 0 goes beyond the end of the file "
     "(16777216 bytes)\n"),
    ("sizelimit=16M,offset=512",
     "mount: bad size limit 16M (a number of bytes)\n"),
    ("offset=1048576,sizelimit=16777216",
     "mount: {image}: size limit 16777216 from offset 1048576 goes beyond the end of the file "
     "(16777216 bytes)\n"),
])
def test_unusable_size_limit_binds_nothing(sandbox, options, message):
    image = ext2_within(sandbox.tmp, 16, 4)
    mnt = mount_point(sandbox)
    result = sandbox.mount("-t", "ext2", "-o", options, str(image), str(mnt))
    assert (result.returncode, result.stderr) == (32, message.format(image=image))
    assert bound_loops_under(sandbox.tmp) == []
    assert sandbox.find_mount(mnt) is None
    assert mtab_entries(sandbox) == []


def test_the_loop_calls_each_kernel_gets(sandbox_factory):
    # Traced: LOOP_CONFIGURE alone where the kernel has it; refused, the old
    # pair with the same values follows.
    calls = {}
    for file_mb, refusal in enumerate(("configure", "configure-einval"), start=8):
        sb = sandbox_factory(refuse=[])
        image = ext2_within(sb.tmp, file_mb, 4)
        mnt = mount_point(sb, f"mnt-{refusal}")
        log = sb.tmp / f"trace-{refusal}"
        refuser = []
        for rule in CONFIGURE_REFUSED[refusal]:
            refuser += [str(SYSCALL_REFUSER), "--refuse", rule, "--"]
        result = sb.run([*refuser, "/usr/bin/strace", "-qq", "-v", "-e", "trace=ioctl", "-o", str(log),
                         str(MOUNT), "-t", "ext2", "-o", "loop,sizelimit=4194304", str(image),
                         str(mnt)])
        assert (result.returncode, result.stderr) == (0, "")
        calls[refusal] = [line for line in log.read_text().splitlines() if "LOOP_" in line]
        # Closing a sandbox releases the bindings of every file of the test:
        # this one's must be gone before the next sandbox's.
        sb.umount(mnt)
    assert [line.split(",")[1].strip() for line in calls["configure"]
            if "LOOP_GET_STATUS" not in line and "LOOP_CTL" not in line] == ["LOOP_CONFIGURE"]
    assert "LO_FLAGS_AUTOCLEAR" in "".join(calls["configure"])
    old = [line.split(",")[1].strip() for line in calls["configure-einval"]
           if "LOOP_GET_STATUS" not in line and "LOOP_CTL" not in line]
    assert old == ["LOOP_CONFIGURE", "LOOP_SET_FD", "LOOP_SET_STATUS64"]
    set_status = [line for line in calls["configure-einval"] if "LOOP_SET_STATUS64" in line][0]
    assert "lo_sizelimit=4194304" in set_status and "LO_FLAGS_AUTOCLEAR" in set_status


RACER = str(pathlib.Path(__file__).with_name("loop_racer.py"))


def test_a_device_taken_meanwhile_is_given_up_for_the_next_free_one(sandbox, make_image):
    # A racer binds the lowest free loop device over and over, so that a
    # device the command found free is now and then bound by the racer
    # before the command binds it. The command then takes the next free
    # device: every mount succeeds, and some of them on another device than
    # the one first picked.
    image = make_image("ext2", 8)
    dummy = sandbox.tmp / "racer-file"
    dummy.write_bytes(bytes(4096))
    mnt = mount_point(sandbox)
    racer = sandbox.spawn(["/usr/bin/python3", RACER, str(dummy), "300", "300"])
    assert racer.stdout.readline() == "racing\n"
    moved = 0
    failures = []
    try:
        for _ in range(200):
            result = sandbox.mount("-vv", "-t", "ext2", "-o", "loop", str(image), str(mnt))
            if result.returncode != 0:
                failures.append(result.stderr)
                continue
            picked = re.search(r"going to use the loop device (\S+)\n", result.stdout).group(1)
            bound = re.search(r"set_loop\((\S+?),", result.stdout).group(1)
            moved += picked != bound
            assert sandbox.unmount(str(mnt)).returncode == 0
    finally:
        racer.kill()
        racer.wait()
    assert failures == []
    assert moved > 0
