# SPDX-License-Identifier: MIT
"""Today's callers of the commands, with the real programs: FUSE file
systems (squashfuse through mount.fuse, ntfs-3g) and fusermount3, which call
back /bin/mount and /bin/umount to keep /etc/mtab; a service manager's mount
unit calls word for word; a container root torn down with umount -R.

The built commands are bound over /bin/mount, /usr/bin/mount, /bin/umount
and /usr/bin/umount in the sandbox (bind_commands, checked by device and
inode before a test gets the sandbox), so every call the programs make
reaches them. strace records each program run (execve) in the chains."""

import json
import os
import re
import shutil
import subprocess
import time

import pytest

from conftest import TESTER_GID, TESTER_NAME, TESTER_UID

FAIL = 32

pytestmark = pytest.mark.skipif(
    not all(shutil.which(program) for program in ("strace", "squashfuse", "fusermount3",
                                                  "ntfs-3g", "mkntfs")),
    reason="scripts/test installs strace, squashfuse, fuse3 and ntfs-3g")

EXECVE = re.compile(r'^execve\("(?:[^"\\]|\\.)*", (\[.*?\]), .*\) = 0$')


class Trace:
    """A program run under strace -f: each process's execve calls, in the
    order of the process IDs (the order they were started in)."""

    def __init__(self, sb, argv, user=None, name="trace"):
        self.directory = sb.tmp / f"{name}-{time.monotonic_ns()}"
        self.directory.mkdir()
        self.prefix = self.directory / "call"
        command = ["strace", "-f", "-ff", "-q", "-e", "trace=execve", "-e", "signal=none",
                   "-s", "4096", "-o", str(self.prefix)]
        if user is not None:
            # strace drops to the user itself, so that set-user-ID programs
            # (the command's copy, fusermount3) keep their privilege.
            command += ["-u", user]
        self.process = sb.spawn(command + [str(a) for a in argv])

    def _files(self):
        found = []
        for path in self.directory.iterdir():
            pid = path.name.rsplit(".", 1)[-1]
            if pid.isdigit():
                found.append((int(pid), path))
        return sorted(found)

    def calls(self):
        """[argv] of every successful execve, by process, in order."""
        calls = []
        for _, path in self._files():
            for line in path.read_text(errors="replace").splitlines():
                match = EXECVE.match(line)
                if match:
                    calls.append(json.loads(match.group(1)))
        return calls

    def first_status(self):
        """The exit status of the first process, once it has ended; else None
        (the programs it left running, a file system's daemon, may go on)."""
        files = self._files()
        if not files:
            return None
        match = re.search(r"\+\+\+ exited with (\d+) \+\+\+", files[0][1].read_text())
        return int(match.group(1)) if match else None

    def wait_first(self, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            status = self.first_status()
            if status is not None:
                return status
            if self.process.poll() is not None:
                break
            time.sleep(0.05)
        return self.first_status()

    def wait_callbacks(self, timeout=30):
        """Waits until every process that ran the command has ended: a FUSE
        program may call it back from its daemon, after the first process
        returned."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            running = False
            for _, path in self._files():
                text = path.read_text(errors="replace")
                ran = any((m := EXECVE.match(line)) and
                          json.loads(m.group(1))[0] in ("/bin/mount", "/bin/umount")
                          for line in text.splitlines())
                if ran and "+++ exited with" not in text and "+++ killed by" not in text:
                    running = True
            if not running:
                return
            time.sleep(0.05)
        pytest.fail("a call of the command did not end")

    def finish(self, timeout=30):
        """Waits for every traced process (strace ends with the last)."""
        out, err = self.process.communicate(timeout=timeout)
        return self.process.returncode, err


def mtab_lines(sb):
    return [line for line in sb.read_etc("mtab").splitlines() if line]


def kernel_line(sb, node):
    """The mount on `node` as a record line would give it: source, node,
    type."""
    mount = sb.find_mount(node)
    return None if mount is None else f"{mount['source']} {node} {mount['fstype']}"


def unmount_with_fusermount(sb, mounting, node, user=None, recorded=True):
    """fusermount3 -u NODE: the kernel's unmount, then the call that drops
    the record (where there is one to drop); the file system's daemon ends,
    and nothing of the mount is left."""
    unmounting = Trace(sb, ["fusermount3", "-u", node], user=user, name="fusermount")
    assert unmounting.finish() == (0, "")
    calls = unmounting.calls()
    assert calls[0] == ["fusermount3", "-u", str(node)]
    expected = [["/bin/umount", "--no-canonicalize", "-i", "--fake", str(node)]]
    assert calls[1:] == (expected if recorded else [])
    assert mounting.finish()[0] == 0
    assert sb.find_mount(node) is None


def fuse_sandbox(sandbox_factory, mtab):
    # /dev/fuse as a Debian system has it, open to every user: a FUSE
    # program of an ordinary user tries it first and falls back to
    # fusermount3 when the kernel refuses the user the mount.
    sb = sandbox_factory(bind_commands=True, dev_nodes=["fuse"])
    if mtab == "link":
        sb.remove_etc("mtab")
        sb.etc_symlink("mtab", "/proc/self/mounts")
    return sb


def squashfs_image(sb):
    image = sb.make_image("squashfs", 0)
    os.chmod(image, 0o644)
    return image


# ---- FUSE file systems --------------------------------------------------------

@pytest.mark.parametrize("mtab", ["file", "link"])
@pytest.mark.parametrize("form", ["program#source", "fuse.subtype"])
def test_squashfuse_mount_and_fusermount_unmount(sandbox_factory, mtab, form):
    sb = fuse_sandbox(sandbox_factory, mtab)
    image = squashfs_image(sb)
    node = sb.tmp / "sq"
    node.mkdir()
    if form == "program#source":
        argv = ["/usr/bin/mount", "-t", "fuse", f"squashfuse#{image}", node]
        helper = ["/sbin/mount.fuse", f"squashfuse#{image}", str(node), "-o", "rw"]
    else:
        argv = ["/usr/bin/mount", "-t", "fuse.squashfuse", image, node]
        helper = ["/sbin/mount.fuse", str(image), str(node), "-o", "rw", "-t", "fuse.squashfuse"]
    mounting = Trace(sb, argv, name="mount")
    assert mounting.wait_first() == 0, mounting.process.stderr.read()
    mounting.wait_callbacks()
    calls = mounting.calls()
    assert calls[0] == [str(a) for a in argv]
    assert helper in calls
    callback = ["/bin/mount", "--no-canonicalize", "-i", "-f", "-t", "fuse.squashfuse",
                "-o", "rw", "squashfuse", str(node)]
    callbacks = [call for call in calls if call[0] in ("/bin/mount", "/usr/bin/mount")][1:]
    assert sb.run(["cat", node / "hello"]).stdout == "hello\n"
    assert kernel_line(sb, node) == f"squashfuse {node} fuse.squashfuse"
    if mtab == "file":
        # The program records its own mount through the command.
        assert callbacks == [callback]
        assert mtab_lines(sb) == [f"squashfuse {node} fuse.squashfuse rw 0 0"]
    else:
        # With the kernel's list as /etc/mtab there is nothing to record.
        assert callbacks == []
        assert sb.run(["readlink", "/etc/mtab"]).stdout == "/proc/self/mounts\n"

    unmount_with_fusermount(sb, mounting, node, recorded=mtab == "file")
    if mtab == "file":
        assert mtab_lines(sb) == []


def test_ntfs_3g_mount_and_fusermount_unmount(sandbox_factory):
    sb = fuse_sandbox(sandbox_factory, "file")
    image = sb.tmp / "ntfs.img"
    with open(image, "wb") as f:
        f.truncate(16 * 1024 * 1024)
    subprocess.run(["mkntfs", "-q", "-F", "-f", "-L", "win", str(image)], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    node = sb.tmp / "win"
    node.mkdir()
    mounting = Trace(sb, ["/usr/bin/mount", "-t", "ntfs-3g", image, node], name="mount")
    assert mounting.wait_first() == 0, mounting.process.stderr.read()
    mounting.wait_callbacks()
    calls = mounting.calls()
    assert ["/sbin/mount.ntfs-3g", str(image), str(node), "-o", "rw"] in calls
    # ntfs-3g's own FUSE library records the mount with a shorter call.
    callbacks = [call for call in calls if call[0] == "/bin/mount"]
    assert callbacks == [["/bin/mount", "-i", "-f", "-t", "fuse", "-o", "rw,allow_other",
                          str(image), str(node)]]
    # What the kernel has is what the record says.
    mount = sb.find_mount(node)
    assert mount is not None and mount["fstype"].startswith("fuse")
    (line,) = mtab_lines(sb)
    spec, recorded_node, recorded_type = line.split()[:3]
    assert (spec, recorded_node, recorded_type) == (mount["source"], str(node), mount["fstype"])
    assert sb.run(["touch", node / "written"]).returncode == 0

    unmount_with_fusermount(sb, mounting, node)
    assert mtab_lines(sb) == []


@pytest.mark.parametrize("mtab", ["file", "link"])
def test_squashfuse_user_entry(sandbox_factory, mtab):
    """An ordinary user mounts a `user` entry: the command runs the helper as
    the user, fusermount3 makes the mount and calls the command back as root
    to record it (where /etc/mtab is a file)."""
    sb = fuse_sandbox(sandbox_factory, mtab)
    image = squashfs_image(sb)
    node = sb.tmp / "user-sq"
    node.mkdir()
    # fusermount3 mounts only on a directory the user owns.
    os.chown(node, TESTER_UID, TESTER_GID)
    sb.write_etc("fstab", f"{image} {node} fuse.squashfuse user,noauto 0 0\n")
    mounting = Trace(sb, [sb.setuid["mount"], node], user=TESTER_NAME, name="mount")
    assert mounting.wait_first() == 0, mounting.process.stderr.read()
    mounting.wait_callbacks()
    calls = mounting.calls()
    assert calls[0] == [str(sb.setuid["mount"]), str(node)]
    assert ["/sbin/mount.fuse", str(image), str(node), "-o",
            "rw,noexec,nosuid,nodev,noauto,user", "-t", "fuse.squashfuse"] in calls
    # fusermount3 makes the mount and calls back as root.
    assert ["fusermount3", "-o", "rw,nosuid,nodev,noexec,subtype=squashfuse", "--",
            str(node)] in calls
    callbacks = [call for call in calls if call[0] == "/bin/mount"]
    mount = sb.find_mount(node)
    assert mount is not None and mount["fstype"] == "fuse.squashfuse"
    if mtab == "file":
        assert callbacks == [["/bin/mount", "--no-canonicalize", "-i", "-f", "-t",
                              "fuse.squashfuse", "-o",
                              f"rw,nosuid,nodev,noexec,user={TESTER_NAME}", "squashfuse",
                              str(node)]]
        (line,) = mtab_lines(sb)
        assert line.split()[:3] == [mount["source"], str(node), "fuse.squashfuse"]
        assert f"user={TESTER_NAME}" in line.split()[3].split(",")
    else:
        assert callbacks == []
        assert sb.run(["readlink", "/etc/mtab"]).stdout == "/proc/self/mounts\n"

    unmount_with_fusermount(sb, mounting, node, user=TESTER_NAME, recorded=mtab == "file")
    if mtab == "file":
        assert mtab_lines(sb) == []


# ---- a service manager's mount units -------------------------------------------

def test_service_manager_calls_word_for_word(sandbox_factory):
    sb = sandbox_factory(bind_commands=True)
    where = sb.tmp / "unit"
    where.mkdir()

    def call(*argv):
        result = sb.run(list(argv))
        assert (result.returncode, result.stderr) == (0, ""), argv
        return result

    steps = [
        # start
        (["/usr/bin/mount", "tmpfs", where, "-t", "tmpfs", "-o", "size=1m,mode=0755"],
         [f"tmpfs {where} tmpfs rw,size=1m,mode=0755 0 0"], "rw"),
        # reload
        (["/usr/bin/mount", "tmpfs", where, "-o", "remount,ro,size=2m"],
         [f"tmpfs {where} tmpfs ro,size=2m 0 0"], "ro"),
        # stop
        (["/usr/bin/umount", where, "-c"], [], None),
        # sloppy start
        (["/usr/bin/mount", "tmpfs", where, "-t", "tmpfs", "-s", "-o", "size=1m"],
         [f"tmpfs {where} tmpfs rw,size=1m 0 0"], "rw"),
        # lazy stop
        (["/usr/bin/umount", where, "-c", "-l"], [], None),
        (["/usr/bin/mount", "tmpfs", where, "-t", "tmpfs", "-o", "size=1m"],
         [f"tmpfs {where} tmpfs rw,size=1m 0 0"], "rw"),
        # forced stop
        (["/usr/bin/umount", where, "-c", "-f"], [], None),
    ]
    for argv, records, flag in steps:
        call(*argv)
        assert mtab_lines(sb) == records, argv
        mount = sb.find_mount(where)
        if flag is None:
            assert mount is None, argv
        else:
            assert mount["fstype"] == "tmpfs" and flag in mount["options"].split(","), argv


def test_service_manager_fuse_unit(sandbox_factory):
    """A FUSE unit: the sloppy start reaches the helper with -s, the stop is
    the command's own unmount."""
    sb = fuse_sandbox(sandbox_factory, "file")
    image = squashfs_image(sb)
    where = sb.tmp / "fuse-unit"
    where.mkdir()
    start = ["/usr/bin/mount", image, where, "-t", "fuse.squashfuse", "-s", "-o", "ro"]
    mounting = Trace(sb, start, name="start")
    assert mounting.wait_first() == 0, mounting.process.stderr.read()
    mounting.wait_callbacks()
    calls = mounting.calls()
    assert calls[0] == [str(a) for a in start]
    assert ["/sbin/mount.fuse", str(image), str(where), "-s", "-o", "ro", "-t",
            "fuse.squashfuse"] in calls
    assert mtab_lines(sb) == [f"squashfuse {where} fuse.squashfuse ro 0 0"]
    assert kernel_line(sb, where) == f"squashfuse {where} fuse.squashfuse"
    result = sb.run(["/usr/bin/umount", where, "-c"])
    assert (result.returncode, result.stderr) == (0, "")
    assert mounting.finish()[0] == 0
    assert sb.find_mount(where) is None
    assert mtab_lines(sb) == []


# ---- a container root ------------------------------------------------------------

def container_root(sb):
    root = sb.tmp / "root"
    for name in ("proc", "dev", "busy"):
        (root / name).mkdir(parents=True)
    steps = [
        ["/usr/bin/mount", "--bind", root, root],
        ["/usr/bin/mount", "-t", "proc", "proc", root / "proc"],
        ["/usr/bin/mount", "--rbind", "/dev", root / "dev"],
        ["/usr/bin/mount", "--make-rslave", root / "dev"],
        ["/usr/bin/mount", "-t", "tmpfs", "scratch", root / "busy"],
    ]
    for argv in steps:
        result = sb.run(argv)
        assert (result.returncode, result.stderr) == (0, ""), argv
    return root


def mounts_under(sb, root):
    return [m["mount_point"] for m in sb.mountinfo()
            if m["mount_point"] == str(root) or m["mount_point"].startswith(f"{root}/")]


def test_container_root_torn_down_recursively(sandbox_factory):
    sb = sandbox_factory(bind_commands=True)
    root = container_root(sb)
    below_dev = [m for m in mounts_under(sb, root) if m.startswith(f"{root}/dev/")]
    assert below_dev, "the --rbind of /dev brings its submounts"
    host_dev = [m["mount_point"] for m in sb.mountinfo() if m["mount_point"].startswith("/dev/")]
    assert len(mtab_lines(sb)) == 4

    trace = Trace(sb, ["/usr/bin/umount", "-R", root], name="umount")
    assert trace.finish() == (0, "")
    assert trace.calls() == [["/usr/bin/umount", "-R", str(root)]]
    assert mounts_under(sb, root) == []
    assert mtab_lines(sb) == []
    # The slave copies went, the sandbox's own /dev stays.
    assert [m["mount_point"] for m in sb.mountinfo()
            if m["mount_point"].startswith("/dev/")] == host_dev


def test_recursive_stops_at_the_first_failure_and_lazy_takes_all(sandbox_factory):
    sb = sandbox_factory(bind_commands=True)
    root = container_root(sb)
    before = mounts_under(sb, root)
    holder = sb.spawn(["sleep", "300"], cwd=root / "busy")
    time.sleep(0.2)
    result = sb.run(["/usr/bin/umount", "-R", root])
    assert result.returncode == FAIL
    assert result.stderr == f"umount: {root}/busy: device is busy\n"
    # The busy mount is the latest child of the root, so it is the first
    # one tried: nothing went.
    assert mounts_under(sb, root) == before
    assert len(mtab_lines(sb)) == 4

    result = sb.run(["/usr/bin/umount", "-R", "-l", root])
    assert (result.returncode, result.stderr) == (0, "")
    assert mounts_under(sb, root) == []
    assert mtab_lines(sb) == []
    holder.kill()
    holder.wait()
