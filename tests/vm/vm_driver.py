# SPDX-License-Identifier: MIT
"""Boots the NFS test guest: a Debian kernel under qemu (TCG) whose only
program is our test init, running this project's mount and umount against
rpcbind and nfs-ganesha on the host side, reached from the guest as 10.0.2.2 through
qemu's user network.

Two halves, because only the first may reach the package mirror and only
the second may start servers:
  pack   (on the host) fetches the kernel into its cache and writes the
         initramfs (newc cpio, gzip): init, the statically linked mount and
         umount, the kernel modules in
         dependency order, /etc/netconfig and the case list;
  boot   (inside a sandbox with a private network namespace and /run)
         starts qemu, starts the NFS server when the guest asks for it,
         copies the console to a log, and writes the parsed reports as JSON.
Both halves are used by tests/scenario/test_nfs_vm.py and scripts/try --nfs.

A case is {"name": ..., "steps": [[verb, arg...], ...]} with the verbs of
tests/vm/guest_init.cpp (write, mkdir, mount, unmount, server, wait, look,
umount).
"""

import argparse
import gzip
import json
import os
import pathlib
import select
import shutil
import signal
import struct
import subprocess
import sys
import time

HERE = pathlib.Path(__file__).resolve().parent
SOURCE_ROOT = HERE.parents[1]
GANESHA_SCRIPT = SOURCE_ROOT / "tests" / "harness" / "nfs_ganesha.sh"
FETCH_KERNEL = HERE / "fetch_kernel.sh"

# What the guest must be able to load; their dependencies come along.
ROOT_MODULES = ["virtio_pci", "virtio_net", "nfsv3", "nfsv4"]
# The whole boot with every case; the guest's own limits are shorter.
BOOT_TIMEOUT = 390
SERVER_READY_TIMEOUT = 60


class VmError(Exception):
    """Something the VM stage needs is missing or broken; the text says what."""


# ---- the kernel and its modules ----------------------------------------------

def fetch_kernel(cache=None):
    """Directory with "vmlinuz" and "modules/" (fetch_kernel.sh)."""
    if shutil.which("apt-get") is None or shutil.which("dpkg-deb") is None:
        raise VmError("the VM stage needs apt-get and dpkg-deb to fetch the guest kernel")
    result = subprocess.run([str(FETCH_KERNEL)] + ([str(cache)] if cache else []),
                            capture_output=True, text=True)
    if result.returncode != 0:
        raise VmError("cannot fetch the guest kernel: " + result.stderr.strip())
    return pathlib.Path(result.stdout.strip())


def module_depends(path):
    """The module names of the "depends=" field of a .ko file's .modinfo."""
    data = pathlib.Path(path).read_bytes()
    if data[:4] != b"\x7fELF" or data[4] != 2:
        raise VmError(f"{path}: not a 64-bit ELF module")
    shoff, = struct.unpack_from("<Q", data, 0x28)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x3A)

    def section(index):
        name, _, _, _, offset, size = struct.unpack_from("<IIQQQQ", data, shoff + index * shentsize)
        return name, data[offset:offset + size]

    _, names = section(shstrndx)
    for index in range(shnum):
        name_offset, body = section(index)
        name = names[name_offset:names.index(b"\0", name_offset)]
        if name == b".modinfo":
            for field in body.split(b"\0"):
                if field.startswith(b"depends="):
                    return [d for d in field[8:].decode().split(",") if d]
            return []
    raise VmError(f"{path}: no .modinfo section")


def module_order(modules_dir, roots=ROOT_MODULES):
    """[(name, path)] of `roots` and everything they depend on, each after
    its dependencies."""
    files = {}
    for path in pathlib.Path(modules_dir).rglob("*.ko"):
        files[path.stem.replace("-", "_")] = path
    order, placed = [], set()

    def place(name, chain):
        if name in placed:
            return
        if name in chain:
            raise VmError("module dependency loop: " + " -> ".join(chain + [name]))
        if name not in files:
            raise VmError(f"module {name} is not in {modules_dir}")
        for dependency in module_depends(files[name]):
            place(dependency, chain + [name])
        placed.add(name)
        order.append((name, files[name]))

    for root in roots:
        place(root, [])
    return order


