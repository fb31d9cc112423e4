# SPDX-License-Identifier: MIT
"""The sandbox keeps its promises: the host is left as it was, and what a
test asks for (/etc, /proc, /dev, /sbin, network, restricted caller) is what
the programs inside see."""

import os
import pathlib
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time

import pytest

from conftest import (BUILD, COMMANDS_DIR, INSIDE_PATH, MOUNT, SANDBOX_TOOL, TESTER_GID,
                      TESTER_UID, UMOUNT, bound_loops, bound_loops_under, make_filesystem_image,
                      parse_mountinfo, tree_snapshot)

IDENT = BUILD / "tests" / "harness" / "sandbox_ident"

# mount(2) straight from inside the sandbox, without any mount tool.
SYS_MOUNT = """
import ctypes, os, sys
libc = ctypes.CDLL(None, use_errno=True)
source, target, fstype, flags, data = sys.argv[1:6]
if libc.mount(source.encode(), target.encode(), fstype.encode(), int(flags),
              data.encode() if data else None) != 0:
    sys.exit(os.strerror(ctypes.get_errno()))
"""


def sys_mount(sb, source, target, fstype, flags=0, data=""):
    result = sb.run(["python3", "-c", SYS_MOUNT, str(source), str(target), fstype,
                     str(flags), data])
    assert result.returncode == 0, result.stderr
    return result


def identity(path):
    """"DEVICE:INODE" of a file, as stat -c %d:%i prints it."""
    st = os.stat(path)
    return f"{st.st_dev}:{st.st_ino}"


def namespace_members(pid_ns):
    members = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if os.stat(f"/proc/{entry}/ns/pid").st_ino == pid_ns:
                    members.append(int(entry))
            except OSError:
                pass
    return members


def process_identity(pid):
    """(pid, start time): a pid number can be reused, the pair cannot."""
    try:
        stat_line = pathlib.Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return None
    return pid, stat_line.rsplit(")", 1)[1].split()[19]


def test_host_etc_is_left_byte_for_byte(sandbox_factory):
    before = tree_snapshot("/etc")
    sb = sandbox_factory()
    sb.write_etc("fstab", "/dev/sdz1 /mnt ext2 defaults 0 0\n")
    sb.write_etc("mtab", "none /x tmpfs rw 0 0\n")
    sb.write_etc("new/nested", "text\n")
    sb.etc_symlink("mtab", "/proc/mounts")
    sb.remove_etc("hostname")
    sb.write_etc("passwd", "root:x:0:0::/root:/bin/sh\n")
    assert sb.run(["sh", "-c", "echo appended >> /etc/issue && : > /etc/mtab~"]).returncode == 0
    assert sb.read_etc("new/nested") == "text\n"
    assert sb.read_etc("hostname") is None
    assert sb.read_etc("issue").endswith("appended\n")
    assert sb.close() == []
    assert tree_snapshot("/etc") == before


def test_etc_overlay_starts_clean_and_takes_every_form_of_mtab(sandbox):
    listing = sandbox.run(["stat", "-c", "%F %s %a", "/etc/mtab", "/etc/fstab"])
    assert listing.stdout.splitlines() == ["regular empty file 0 644"] * 2
    # The host has no /etc/filesystems worth inheriting either way.
    assert sandbox.read_etc("filesystems") is None
    assert f"tester:x:{TESTER_UID}:{TESTER_GID}:" in sandbox.read_etc("passwd")
    assert f"tester:x:{TESTER_GID}:" in sandbox.read_etc("group")
    assert sandbox.run(["id", "-un", str(TESTER_UID)]).stdout == "tester\n"

    sandbox.etc_symlink("mtab", "/proc/mounts")
    assert sandbox.run(["readlink", "/etc/mtab"]).stdout == "/proc/mounts\n"
    assert " /etc overlay " in sandbox.read_etc("mtab")
    sandbox.remove_etc("mtab")
    assert sandbox.run(["test", "-e", "/etc/mtab"]).returncode == 1
    sandbox.write_etc("mtab", "a /b c d 0 0\n", mode=0o600)
    assert sandbox.run(["stat", "-c", "%F %a", "/etc/mtab"]).stdout == "regular file 600\n"
    # The writes land in the test's own layer.
    assert (sandbox.state / "etc-upper" / "mtab").read_text() == "a /b c d 0 0\n"


