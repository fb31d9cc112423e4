# SPDX-License-Identifier: MIT
"""What /etc/mtab keeps when it is written by the real command: a torn last
line, records of unusual shape, a remount's rewrite over lines other programs
wrote, the rewrite reaching the disk before it replaces the table, writes
past the file-size limit, and the creation of a missing table."""

import os
import re
import signal
import time

import pytest

from conftest import BUILD, MOUNT

DRIVER = str(BUILD / "tests" / "tools" / "mtab_driver")
PYTHON = "/usr/bin/python3"
STRACE = "/usr/bin/strace"

# Runs argv with RLIMIT_FSIZE set to argv[1] bytes. Python itself ignores
# SIGXFSZ, and an ignored signal stays ignored across exec: the command gets
# the default action back, as it has when a shell starts it.
LIMITED = ("import os, resource, signal, sys\n"
           "limit = int(sys.argv[1])\n"
           "resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))\n"
           "signal.signal(signal.SIGXFSZ, signal.SIG_DFL)\n"
           "os.execv(sys.argv[2], sys.argv[2:])\n")


def limited(sb, size, *argv):
    return sb.run([PYTHON, "-c", LIMITED, str(size), str(MOUNT), *argv])


def table_files(sb):
    """Names in /etc that belong to the lock and the rewrite."""
    listing = sb.run(["/bin/ls", "-a", "/etc"]).stdout.split()
    return sorted(name for name in listing if name.startswith(("mtab~", "mtab.tmp")))


def mode_of(sb, path):
    result = sb.run(["/usr/bin/stat", "-c", "%a", path])
    return result.stdout.strip() if result.returncode == 0 else None


def escaped(path):
    return str(path).replace("\\", "\\134").replace(" ", "\\040")


@pytest.fixture
def second_target(sandbox):
    path = sandbox.tmp / "second"
    path.mkdir()
    return path


# ---- a torn last line --------------------------------------------------------

TORN = "none /mnt/a tmpfs rw 0 0\nnone /mnt/torn"


@pytest.mark.parametrize("real", [False, True], ids=["fake", "real"])
def test_torn_last_line_stays_a_line_of_its_own(sandbox, target, real):
    """A writer killed part-way through its line leaves it without a newline;
    the next record must not be glued onto it, nor a later rewrite drop it."""
    sandbox.write_etc("mtab", TORN)
    node = str(target) if real else "/mnt/b"
    fake = [] if real else ["-f"]
    result = sandbox.mount(*fake, "-t", "tmpfs", "none", node)
    assert result.returncode == 0, result.stderr
    assert sandbox.read_etc("mtab") == TORN + f"\nnone {node} tmpfs rw 0 0\n"

    result = sandbox.mount(*fake, "-o", "remount,ro", node)
    assert result.returncode == 0, result.stderr
    assert sandbox.read_etc("mtab") == TORN + f"\nnone {node} tmpfs ro 0 0\n"
    listed = sandbox.mount().stdout.splitlines()
    assert listed[-1] == f"none on {node} type tmpfs (ro)"
    assert table_files(sandbox) == []


# ---- records of every shape the writer can be given ---------------------------

def make_long_path(sb):
    """Six components of 200 blanks each: a legal path whose record, each
    blank written as four bytes, is longer than 4800 bytes."""
    path = sb.tmp
    for _ in range(6):
        path = path / (" " * 200)
    os.makedirs(path)
    return path