def demo_cases(export):
    """What scripts/try --nfs shows: a mount with nconnect=2 that the
    server takes as NFSv4.2 (the first of that server: the kernel's client
    for it, and its connections, are made there), a plain one, one over
    IPv6, and an NFSv3 mount of `export` (the versions tried in turn with
    -v; nolock, as the guest runs no status monitor), each read back and
    listed, and the NFSv3 one unmounted again."""
    v3 = f"10.0.2.2:{export}"
    return [{"name": "demo", "steps": [
        ["server"],
        ["mkdir", "/mnt/nconnect"],
        ["mkdir", "/mnt/v42"],
        ["mkdir", "/mnt/v6"],
        ["mkdir", "/mnt/v3"],
        ["mount", "-v", "-t", "nfs", "-o", "nconnect=2", "10.0.2.2:/export", "/mnt/nconnect"],
        ["look", "/mnt/nconnect", "greeting"],
        ["mount", "-v", "-t", "nfs", "10.0.2.2:/export", "/mnt/v42"],
        ["look", "/mnt/v42", "greeting"],
        ["mount", "-v", "-t", "nfs", "[fd00:2::2]:/export", "/mnt/v6"],
        ["look", "/mnt/v6", "greeting"],
        ["mount", "-v", "-t", "nfs", "-o", "nolock", v3, "/mnt/v3"],
        ["look", "/mnt/v3", "greeting"],
        ["mount", "-t", "nfs"],
        ["mount", "-t", "nfs4"],
        ["unmount", "-v", "/mnt/v3"],
        ["mount", "-t", "nfs"],
    ]}]


# ---- the initramfs -------------------------------------------------------------

def escape(text):
    return text.replace("\\", "\\\\").replace("\n", "\\n").replace("\t", "\\t")


def unescape(text):
    out, i = bytearray(), 0
    raw = text.encode("utf-8", "surrogateescape")
    while i < len(raw):
        c = raw[i:i + 1]
        if c == b"\\" and i + 1 < len(raw):
            n = raw[i + 1:i + 2]
            if n == b"x" and i + 3 < len(raw):
                out.append(int(raw[i + 2:i + 4], 16))
                i += 4
                continue
            out += {b"n": b"\n", b"t": b"\t"}.get(n, n)
            i += 2
        else:
            out += c
            i += 1
    return out.decode("utf-8", "surrogateescape")


def cases_text(cases):
    lines = []
    for case in cases:
        lines.append(f"case\t{escape(case['name'])}")
        for step in case["steps"]:
            lines.append("\t".join(escape(str(field)) for field in step))
        lines.append("end")
    return "\n".join(lines) + "\n"