def test_writes_outside_the_sandbox_layers_are_refused(sandbox):
    for path in ("/usr/bin/mount", "/sbin/mount.x", "/etc/../usr/x", "/tmp/x"):
        with pytest.raises(ValueError):
            sandbox.write_file(path, "x")
    # Nor does a link inside /etc lead a write elsewhere.
    elsewhere = sandbox.tmp / "elsewhere"
    elsewhere.mkdir()
    sandbox.etc_symlink("leads-out", elsewhere)
    with pytest.raises(OSError, match="symbolic link"):
        sandbox.write_etc("leads-out/file", "x")
    with pytest.raises(OSError, match="symbolic link"):
        sandbox.remove_etc("leads-out/file")
    assert list(elsewhere.iterdir()) == []


def test_teardown_leaves_no_mount_loop_or_process(sandbox_factory, make_image):
    sb = sandbox_factory(net=True)
    image = make_image("ext2", 8)
    mount_point = sb.tmp / "mnt"
    tmpfs_point = sb.tmp / "tmpfs"
    mount_point.mkdir()
    tmpfs_point.mkdir()
    device = sb.loop_attach(image)
    sys_mount(sb, device, mount_point, "ext2")
    sys_mount(sb, "none", tmpfs_point, "tmpfs")
    assert sb.find_mount(mount_point)["source"] == device
    assert sb.find_mount(tmpfs_point)["fstype"] == "tmpfs"
    # Nothing of it reaches the host's table.
    host = parse_mountinfo(pathlib.Path("/proc/self/mountinfo").read_text())
    assert not [m for m in host if m["mount_point"].startswith(str(sb.root))]

    # A waiting child, a daemon that left its parent, and a process holding a
    # file open on the mounted file system.
    sleeper = sb.spawn(["sleep", "1000"])
    assert sb.run(["sh", "-c", "setsid sleep 1000 >/dev/null 2>&1 &"]).returncode == 0
    holder = sb.spawn(["sh", "-c", f"exec 3>{mount_point}/open; sleep 1000"])
    pid_ns = os.stat(f"/proc/{sb.pid}/ns/pid").st_ino
    deadline = time.monotonic() + 10
    while len(namespace_members(pid_ns)) < 4 and time.monotonic() < deadline:
        time.sleep(0.05)
    assert len(namespace_members(pid_ns)) >= 4  # holder + three sleepers
    assert [d for d, _ in bound_loops_under(sb.root)] == [device]
    # Namespace inode numbers are reused once a namespace is gone, so what
    # must be gone afterwards is this list of processes.
    members = {process_identity(pid) for pid in namespace_members(pid_ns)} - {None}

    assert sb.close() == []
    assert {process_identity(pid) for pid, _ in members} & members == set()
    assert sleeper.returncode == -signal.SIGKILL
    assert holder.returncode == -signal.SIGKILL
    assert bound_loops_under(sb.root) == []
    assert not os.path.exists(f"/proc/{sb.pid}")


def test_loops_bound_by_programs_inside_are_released(sandbox_factory, make_image):
    # A binding made inside without the harness knowing (as the command's
    # loop option does), with the image mounted at the end.
    sb = sandbox_factory()
    image = make_image("ext2", 8)
    (sb.tmp / "mnt").mkdir()
    script = f"""
import fcntl, os
control = os.open("/dev/loop-control", os.O_RDWR)
number = fcntl.ioctl(control, 0x4C82)          # LOOP_CTL_GET_FREE
loop = os.open(f"/dev/loop{{number}}", os.O_RDWR)
image = os.open("{image}", os.O_RDWR)
fcntl.ioctl(loop, 0x4C00, image)               # LOOP_SET_FD
print(f"/dev/loop{{number}}")
"""
    device = sb.run(["python3", "-c", script]).stdout.strip()
    assert device.startswith("/dev/loop")
    sys_mount(sb, device, sb.tmp / "mnt", "ext2")
    assert sb.close() == []
    assert bound_loops_under(sb.root) == []


def test_proc_files_are_bound_over_a_private_proc(sandbox_factory):
    table = "nodev\tsysfs\n\text2\nnodev\tfrobfs\n"
    sb = sandbox_factory(proc_files={"filesystems": table})
    assert sb.run(["cat", "/proc/filesystems"]).stdout == table
    # The rest is a real proc of the sandbox's own PID namespace.
    assert sb.run(["sh", "-c", "echo $$"]).stdout.strip().isdigit()
    pids = [p for p in sb.run(["ls", "/proc"]).stdout.split() if p.isdigit()]
    assert "1" in pids and len(pids) < 10
    assert sb.run(["cat", "/proc/1/comm"]).stdout == "sandbox\n"