@pytest.mark.parametrize("shape", ["long path", "spec starting with #", "empty type"])
def test_every_record_written_reads_back(sandbox, target, shape):
    """Each record is read back by the listing, and a remount of another
    entry after it finds that entry and keeps the record as written."""
    if shape == "long path":
        node = make_long_path(sandbox)
        argv = ["-t", "tmpfs", "none", str(node)]
        line = f"none {escaped(node)} tmpfs rw 0 0\n"
        listed = f"none on {node} type tmpfs (rw)"
    elif shape == "spec starting with #":
        argv = ["-t", "tmpfs", "#spec", str(target)]
        line = f"\\043spec {target} tmpfs rw 0 0\n"
        listed = f"#spec on {target} type tmpfs (rw)"
    else:
        # An empty -t is no -t, as an empty fstab type is; nothing is mounted
        # under -f, so the type stays unknown.
        argv = ["-f", "-t", "", "none", "/mnt/e"]
        line = "none /mnt/e unknown rw 0 0\n"
        listed = "none on /mnt/e type unknown (rw)"
    result = sandbox.mount(*argv)
    assert result.returncode == 0, result.stderr
    assert sandbox.read_etc("mtab") == line

    other = "/mnt/other"
    assert sandbox.mount("-f", "-t", "tmpfs", "other", other).returncode == 0
    listing = sandbox.mount()
    assert listing.stderr == ""
    assert listing.stdout.splitlines() == [listed, f"other on {other} type tmpfs (rw)"]

    result = sandbox.mount("-f", "-o", "remount,ro", other)
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""
    assert sandbox.read_etc("mtab") == line + f"other {other} tmpfs ro 0 0\n"


def test_record_too_long_for_any_reader_is_refused_and_the_table_kept(sandbox):
    """Only a fake mount can name a mount point longer than the kernel takes;
    its record is not written, and nothing else of the table is lost."""
    sandbox.write_etc("mtab", "none /mnt/a tmpfs rw 0 0\n")
    result = sandbox.mount("-f", "-t", "tmpfs", "none", "/mnt/" + " " * 17000)
    assert result.returncode == 0
    assert result.stderr == "mount: error writing /etc/mtab: File name too long\n"
    assert sandbox.read_etc("mtab") == "none /mnt/a tmpfs rw 0 0\n"


# ---- a remount's rewrite keeps what it does not change -----------------------

def foreign_table(target):
    """Lines other programs put in /etc/mtab, around the entry for `target`;
    the entry is the part between the two texts returned."""
    before = ("# written by an automounter\n"
              "   \n"
              "auto /net ignore rw 0 0\n"
              f"none {target} ignore rw 0 0\n"
              "short /mnt/short\n"
              "nul\\000x /mnt/nul tmpfs rw\\000ro 0 0\n"
              "bad /mnt/bad ext2 rw x 0\n"
              "crlf /mnt/crlf tmpfs rw 0 0\r\n"
              "/dev/x\t/mnt/x   ext2  rw 0\t0\n")
    after = "tail /mnt/tail tmpfs rw 0 0"
    return before, after


def test_remount_rewrites_only_its_own_line(sandbox, target):
    assert sandbox.mount("-n", "-t", "tmpfs", "none", str(target)).returncode == 0
    before, after = foreign_table(target)
    sandbox.write_etc("mtab", before + f"none {target} tmpfs rw 0 0\n" + after)

    result = sandbox.mount("-o", "remount,ro", str(target))
    assert result.returncode == 0, result.stderr
    assert "ro" in sandbox.find_mount(target)["options"].split(",")
    # The comment, the blank line, both "ignore" entries (one for the same
    # mount point), the short line, the \000 escapes, the bad line, the
    # carriage return, the spacing and the missing final newline: all as
    # they were.
    assert sandbox.read_etc("mtab") == before + f"none {target} tmpfs ro 0 0\n" + after
    assert mode_of(sandbox, "/etc/mtab") == "644"
    assert table_files(sandbox) == []


# ---- durable rewrites --------------------------------------------------------

def traced(sb, *argv):
    """Runs the command under strace; returns (result, [(call, text)])."""
    log = sb.tmp / "trace"
    result = sb.run([STRACE, "-f", "-qq", "-o", str(log), "-e",
                     "trace=openat,write,writev,fsync,fdatasync,fchmod,rename,renameat,renameat2,"
                     "link,linkat,unlink,close", str(MOUNT), *argv])
    calls = []
    for line in log.read_text().splitlines():
        match = re.match(r"^\d+\s+(\w+)\((.*)$", line)
        if match:
            calls.append((match.group(1), match.group(2)))
    log.unlink()
    return result, calls


