# SPDX-License-Identifier: MIT
"""Fixtures that run the built command inside a throwaway sandbox.

Every scenario test that touches a system path goes through a `Sandbox`: a
private mount, PID and (optionally) network namespace held by the tool
build*/tests/harness/sandbox, with an overlay on /etc whose writable layer
belongs to the test. When the sandbox ends, every mount in it is gone, every
loop device bound to a file of the test is detached and no process of it is
left; a teardown that finds otherwise fails the test.

Fixtures:
  sandbox            a started sandbox with the default options
  sandbox_factory    sandbox_factory(**options) -> a started Sandbox
  make_image         make_image(kind, size_mb, label=None, ...) -> Path

A Sandbox `sb` (see the methods for details; inside, PATH begins with
COMMANDS_DIR, where the built mount and umount are bound):
  sb.tmp                     scratch directory, same path inside and outside
  sb.run(argv, uid=None, gid=None, env=None, input=None, timeout=60, cwd="/")
  sb.mount(*argv, **kw)      sb.run(["mount", *argv], **kw)
  sb.unmount(*argv, **kw)    sb.run(["umount", *argv], **kw): the built umount
  sb.spawn(argv, ...)        Popen; TERM/INT/HUP/QUIT/USR1/USR2 reach argv
  sb.write_etc/read_etc/etc_symlink/remove_etc(name, ...)
  sb.write_file/read_file/symlink/remove(path, ...)   /etc, sb.tmp, an
                             overlaid /sbin or a private /run only
  sb.write_sbin(name, text)  with the sbin option
  sb.mountinfo(), sb.find_mount(path), sb.umount(path, lazy=False)
  sb.loop_attach(image, read_only=False) -> "/dev/loopN", sb.loop_detach(dev)
  sb.loop_attach_partitioned(image, [(number, start, length)]) -> "/dev/loopN"
  sb.loop_add() -> "/dev/loopN"   a new free loop device of the test's own,
                             removed again when the sandbox closes
  sb.make_image(kind, size_mb, label=None, ...)
  sb.setuid[name]            path of a set-user-ID copy inside ("mount", "umount")
  sb.pid, sb.root, sb.state  holder process, test directory, this sandbox's
  sb.close()                 ends it early; returns the problems found
  kernel_path                "context" or "old-kernel": how the command
                             reaches the kernel (KERNEL_PATHS below)
  kernel_says(*lines)        what the command adds under its diagnosis for
                             these kernel lines on the sandbox's path

Options of sandbox_factory (all optional):
  etc={"fstab": "..."}       initial /etc files (mtab and fstab start empty)
  etc_size="256k"            the writable /etc layer is a tmpfs of that size
  proc_files={"filesystems": "..."}  files bound over the real /proc entries
  proc_replace={"partitions": "...", "evms/volumes": "..."}
                             /proc is a tmpfs holding exactly these files
  dev_replace=True           /dev is a tmpfs holding only null, zero, full,
                             random, urandom, tty and the dev_nodes
  dev_nodes=["loop0", ("sdz", "b", 8, 240), {"name": ..., "type": "b",
             "major": 7, "minor": 3, "mode": 0o660}]   (implies dev_replace)
  net=True                   private network namespace, loopback up
  private_run=True           kept for older callers: every sandbox has a
                             private tmpfs on /run, which holds COMMANDS_DIR
                             and the command's own table under
                             /run/tarnwick, and may be written through the
                             harness
  sbin={"mount.foo": "#!/bin/sh\\n..."}   programs overlaid on /sbin (the
                             host's own /sbin/mount.* and /sbin/umount.*
                             helpers are hidden then)
  setuid={"name": "/path/to/program"}  extra root-owned set-user-ID copies
                             that run(["name", ...], uid=...) executes
  bind_commands=True         the built mount and umount bound over /bin/mount,
                             /usr/bin/mount, /bin/umount and /usr/bin/umount,
                             for programs that call those paths (FUSE file
                             systems, fusermount3); checked by device and
                             inode from inside before the sandbox is handed
                             out (SYSTEM_COMMANDS below)
  teardown_patience_ms=N     how long teardown waits for processes and loop
                             devices to go before it fails (default 10 s)
  refuse=["fsopen=ENOSYS"]   every run of the command goes through
                             SYSCALL_REFUSER with these rules (the factory
                             sets the rules of the test's kernel_path); a
                             rule "release=TEXT" makes uname(2) tell that
                             kernel release (OLD_NFS_KERNEL)
"""

import fcntl
import hashlib
import os
import pathlib
import select
import shutil
import signal
import stat
import subprocess
import tempfile
import time

import pytest

from mount_tables import parse_mountinfo

