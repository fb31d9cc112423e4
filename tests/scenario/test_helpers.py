# SPDX-License-Identifier: MIT
"""Helper programs /sbin/mount.<type>: when they run, with what arguments,
identity and environment, and how their status becomes the command's; and
the CD-ROM speed option."""

import errno
import json
import os

import pytest

from conftest import MOUNT, TESTER_GID, TESTER_UID, bound_loops_under

FAIL = 32

HELPER = """#!/usr/bin/python3
import json, os, sys
def is_open(fd):
    try:
        os.fstat(fd)
        return True
    except OSError:
        return False
record = {{"argv": sys.argv, "uid": os.getuid(), "euid": os.geteuid(),
          "gid": os.getgid(), "egid": os.getegid(), "env": dict(os.environ),
          "fd5": is_open(5)}}
with open("{log}", "a") as f:
    f.write(json.dumps(record) + "\\n")
{action}
"""


def helper(sb_log, status=0, action=None):
    return HELPER.format(log=sb_log, action=action or f"sys.exit({status})")


@pytest.fixture
def scratch(sandbox_root):
    """A log directory any uid may write, and a mount point."""
    logs = sandbox_root / "scratch" / "logs"
    logs.mkdir(parents=True)
    os.chmod(logs, 0o777)
    node = sandbox_root / "scratch" / "m"
    node.mkdir()
    return logs, node


def records(logs, name="helper"):
    path = logs / f"{name}.log"
    if not path.exists():
        return []
    return [json.loads(line) for line in path.read_text().splitlines()]


@pytest.mark.parametrize("flags, tail", [
    ([], ["-o", "rw"]),
    (["-n"], ["-n", "-o", "rw"]),
    (["-v"], ["-v", "-o", "rw"]),
    (["-n", "-v", "-v"], ["-n", "-v", "-o", "rw"]),
    (["-r"], ["-o", "ro"]),
    (["-f"], ["-o", "rw"]),
    (["-o", "nosuid,size=1m"], ["-o", "rw,nosuid,size=1m"]),
    (["-s"], ["-s", "-o", "rw"]),
    (["-s", "-n", "-v"], ["-s", "-n", "-v", "-o", "rw"]),
])
def test_argument_vector(sandbox_factory, scratch, flags, tail):
    logs, node = scratch
    sb = sandbox_factory(sbin={"mount.foo": helper(logs / "helper.log")})
    result = sb.mount(*flags, "-t", "foo", "server:/share", node)
    assert result.returncode == 0, result.stderr
    (record,) = records(logs)
    assert record["argv"] == ["/sbin/mount.foo", "server:/share", str(node), *tail]
    assert record["uid"] == record["euid"] == 0
    # The helper records the mount itself if it wants it recorded.
    assert sb.read_etc("mtab") == ""
    assert sb.find_mount(node) is None


@pytest.mark.parametrize("helpers, type_name, called, tail", [
    # A FUSE type of today names its file system after the dot; the general
    # helper serves it and is told the whole type.
    (["mount.foo"], "foo.bar", "mount.foo", ["-t", "foo.bar"]),
    (["mount.foo", "mount.foo.bar"], "foo.bar", "mount.foo.bar", []),
    (["mount.foo"], "foo", "mount.foo", []),
    (["mount.foo.bar"], "foo.baz", None, None),
])
def test_dotted_type_finds_its_helper(sandbox_factory, scratch, helpers, type_name, called,
                                      tail):
    logs, node = scratch
    sb = sandbox_factory(sbin={name: helper(logs / "helper.log") for name in helpers})
    result = sb.mount("-s", "-t", type_name, "img#src", node)
    if called is None:
        assert records(logs) == []
        assert result.returncode == FAIL
        return
    assert result.returncode == 0, result.stderr
    (record,) = records(logs)
    assert record["argv"] == [f"/sbin/{called}", "img#src", str(node), "-s", "-o", "rw", *tail]


