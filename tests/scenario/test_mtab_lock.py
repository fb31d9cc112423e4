# SPDX-License-Identifier: MIT
"""The mtab lock (/etc/mtab~) and the rewrite of /etc/mtab through
/etc/mtab.tmp, exercised with the real routines (tests/tools/mtab_driver)
inside the sandbox: stale and live holders, signals, a 200-process stress
run, and a full /etc."""

import os
import signal
import time

import pytest

from conftest import BUILD, SYSCALL_HOOK, TESTER_GID, TESTER_UID

DRIVER = str(BUILD / "tests" / "tools" / "mtab_driver")
REMOVED_MESSAGE = "removed stale lock file /etc/mtab~\n"


def driver(sb, *steps, **kwargs):
    return sb.run([DRIVER, *steps], **kwargs)


def lock_files(sb):
    """Names in /etc that belong to the lock and the rewrite."""
    listing = sb.run(["/bin/ls", "-a", "/etc"]).stdout.split()
    return sorted(name for name in listing if name.startswith(("mtab~", "mtab.tmp")))


def stat_of(sb, path):
    """(mode, uid, gid) of a file inside the sandbox, or None."""
    result = sb.run(["/usr/bin/stat", "-c", "%a %u %g %F", path])
    if result.returncode != 0:
        return None
    mode, uid, gid, *kind = result.stdout.split()
    return int(mode, 8), int(uid), int(gid), " ".join(kind)


def wait_for_line(process, text, timeout=20):
    """Reads the process's output until `text` comes (it must)."""
    deadline = time.monotonic() + timeout
    seen = []
    while time.monotonic() < deadline:
        line = process.stdout.readline()
        if not line:
            break
        seen.append(line)
        if line.rstrip("\n") == text:
            return
    pytest.fail(f"{text!r} never came; output so far: {seen!r}")


# ---- taking and releasing the lock ---------------------------------------

def test_stale_lock_file_is_removed_after_six_looks(sandbox):
    sandbox.write_etc("mtab~", "")
    started = time.monotonic()
    result = driver(sandbox, "lock", "exists", "/etc/mtab~", "unlock")
    elapsed = time.monotonic() - started
    assert result.returncode == 0, result.stderr
    assert result.stderr == REMOVED_MESSAGE
    assert result.stdout == "locked\nexists /etc/mtab~ yes\nunlocked\n"
    # four looks at once, one after a one-second sleep; not the 10 s alarm
    assert 0.9 <= elapsed < 8
    assert lock_files(sandbox) == []


def test_lock_taken_twice_is_released_once(sandbox):
    result = driver(sandbox, "lock", "lock", "exists", "/etc/mtab~", "unlock",
                    "exists", "/etc/mtab~", "unlock")
    assert result.returncode == 0, result.stderr
    assert result.stdout == ("locked\nlocked\nexists /etc/mtab~ yes\nunlocked\n"
                             "exists /etc/mtab~ no\nunlocked\n")
    assert lock_files(sandbox) == []


def test_per_process_file_never_remains(sandbox):
    holder = sandbox.spawn([DRIVER, "lock", "say", "held", "sleep", "30"])
    wait_for_line(holder, "held")
    assert lock_files(sandbox) == ["mtab~"]  # the holder's per-process file is gone
    holder.send_signal(signal.SIGTERM)
    holder.wait(timeout=10)
    assert lock_files(sandbox) == []


@pytest.mark.parametrize("number, description", [
    (signal.SIGTERM, "Terminated"),
    (signal.SIGINT, "Interrupt"),
    (signal.SIGHUP, "Hangup"),
    (signal.SIGUSR1, "User defined signal 1"),
])
def test_signal_while_holding_releases_the_lock(sandbox, number, description):
    holder = sandbox.spawn([DRIVER, "lock", "say", "held", "sleep", "30", "say", "woke"])
    wait_for_line(holder, "held")
    holder.send_signal(number)
    out, err = holder.communicate(timeout=10)
    assert holder.returncode == 8
    assert err == description + "\n"
    assert "woke" not in out
    assert lock_files(sandbox) == []


