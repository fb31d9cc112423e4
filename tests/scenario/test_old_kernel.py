# SPDX-License-Identifier: MIT
"""The scenario tests that matter, run again as on a kernel before 5.2: the
command is started with fsopen answering ENOSYS and the loop driver's
LOOP_CONFIGURE answering EINVAL (conftest.KERNEL_PATHS["old-kernel"]), so it
mounts with mount(2) and binds with LOOP_SET_FD and LOOP_SET_STATUS64, and
every message, exit status, record and mount must be what it always was.

The tests are those of the modules imported below, collected here a second
time with this module's `kernel_path`; the whole suite runs this way with
TARNWICK_KERNEL_PATH=old-kernel."""

import pytest

from conftest import KERNEL_PATHS
from test_diagnosis import *  # noqa: F401,F403  every diagnosis row
from test_fsid import *  # noqa: F401,F403  the type guess and the type trial
from test_loop import *  # noqa: F401,F403  binding, release, size limits
from test_mount_one import *  # noqa: F401,F403  flags and records of one mount
from test_user_mounts import *  # noqa: F401,F403  the pinned mount point of a user mount


@pytest.fixture
def kernel_path():
    return "old-kernel"


@pytest.mark.parametrize("options", [
    "defaults",
    "ro,nosuid,nodev,noexec,size=1m",
    "noatime,nodiratime,sync,dirsync",
    "atime,mode=1777,nr_inodes=100",
    "mand",
    "user,exec",
])
def test_both_paths_make_the_same_mount(sandbox_factory, options):
    seen = []
    for path in ("context", "old-kernel"):
        sb = sandbox_factory(refuse=KERNEL_PATHS[path])
        target = sb.tmp / f"m-{path}"
        target.mkdir()
        result = sb.mount("-t", "tmpfs", "-o", options, "none", str(target))
        assert result.returncode == 0, result.stderr
        entry = sb.find_mount(target)
        record = (sb.read_etc("mtab") or "").replace(str(target), "TARGET")
        seen.append((set(entry["options"].split(",")), set(entry["super_options"].split(",")),
                     record))
    assert seen[0] == seen[1]