@pytest.mark.parametrize("action, status", [
    ("sys.exit(0)", 0),
    ("sys.exit(1)", 1),
    ("sys.exit(7)", 7),
    ("sys.exit(200)", 200),
    ("os.kill(os.getpid(), 9)", 2),
])
def test_helper_status_is_the_commands(sandbox_factory, scratch, action, status):
    logs, node = scratch
    sb = sandbox_factory(sbin={"mount.foo": helper(logs / "helper.log", action=action)})
    result = sb.mount("-t", "foo", "none", node)
    assert result.returncode == status
    assert len(records(logs)) == 1


def test_helper_status_counts_with_sigchld_ignored(sandbox_factory, scratch):
    logs, node = scratch
    sb = sandbox_factory(sbin={"mount.foo": helper(logs / "helper.log", status=7)})
    ignoring = ("import os, signal, sys\n"
                "signal.signal(signal.SIGCHLD, signal.SIG_IGN)\n"
                "os.execv(sys.argv[1], sys.argv[1:])\n")
    result = sb.run(["/usr/bin/python3", "-c", ignoring, str(MOUNT), "-t", "foo", "none", node])
    assert result.returncode == 7, result.stderr
    assert len(records(logs)) == 1


def test_internal_only_never_runs_the_helper(sandbox_factory, scratch):
    logs, node = scratch
    sb = sandbox_factory(sbin={"mount.foo": helper(logs / "helper.log")})
    result = sb.mount("-i", "-t", "foo", "none", node)
    assert result.returncode == FAIL
    assert result.stderr.startswith("mount: fs type foo not supported by kernel\n")
    assert records(logs) == []


@pytest.mark.parametrize("length, runs", [(99, True), (100, False), (140, False)])
def test_long_type_names_never_look_for_a_helper(sandbox_factory, scratch, length, runs):
    logs, node = scratch
    type_name = "t" * length
    sb = sandbox_factory(sbin={"mount." + type_name: helper(logs / "helper.log")})
    result = sb.mount("-t", type_name, "none", node)
    assert len(records(logs)) == (1 if runs else 0)
    assert result.returncode == (0 if runs else FAIL)


def test_type_is_never_a_path_to_another_program(sandbox_factory, scratch):
    logs, node = scratch
    sb = sandbox_factory(sbin={"foo": helper(logs / "helper.log")})
    (sb.state / "sbin-upper" / "mount.d").mkdir()
    assert sb.run(["/bin/test", "-d", "/sbin/mount.d"]).returncode == 0
    assert sb.run(["/bin/test", "-x", "/sbin/mount.d/../foo"]).returncode == 0
    result = sb.mount("-t", "d/../foo", "none", node)
    assert result.returncode == FAIL
    assert records(logs) == []


def test_restricted_caller_runs_the_helper_as_itself(sandbox_factory, scratch):
    logs, node = scratch
    sb = sandbox_factory(sbin={"mount.foo": helper(logs / "helper.log")},
                         etc={"fstab": f"//srv/share {node} foo user,noauto,size=1m 0 0\n"})
    result = sb.mount(str(node), uid=TESTER_UID)
    assert result.returncode == 0, result.stderr
    (record,) = records(logs)
    assert (record["uid"], record["euid"]) == (TESTER_UID, TESTER_UID)
    assert (record["gid"], record["egid"]) == (TESTER_GID, TESTER_GID)
    assert record["argv"][:4] == ["/sbin/mount.foo", "//srv/share", str(node), "-o"]
    options = record["argv"][4].split(",")
    assert options[0] == "rw"
    assert {"nosuid", "nodev", "noexec", "size=1m"} <= set(options)
    assert len(record["argv"]) == 5


def test_helper_gets_no_descriptor_of_the_command(sandbox_factory, scratch):
    logs, node = scratch
    sb = sandbox_factory(sbin={"mount.foo": helper(logs / "helper.log")})
    # Descriptor 5 is open in the command (as the -p passphrase descriptor).
    result = sb.run(["/bin/sh", "-c", 'exec 5</etc/fstab; exec "$@"', "sh",
                     str(MOUNT), "-p", "5", "-t", "foo", "none", str(node)])
    assert result.returncode == 0, result.stderr
    (record,) = records(logs)
    assert record["fd5"] is False