def test_handlers_stay_after_the_lock_is_released(sandbox):
    process = sandbox.spawn([DRIVER, "lock", "unlock", "say", "released", "sleep", "30"])
    wait_for_line(process, "unlocked")
    wait_for_line(process, "released")
    process.send_signal(signal.SIGTERM)
    _, err = process.communicate(timeout=10)
    assert process.returncode == 8
    assert err == "Terminated\n"


def test_waiter_outlasts_a_live_holder(sandbox):
    """A live holder is waited for, however long it needs (within the
    alarm): the stale-file allowance of about a second does not apply."""
    holder = sandbox.spawn([DRIVER, "lock", "say", "held", "sleep", "3",
                            "append", "first", "/a", "tmpfs", "rw", "unlock"])
    wait_for_line(holder, "held")
    result = driver(sandbox, "append", "second", "/b", "tmpfs", "rw")
    holder.communicate(timeout=20)
    assert holder.returncode == 0
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""
    assert sandbox.read_etc("mtab") == "first /a tmpfs rw 0 0\nsecond /b tmpfs rw 0 0\n"
    assert lock_files(sandbox) == []


def test_wait_for_a_live_holder_times_out(sandbox):
    holder = sandbox.spawn([DRIVER, "lock", "say", "held", "sleep", "60"])
    wait_for_line(holder, "held")
    started = time.monotonic()
    result = driver(sandbox, "append", "late", "/late", "tmpfs", "rw", timeout=40)
    elapsed = time.monotonic() - started
    assert result.returncode == 16
    assert result.stderr == "can't lock lock file /etc/mtab~: timed out\n"
    assert elapsed >= 9
    # the fatal exit released nothing of the holder's
    assert lock_files(sandbox) == ["mtab~"]
    assert sandbox.read_etc("mtab") == ""
    holder.send_signal(signal.SIGTERM)
    holder.wait(timeout=10)


def test_lock_without_write_access_to_etc_fails_with_status_16(sandbox):
    """An ordinary user (no set-user-ID here) cannot create the per-process file."""
    result = driver(sandbox, "lock", uid=TESTER_UID, gid=TESTER_GID)
    assert result.returncode == 16
    assert result.stderr.startswith("can't create lock file /etc/mtab~")
    assert result.stderr.endswith(": Permission denied (use -n flag to override)\n")
    assert lock_files(sandbox) == []


# ---- load ----------------------------------------------------------------

def test_two_hundred_processes_take_turns(sandbox):
    result = driver(sandbox, "stress", "200", timeout=120)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "succeeded 200 of 200\n" in result.stdout
    assert result.stderr == ""
    lines = sandbox.read_etc("mtab").splitlines()
    expected = {f"stress-{i} /mnt/stress-{i} tmpfs rw 0 0" for i in range(200)}
    assert sorted(lines) == sorted(expected)  # each exactly once, nothing torn
    assert lock_files(sandbox) == []


# ---- the rewrite -----------------------------------------------------------

def test_rewrite_changes_the_last_matching_line(sandbox):
    sandbox.write_etc("mtab", "/dev/a /mnt ext2 rw 0 0\n"
                              "/dev/b /mnt ext3 rw,noatime 1 2\n"
                              "/dev/c /other ext2 rw 0 0\n")
    result = driver(sandbox, "rewrite", "/mnt", "ro,remount", "/dev/new", "ext4")
    assert result.returncode == 0, result.stderr
    assert sandbox.read_etc("mtab") == ("/dev/a /mnt ext2 rw 0 0\n"
                                        "/dev/b /mnt ext3 ro,remount 1 2\n"
                                        "/dev/c /other ext2 rw 0 0\n")
    assert lock_files(sandbox) == []


def test_rewrite_appends_an_absent_mount_point(sandbox):
    sandbox.write_etc("mtab", "/dev/a /mnt ext2 rw 0 0\n")
    result = driver(sandbox, "rewrite", "/mnt/new dir", "ro", "/dev/new", "ext4")
    assert result.returncode == 0, result.stderr
    assert sandbox.read_etc("mtab") == ("/dev/a /mnt ext2 rw 0 0\n"
                                        "/dev/new /mnt/new\\040dir ext4 ro 0 0\n")