def test_proc_replace_holds_exactly_the_given_files(sandbox_factory):
    files = {"partitions": "major minor  #blocks  name\n\n   7        0      8192 loop0\n",
             "evms/volumes": "1 2 3 /dev/evms/x\n", "version": "Linux version 2.6.99\n"}
    sb = sandbox_factory(proc_replace=files)
    found = sb.run(["find", "/proc", "-type", "f"]).stdout.split()
    assert sorted(found) == sorted("/proc/" + name for name in files)
    for name, text in files.items():
        assert sb.run(["cat", "/proc/" + name]).stdout == text
    assert sb.run(["test", "-e", "/proc/self"]).returncode == 1
    # The harness still sees the sandbox's mounts from outside.
    assert sb.find_mount("/proc")["fstype"] == "tmpfs"


def test_dev_replace_holds_basic_and_chosen_nodes(sandbox_factory):
    sb = sandbox_factory(dev_nodes=["loop3", ("sdz", "b", 8, 240),
                                    {"name": "mapper/vol", "type": "b", "major": 253,
                                     "minor": 1, "mode": 0o600}])
    listing = sb.run(["find", "/dev", "-mindepth", "1", "-not", "-type", "d"]).stdout.split()
    assert sorted(listing) == sorted(
        ["/dev/" + n for n in ("null", "zero", "full", "random", "urandom", "tty", "loop3",
                               "sdz", "mapper/vol")])
    described = sb.run(["stat", "-c", "%F %t:%T %a", "/dev/loop3", "/dev/sdz",
                        "/dev/mapper/vol", "/dev/null"]).stdout.splitlines()
    assert described == ["block special file 7:3 660", "block special file 8:f0 660",
                         "block special file fd:1 600", "character special file 1:3 666"]
    assert sb.run(["sh", "-c", "echo x > /dev/null"]).returncode == 0


def test_network_namespace_has_only_loopback_up(sandbox_factory):
    sb = sandbox_factory(net=True)
    interfaces = [line.split(":")[0].strip()
                  for line in sb.run(["cat", "/proc/net/dev"]).stdout.splitlines()[2:]]
    assert interfaces == ["lo"]
    # A server inside answers on 127.0.0.1 inside and is not there outside.
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    server = sb.spawn(["python3", "-c", f"""
import socket
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", {port})); s.listen(1); print("up", flush=True)
c, _ = s.accept(); c.sendall(b"hello"); c.close()
"""])
    assert server.stdout.readline() == "up\n"
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection(("127.0.0.1", port), timeout=5).close()
    client = sb.run(["python3", "-c", f"""
import socket
print(socket.create_connection(("127.0.0.1", {port}), timeout=5).recv(5).decode())
"""])
    assert client.stdout == "hello\n"


def test_restricted_caller_runs_setuid_root_as_tester(sandbox_factory):
    sb = sandbox_factory(setuid={"ident": IDENT})
    ident = sb.run(["ident"], uid=TESTER_UID)
    assert ident.stdout.splitlines() == [f"ruid {TESTER_UID}", "euid 0",
                                         f"rgid {TESTER_GID}", f"egid {TESTER_GID}",
                                         f"groups {TESTER_GID}"]
    # The command's copy is made the same way: root's, 04755, same bytes, on
    # a mount that honours set-user-ID bits.
    copy = sb.setuid["mount"]
    assert sb.run(["stat", "-c", "%u %g %a", copy]).stdout == "0 0 4755\n"
    assert sb.run(["cmp", copy, MOUNT]).returncode == 0
    assert "nosuid" not in sb.find_mount(copy.parent)["options"].split(",")
    # Programs without a copy simply run as the ordinary user.
    assert sb.run(["id", "-u", "-n"], uid=TESTER_UID).stdout == "tester\n"
    assert sb.run(["id", "-u"]).stdout == "0\n"


def test_sbin_overlay_adds_helpers_and_hides_the_hosts(sandbox_factory):
    helper = "#!/bin/sh\necho helper \"$@\"\n"
    sb = sandbox_factory(sbin={"mount.frob": helper})
    assert sb.run(["/sbin/mount.frob", "a", "b"]).stdout == "helper a b\n"
    listing = sb.run(["sh", "-c", "ls /sbin | grep '^mount\\.'"]).stdout.split()
    assert listing == ["mount.frob"]
    sb.write_sbin("mount.later", "#!/bin/sh\nexit 3\n")
    assert sb.run(["/sbin/mount.later"]).returncode == 3
    assert not os.path.lexists("/sbin/mount.frob")
    assert not os.path.lexists("/sbin/mount.later")


def test_small_etc_fills_up(sandbox_factory):
    sb = sandbox_factory(etc_size="128k", etc={"fstab": "# seeded\n"})
    assert sb.read_etc("fstab") == "# seeded\n"
    full = sb.run(["sh", "-c", "head -c 1048576 /dev/zero > /etc/big"])
    assert full.returncode != 0 and "No space left" in full.stderr