SOURCE_ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("TARNWICK_BUILD", SOURCE_ROOT / "build")).resolve()
SANDBOX_TOOL = BUILD / "tests" / "harness" / "sandbox"
MOUNT = BUILD / "mount"
UMOUNT = BUILD / "umount"
# Runs a program with chosen system calls refused (tests/tools/syscall_refuser.cpp).
SYSCALL_REFUSER = BUILD / "tests" / "tools" / "syscall_refuser"
# Runs a hook between two system calls of a traced program (tests/tools/syscall_hook.cpp).
SYSCALL_HOOK = BUILD / "tests" / "tools" / "syscall_hook"

# How the command reaches the kernel. "context": as built, through the
# file-system context calls and LOOP_CONFIGURE where this kernel has them.
# "old-kernel": as on a kernel before 5.2, which answers fsopen with ENOSYS
# and the loop driver's LOOP_CONFIGURE (0x4C0A) with EINVAL, so that the
# command falls back to mount(2) and LOOP_SET_FD/LOOP_SET_STATUS64.
# TARNWICK_KERNEL_PATH chooses it for a whole run; a test module may
# override the `kernel_path` fixture.
KERNEL_PATHS = {
    "context": [],
    "old-kernel": ["fsopen=ENOSYS", "ioctl@1==0x4C0A=EINVAL"],
}

# A kernel release before 2.6.23, whose NFS client reads only the binary
# mount records: the command then speaks the MOUNT protocol itself.
OLD_NFS_KERNEL = "release=2.6.22"

# The static command's smoke test runs only where scripts/test names it.
collect_ignore = [] if os.environ.get("TARNWICK_STATIC_MOUNT") else ["test_static_command.py"]

TESTER_UID = 4242
TESTER_GID = 4242
TESTER_NAME = "tester"

BASE_ENV = {
    "PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
    "LC_ALL": "C",
}
# Inside, the built mount and umount are bound into a directory of the
# sandbox's own, first on PATH, so that a program that runs "mount" finds
# them wherever the build lies; every sandbox checks by device and inode
# that PATH finds these very files before anything runs in it.
COMMANDS_DIR = "/run/tarnwick-sandbox/bin"
INSIDE_PATH = COMMANDS_DIR + ":" + BASE_ENV["PATH"]

# Character and block numbers of the nodes a replaced /dev may name.
KNOWN_NODES = {
    "null": ("c", 1, 3, 0o666),
    "zero": ("c", 1, 5, 0o666),
    "full": ("c", 1, 7, 0o666),
    "random": ("c", 1, 8, 0o666),
    "urandom": ("c", 1, 9, 0o666),
    "tty": ("c", 5, 0, 0o666),
    "loop-control": ("c", 10, 237, 0o660),
    "fuse": ("c", 10, 229, 0o666),
}
BASIC_NODES = ["null", "zero", "full", "random", "urandom", "tty"]

# The paths at which other programs call the system's mount and umount; with
# bind_commands the built ones stand there.
SYSTEM_COMMANDS = {"/bin/mount": "mount", "/usr/bin/mount": "mount",
                   "/bin/umount": "umount", "/usr/bin/umount": "umount"}

LOOP_CLR_FD = 0x4C01

READY_TIMEOUT = 30
TEARDOWN_TIMEOUT = 60


def bound_loops():
    """[(device, backing file)] of every bound loop device."""
    found = []
    try:
        names = os.listdir("/sys/block")
    except OSError:
        return found
    for name in names:
        if not name.startswith("loop"):
            continue
        try:
            with open(f"/sys/block/{name}/loop/backing_file") as f:
                found.append((f"/dev/{name}", f.read().rstrip("\n")))
        except OSError:
            continue
    return found


def bound_loops_under(directory):
    """[(device, backing file)] of the loop devices backed by files under
    `directory`."""
    prefix = str(directory).rstrip("/") + "/"
    return [(device, backing) for device, backing in bound_loops()
            if backing.startswith(prefix)]


def tree_snapshot(top):
    """Every entry under `top` by path: type and mode, owner, and the
    contents' digest or the link's target."""
    seen = {}
    for directory, dirs, files in os.walk(top):
        for name in dirs + files:
            path = os.path.join(directory, name)
            st = os.lstat(path)
            if stat.S_ISLNK(st.st_mode):
                body = os.readlink(path)
            elif stat.S_ISREG(st.st_mode):
                with open(path, "rb") as f:
                    body = hashlib.sha256(f.read()).hexdigest()
            else:
                body = None
            seen[path] = (st.st_mode, st.st_uid, st.st_gid, body)
    return seen


