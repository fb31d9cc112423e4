# SPDX-License-Identifier: MIT
"""The kernel's own words about a refused mount, shown under the usual
diagnosis when the command mounts through the file-system context calls, and
the same table on the old kernel's path (fsopen answering ENOSYS), where only
the usual diagnosis is left; and which calls each path makes."""

import os
import re
import subprocess

import pytest

from conftest import KERNEL_PATHS, MOUNT, SYSCALL_REFUSER

FAIL = 32
WRONG_TYPE = ("mount: wrong fs type, bad option, bad superblock on {},\n"
              "       or too many mounted file systems\n")


@pytest.fixture(params=sorted(KERNEL_PATHS))
def kernel_path(request):
    """Every test of this file runs on both paths."""
    return request.param


def node(sb, name="m"):
    path = sb.tmp / name
    path.mkdir(exist_ok=True)
    return path


def ext4_with_unknown_feature(make_image):
    """An ext4 image that asks for an incompatible feature no driver has."""
    image = make_image("ext4", 8)
    subprocess.run(["debugfs", "-w", "-R", "feature FEATURE_I31", str(image)], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return image


IDE_HINT = ("       (could this be the IDE device where you in fact use\n"
            "       ide-scsi so that sr0 or sda or so is needed?)\n")
LONG_KEY = "k" * 255

# name: (how to set up: sb, make_image -> (argv, the spec the diagnosis
# names), the usual diagnosis with {} for that spec, the kernel's lines with
# {} for the device's name without "/dev/")
CASES = {
    "unknown_parameter": (
        lambda sb, make_image: (["-t", "tmpfs", "-o", "sise=1m", "none"], "none"),
        WRONG_TYPE, ["tmpfs: Unknown parameter 'sise'"]),
    "bad_value": (
        lambda sb, make_image: (["-t", "tmpfs", "-o", "size=plenty", "none"], "none"),
        WRONG_TYPE, ["tmpfs: Bad value for 'size'"]),
    "image_of_the_wrong_type": (
        lambda sb, make_image: (lambda device: (["-t", "squashfs", device], device))(
            sb.loop_attach(make_image("ext2", 8))),
        WRONG_TYPE, ["Can't find a SQUASHFS superblock on {name}"]),
    # The loop device is released before the diagnosis looks at it: its size
    # is then 0, hence the hint.
    "loop_image_with_a_bad_option": (
        lambda sb, make_image: (["-t", "ext2", "-o", "loop,nosuchoption",
                                 str(make_image("ext2", 8))], "/dev/loopN"),
        WRONG_TYPE + IDE_HINT, ["ext2: Unknown parameter 'nosuchoption'"]),
    # The ext4 driver tells only the kernel log why, not the context.
    "ext4_feature_the_driver_lacks": (
        lambda sb, make_image: (lambda device: (["-t", "ext4", device], device))(
            sb.loop_attach(ext4_with_unknown_feature(make_image))),
        WRONG_TYPE, []),
    "missing_block_device": (
        lambda sb, make_image: (["-t", "ext2", str(sb.tmp / "absent")], str(sb.tmp / "absent")),
        "mount: special device {} does not exist\n", ["{spec}: Can't lookup blockdev"]),
    "control_bytes_escaped": (
        lambda sb, make_image: (["-t", "tmpfs", "-o", "s\x1b[2Jz=1", "none"], "none"),
        WRONG_TYPE, ["tmpfs: Unknown parameter 's\\033[2Jz'"]),
    "long_line_cut_to_256_bytes": (
        lambda sb, make_image: (["-t", "tmpfs", "-o", LONG_KEY, "none"], "none"),
        WRONG_TYPE, [("tmpfs: Unknown parameter '" + LONG_KEY)[:256]]),
}


@pytest.mark.parametrize("case", sorted(CASES))
def test_failing_mounts_show_the_kernels_lines_under_the_diagnosis(sandbox, make_image,
                                                                   kernel_says, case):
    setup, diagnosis, lines = CASES[case]
    argv, spec = setup(sandbox, make_image)
    target = node(sandbox)
    result = sandbox.mount(*argv, str(target))
    assert result.returncode == FAIL
    stderr = result.stderr
    if spec == "/dev/loopN":
        # The command chose the device; its name is the same in both places.
        found = re.search(r"/dev/loop\d+", stderr)
        assert found, stderr
        spec = found.group(0)
    name = os.path.basename(spec)
    expected = diagnosis.format(spec) + kernel_says(
        *[line.format(name=name, spec=spec) for line in lines])
    assert stderr == expected
    assert sandbox.find_mount(target) is None
    assert (sandbox.read_etc("mtab") or "") == ""


def test_a_success_says_nothing_more(sandbox):
    target = node(sandbox)
    result = sandbox.mount("-t", "tmpfs", "-o", "size=1m,mode=700", "none", str(target))
    assert (result.returncode, result.stdout, result.stderr) == (0, "", "")
    assert sandbox.find_mount(target)["fstype"] == "tmpfs"


def test_a_retried_trial_speaks_only_of_the_type_that_failed_last(sandbox, make_image, kernel_says):
    # A list of types: squashfs refuses with a line, then tmpfs takes a block
    # device as its source and fails with another word: only the last speaks.
    device = sandbox.loop_attach(make_image("ext2", 8))
    target = node(sandbox)
    result = sandbox.mount("-t", "squashfs,tmpfs", "-o", "size=plenty", device, str(target))
    assert result.returncode == FAIL
    assert result.stderr == WRONG_TYPE.format(device) + kernel_says("tmpfs: Bad value for 'size'")


# ---- which calls each path makes ------------------------------------------------

CONTEXT_CALLS = "fsopen,fsconfig,fsmount,move_mount,mount"


def traced(sb, kernel_path, argv, calls):
    """Runs the command under strace inside the sandbox on `kernel_path`:
    the result and the traced lines of `calls`."""
    log = sb.tmp / "trace"
    refusals = []
    for rule in KERNEL_PATHS[kernel_path]:
        refusals += ["--refuse", rule]
    command = ([str(SYSCALL_REFUSER), *refusals, "--"] if refusals else []) + [
        "/usr/bin/strace", "-qq", "-e", f"trace={calls}", "-o", str(log), str(MOUNT), *argv]
    result = sb.run(command)
    lines = [line for line in log.read_text().splitlines() if "+++" not in line]
    return result, lines


def test_a_new_mount_goes_through_the_context_calls_where_the_kernel_has_them(sandbox,
                                                                               kernel_path):
    target = node(sandbox)
    result, lines = traced(sandbox, kernel_path, ["-t", "tmpfs", "-o", "ro,nosuid,size=1m",
                                                  "none", str(target)], CONTEXT_CALLS)
    assert result.returncode == 0, result.stderr
    names = [line.split("(")[0] for line in lines]
    if kernel_path == "context":
        assert "mount" not in names
        assert names[0] == "fsopen" and names[-2:] == ["fsmount", "move_mount"]
        assert any('"size", "1m"' in line for line in lines)
        assert any('FSCONFIG_SET_FLAG, "ro"' in line for line in lines)
        assert any("MOUNT_ATTR_RDONLY|MOUNT_ATTR_NOSUID" in line for line in lines), lines
    else:
        assert names == ["fsopen", "mount"]
        assert "ENOSYS" in lines[0]


@pytest.mark.parametrize("make_args", [
    lambda target: ["-t", "tmpfs", "-o", "remount,ro", "none", str(target)],
    lambda target: ["--bind", str(target), str(target)],
], ids=["remount", "bind"])
def test_remounts_and_binds_stay_with_mount_2(sandbox, kernel_path, make_args):
    target = node(sandbox)
    assert sandbox.mount("-t", "tmpfs", "none", str(target)).returncode == 0
    result, lines = traced(sandbox, kernel_path, make_args(target), CONTEXT_CALLS)
    assert result.returncode == 0, result.stderr
    assert [line.split("(")[0] for line in lines] == ["mount"]


def test_a_mount_point_that_is_a_mount_root_gets_mount_2s_refusal(sandbox, make_image,
                                                                  kernel_path):
    # Only mount(2) refuses the same file system twice on one mount point;
    # the context calls would stack it.
    device = sandbox.loop_attach(make_image("ext2", 8))
    target = node(sandbox)
    assert sandbox.mount("-t", "ext2", device, str(target)).returncode == 0
    result, lines = traced(sandbox, kernel_path, ["-t", "ext2", device, str(target)],
                           CONTEXT_CALLS)
    assert result.returncode == FAIL
    assert result.stderr.startswith(f"mount: {device} already mounted or {target} busy\n")
    assert len([m for m in sandbox.mountinfo() if m["mount_point"] == str(target)]) == 1
    assert "fsmount" not in " ".join(lines)