@pytest.mark.parametrize("script, expected", [
    ("exit 0", 0),
    ("exit 7", 7),
    ("kill -TERM $$", -signal.SIGTERM),
    ("kill -SEGV $$", -signal.SIGSEGV),
])
def test_run_reports_status_and_signals(sandbox, script, expected):
    assert sandbox.run(["sh", "-c", script]).returncode == expected


def test_run_environment_input_and_cwd(sandbox):
    result = sandbox.run(["sh", "-c", "cat; echo \"$FOO|${LC_ALL-unset}\"; pwd"],
                         env={"FOO": "bar", "LC_ALL": None}, input="in\n", cwd=sandbox.tmp)
    assert result.stdout == f"in\nbar|unset\n{sandbox.tmp}\n"
    missing = sandbox.run(["/nonexistent/program"])
    assert missing.returncode == 127 and "nonexistent" in missing.stderr


def test_signals_reach_a_spawned_program(sandbox):
    process = sandbox.spawn(["sh", "-c", "trap 'echo got; exit 5' USR1; echo ready; "
                                         "while :; do sleep 0.05; done"])
    assert process.stdout.readline() == "ready\n"
    process.send_signal(signal.SIGUSR1)
    assert process.wait(timeout=10) == 5
    assert process.stdout.read() == "got\n"


def test_mountinfo_unescapes_and_umount_goes_through_the_harness(sandbox):
    odd = sandbox.tmp / "a dir\twith\\odd"
    odd.mkdir()
    sys_mount(sandbox, "src with space", odd, "tmpfs", data="size=1m")
    entry = sandbox.find_mount(odd)
    assert entry["source"] == "src with space"
    assert entry["fstype"] == "tmpfs" and "size=1024k" in entry["super_options"]
    sandbox.umount(odd)
    assert sandbox.find_mount(odd) is None
    with pytest.raises(OSError):
        sandbox.umount(odd)


def test_a_wrong_target_does_not_run_on_the_host():
    tool = BUILD / "tests" / "harness" / "sandbox"
    result = subprocess.run([str(tool), "exec", "--target", str(os.getpid()), "--", "true"],
                            capture_output=True, text=True)
    assert result.returncode == 1 and "not a sandbox holder" in result.stderr


@pytest.mark.parametrize("kind, offset, magic", [
    ("ext2", 1080, b"\x53\xef"),
    ("ext4", 1080, b"\x53\xef"),
    ("xfs", 0, b"XFSB"),
    ("vfat", 510, b"\x55\xaa"),
    ("swap", 4086, b"SWAPSPACE2"),
])
def test_make_image_writes_the_file_system_asked_for(make_image, kind, offset, magic):
    image = make_image(kind, 16, label="lbl")
    with open(image, "rb") as f:
        f.seek(offset)
        assert f.read(len(magic)) == magic


def test_a_timed_out_program_is_ended(sandbox):
    pid_ns = os.stat(f"/proc/{sandbox.pid}/ns/pid").st_ino
    with pytest.raises(subprocess.TimeoutExpired):
        sandbox.run(["sleep", "100"], timeout=1)
    deadline = time.monotonic() + 10
    while len(namespace_members(pid_ns)) > 1 and time.monotonic() < deadline:
        time.sleep(0.05)
    assert namespace_members(pid_ns) == [sandbox.pid]


def test_private_run_is_empty_and_stays_inside(sandbox_factory):
    sb = sandbox_factory(private_run=True)
    # Nothing of the host's: only the directory of the built commands.
    assert sb.run(["ls", "-A", "/run"]).stdout == "tarnwick-sandbox\n"
    sb.write_file("/run/rpcbind.sock.test", "x")
    assert sb.read_file("/run/rpcbind.sock.test") == "x"
    assert not os.path.exists("/run/rpcbind.sock.test")


def test_every_sandbox_has_a_run_of_its_own(sandbox):
    # No option asked for it: the command's table under /run/tarnwick must
    # never reach the host's /run.
    assert sandbox.run(["ls", "-A", "/run"]).stdout == "tarnwick-sandbox\n"
    inside = sandbox.run(["stat", "-c", "%d %i", "/run"]).stdout.split()
    host = os.stat("/run")
    assert (int(inside[0]), int(inside[1])) != (host.st_dev, host.st_ino)
    sandbox.write_file("/run/written-inside", "x")
    assert sandbox.read_file("/run/written-inside") == "x"
    assert not os.path.exists("/run/written-inside")


def test_loop_detach_releases_a_harness_binding(sandbox, make_image):
    device = sandbox.loop_attach(make_image("zero", 4), read_only=True)
    assert sandbox.run(["blockdev", "--getro", device]).stdout == "1\n"
    sandbox.loop_detach(device)
    deadline = time.monotonic() + 10
    while bound_loops_under(sandbox.root) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert bound_loops_under(sandbox.root) == []
    with pytest.raises(ValueError):
        sandbox.loop_detach(device)