def _node_line(node):
    if isinstance(node, str):
        name = node
        if name in KNOWN_NODES:
            kind, major, minor, mode = KNOWN_NODES[name]
        elif name.startswith("loop") and name[4:].isdigit():
            kind, major, minor, mode = "b", 7, int(name[4:]), 0o660
        else:
            st = os.stat("/dev/" + name)
            if stat.S_ISBLK(st.st_mode):
                kind = "b"
            elif stat.S_ISCHR(st.st_mode):
                kind = "c"
            else:
                raise ValueError(f"/dev/{name} is not a device node")
            major, minor = os.major(st.st_rdev), os.minor(st.st_rdev)
            mode = stat.S_IMODE(st.st_mode)
    elif isinstance(node, dict):
        name = node["name"]
        kind, major, minor = node["type"], node["major"], node["minor"]
        mode = node.get("mode", 0o660)
    else:
        name, kind, major, minor, *rest = node
        mode = rest[0] if rest else 0o660
    if kind not in ("b", "c") or ".." in name or name.startswith("/"):
        raise ValueError(f"bad device node {node!r}")
    return f"dev_node\t{name}\t{kind}\t{major}\t{minor}\t{mode:o}"


def _seed_user_db(upper):
    """Host passwd/group plus the ordinary user the restricted tests run as."""
    for name, line in (("passwd", f"{TESTER_NAME}:x:{TESTER_UID}:{TESTER_GID}:"
                                  f"{TESTER_NAME}:/nonexistent:/bin/sh\n"),
                       ("group", f"{TESTER_NAME}:x:{TESTER_GID}:\n")):
        try:
            text = pathlib.Path("/etc", name).read_text()
        except FileNotFoundError:
            text = ""
        if text and not text.endswith("\n"):
            text += "\n"
        (upper / name).write_text(text + line)
        os.chmod(upper / name, 0o644)


def _whiteout(path):
    os.mknod(path, stat.S_IFCHR | 0o000, os.makedev(0, 0))