def pack(build, work, cases, kernel_dir=None):
    """Writes work/initramfs.gz for `cases`; returns the kernel image path."""
    build, work = pathlib.Path(build), pathlib.Path(work)
    tools = build / "tests" / "vm"
    pieces = {name: tools / name
              for name in ("vm_guest_init", "mount_static", "umount_static", "initramfs_writer",
                           "syscall_refuser_static")}
    for name, path in pieces.items():
        if not path.exists():
            raise VmError(f"{path} is not built (ninja -C {build} {name})")
    kernel_dir = pathlib.Path(kernel_dir) if kernel_dir else fetch_kernel()
    work.mkdir(parents=True, exist_ok=True)
    stage = work / "stage"
    stage.mkdir(exist_ok=True)
    (stage / "cases").write_text(cases_text(cases))
    order = module_order(kernel_dir / "modules")
    (stage / "order").write_text("".join(f"{name}.ko\n" for name, _ in order))
    (stage / "empty").write_text("")
    manifest = [
        "node\t/dev/console\t600\tc\t5\t1",
        "dir\t/proc\t555",
        "dir\t/tmp\t1777",
        "dir\t/mnt\t755",
        f"file\t/init\t755\t{pieces['vm_guest_init']}",
        f"file\t/bin/mount\t4755\t{pieces['mount_static']}",
        f"file\t/bin/umount\t4755\t{pieces['umount_static']}",
        f"file\t/bin/syscall_refuser\t755\t{pieces['syscall_refuser_static']}",
        f"file\t/cases\t644\t{stage / 'cases'}",
        f"file\t/modules/order\t644\t{stage / 'order'}",
        # libtirpc looks its transports up here.
        "file\t/etc/netconfig\t644\t/etc/netconfig",
        f"file\t/etc/fstab\t644\t{stage / 'empty'}",
        f"file\t/etc/mtab\t644\t{stage / 'empty'}",
    ]
    manifest += [f"file\t/modules/{name}.ko\t644\t{path}" for name, path in order]
    (stage / "manifest").write_text("\n".join(manifest) + "\n")
    archive = stage / "initramfs.cpio"
    result = subprocess.run([str(pieces["initramfs_writer"]), str(archive),
                             str(stage / "manifest")], capture_output=True, text=True)
    if result.returncode != 0:
        raise VmError("initramfs_writer: " + result.stderr.strip())
    # A quarter of the size to load into the guest's memory, for a second.
    with open(archive, "rb") as source, gzip.open(work / "initramfs.gz", "wb", 6) as target:
        shutil.copyfileobj(source, target)
    return kernel_dir / "vmlinuz"


# ---- the boot --------------------------------------------------------------------

def parse_reports(lines):
    """The console's "@@ " lines as {"boot": [...], "cases": [{"name", "steps"}]}.
    Each step is a dict with its verb under "kind"; kernel lines printed
    during a case are kept in its "console"."""
    result = {"boot": [], "cases": [], "finished": False, "accel": None}
    case, step = None, None
    for line in lines:
        if not line.startswith("@@ "):
            if case is not None:
                case["console"].append(line)
            continue
        key, _, value = line[3:].partition(" ")
        value = unescape(value)
        if key == "accel":
            result["accel"] = value
            continue
        if key == "case":
            case = {"name": value, "steps": [], "console": [], "errors": []}
            result["cases"].append(case)
            step = None
        elif case is None:
            result["boot"].append(line[3:])
            if key == "poweroff":
                result["finished"] = True
        elif key == "end":
            case = None
        elif key == "error":
            case["errors"].append(value)
        elif key in ("mount", "unmount", "look"):
            step = {"kind": key, "value": value}
            case["steps"].append(step)
            if key != "look":
                step["argv"] = value.split(" ")
        elif key in ("wait", "umount", "server", "server-up", "server-timeout", "relay"):
            case["steps"].append({"kind": key, "value": value})
            step = None
        elif step is not None:
            step[key] = value
        else:
            case["errors"].append(f"report outside a step: {line}")
    return result


def read_ready(process, timeout):
    """The first line a server prints ("ready ..."), or VmError."""
    deadline = time.monotonic() + timeout
    line = b""
    while not line.endswith(b"\n") and time.monotonic() < deadline:
        ready, _, _ = select.select([process.stdout], [], [], 1)
        if ready:
            chunk = os.read(process.stdout.fileno(), 256)
            if not chunk:
                break
            line += chunk
    if not line.startswith(b"ready"):
        raise VmError(f"the NFS server did not start: {line!r}")
    return line.decode().strip()


# nfs-ganesha as the guest may ask for it: the NFS versions it serves
# (nfs_ganesha.sh serve's PROTOCOLS and MINOR_VERSIONS).
GANESHA_KINDS = {
    "ganesha": ("3, 4", "0, 1, 2"),
    "ganesha-v3": ("3", "0, 1, 2"),
    "ganesha-v41": ("3, 4", "0, 1"),
}