def test_loop_add_makes_a_free_device_of_the_tests_own(sandbox_factory, make_image):
    sb = sandbox_factory()
    before = set(os.listdir("/sys/block"))
    device = sb.loop_add()
    name = os.path.basename(device)
    assert name not in before and stat.S_ISBLK(os.stat(device).st_mode)
    assert int(name[len("loop"):]) >= 4096
    assert not os.path.exists(f"/sys/block/{name}/loop/backing_file")
    # The command can take it, and the test's teardown removes it even
    # while it is still mounted.
    (sb.tmp / "mnt").mkdir()
    mounted = sb.mount("-o", f"loop={device}", str(make_image("ext2", 8)), str(sb.tmp / "mnt"))
    assert mounted.returncode == 0, mounted.stderr
    assert sb.find_mount(sb.tmp / "mnt")["source"] == device
    assert sb.close() == []
    assert not os.path.exists(f"/sys/block/{name}")


TRY = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "try"
TRY_ENV = {**os.environ, "TARNWICK_BUILD": str(BUILD)}


# A bare binding, as a program other than the command makes one: LOOP_CTL_GET_FREE,
# then LOOP_SET_FD of the file named.
BIND_BARE = ("import fcntl, os, sys; c = os.open(\"/dev/loop-control\", os.O_RDWR); "
             "n = fcntl.ioctl(c, 0x4C82); l = os.open(f\"/dev/loop{n}\", os.O_RDWR); "
             "fcntl.ioctl(l, 0x4C00, os.open(sys.argv[1], os.O_RDWR))")


def try_dirs():
    """What a run of scripts/try could leave: its folders in the build tree
    (where it keeps its files) and in /tmp (where it kept them once)."""
    return ({p for p in os.listdir("/tmp") if p.startswith("tarnwick-try-")} |
            {p for p in os.listdir(BUILD) if p.startswith("try.")})


def host_mounts():
    return sorted((m["mount_point"], m["source"], m["fstype"])
                  for m in parse_mountinfo(pathlib.Path("/proc/self/mountinfo").read_text()))


def run_try(*argv, **kwargs):
    return subprocess.run([str(TRY), *argv], capture_output=True, text=True, env=TRY_ENV,
                          timeout=300, **kwargs)


@pytest.fixture
def outside_tmp():
    """A directory outside /tmp (which scripts/try replaces inside by its
    own), so that programs inside the try sandbox can reach its files."""
    path = pathlib.Path(tempfile.mkdtemp(prefix="try-test-", dir=BUILD / "tests"))
    yield path
    shutil.rmtree(path)


def test_try_usage():
    result = run_try("--help")
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("usage: scripts/try ")
    for form in ("COMMAND [ARG]...", "--nfs", "--help", "bash -c"):
        assert form in result.stdout
    wrong = run_try("--frobnicate")
    assert wrong.returncode == 2
    assert wrong.stderr.startswith("scripts/try: unknown option --frobnicate\n"
                                   "usage: scripts/try ") and wrong.stdout == ""


def test_try_runs_its_arguments_inside_then_shows_what_is_mounted():
    before = try_dirs()
    script = ("stat -L -c '%n %d:%i' \"$(command -v mount)\" \"$(command -v umount)\"; "
              "grep -c ' /etc overlay ' /proc/mounts; "
              "test -s /etc/mtab || echo mtab-empty; "
              "mount -t tmpfs -o size=1m none /mnt; exit 4")
    result = run_try("sh", "-c", script)
    assert result.returncode == 4, result.stderr
    lines = result.stdout.splitlines()
    assert lines[:4] == [f"{COMMANDS_DIR}/mount {identity(MOUNT)}",
                         f"{COMMANDS_DIR}/umount {identity(UMOUNT)}", "1", "mtab-empty"]
    # The sandbox is gone once the script returns: it shows what the
    # command left mounted first.
    assert lines[4:] == ["", "# mount", "none on /mnt type tmpfs (rw,size=1m)", "",
                         "# cat /etc/mtab", "none /mnt tmpfs rw,size=1m 0 0", ""]
    assert try_dirs() == before