ENVIRONMENT = {
    "LD_LIBRARY_PATH": "/nonexistent", "LD_": "1", "IFS": ":", "BASH_ENV": "/tmp/x",
    "SHELL": "/bin/sh", "ENV": "/tmp/e", "KRB_CONF": "k", "NLSPATH": "/tmp/%N",
    "LC_MESSAGES": "../../tmp/catalogue", "LANGUAGE": "de", "MANPATH": "/usr/share/man",
    "OLD_PWD": "/", "PATHS": "x",
}
REMOVED = {"PATH", "HOME", "LD_LIBRARY_PATH", "LD_", "IFS", "BASH_ENV", "SHELL", "ENV",
           "KRB_CONF", "NLSPATH", "LC_MESSAGES"}


@pytest.mark.parametrize("uid", [None, TESTER_UID])
@pytest.mark.parametrize("lang, kept", [("de_DE", True), ("de_DE/../../tmp", False)])
def test_helper_environment_is_cleaned(sandbox_factory, scratch, uid, lang, kept):
    logs, node = scratch
    sb = sandbox_factory(sbin={"mount.foo": helper(logs / "helper.log")},
                         etc={"fstab": f"none {node} foo user 0 0\n"})
    result = sb.mount(str(node), uid=uid, env=dict(ENVIRONMENT, LANG=lang))
    assert result.returncode == 0, result.stderr
    (record,) = records(logs)
    env = record["env"]
    assert not REMOVED & set(env), REMOVED & set(env)
    assert env.get("LANG") == (lang if kept else None)
    for name in ("LANGUAGE", "MANPATH", "OLD_PWD", "PATHS"):
        assert env[name] == ENVIRONMENT[name]
    assert env["LC_ALL"] == "C"


# ---- CD-ROM speed ----------------------------------------------------------------

@pytest.mark.parametrize("fake", [[], ["-f"]])
def test_speed_on_a_device_that_refuses_it(sandbox_factory, scratch, make_image, fake):
    logs, node = scratch
    sb = sandbox_factory(sbin={"mount.ext2": helper(logs / "helper.log")})
    device = sb.loop_attach(make_image("ext2", 8))
    result = sb.mount(*fake, "-t", "ext2", "-o", "speed=4", device, node)
    assert result.returncode == FAIL
    # The loop driver refuses CDROM_SELECT_SPEED: EINVAL from a 64-bit
    # program, ENOTTY through the kernel's 32-bit ioctl layer.
    assert result.stderr in {f"mount: cannot set speed: {os.strerror(code)}\n"
                             for code in (errno.EINVAL, errno.ENOTTY)}
    # The speed comes before the helper and the kernel call.
    assert records(logs) == []
    assert sb.find_mount(node) is None
    assert sb.read_etc("mtab") == ""


def test_speed_comes_before_the_loop_device(sandbox, scratch, make_image):
    _, node = scratch
    image = make_image("ext2", 8)
    result = sandbox.mount("-t", "ext2", "-o", "loop,speed=4", image, node)
    assert result.returncode == FAIL
    # The speed is set on the spec as given: the image file itself.
    assert result.stderr == f"mount: cannot set speed: {os.strerror(errno.ENOTTY)}\n"
    assert bound_loops_under(sandbox.tmp) == []
    assert sandbox.find_mount(node) is None


def test_speed_on_a_missing_device(sandbox, scratch):
    _, node = scratch
    device = sandbox.tmp / "cdrom"
    result = sandbox.mount("-t", "iso9660", "-o", "ro,speed=8", device, node)
    assert result.returncode == FAIL
    assert result.stderr == f"mount: cannot open {device} for setting speed\n"
    assert sandbox.find_mount(node) is None