def test_rewrite_keeps_every_other_line_as_it_was(sandbox):
    untouched_before = ("# comment\n"
                        "skip /mnt ignore rw 0 0\n"
                        "bad /y ext2 rw z 0\n")
    untouched_after = "/dev/\\101 /m\\040n ext2 rw 0 0"
    sandbox.write_etc("mtab", untouched_before + "/dev/a\t\t/mnt   ext2 rw   0\t0\n"
                      + untouched_after)
    result = driver(sandbox, "rewrite", "/mnt", "ro", "x", "y")
    assert result.returncode == 0
    # only the changed line takes the writer's form; the last line, which had
    # no newline, keeps it missing
    assert sandbox.read_etc("mtab") == (untouched_before + "/dev/a /mnt ext2 ro 0 0\n"
                                        + untouched_after)


def test_rewrite_keeps_owner_and_group_and_sets_0644(sandbox):
    sandbox.write_etc("mtab", "/dev/a /mnt ext2 rw 0 0\n", mode=0o600)
    assert sandbox.run(["/bin/chown", f"{TESTER_UID}:{TESTER_GID}", "/etc/mtab"]).returncode == 0
    result = driver(sandbox, "rewrite", "/mnt", "ro", "x", "y")
    assert result.returncode == 0, result.stderr
    assert stat_of(sandbox, "/etc/mtab") == (0o644, TESTER_UID, TESTER_GID, "regular file")


@pytest.mark.parametrize("arrange", ["symlink", "missing"])
def test_rewrite_does_nothing_without_a_regular_mtab(sandbox, arrange):
    if arrange == "symlink":
        sandbox.remove_etc("mtab")
        sandbox.etc_symlink("mtab", "/proc/mounts")
    else:
        sandbox.remove_etc("mtab")
    # A stale lock file would make any attempt to lock fail: none is made.
    sandbox.write_etc("mtab~", "")
    result = driver(sandbox, "rewrite", "/mnt", "ro", "x", "y")
    assert result.returncode == 0, result.stderr
    assert result.stdout == "rewrite done\n"
    assert lock_files(sandbox) == ["mtab~"]
    kind = stat_of(sandbox, "/etc/mtab")
    if arrange == "symlink":
        assert kind[3] == "symbolic link"
    else:
        assert kind is None


def test_rewrite_after_creating_mtab_in_the_same_run_does_nothing(sandbox):
    """Whether /etc/mtab is missing is decided once per process."""
    sandbox.remove_etc("mtab")
    result = driver(sandbox, "missing", "writable", "missing",
                    "rewrite", "/mnt", "ro", "x", "y")
    assert result.stdout == "missing yes\nwritable yes\nmissing yes\nrewrite done\n"
    assert sandbox.read_etc("mtab") == ""


def test_rewrite_of_an_unreadable_mtab_reports_and_goes_on(sandbox):
    sandbox.remove_etc("mtab")
    assert sandbox.run(["/bin/mkdir", "/etc/mtab"]).returncode == 0
    result = driver(sandbox, "rewrite", "/mnt", "ro", "x", "y", "say", "went on")
    # A directory opens for reading, and its first read fails.
    assert result.returncode == 0
    assert result.stdout == "rewrite done\nwent on\n"
    assert result.stderr == ("warning: error reading /etc/mtab: Is a directory\n"
                             "cannot read /etc/mtab completely - mtab not updated\n")
    assert lock_files(sandbox) == []


GOOD = "/dev/a /mnt ext2 rw 0 0\n"
BAD = "/dev/bad /bad ext2 rw x 0\n"


def test_rewrite_never_drops_what_it_could_not_read(sandbox):
    """A line longer than any the writer writes cannot be carried over: a
    table that cannot be read to its end is left alone."""
    table = (GOOD + "/dev/" + "x" * 70000 + " /long ext2 rw 0 0\n"
             + "/dev/later /later ext2 rw 0 0\n")
    sandbox.write_etc("mtab", table)
    result = driver(sandbox, "rewrite", "/mnt", "ro", "x", "y")
    assert result.returncode == 0
    assert result.stderr == "cannot read /etc/mtab completely - mtab not updated\n"
    assert sandbox.read_etc("mtab") == table
    assert lock_files(sandbox) == []