def test_try_has_its_own_dev_and_tmp():
    host_disks = sorted(name for name in os.listdir("/dev")
                        if stat.S_ISBLK(os.stat("/dev/" + name).st_mode)
                        and os.major(os.stat("/dev/" + name).st_rdev) != 7)
    host_loops = sorted(name for name in os.listdir("/dev")
                        if name.startswith("loop") and name[4:].isdigit())
    # The host's disks are not there to be mounted by mistake.
    script = ("find /dev -mindepth 1 -printf '%f %y\\n'; echo tmp: $(ls -A /tmp); "
              "touch /tmp/try-was-here; "
              + "".join(f"mount /dev/{disk} /mnt; " for disk in host_disks[:2]))
    result = run_try("sh", "-c", script)
    listing = dict(line.split() for line in result.stdout.split("\n\n")[0].splitlines()
                   if not line.startswith("tmp:"))
    wanted = {name: "c" for name in ("null", "zero", "full", "random", "urandom", "tty",
                                      "loop-control")}
    wanted.update({name: "b" for name in host_loops})
    assert listing == wanted
    assert "\ntmp:\n" in result.stdout
    assert not os.path.exists("/tmp/try-was-here")
    for disk in host_disks[:2]:
        assert f"mount: special device /dev/{disk} does not exist" in result.stderr


def test_try_has_its_own_run():
    host = os.stat("/run")
    script = "ls -A /run; echo end; stat -c '%d %i' /run; touch /run/try-was-here"
    result = run_try("sh", "-c", script)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[:2] == ["tarnwick-sandbox", "end"]
    device, inode = (int(word) for word in lines[2].split())
    assert (device, inode) != (host.st_dev, host.st_ino)
    assert not os.path.exists("/run/try-was-here")


def test_try_releases_every_loop_bound_inside_and_no_other(outside_tmp, sandbox_factory,
                                                           make_image):
    mounts_before = host_mounts()
    mounted = make_filesystem_image(outside_tmp, "ext2", 8)
    bare = make_filesystem_image(outside_tmp, "zero", 4)
    # Bound inside: an image mounted through the loop option, a bare binding
    # of another image, and one on the sandbox's own /tmp.
    script = f"""
mount -o loop {mounted} /mnt || exit 1
python3 -c '{BIND_BARE}' {bare} || exit 1
mkfs.ext2 -q /tmp/own.img 4M >/dev/null && mount -o loop /tmp/own.img /media || exit 1
echo ready
read line
"""
    # Its own session: should the test fail half-way, the whole run gets the
    # signal (a signal to the script alone waits for the program inside).
    process = subprocess.Popen([str(TRY), "sh", "-c", script], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                               env=TRY_ENV, start_new_session=True)
    try:
        assert process.stdout.readline() == "ready\n"
        inside = [(d, f) for d, f in bound_loops()
                  if f in (str(mounted), str(bare), "/tmp/own.img")]
        assert len(inside) == 3, inside
        # Meanwhile another program binds and mounts an image of its own.
        other = sandbox_factory()
        (other.tmp / "mnt").mkdir()
        device = other.loop_attach(make_image("ext2", 8))
        sys_mount(other, device, other.tmp / "mnt", "ext2")
        out, err = process.communicate("go\n", timeout=120)
    finally:
        if process.poll() is None:
            os.killpg(process.pid, signal.SIGTERM)
            process.communicate(timeout=120)
    assert process.returncode == 0, err
    assert "/tmp/own.img /media ext2 rw,loop=" in out
    assert [binding for binding in bound_loops() if binding in inside] == []
    assert bound_loops_under(outside_tmp) == []
    # The other program's binding is its own to release.
    assert [d for d, _ in bound_loops_under(other.root)] == [device]
    assert host_mounts() == mounts_before


# Makes and removes one loop device over and over, so that its /dev node
# comes and goes while scripts/try lists /dev; removes it when told to stop.
LOOP_RACER = """
import fcntl, os, signal, sys, time
number = int(sys.argv[1])
signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
control = os.open("/dev/loop-control", os.O_RDWR)
print("racing", flush=True)
try:
    while True:
        for request in (0x4C80, 0x4C81):        # LOOP_CTL_ADD, LOOP_CTL_REMOVE
            try:
                fcntl.ioctl(control, request, number)
            except OSError:
                pass
            time.sleep(0.003)
finally:
    try:
        fcntl.ioctl(control, 0x4C81, number)
    except OSError:
        pass
"""