def descriptor_of(calls, path):
    """Index and descriptor of the last openat of `path`."""
    for index in range(len(calls) - 1, -1, -1):
        call, text = calls[index]
        if call == "openat" and f'"{path}"' in text:
            return index, int(text.rsplit("=", 1)[1])
    pytest.fail(f"{path} was never opened: {calls}")


def index_of(calls, call, text, start=0):
    for index in range(start, len(calls)):
        if calls[index][0] == call and calls[index][1].startswith(text):
            return index
    pytest.fail(f"no {call}({text}...) after call {start}: {calls}")


def test_rewrite_is_on_the_disk_before_it_replaces_the_table(sandbox):
    sandbox.write_etc("mtab", "none /mnt/a tmpfs rw 0 0\n")
    result, calls = traced(sandbox, "-f", "-o", "remount,ro", "/mnt/a")
    assert result.returncode == 0, result.stderr
    opened, fd = descriptor_of(calls, "/etc/mtab.tmp")
    synced = index_of(calls, "fsync", f"{fd})", opened)
    renamed = index_of(calls, "rename", '"/etc/mtab.tmp", "/etc/mtab"', synced)
    directory, dir_fd = descriptor_of(calls, "/etc")
    assert directory > renamed
    index_of(calls, "fsync", f"{dir_fd})", directory)
    assert sandbox.read_etc("mtab") == "none /mnt/a tmpfs ro 0 0\n"


def test_append_stays_one_write_per_record(sandbox):
    result, calls = traced(sandbox, "-f", "-t", "tmpfs", "none", "/mnt/n")
    assert result.returncode == 0, result.stderr
    opened, fd = descriptor_of(calls, "/etc/mtab")
    closed = index_of(calls, "close", f"{fd})", opened)
    between = calls[opened + 1:closed]
    assert [call for call, text in between if text.startswith(f"{fd},")] == ["write"]
    assert not [call for call, _ in between if call in ("fsync", "fdatasync")]


def test_missing_mtab_takes_its_name_only_when_complete(sandbox):
    """The new table is written, given mode 0644 and flushed to the disk
    under another name first: /etc/mtab never exists empty or private."""
    sandbox.remove_etc("mtab")
    sandbox.write_etc("fstab", "/dev/root / ext4 rw 0 1\n")
    result, calls = traced(sandbox, "-f", "-t", "tmpfs", "none", "/mnt/n")
    assert result.returncode == 0, result.stderr
    opened, fd = descriptor_of(calls, "/etc/mtab.tmp")
    written = index_of(calls, "write", f"{fd},", opened)
    synced = index_of(calls, "fsync", f"{fd})", written)
    index_of(calls, "fchmod", f"{fd}, 0644)", opened)
    linked = index_of(calls, "link", '"/etc/mtab.tmp", "/etc/mtab"', synced)
    assert not [text for call, text in calls[:linked]
                if call == "openat" and text.startswith('AT_FDCWD, "/etc/mtab",')]
    assert sandbox.read_etc("mtab") == "/dev/root / ext4 rw 0 0\nnone /mnt/n tmpfs rw 0 0\n"
    assert mode_of(sandbox, "/etc/mtab") == "644"
    assert table_files(sandbox) == []


# ---- writes past the file-size limit -------------------------------------------

OLD = "none /mnt/old tmpfs rw 0 0\n" * 8


@pytest.mark.parametrize("real", [False, True], ids=["fake", "real"])
def test_append_past_the_file_size_limit_keeps_the_mount_and_the_table(sandbox, target, real):
    """A record that cannot be written is reported; the mount stays and the
    status is 0, as the manual says."""
    sandbox.write_etc("mtab", OLD)
    node = str(target) if real else "/mnt/new"
    argv = ([] if real else ["-f"]) + ["-t", "tmpfs", "none", node]
    result = limited(sandbox, len(OLD) + 10, *argv)
    assert result.returncode == 0
    assert result.stderr == "mount: error writing /etc/mtab: File too large\n"
    assert sandbox.read_etc("mtab") == OLD
    if real:
        assert sandbox.find_mount(target) is not None
    assert table_files(sandbox) == []