class Sandbox:
    """One running sandbox. `tmp` is the test's scratch directory, at the
    same path inside and outside; images and mount points go there. (All
    sandboxes of one test share it; closing one releases every loop device
    bound to a file of the test.)"""

    def __init__(self, test_root, index, etc=None, etc_size=None, proc_files=None,
                 proc_replace=None, dev_replace=False, dev_nodes=None, net=False,
                 private_run=False, sbin=None, setuid=None, teardown_patience_ms=None,
                 refuse=None, bind_commands=False):
        self.root = pathlib.Path(test_root)
        self.tmp = self.root / "scratch"
        self.tmp.mkdir(mode=0o755, exist_ok=True)
        self.state = self.root / f"sandbox{index}"
        self.state.mkdir(mode=0o755)
        self.pid = None
        self._server = None
        self._spawned = []
        self._own_loops = []
        self.net = net
        self._sbin = sbin is not None
        self._private_run = private_run
        self.log_path = self.state / "sandbox.log"
        self.refuse = list(refuse or [])

        # Sandboxes of one test share its scratch directory, so the loop
        # devices released at teardown are those of every file of the test.
        lines = [f"base\t{self.root}"]
        if net:
            lines.append("net")
        if private_run:
            lines.append("run")
        if teardown_patience_ms is not None:
            lines.append(f"patience\t{int(teardown_patience_ms)}")
        self.bind_commands = bind_commands
        if bind_commands:
            built = {"mount": MOUNT, "umount": UMOUNT}
            targets = {}
            for path, name in SYSTEM_COMMANDS.items():
                # /bin may be a link to /usr/bin: each file is bound once.
                targets[os.path.realpath(path)] = built[name]
            for target, source in sorted(targets.items()):
                if not os.path.isfile(target):
                    raise ValueError(f"{target} is no file to bind over")
                lines.append(f"bind_over\t{source}\t{target}")

        upper = self.state / "etc-upper"
        work = self.state / "etc-work"
        upper.mkdir(mode=0o755)
        work.mkdir(mode=0o700)
        os.chmod(upper, stat.S_IMODE(os.stat("/etc").st_mode))
        (upper / "mtab").write_text("")
        (upper / "fstab").write_text("")
        os.chmod(upper / "mtab", 0o644)
        os.chmod(upper / "fstab", 0o644)
        # A host /etc/filesystems would steer type trial: tests start without.
        if os.path.lexists("/etc/filesystems"):
            _whiteout(upper / "filesystems")
        _seed_user_db(upper)
        for name, text in (etc or {}).items():
            path = upper / name
            path.parent.mkdir(parents=True, exist_ok=True)
            if path.exists() or path.is_symlink():
                path.unlink()
            path.write_text(text)
            os.chmod(path, 0o644)
        lines.append(f"etc\t{upper}\t{work}" + (f"\t{etc_size}" if etc_size else ""))

        if sbin is not None:
            sbin_upper = self.state / "sbin-upper"
            sbin_work = self.state / "sbin-work"
            sbin_upper.mkdir(mode=0o755)
            sbin_work.mkdir(mode=0o700)
            real_sbin = pathlib.Path(os.path.realpath("/sbin"))
            for host in [*real_sbin.glob("mount.*"), *real_sbin.glob("umount.*")]:
                _whiteout(sbin_upper / host.name)
            for name, text in sbin.items():
                path = sbin_upper / name
                if os.path.lexists(path):
                    path.unlink()
                path.write_text(text)
                os.chmod(path, 0o755)
            lines.append(f"sbin\t{sbin_upper}\t{sbin_work}")

        if proc_files:
            source = self.state / "proc-files"
            source.mkdir()
            for name, text in proc_files.items():
                if not os.path.exists("/proc/" + name):
                    raise ValueError(f"/proc/{name} does not exist: use proc_replace")
                flat = source / name.replace("/", "_")
                flat.write_text(text)
                lines.append(f"proc_bind\t{name}\t{flat}")
        if proc_replace is not None:
            tree = self.state / "proc-tree"
            tree.mkdir()
            for name, text in proc_replace.items():
                path = tree / name
                path.parent.mkdir(parents=True, exist_ok=True)
                path.write_text(text)
                os.chmod(path, 0o444)
            lines.append(f"proc_tree\t{tree}")

        if dev_replace or dev_nodes:
            lines.append("dev_tree")
            names = set()
            for node in list(BASIC_NODES) + list(dev_nodes or []):
                line = _node_line(node)
                name = line.split("\t")[1]
                if name not in names:
                    names.add(name)
                    lines.append(line)

        for name, source in (("mount", MOUNT), ("umount", UMOUNT)):
            lines.append(f"command\t{name}\t{source}")

        self.setuid = {}
        copies = {"mount": MOUNT, "umount": UMOUNT}
        copies.update(setuid or {})
        for i, (name, source) in enumerate(copies.items()):
            directory = self.state / f"setuid{i}"
            directory.mkdir(mode=0o755)
            lines.append(f"suid\t{directory}\t{name}\t{source}")
            self.setuid[name] = directory / name

        self.config = self.state / "sandbox.conf"
        self.config.write_text("\n".join(lines) + "\n")
        self._start()

    # ---- life cycle -----------------------------------------------------

    def _start(self):
        for program in (SANDBOX_TOOL, MOUNT, UMOUNT):
            if not program.exists():
                pytest.fail(f"{program} is not built (TARNWICK_BUILD={BUILD})")
        with open(self.log_path, "wb") as log:
            self._server = subprocess.Popen(
                [str(SANDBOX_TOOL), "serve", "--config", str(self.config)],
                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=log,
                env=BASE_ENV)
        line = b""
        deadline = time.monotonic() + READY_TIMEOUT
        while not line.endswith(b"\n"):
            left = deadline - time.monotonic()
            ready, _, _ = select.select([self._server.stdout], [], [], max(left, 0))
            if not ready:
                break
            chunk = os.read(self._server.stdout.fileno(), 256)
            if not chunk:
                break
            line += chunk
        words = line.decode().split()
        if len(words) != 2 or words[0] != "ready":
            self._server.kill()
            self._server.wait()
            pytest.fail("the sandbox did not start:\n" + self.log())
        self.pid = int(words[1])
        # Nothing runs in a sandbox whose PATH would find another mount or
        # umount than the built ones (the machine's own, above all).
        checked = self._tool("check-commands", "--target", str(self.pid), "--path", INSIDE_PATH,
                             f"mount={MOUNT}", f"umount={UMOUNT}")
        if checked.returncode != 0:
            problems = self.close()
            pytest.fail("the sandbox would not run the built commands; nothing was run:\n" +
                        checked.stderr.decode(errors="replace") + "\n".join(problems))
        if self.bind_commands:
            self._check_bound_commands()

    def _check_bound_commands(self):
        """Fails the test unless each system path names the built command
        inside, by device and inode, as the programs under test will see it."""
        built = {name: os.stat(path) for name, path in (("mount", MOUNT), ("umount", UMOUNT))}
        result = self.run(["/usr/bin/stat", "-L", "-c", "%n %d %i", *SYSTEM_COMMANDS])
        seen = {}
        for line in result.stdout.splitlines():
            path, dev, ino = line.rsplit(" ", 2)
            seen[path] = (int(dev), int(ino))
        for path, name in SYSTEM_COMMANDS.items():
            want = (built[name].st_dev, built[name].st_ino)
            if seen.get(path) != want:
                self.close()
                pytest.fail(f"{path} inside the sandbox is not the built {name}: "
                            f"{seen.get(path)} != {want}\n{result.stderr}")

    def log(self):
        try:
            return self.log_path.read_text(errors="replace")
        except OSError:
            return ""

    def close(self):
        """Ends the sandbox. Returns a list of problems found (empty: clean)."""
        if self._server is None:
            return []
        problems = []
        if any(process.poll() is None for process in self._spawned):
            # A program whose wrapper (sandbox exec, outside the namespace)
            # dies first is left to the host's init, which reaps such orphans
            # only every second or two, and the teardown waits for it. Ended
            # from inside, the programs are reaped by their wrappers at once.
            self.run(["/bin/sh", "-c", "kill -KILL -1"])
            for process in self._spawned:
                try:
                    process.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    pass
        for process in self._spawned:
            if process.poll() is None:
                process.send_signal(signal.SIGKILL)
        self._server.send_signal(signal.SIGTERM)
        try:
            self._server.wait(timeout=TEARDOWN_TIMEOUT)
        except subprocess.TimeoutExpired:
            self._server.kill()
            self._server.wait()
            problems.append("the sandbox holder did not end")
        for process in self._spawned:
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                problems.append(f"spawned process {process.pid} did not end")
        self._server.stdout.close()
        if self._server.returncode != 0:
            problems.append(f"sandbox teardown status {self._server.returncode}:\n{self.log()}")
        if os.path.exists(f"/proc/{self.pid}"):
            problems.append(f"holder process {self.pid} still exists")
        for entry in parse_mountinfo(pathlib.Path("/proc/self/mountinfo").read_text()):
            if entry["mount_point"].startswith(str(self.root) + "/"):
                problems.append(f"host mount left at {entry['mount_point']}")
        # The devices the test made go once their bindings are released.
        if self._own_loops:
            subprocess.run([str(SANDBOX_TOOL), "loop-release", str(self.root)],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=BASE_ENV)
        for device in self._own_loops:
            removed = self._tool("loop-remove", device)
            if removed.returncode != 0:
                problems.append(f"loop device {device} of the test left: "
                                + removed.stderr.decode(errors="replace").strip())
        self._own_loops = []
        self._server = None
        return problems

    # ---- running things -------------------------------------------------

    def _command(self, argv, uid, gid, env, cwd):
        argv = [os.fspath(a) for a in argv]
        if not argv:
            raise ValueError("empty argv")
        refused = bool(self.refuse) and argv[0] == "mount"
        if uid is not None and gid is None:
            gid = TESTER_GID if uid == TESTER_UID else uid
        if uid is not None and argv[0] in self.setuid:
            argv[0] = str(self.setuid[argv[0]])
        elif argv[0] == "mount":
            argv[0] = str(MOUNT)
        elif argv[0] == "umount":
            argv[0] = str(UMOUNT)
        command = [str(SANDBOX_TOOL), "exec", "--target", str(self.pid), "--cwd", str(cwd)]
        if refused:
            # The filter goes on as root; the refuser takes on the uid after.
            wrapper = [str(SYSCALL_REFUSER)]
            if uid is not None:
                wrapper += ["--uid", str(uid), "--gid", str(gid)]
            for rule in self.refuse:
                if rule.startswith("release="):
                    wrapper += ["--release", rule[len("release="):]]
                else:
                    wrapper += ["--refuse", rule]
            argv = wrapper + ["--"] + argv
        elif uid is not None:
            command += ["--uid", str(uid), "--gid", str(gid)]
        environment = dict(BASE_ENV, PATH=INSIDE_PATH)
        environment["HOME"] = "/root" if uid is None else "/"
        for key, value in (env or {}).items():
            if value is None:
                environment.pop(key, None)
            else:
                environment[key] = str(value)
        for key, value in environment.items():
            command += ["--env", f"{key}={value}"]
        return command + ["--"] + argv

    def run(self, argv, uid=None, gid=None, env=None, input=None, timeout=60, cwd="/"):
        """Runs argv inside the sandbox and waits for it. argv[0] "mount" or
        "umount" is the built command; with uid= (e.g. TESTER_UID) it is the
        set-user-ID root copy, run as that uid. env adds to (None: removes from) a small
        base environment. Returns a text-mode CompletedProcess."""
        command = self._command(argv, uid, gid, env, cwd)
        if isinstance(input, str):
            input = input.encode("utf-8", "surrogateescape")
        process = subprocess.Popen(command, stdin=subprocess.PIPE if input is not None
                                   else subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, env=BASE_ENV)
        try:
            out, err = process.communicate(input, timeout=timeout)
        except subprocess.TimeoutExpired:
            # SIGTERM is passed on to the program; then make sure.
            process.send_signal(signal.SIGTERM)
            try:
                process.communicate(timeout=5)
            except subprocess.TimeoutExpired:
                process.kill()
                process.communicate()
            raise
        decode = lambda data: data.decode("utf-8", "surrogateescape")
        return subprocess.CompletedProcess(argv, process.returncode, decode(out), decode(err))

    def spawn(self, argv, uid=None, gid=None, env=None, cwd="/", **popen_args):
        """Starts argv inside the sandbox without waiting: a Popen whose
        signals (TERM, INT, HUP, QUIT, USR1, USR2) reach the program. Ended at
        teardown at the latest."""
        popen_args.setdefault("stdin", subprocess.DEVNULL)
        popen_args.setdefault("stdout", subprocess.PIPE)
        popen_args.setdefault("stderr", subprocess.PIPE)
        popen_args.setdefault("text", True)
        process = subprocess.Popen(self._command(argv, uid, gid, env, cwd), env=BASE_ENV,
                                   **popen_args)
        self._spawned.append(process)
        return process

    def mount(self, *argv, **kwargs):
        """run(["mount", *argv], ...)."""
        return self.run(["mount", *argv], **kwargs)

    def unmount(self, *argv, **kwargs):
        """run(["umount", *argv], ...): the built umount (sb.umount is the
        harness's own unmount of a path, for set-up and clean-up)."""
        return self.run(["umount", *argv], **kwargs)

    def _tool(self, *args, input=b""):
        return subprocess.run([str(SANDBOX_TOOL), *args], input=input,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=BASE_ENV)

    def _check(self, result, what):
        if result.returncode != 0:
            raise OSError(f"{what}: {result.stderr.decode(errors='replace').strip()}")
        return result

    # ---- files inside -----------------------------------------------------

    def _writable(self, path):
        """Only layers of this sandbox may be written through it: anything
        else would reach the host's files."""
        path = os.path.normpath(str(path))
        allowed = ["/etc", str(self.root)]
        if self._sbin:
            allowed.append(os.path.realpath("/sbin"))
            allowed.append("/sbin")
        # Every sandbox's /run is a tmpfs of its own.
        allowed.append("/run")
        if not any(path == top or path.startswith(top + "/") for top in allowed):
            raise ValueError(f"{path} is not a writable layer of the sandbox")
        return path

    def write_file(self, path, text, mode=0o644):
        """Writes a file inside the sandbox (through its overlays)."""
        data = text.encode("utf-8", "surrogateescape") if isinstance(text, str) else text
        self._check(self._tool("put", "--target", str(self.pid), "--mode", f"{mode:o}",
                               self._writable(path), input=data), f"write {path}")

    def read_file(self, path):
        """Contents of a file inside the sandbox, or None when it is absent."""
        result = self._tool("get", "--target", str(self.pid), str(path))
        if result.returncode == 3:
            return None
        return self._check(result, f"read {path}").stdout.decode("utf-8", "surrogateescape")

    def symlink(self, path, target):
        self._check(self._tool("symlink", "--target", str(self.pid), str(target),
                               self._writable(path)), f"symlink {path}")

    def remove(self, path):
        self._check(self._tool("remove", "--target", str(self.pid), self._writable(path)),
                    f"remove {path}")

    def write_etc(self, name, text, mode=0o644):
        self.write_file("/etc/" + name, text, mode)

    def read_etc(self, name):
        return self.read_file("/etc/" + name)

    def etc_symlink(self, name, target):
        self.symlink("/etc/" + name, target)

    def remove_etc(self, name):
        self.remove("/etc/" + name)

    def write_sbin(self, name, text, mode=0o755):
        if not self._sbin:
            raise ValueError("this sandbox has no /sbin overlay: pass sbin={...}")
        # /sbin is a link to usr/sbin on merged-/usr systems; the overlay sits
        # on the directory itself.
        self.write_file(os.path.join(os.path.realpath("/sbin"), name), text, mode)

    # ---- mounts and loop devices -------------------------------------------

    def mountinfo(self):
        """The sandbox's mount table (parsed mountinfo of its holder)."""
        return parse_mountinfo(pathlib.Path(f"/proc/{self.pid}/mountinfo").read_text())

    def find_mount(self, path):
        """The last (topmost) mount on `path`, or None."""
        path = os.path.normpath(str(path))
        found = [m for m in self.mountinfo() if m["mount_point"] == path]
        return found[-1] if found else None

    def umount(self, path, lazy=False):
        args = ["umount", "--target", str(self.pid)] + (["--lazy"] if lazy else [])
        self._check(self._tool(*args, str(path)), f"umount {path}")

    def loop_attach(self, image, read_only=False):
        """Binds `image` (under tmp) to a free loop device: "/dev/loopN"."""
        image = os.path.realpath(str(image))
        if not image.startswith(str(self.root) + "/"):
            raise ValueError("loop images must lie in the test's directory")
        args = ["loop-attach"] + (["--read-only"] if read_only else []) + [image]
        return self._check(self._tool(*args), f"loop-attach {image}").stdout.decode().strip()

    def loop_attach_partitioned(self, image, partitions):
        """Binds `image` (under tmp) to a free loop device that has the given
        partitions, [(number, start, length)] in bytes, whether or not the
        kernel parses partition tables itself: "/dev/loopN", with
        /dev/loopNpK for each partition K. Releasing the binding drops them."""
        image = os.path.realpath(str(image))
        if not image.startswith(str(self.root) + "/"):
            raise ValueError("loop images must lie in the test's directory")
        extents = [f"{number}:{start}:{length}" for number, start, length in partitions]
        result = self._tool("loop-attach-partitioned", image, *extents)
        return self._check(result, f"loop-attach-partitioned {image}").stdout.decode().strip()

    def loop_add(self):
        """A new loop device of the test's own, free (LOOP_CTL_ADD at a
        number the machine hands out last): "/dev/loopN". A test that needs
        a free device takes one of these rather than race other programs for
        the machine's. Removed when the sandbox closes."""
        device = self._check(self._tool("loop-add"), "loop-add").stdout.decode().strip()
        self._own_loops.append(device)
        return device

    def loop_detach(self, device):
        """Releases a binding of an image of this test (LOOP_CLR_FD: at once,
        or when the device is last closed if it is still mounted)."""
        if device not in [d for d, _ in bound_loops_under(self.root)]:
            raise ValueError(f"{device} is not bound to a file of this test")
        descriptor = os.open(device, os.O_RDONLY)
        try:
            fcntl.ioctl(descriptor, LOOP_CLR_FD, 0)
        finally:
            os.close(descriptor)

    def make_image(self, kind, size_mb, label=None, **kwargs):
        return make_filesystem_image(self.tmp, kind, size_mb, label=label, **kwargs)