def test_try_starts_while_a_loop_node_comes_and_goes():
    # A node listed for the sandbox's /dev may be gone a moment later: it is
    # left out, never the end of the run.
    number = next(n for n in range(12345, 13000) if not os.path.exists(f"/sys/block/loop{n}"))
    racer = subprocess.Popen(["/usr/bin/python3", "-c", LOOP_RACER, str(number)],
                             stdout=subprocess.PIPE, text=True)
    try:
        assert racer.stdout.readline() == "racing\n"
        # Fifty starts: enough for a listing that trips on the node to fail
        # (one start in fifteen did), few enough that the teardowns, which
        # release every unmounted loop binding made meanwhile, rarely meet
        # another suite's on this machine.
        failures = []
        for _ in range(50):
            result = run_try("true")
            if result.returncode != 0:
                failures.append(result.stderr)
    finally:
        # A removal can take long while the machine makes and drops many
        # namespaces (the kernel waits for RCU): the racer ends after it.
        racer.terminate()
        racer.wait(timeout=120)
    assert failures == []
    deadline = time.monotonic() + 60
    while os.path.exists(f"/sys/block/loop{number}") and time.monotonic() < deadline:
        time.sleep(0.1)
    assert not os.path.exists(f"/sys/block/loop{number}")


def test_try_demonstration_leaves_the_host_alone():
    mounts_before = host_mounts()
    before = try_dirs()
    result = run_try()
    assert result.returncode == 0, result.stderr
    assert "# mount -t tmpfs" in result.stdout
    # The loop mount and the mount by label, listed with the label.
    assert ",loop=/dev/loop" in result.stdout
    assert "type ext4 (rw) [tarnwick-demo]" in result.stdout
    assert not [d for d, f in bound_loops() if f == "/tmp/demo.img"]
    assert host_mounts() == mounts_before
    assert try_dirs() == before


WHICH = "for c in mount umount; do stat -L -c '%n %d:%i' \"$(command -v $c)\"; done"


def test_path_inside_finds_the_built_commands(sandbox):
    found = sandbox.run(["sh", "-c", WHICH])
    assert found.stdout.splitlines() == [f"{COMMANDS_DIR}/mount {identity(MOUNT)}",
                                         f"{COMMANDS_DIR}/umount {identity(UMOUNT)}"]
    # Read-only: nothing inside can change the build through them.
    written = sandbox.run(["sh", "-c", f"echo x > {COMMANDS_DIR}/mount"])
    assert written.returncode != 0 and "Read-only file system" in written.stderr


@pytest.mark.parametrize("search, refusal", [
    (COMMANDS_DIR, None),
    ("{tmp}/link:" + COMMANDS_DIR, None),          # a link to the very file is that file
    ("{tmp}/not-executable:" + COMMANDS_DIR, None),  # skipped, as execvp skips it
    ("{tmp}/copy:" + COMMANDS_DIR, "mount on PATH inside the sandbox is {tmp}/copy/mount, "
                                   "not {mount}: refusing to run anything"),
    ("/nonexistent:", "no mount on PATH (/nonexistent:) inside the sandbox, where {mount} "
                      "was to be: refusing to run anything"),
])
def test_check_commands_accepts_only_the_very_file(sandbox, search, refusal):
    for name in ("link", "not-executable", "copy"):
        (sandbox.tmp / name).mkdir(exist_ok=True)
    os.symlink(MOUNT, sandbox.tmp / "link" / "mount")
    shutil.copy(MOUNT, sandbox.tmp / "not-executable" / "mount")
    os.chmod(sandbox.tmp / "not-executable" / "mount", 0o644)
    shutil.copy(MOUNT, sandbox.tmp / "copy" / "mount")   # the same bytes, another file
    search = search.format(tmp=sandbox.tmp)
    checked = subprocess.run([str(SANDBOX_TOOL), "check-commands", "--target", str(sandbox.pid),
                              "--path", search, f"mount={MOUNT}", f"umount={UMOUNT}"],
                             capture_output=True, text=True)
    if refusal is None:
        assert (checked.returncode, checked.stderr) == (0, "")
    else:
        assert checked.returncode == 1
        assert checked.stderr.splitlines()[0] == "sandbox: " + refusal.format(
            tmp=sandbox.tmp, mount=MOUNT)


def copy_checkout(top):
    """The source tree (no build folder, no repository) copied into `top`."""
    def skipped(directory, names):
        at_top = pathlib.Path(directory) == SOURCE
        return [n for n in names if n in (".git", "__pycache__", ".pytest_cache")
                or (at_top and n.startswith("build"))]
    shutil.copytree(SOURCE, top, ignore=skipped, symlinks=True)
    return top


SOURCE = pathlib.Path(__file__).resolve().parents[2]