class Servers:
    """The host side, one server at a time, started when the guest asks:
    "ganesha" (rpcbind and nfs-ganesha exporting `export`, NFS v3 and v4.0
    to v4.2), "ganesha-v3" (v3 only), "ganesha-v41" (v3, v4.0 and v4.1), or
    "test" (our MOUNT test server, which is also the portmapper, answering
    MOUNT v1-v3 and listing NFS on port 2049 without serving it)."""

    def __init__(self, ganesha_root, export, work, test_server=None):
        self.commands = {
            kind: [str(GANESHA_SCRIPT), "serve", str(ganesha_root), str(export),
                   str(pathlib.Path(work) / "ganesha-state"), protocols, minors]
            for kind, (protocols, minors) in GANESHA_KINDS.items()
        }
        if test_server:
            self.test_log = pathlib.Path(work) / "test-server.log"
            self.commands["test"] = [str(test_server), "--versions", "1,2,3",
                                     "--nfs-port", "2049", "--log", str(self.test_log)]
        self.process = None

    def start(self, kind):
        """Stops the running server, starts `kind`; returns the values the
        guest may need ({"mountport_tcp": N, ...})."""
        self.stop()
        if kind not in self.commands:
            raise VmError(f"the guest asked for an unknown server {kind!r}")
        if kind in GANESHA_KINDS:
            pathlib.Path(self.commands[kind][5]).mkdir(parents=True, exist_ok=True)
        self.process = subprocess.Popen(self.commands[kind], stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=sys.stderr)
        read_ready(self.process, SERVER_READY_TIMEOUT)
        return self.ports()

    @staticmethod
    def ports():
        """MOUNT v3 and NFS v3 ports from the portmapper: nfs-ganesha picks
        its MOUNT ports at random."""
        listing = subprocess.run(["rpcinfo", "-p", "127.0.0.1"], capture_output=True,
                                 text=True).stdout
        found = {}
        for line in listing.splitlines():
            fields = line.split()
            if len(fields) >= 4 and fields[0] == "100005" and fields[1] == "3":
                found[f"mountport_{fields[2]}"] = fields[3]
            if len(fields) >= 4 and fields[0] == "100003" and fields[1] == "3":
                found["nfsport"] = fields[3]
        return found

    def stop(self):
        if self.process is None:
            return
        self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.process.stdout.close()
        self.process = None


# How long the kernel may take under KVM to print its first line.
KVM_PROBE_SECONDS = 8