def test_rewrite_keeps_bad_lines_and_reaches_entries_after_them(sandbox):
    """The reader gives up after the fifth bad line; the rewrite keeps every
    bad line and still finds an entry after them."""
    sandbox.write_etc("mtab", GOOD + BAD * 5 + "/dev/later /later ext2 rw 0 0\n")
    result = driver(sandbox, "rewrite", "/later", "ro", "x", "y")
    assert result.returncode == 0
    assert result.stderr == ""
    assert sandbox.read_etc("mtab") == GOOD + BAD * 5 + "/dev/later /later ext2 ro 0 0\n"


# ---- a full /etc -----------------------------------------------------------

PAGE = 4096


def fill_etc(sb, mtab_text):
    """Writes /etc/mtab, then fills the rest of /etc's tmpfs."""
    sb.write_etc("mtab", mtab_text)
    sb.run(["/bin/dd", "if=/dev/zero", "of=/etc/filler", "bs=4096"])
    probe = sb.run(["/bin/sh", "-c", "printf x > /etc/probe"])
    assert probe.returncode != 0, "/etc is not full"


def mtab_ending_near_a_page_end():
    """An mtab a few bytes short of a page: a new line must take a page."""
    line = "/dev/old /mnt/old ext2 rw 0 0\n"
    text = line * (PAGE // len(line))
    text += "#" * (PAGE - 5 - len(text) - 1) + "\n"
    assert len(text) == PAGE - 5
    return text


def test_append_to_a_full_etc_is_reported_and_leaves_no_torn_line(sandbox_factory):
    sb = sandbox_factory(etc_size="512k")
    old = mtab_ending_near_a_page_end()
    fill_etc(sb, old)
    result = driver(sb, "append", "/dev/new", "/mnt/new", "ext2", "rw")
    assert result.returncode == 16
    assert result.stderr == "error writing /etc/mtab: No space left on device\n"
    assert sb.read_etc("mtab") == old
    assert lock_files(sb) == []


def test_rewrite_in_a_full_etc_leaves_mtab_as_it_was(sandbox_factory):
    sb = sandbox_factory(etc_size="512k")
    old = mtab_ending_near_a_page_end()
    fill_etc(sb, old)
    result = driver(sb, "rewrite", "/mnt/old", "ro", "x", "y")
    assert result.returncode == 16
    assert result.stderr == "error writing /etc/mtab.tmp: No space left on device\n"
    assert sb.read_etc("mtab") == old
    assert lock_files(sb) == []


# ---- through the command: stale lock files and dead writers' files ------------

@pytest.mark.parametrize("caller", ["fake", "real", "user"])
def test_stale_lock_file_is_removed_and_the_mount_recorded(sandbox, caller):
    """A lock file that no process holds blocks nobody for long: it is
    removed with one line saying so, and the mount is recorded."""
    sb = sandbox
    node = sb.tmp / "mnt"
    node.mkdir()
    sb.write_etc("fstab", f"none {node} tmpfs user,noauto 0 0\n")
    sb.write_etc("mtab~", "")
    if caller == "fake":
        result = sb.mount("-f", "-t", "tmpfs", "none", str(node))
    elif caller == "real":
        result = sb.mount("-t", "tmpfs", "none", str(node))
    else:
        result = sb.mount(str(node), uid=TESTER_UID)
    assert result.returncode == 0, result.stderr
    assert result.stderr == REMOVED_MESSAGE
    [record] = sb.read_etc("mtab").splitlines()
    assert record.startswith(f"none {node} tmpfs ")
    assert lock_files(sb) == []


def test_the_command_waits_for_a_live_holder_and_removes_nothing(sandbox):
    """A holder that keeps the lock longer than the second a stale file is
    given: its record lock shows it is alive."""
    holder = sandbox.spawn([DRIVER, "lock", "say", "held", "sleep", "3",
                            "append", "first", "/a", "tmpfs", "rw", "unlock"])
    wait_for_line(holder, "held")
    result = sandbox.mount("-f", "-t", "tmpfs", "second", "/b")
    holder.communicate(timeout=20)
    assert holder.returncode == 0
    assert (result.returncode, result.stderr) == (0, "")
    assert sandbox.read_etc("mtab") == "first /a tmpfs rw 0 0\nsecond /b tmpfs rw 0 0\n"
    assert lock_files(sandbox) == []


def pid_of_a_finished_process(sb):
    """A process id inside the sandbox that no process has any more."""
    return int(sb.run(["/bin/sh", "-c", "echo $$"]).stdout)


def test_dead_writers_files_are_removed_once_a_minute_old(sandbox):
    live = sandbox.spawn(["/bin/sh", "-c", "echo $$; exec sleep 60"])
    live_pid = int(live.stdout.readline())
    dead, dead_recently = pid_of_a_finished_process(sandbox), pid_of_a_finished_process(sandbox)
    aged = [f"mtab~{dead}", f"mtab~{live_pid}", "mtab~12x", "mtab~x12", "mtab~"]
    for name in aged + [f"mtab~{dead_recently}"]:
        sandbox.write_etc(name, "")
    for name in aged:
        assert sandbox.run(["/usr/bin/touch", "-m", "-d", "2 minutes ago",
                            "/etc/" + name]).returncode == 0
    sandbox.remove_etc("mtab~")  # only the per-process files stay

    result = sandbox.mount("-f", "-t", "tmpfs", "none", "/mnt/n")
    assert (result.returncode, result.stderr) == (0, "")
    # Only the dead process's old file is gone: not a live process's, not a
    # recent one, not a name that is no process id.
    assert lock_files(sandbox) == sorted([f"mtab~{live_pid}", f"mtab~{dead_recently}",
                                          "mtab~12x", "mtab~x12"])
    live.send_signal(signal.SIGTERM)
    live.wait(timeout=10)


def aged(sb, name):
    assert sb.run(["/usr/bin/touch", "-m", "-d", "2 minutes ago", "/etc/" + name]).returncode == 0


def test_the_look_for_dead_writers_files_comes_only_when_it_can_find_one(sandbox):
    """Reading /etc is dear next to an append: a lock taken at once within a
    minute of a look that found /etc clean does not look again. It looks
    when the lock was found taken (a stale lock file here), when the note of
    the clean look is a minute old, and again after a look that had to
    leave a file (a dead writer's that is still young)."""
    swept = "/etc/.mtab~swept"
    assert sandbox.mount("-f", "-t", "tmpfs", "none", "/mnt/0").returncode == 0
    assert sandbox.read_file(swept) is not None  # the first look found /etc clean
    dead = pid_of_a_finished_process(sandbox)
    sandbox.write_etc(f"mtab~{dead}", "")
    aged(sandbox, f"mtab~{dead}")

    steps = [
        # (what is arranged first, the message expected, the files left)
        (lambda: None, "", [f"mtab~{dead}"]),                         # taken at once, note fresh
        (lambda: sandbox.write_etc("mtab~", ""), REMOVED_MESSAGE, []),  # the lock found taken
        (lambda: (sandbox.write_etc(f"mtab~{dead}", ""), aged(sandbox, f"mtab~{dead}"),
                  aged(sandbox, ".mtab~swept")), "", []),              # the note a minute old
        # A look (the lock found taken) that must leave a young file...
        (lambda: (sandbox.write_etc(f"mtab~{dead}", ""), sandbox.write_etc("mtab~", "")),
         REMOVED_MESSAGE, [f"mtab~{dead}"]),
        # ...drops the note: the next holder looks again, though at once.
        (lambda: aged(sandbox, f"mtab~{dead}"), "", []),
    ]
    for i, (arrange, message, left) in enumerate(steps, start=1):
        arrange()
        result = sandbox.mount("-f", "-t", "tmpfs", "none", f"/mnt/{i}")
        assert (result.returncode, result.stderr) == (0, message), i
        assert lock_files(sandbox) == left, i
    # The young file kept the note away until the look that removed it.
    assert sandbox.read_file(swept) is not None


# ---- an ordinary user cannot hold up root through a holder of the lock ------

STOP_AS_USER = """#!/usr/bin/python3
import os, signal, sys
log = open({log!r}, "w")
os.setgroups([])
os.setgid({gid})
os.setuid({uid})
try:
    os.kill(int(sys.argv[1]), signal.SIGSTOP)
    log.write("stopped")
except PermissionError:
    log.write("refused")
"""


def user_entry(sb, name):
    node = sb.tmp / name
    node.mkdir()
    sb.write_etc("fstab", sb.read_etc("fstab") + f"none {node} tmpfs user,noauto 0 0\n")
    return node, f"none {node} tmpfs rw,noexec,nosuid,nodev,user=tester 0 0"


def test_a_user_cannot_stop_a_holder_of_the_lock(sandbox):
    """The user's set-user-ID mount is caught right after it linked
    /etc/mtab~ (a hook between the link and its next system call), and the
    user sends it SIGSTOP there: refused, since the holder is root in every
    ID. Root's mount meanwhile takes the lock and records, and the user's
    mount finishes and records too."""
    node, record = user_entry(sandbox, "user-point")
    roots = sandbox.tmp / "root-point"
    roots.mkdir()
    log = sandbox.tmp / "stop.log"
    hook = sandbox.tmp / "stop-hook"
    hook.write_text(STOP_AS_USER.format(uid=TESTER_UID, gid=TESTER_GID, log=str(log)))
    hook.chmod(0o755)
    users = sandbox.spawn([str(SYSCALL_HOOK), "--uid", str(TESTER_UID), "--gid", str(TESTER_GID),
                           "--after", "link", "--hook", str(hook), "--",
                           str(sandbox.setuid["mount"]), str(node)])
    assert users.stderr.readline() == "hooked\n"
    assert log.read_text() == "refused"
    started = time.monotonic()
    result = sandbox.mount("-t", "tmpfs", "none", str(roots))
    took = time.monotonic() - started
    assert (result.returncode, result.stderr) == (0, "")
    out, err = users.communicate(timeout=30)
    assert (users.returncode, err) == (0, "")
    lines = sandbox.read_etc("mtab").splitlines()
    assert record in lines and f"none {roots} tmpfs rw 0 0" in lines
    print(f"\nroot's mount beside a user's holder caught at the lock: {took:.3f} s")


FILE_SIZE_LIMITED = ("import os, resource, signal, sys\n"
                     "limit = int(sys.argv[1])\n"
                     "resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))\n"
                     "signal.signal(signal.SIGXFSZ, signal.SIG_DFL)\n"
                     "os.execv(sys.argv[2], sys.argv[2:])\n")


def full_pipe():
    """A pipe whose buffer is full: the next write to it blocks."""
    read_end, write_end = os.pipe()
    os.set_blocking(write_end, False)
    filled = 0
    try:
        while True:
            filled += os.write(write_end, b"x" * 4096)
    except BlockingIOError:
        pass
    os.set_blocking(write_end, True)
    return read_end, write_end, filled


def test_a_full_pipe_on_standard_error_holds_up_no_one(sandbox):
    """The user's mount meets an error while it holds the lock (a file-size
    limit of the user's makes the append fail) and its standard error is a
    pipe the user keeps full. The message waits until the lock is let go:
    root's mount takes the lock and records, and the message comes once the
    user reads the pipe."""
    sandbox.write_etc("mtab", "none /somewhere tmpfs rw 0 0\n")
    limit = len(sandbox.read_etc("mtab"))
    node, record = user_entry(sandbox, "user-point")
    roots = sandbox.tmp / "root-point"
    roots.mkdir()
    read_end, write_end, filled = full_pipe()
    try:
        users = sandbox.spawn(["/usr/bin/python3", "-c", FILE_SIZE_LIMITED, str(limit),
                               str(sandbox.setuid["mount"]), str(node)],
                              uid=TESTER_UID, stderr=write_end, text=False)
        os.close(write_end)
        write_end = None
        # The user's mount is made (and waits for the pipe) before root's.
        deadline = time.monotonic() + 30
        while sandbox.find_mount(node) is None and users.poll() is None:
            assert time.monotonic() < deadline, "the user's mount never came"
            time.sleep(0.01)
        result = sandbox.mount("-t", "tmpfs", "none", str(roots))
        assert (result.returncode, result.stderr) == (0, "")
        assert f"none {roots} tmpfs rw 0 0" in sandbox.read_etc("mtab").splitlines()
        said = b""
        while True:
            chunk = os.read(read_end, 65536)
            if not chunk:
                break
            said += chunk
        assert users.wait(timeout=30) == 0
        assert said[filled:].decode() == "mount: error writing /etc/mtab: File too large\n"
        assert record not in sandbox.read_etc("mtab").splitlines()
    finally:
        os.close(read_end)
        if write_end is not None:
            os.close(write_end)