def test_a_checkout_under_tmp_runs_only_its_own_commands():
    # /tmp inside scripts/try's sandbox is its own: a checkout there is out
    # of sight inside, yet its commands must be the ones that run.
    top = pathlib.Path(tempfile.mkdtemp(prefix="tarnwick-checkout-", dir="/tmp"))
    try:
        checkout = copy_checkout(top / "tarnwick")
        build = checkout / "build"
        env = {k: v for k, v in os.environ.items() if k != "TARNWICK_BUILD"}
        tried = subprocess.run([str(checkout / "scripts" / "try"), "sh", "-c",
                                WHICH + "; mount -t tmpfs -o size=1m none /mnt"],
                               capture_output=True, text=True, env=env, timeout=900)
        assert tried.returncode == 0, tried.stderr
        assert f"scripts/try: building… ({build})" in tried.stderr
        assert tried.stdout.splitlines()[:2] == [
            f"{COMMANDS_DIR}/mount {identity(build / 'mount')}",
            f"{COMMANDS_DIR}/umount {identity(build / 'umount')}"]
        assert "none on /mnt type tmpfs (rw,size=1m)" in tried.stdout

        # The suite's own sandbox, from the copy and with its build.
        suite = [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider",
                 "tests/scenario/test_sandbox.py::test_path_inside_finds_the_built_commands"]
        suite_env = dict(env, TARNWICK_BUILD=str(build))
        ran = subprocess.run(suite, cwd=checkout, capture_output=True, text=True,
                             env=suite_env, timeout=300)
        assert ran.returncode == 0, ran.stdout + ran.stderr

        # A command PATH cannot run (no execute bit) is passed over for the
        # next mount on PATH: both refuse to run anything then.
        os.chmod(build / "mount", 0o644)
        refused = subprocess.run([str(checkout / "scripts" / "try"), "sh", "-c", "echo ran"],
                                 capture_output=True, text=True, env=env, timeout=300)
        assert refused.returncode == 1 and "ran" not in refused.stdout
        assert "refusing to run anything" in refused.stderr
        assert (f"scripts/try: the sandbox would not run {build}/mount and {build}/umount; "
                "nothing was run") in refused.stderr
        ran = subprocess.run(suite, cwd=checkout, capture_output=True, text=True,
                             env=suite_env, timeout=300)
        assert ran.returncode != 0
        assert "the sandbox would not run the built commands; nothing was run" in ran.stdout
        assert "refusing to run anything" in ran.stdout
    finally:
        shutil.rmtree(top)


def test_restricted_mount_copy_itself_runs_with_effective_root(sandbox):
    # The command waits on a named pipe where it looks for its tables, which
    # holds it still long enough to read its credentials from outside.
    for name in ("fstab", "mtab"):
        sandbox.remove_etc(name)
        assert sandbox.run(["mkfifo", "-m", "644", f"/etc/{name}"]).returncode == 0
    pid_ns = os.stat(f"/proc/{sandbox.pid}/ns/pid").st_ino
    process = sandbox.spawn(["mount", "/nowhere"], uid=TESTER_UID)
    credentials = None
    deadline = time.monotonic() + 20
    while credentials is None and time.monotonic() < deadline:
        for pid in namespace_members(pid_ns):
            try:
                status = pathlib.Path(f"/proc/{pid}/status").read_text()
                exe = os.readlink(f"/proc/{pid}/exe")
            except OSError:
                continue
            if exe == str(sandbox.setuid["mount"]) and "\nState:\tS" in status:
                credentials = {line.split(":")[0]: line.split()[1:]
                               for line in status.splitlines()
                               if line.startswith(("Uid:", "Gid:"))}
        time.sleep(0.05)
    process.send_signal(signal.SIGTERM)
    process.wait(timeout=20)
    assert credentials == {"Uid": [str(TESTER_UID), "0", "0", "0"],
                           "Gid": [str(TESTER_GID)] * 4}


SETNS_AND_WAIT = """
import ctypes, os, sys
libc = ctypes.CDLL(None, use_errno=True)
fd = os.open(f"/proc/{sys.argv[1]}/ns/mnt", os.O_RDONLY)
if libc.setns(fd, 0x00020000) != 0:        # CLONE_NEWNS
    sys.exit(os.strerror(ctypes.get_errno()))
print("joined", flush=True)
sys.stdin.read()
"""


def test_teardown_fails_when_something_stays_behind(sandbox_factory, make_image):
    # A process that joined only the mount namespace outlives the holder and
    # keeps the mounted image's loop device busy: both must be reported.
    sb = sandbox_factory(teardown_patience_ms=500)
    (sb.tmp / "mnt").mkdir()
    device = sb.loop_attach(make_image("ext2", 8))
    sys_mount(sb, device, sb.tmp / "mnt", "ext2")
    lingering = subprocess.Popen(["/usr/bin/python3", "-c", SETNS_AND_WAIT, str(sb.pid)],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert lingering.stdout.readline() == "joined\n"
        problems = "\n".join(sb.close())
    finally:
        lingering.communicate("")
    assert f"process {lingering.pid} is still in the sandbox" in problems
    assert f"loop device {device} still bound" in problems