def kvm_usable(kernel):
    """True when /dev/kvm opens and `kernel` starts under KVM: on some
    machines (nested virtualisation) KVM is there but the guest kernel
    stops before its first line."""
    try:
        os.close(os.open("/dev/kvm", os.O_RDWR | os.O_CLOEXEC))
    except OSError:
        return False
    probe = subprocess.Popen(
        [shutil.which("qemu-system-x86_64"), "-accel", "kvm", "-cpu", "host", "-m", "256",
         "-nodefaults", "-no-user-config", "-display", "none", "-serial", "stdio",
         "-no-reboot", "-kernel", str(kernel), "-append", "console=ttyS0 panic=-1"],
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    seen, deadline = b"", time.monotonic() + KVM_PROBE_SECONDS
    try:
        while b"Linux version" not in seen and time.monotonic() < deadline:
            ready, _, _ = select.select([probe.stdout], [], [], 0.5)
            if ready:
                chunk = os.read(probe.stdout.fileno(), 4096)
                if not chunk:
                    break
                seen += chunk
    finally:
        probe.kill()
        probe.wait()
        probe.stdout.close()
    return b"Linux version" in seen


def qemu_command(kernel, initramfs, accel=None):
    qemu = shutil.which("qemu-system-x86_64")
    if qemu is None:
        raise VmError("qemu-system-x86_64 is missing (Debian package qemu-system-x86)")
    # KVM where it starts the kernel, TCG (which works everywhere)
    # otherwise. No firmware ROM for the NIC, no default devices. The user
    # network carries IPv6 too: the host is fd00:2::2 there (a unique local
    # address).
    if accel is None:
        accel = "kvm" if kvm_usable(kernel) else "tcg,thread=multi"
    cpu = ["-cpu", "host"] if accel == "kvm" else []
    return [qemu, "-accel", accel, *cpu, "-smp", "2", "-m", "512",
            "-nodefaults", "-no-user-config", "-display", "none", "-serial", "stdio",
            "-no-reboot", "-kernel", str(kernel), "-initrd", str(initramfs),
            "-append", "console=ttyS0 panic=-1 rdinit=/init quiet",
            "-netdev", "user,id=n0,ipv6-net=fd00:2::/64,ipv6-host=fd00:2::2",
            "-device", "virtio-net-pci,netdev=n0,romfile="]


def boot(kernel, initramfs, server, console_log, echo=False, timeout=BOOT_TIMEOUT):
    """Runs the guest to its power-off (or the time limit); returns the
    console lines. `echo` copies them to standard output as they come."""
    command = qemu_command(kernel, initramfs)
    lines = [f"@@ accel {command[command.index('-accel') + 1]}"]
    process = subprocess.Popen(command, stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    pending = b""
    started = time.monotonic()
    deadline = time.monotonic() + timeout
    try:
        with open(console_log, "w") as log:
            while True:
                left = deadline - time.monotonic()
                if left <= 0:
                    lines.append("@@ host-timeout")
                    break
                ready, _, _ = select.select([process.stdout], [], [], min(left, 1))
                if not ready:
                    continue
                chunk = os.read(process.stdout.fileno(), 65536)
                if not chunk:
                    break
                pending += chunk
                while b"\n" in pending:
                    raw, pending = pending.split(b"\n", 1)
                    line = raw.decode("utf-8", "replace").rstrip("\r")
                    lines.append(line)
                    log.write(f"{time.monotonic() - started:7.2f} {line}\n")
                    log.flush()
                    if echo:
                        print(line, flush=True)
                    if line.startswith("@@ server "):
                        values = server.start(line.split(" ", 2)[2])
                        values = " ".join(f"{k}={v}" for k, v in values.items())
                        process.stdin.write(f"go {values}\n".encode())
                        process.stdin.flush()
    finally:
        if process.poll() is None:
            process.kill()
        process.wait()
        process.stdin.close()
        process.stdout.close()
        server.stop()
    return lines


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("pack")
    p.add_argument("--build", required=True)
    p.add_argument("--work", required=True)
    cases = p.add_mutually_exclusive_group(required=True)
    cases.add_argument("--cases", help="JSON list of cases")
    cases.add_argument("--demo", metavar="EXPORT", help="the cases of scripts/try --nfs")
    b = sub.add_parser("boot")
    b.add_argument("--work", required=True)
    b.add_argument("--kernel", required=True)
    b.add_argument("--ganesha", required=True, help="the unpacked nfs-ganesha tree")
    b.add_argument("--export", required=True)
    b.add_argument("--test-server", help="the built nfs_test_server")
    b.add_argument("--report", help="where the parsed reports go (JSON)")
    b.add_argument("--echo", action="store_true", help="copy the console to stdout")
    b.add_argument("--timeout", type=float, default=BOOT_TIMEOUT,
                   help="seconds the whole boot may take")
    args = parser.parse_args()
    try:
        if args.command == "pack":
            cases = demo_cases(args.demo) if args.demo else \
                json.loads(pathlib.Path(args.cases).read_text())
            print(pack(args.build, args.work, cases))
        else:
            work = pathlib.Path(args.work)
            server = Servers(args.ganesha, args.export, work, args.test_server)
            lines = boot(args.kernel, work / "initramfs.gz", server, work / "console.log",
                         echo=args.echo, timeout=args.timeout)
            if args.report:
                pathlib.Path(args.report).write_text(json.dumps(parse_reports(lines), indent=1))
    except VmError as problem:
        print(f"vm_driver: {problem}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