_image_counter = [0]


def make_filesystem_image(directory, kind, size_mb, label=None, uuid=None, name=None,
                          options=()):
    """Makes a sparse image file of size_mb MiB holding a file system of
    `kind` (ext2, ext3, ext4, xfs, vfat, swap, btrfs, squashfs, exfat, f2fs,
    erofs, or "zero" for nothing) in `directory`. Returns its path. For
    exfat, `uuid` is the volume serial (8 hexadecimal digits); squashfs and
    erofs images are built from a small directory and take no size."""
    directory = pathlib.Path(directory)
    directory.mkdir(parents=True, exist_ok=True)
    if name is None:
        _image_counter[0] += 1
        name = f"{kind}-{_image_counter[0]}.img"
    path = directory / name
    if kind == "squashfs":
        source = directory / (name + ".src")
        source.mkdir(exist_ok=True)
        (source / "hello").write_text("hello\n")
        subprocess.run(["mksquashfs", str(source), str(path), "-noappend", "-quiet",
                        *options], check=True, stdout=subprocess.DEVNULL)
        return path
    if kind == "erofs":
        source = directory / (name + ".src")
        source.mkdir(exist_ok=True)
        (source / "hello").write_text("hello\n")
        command = ["mkfs.erofs", "--quiet"] + ([f"-U{uuid}"] if uuid is not None else [])
        subprocess.run(command + list(options) + [str(path), str(source)], check=True,
                       stdout=subprocess.DEVNULL)
        if label is not None:
            _set_erofs_volume_name(path, label)
        return path
    if kind == "xfs":
        size_mb = max(size_mb, 300)  # mkfs.xfs refuses anything smaller
    if kind == "f2fs":
        size_mb = max(size_mb, 64)  # mkfs.f2fs refuses anything smaller
    with open(path, "wb") as f:
        f.truncate(size_mb * 1024 * 1024)
    if kind in ("ext2", "ext3", "ext4"):
        command = ["mke2fs", "-q", "-F", "-t", kind]
        command += ["-L", label] if label is not None else []
        command += ["-U", uuid] if uuid is not None else []
    elif kind == "xfs":
        command = ["mkfs.xfs", "-q", "-f"]
        command += ["-L", label] if label is not None else []
        command += ["-m", f"uuid={uuid}"] if uuid is not None else []
    elif kind == "vfat":
        command = ["mkfs.vfat"]
        command += ["-n", label] if label is not None else []
        command += ["-i", uuid] if uuid is not None else []
    elif kind == "swap":
        command = ["mkswap", "-q"]
        command += ["-L", label] if label is not None else []
        command += ["-U", uuid] if uuid is not None else []
    elif kind == "btrfs":
        command = ["mkfs.btrfs", "-q", "-f"]
        command += ["-L", label] if label is not None else []
        command += ["-U", uuid] if uuid is not None else []
    elif kind == "exfat":
        command = ["mkfs.exfat"]
        command += ["-L", label] if label is not None else []
    elif kind == "f2fs":
        command = ["mkfs.f2fs", "-q"]
        command += ["-l", label] if label is not None else []
        command += ["-U", uuid] if uuid is not None else []
    elif kind == "zero":
        return path
    else:
        raise ValueError(f"unknown image kind {kind!r}")
    subprocess.run(command + list(options) + [str(path)], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    if kind == "exfat" and uuid is not None:
        # mkfs.exfat takes no serial; its companion tool sets one.
        subprocess.run(["tune.exfat", "-I", "0x" + uuid, str(path)], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    return path


def _crc32c_register(data, crc=0xFFFFFFFF):
    """CRC-32C without the final inversion, as EROFS keeps its checksum."""
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ (0x82F63B78 if crc & 1 else 0)
    return crc


def _set_erofs_volume_name(path, name):
    """mkfs.erofs of this Debian release sets no volume name: write one into
    the superblock (16 bytes at 1024 + 64) and renew its checksum, which the
    kernel checks."""
    data = bytearray(path.read_bytes())
    encoded = name.encode()
    if len(encoded) > 16:
        raise ValueError("an EROFS volume name holds at most 16 bytes")
    data[1024 + 64:1024 + 80] = encoded.ljust(16, b"\0")
    if data[1024 + 8] & 0x01:  # EROFS_FEATURE_COMPAT_SB_CHKSUM
        block = 1 << data[1024 + 12]
        superblock = bytearray(data[1024:block])
        superblock[4:8] = bytes(4)
        data[1024 + 4:1024 + 8] = _crc32c_register(superblock).to_bytes(4, "little")
    path.write_bytes(bytes(data))


# ---- fixtures ---------------------------------------------------------------

class _TestRoot(type(pathlib.Path())):
    keep = False


@pytest.fixture
def sandbox_root():
    """The test's own directory: world-searchable (the restricted caller must
    reach its files), removed at the end unless a teardown found something
    left behind (then it stays for a look)."""
    if os.geteuid() != 0:
        pytest.fail("the scenario tests run as root (they mount for real)")
    root = _TestRoot(tempfile.mkdtemp(prefix="tarnwick-test-",
                                      dir=os.environ.get("TARNWICK_SANDBOX_TMP", "/tmp")))
    os.chmod(root, 0o755)
    (root / "scratch").mkdir(mode=0o755)
    yield root
    if not root.keep:
        shutil.rmtree(root, ignore_errors=True)


@pytest.fixture
def kernel_path():
    """How the command reaches the kernel in this test (KERNEL_PATHS)."""
    path = os.environ.get("TARNWICK_KERNEL_PATH", "context")
    if path not in KERNEL_PATHS:
        pytest.fail(f"TARNWICK_KERNEL_PATH={path}: not one of {sorted(KERNEL_PATHS)}")
    return path


@pytest.fixture
def kernel_says(kernel_path):
    """kernel_says(*lines) -> the text the command adds under its diagnosis
    when the kernel said these lines: one "       kernel: LINE" each through
    the context calls, nothing on the old kernel's path."""
    def say(*lines):
        if kernel_path != "context":
            return ""
        return "".join(f"       kernel: {line}\n" for line in lines)
    return say


@pytest.fixture
def sandbox_factory(sandbox_root, kernel_path):
    made = []

    def factory(**options):
        options.setdefault("refuse", KERNEL_PATHS[kernel_path])
        sb = Sandbox(sandbox_root, len(made), **options)
        made.append(sb)
        return sb

    yield factory
    problems = []
    for sb in reversed(made):
        problems += sb.close()
    # Whatever a test bound to its images and did not close.
    left = subprocess.run([str(SANDBOX_TOOL), "loop-release", str(sandbox_root)],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=BASE_ENV)
    if left.returncode != 0:
        problems.append("loop devices left: " + left.stdout.decode(errors="replace"))
    if problems:
        sandbox_root.keep = True
        pytest.fail("sandbox teardown: " + "\n".join(problems), pytrace=False)


@pytest.fixture
def sandbox(sandbox_factory):
    return sandbox_factory()


@pytest.fixture
def target(sandbox):
    """An empty directory in the scratch directory, to mount on."""
    path = sandbox.tmp / "mnt"
    path.mkdir()
    return path


@pytest.fixture
def make_image(sandbox_root):
    """make_image(kind, size_mb, label=None, uuid=None, name=None, options=())
    -> Path of an image in the test's scratch directory (sb.tmp)."""
    def make(kind, size_mb, label=None, **kwargs):
        return make_filesystem_image(sandbox_root / "scratch", kind, size_mb, label=label,
                                     **kwargs)
    return make
