# SPDX-License-Identifier: MIT
"""The statically linked command (-DTARNWICK_STATIC=ON): a smoke test, run by
scripts/test against its static build with TARNWICK_STATIC_MOUNT naming the
program (conftest leaves this file out of a run without it)."""

import os
import subprocess

STATIC_MOUNT = os.environ.get("TARNWICK_STATIC_MOUNT", "")


def test_it_has_no_shared_library():
    described = subprocess.run(["file", "-L", STATIC_MOUNT], capture_output=True, text=True)
    assert "statically linked" in described.stdout, described.stdout


def test_it_mounts_and_records_and_lists(sandbox, target):
    result = sandbox.run([STATIC_MOUNT, "-t", "tmpfs", "-o", "size=1m", "none", str(target)])
    assert (result.returncode, result.stderr) == (0, "")
    assert sandbox.find_mount(target)["fstype"] == "tmpfs"
    assert sandbox.read_etc("mtab") == f"none {target} tmpfs rw,size=1m 0 0\n"
    listing = sandbox.run([STATIC_MOUNT])
    assert f"none on {target} type tmpfs (rw,size=1m)\n" in listing.stdout


def test_names_resolve_through_the_files_database(sandbox, target):
    # The user the sandbox adds to its /etc/passwd, by name.
    result = sandbox.run([STATIC_MOUNT, "-t", "tmpfs", "-o", "uid=tester", "none", str(target)])
    assert result.returncode == 0, result.stderr
    assert "uid=4242" in sandbox.find_mount(target)["super_options"].split(",")


def test_a_failure_is_explained(sandbox):
    missing = sandbox.tmp / "nowhere"
    result = sandbox.run([STATIC_MOUNT, "-t", "tmpfs", "none", str(missing)])
    assert (result.returncode, result.stderr) == (
        32, f"mount: mount point {missing} does not exist\n")