def test_rewrite_past_the_file_size_limit_keeps_the_old_table(sandbox, target):
    assert sandbox.mount("-t", "tmpfs", "none", str(target)).returncode == 0
    old = OLD + f"none {target} tmpfs rw 0 0\n"
    sandbox.write_etc("mtab", old)
    result = limited(sandbox, len(old) - 8, "-o", "remount,ro", str(target))
    assert result.returncode == 16
    assert result.stderr == "error writing /etc/mtab.tmp: File too large\n"
    # the remount itself stays
    assert "ro" in sandbox.find_mount(target)["options"].split(",")
    assert sandbox.read_etc("mtab") == old
    assert table_files(sandbox) == []


def test_creation_past_the_file_size_limit_leaves_no_table(sandbox):
    sandbox.remove_etc("mtab")
    sandbox.write_etc("fstab", "/dev/root / ext4 rw 0 1\n")
    result = limited(sandbox, 10, "-f", "-t", "tmpfs", "none", "/mnt/n")
    assert result.returncode == 16
    assert result.stderr == "mount: error writing /etc/mtab.tmp: File too large\n"
    assert sandbox.read_etc("mtab") is None
    assert table_files(sandbox) == []


# ---- creating a missing table ------------------------------------------------

def wait_for_line(process, text, timeout=20):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        line = process.stdout.readline()
        if not line:
            break
        if line.rstrip("\n") == text:
            return
    pytest.fail(f"{text!r} never came")


def wait_for_a_lock_waiter(sb, timeout=20):
    """Returns once some process waits for the record lock of /etc/mtab~
    (a "->" line of /proc/locks on its inode)."""
    inode = sb.run(["/usr/bin/stat", "-c", "%i", "/etc/mtab~"]).stdout.strip()
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        locks = sb.run(["/bin/cat", "/proc/locks"]).stdout.splitlines()
        if any("->" in line and f":{inode} " in line for line in locks):
            return
        time.sleep(0.05)
    pytest.fail("nobody waits for the lock")


def test_creation_is_not_cut_short_by_a_signal(sandbox):
    """The creation waits for a live holder of the lock; a SIGTERM that comes
    meanwhile takes effect only once the table is complete."""
    sandbox.remove_etc("mtab")
    sandbox.write_etc("fstab", "/dev/root / ext4 rw 0 1\n")
    holder = sandbox.spawn([DRIVER, "lock", "say", "held", "sleep", "2", "unlock"])
    wait_for_line(holder, "held")
    creator = sandbox.spawn([str(MOUNT), "-f", "-t", "tmpfs", "none", "/mnt/n"])
    wait_for_a_lock_waiter(sandbox)
    creator.send_signal(signal.SIGTERM)
    _, err = creator.communicate(timeout=20)
    holder.communicate(timeout=20)
    assert (creator.returncode, err) == (8, "Terminated\n")
    assert sandbox.read_etc("mtab") == "/dev/root / ext4 rw 0 0\n"
    assert mode_of(sandbox, "/etc/mtab") == "644"
    assert table_files(sandbox) == []


def test_rewrite_of_a_large_table_is_one_pass_of_large_writes(sandbox):
    """Thousands of other lines (escaped names, a comment, a torn last line)
    come back byte for byte, written from one buffer: a few large writes
    rather than one per line."""
    lines = [f"none /mnt/o\\040{i}\\011x tmpfs rw,size={i}k 0 0\n" for i in range(3000)]
    before, after = "# kept\n" + "".join(lines[:1500]), "".join(lines[1500:]) + "torn /mnt/t"
    sandbox.write_etc("mtab", before + "none /mnt/a tmpfs rw 0 0\n" + after)
    result, calls = traced(sandbox, "-f", "-o", "remount,ro", "/mnt/a")
    assert result.returncode == 0, result.stderr
    assert sandbox.read_etc("mtab") == before + "none /mnt/a tmpfs ro 0 0\n" + after
    opened, fd = descriptor_of(calls, "/etc/mtab.tmp")
    closed = index_of(calls, "close", f"{fd})", opened)
    writes = [text for call, text in calls[opened + 1:closed]
              if call in ("write", "writev") and text.startswith(f"{fd},")]
    assert 1 <= len(writes) <= 2, writes
