# SPDX-License-Identifier: MIT
"""NFS mounts by this command against a real kernel NFS client: one boot of
a virtual machine (qemu, TCG) whose kernel is Debian's and whose only
program is our test init (tests/vm/guest_init.cpp), running statically
linked builds of mount and umount through a table of cases. The server side is rpcbind
and nfs-ganesha (for the last case our MOUNT test server) in this test's
private network namespace, which the guest reaches as 10.0.2.2 through
qemu's user network; qemu runs in that namespace too, so nothing of it is
seen outside and nothing outlives the test.

Every case's report (what mount printed and returned, what the guest then
saw in the mount, /proc/mounts and /etc/mtab) goes with a failing test's
output; the guest's whole console is kept in build/tests/vm/last-console.log.
The pieces are made by tests/vm/vm_driver.py."""

import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile

import pytest

from conftest import BUILD, Sandbox

SOURCE_ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(SOURCE_ROOT / "tests" / "vm"))
import vm_driver  # noqa: E402

GANESHA_SCRIPT = SOURCE_ROOT / "tests" / "harness" / "nfs_ganesha.sh"
GANESHA_ROOT = BUILD / "nfs-servers" / "ganesha"
TEST_SERVER = BUILD / "tests" / "harness" / "nfs_test_server"
SERVER = "10.0.2.2"
# MOUNT v1-v3 name the export by its path on the server (nfs-ganesha's
# pseudo path /export is for NFSv4): the test's directory, filled in below.
EXPORT_PATH = "@export@"
EXPORT = f"{SERVER}:{EXPORT_PATH}"
EXPORT_V4 = f"{SERVER}:/export"
GREETING = "hello from the host side\n"
# Boot, the cases and the background retry, with room for a slow machine.
VM_STAGE_TIMEOUT = 400


def mount(*args):
    return ["mount", *args]


def mount_old(*args):
    """mount as on a kernel before 2.6.23 (uname tells 2.6.22): the binary
    records and the command's own MOUNT client."""
    return ["mount-old", *args]


def mount_traced(*args):
    """mount with its fsopen and fsconfig calls written down in order."""
    return ["mount-traced", *args]


def unmount(*args):
    return ["unmount", *args]


def look(node):
    return ["look", node, "greeting"]


SERVER6 = "fd00:2::2"  # the host on qemu's user network, a unique local address


# The table: name -> steps the guest runs. The server starts only where a
# case asks for it, so the first case meets a server that is not there yet.
# The cases up to udp_default_transport play an old kernel; the ones after
# are today's: the kernel gets the options as text.
CASES = [
    ("bg_before_the_server", [
        ["mkdir", "/mnt/bg"],
        mount_old("-t", "nfs", "-o", "bg,tcp,nolock", EXPORT, "/mnt/bg"),
        ["server"],
    ]),
    ("tcp_mount_v3", [
        ["mkdir", "/mnt/tcp"],
        mount_old("-v", "-t", "nfs", "-o", "tcp,nolock", EXPORT, "/mnt/tcp"),
        look("/mnt/tcp"),
        mount_old("-o", "remount,ro", "/mnt/tcp"),
        look("/mnt/tcp"),
    ]),
    ("explicit_versions_and_ports", [
        ["mkdir", "/mnt/ports"],
        mount_old("-t", "nfs", "-o",
                  "nfsvers=3,tcp,nolock,mountport={mountport_tcp},port=2049", EXPORT,
                  "/mnt/ports"),
        look("/mnt/ports"),
    ]),
    ("unexported_path", [
        ["mkdir", "/mnt/refused"],
        mount_old("-t", "nfs", "-o", "tcp,nolock", f"{SERVER}:/not/exported", "/mnt/refused"),
    ]),
    ("fstab_mount_point", [
        ["mkdir", "/mnt/fstab"],
        ["write", "/etc/fstab", f"{EXPORT} /mnt/fstab nfs tcp,nolock 0 0\n"],
        mount_old("/mnt/fstab"),
        look("/mnt/fstab"),
    ]),
    ("fstab_mount_all_nfs", [
        ["mkdir", "/mnt/all1"],
        ["mkdir", "/mnt/all2"],
        ["mkdir", "/mnt/all-tmpfs"],
        ["write", "/etc/fstab",
         f"{EXPORT} /mnt/all1 nfs tcp,nolock 0 0\n"
         "none /mnt/all-tmpfs tmpfs defaults 0 0\n"
         f"{EXPORT} /mnt/all2 nfs nfsvers=3,proto=tcp,nolock 0 0\n"],
        mount_old("-a", "-t", "nfs"),
        look("/mnt/all1"),
        look("/mnt/all2"),
        ["look", "/mnt/all-tmpfs"],
    ]),
    # The server hears of each unmount: UMNT, from umount, is in its log,
    # for the mount of the binary record and for that of the text options.
    ("umount_tells_the_server", [
        ["mkdir", "/mnt/gone"],
        mount_old("-t", "nfs", "-o", "tcp,nolock", EXPORT, "/mnt/gone"),
        look("/mnt/gone"),
        unmount("-v", "/mnt/gone"),
        ["look", "/mnt/gone"],
        mount("-t", "nfs", "-o", "vers=3,nolock", EXPORT, "/mnt/gone"),
        look("/mnt/gone"),
        unmount("-v", "/mnt/gone"),
        ["look", "/mnt/gone"],
    ]),
    ("nfs4_record", [
        ["mkdir", "/mnt/v4"],
        mount_old("-t", "nfs4", EXPORT_V4, "/mnt/v4"),
        look("/mnt/v4"),
    ]),
    ("udp_default_transport", [
        ["mkdir", "/mnt/udp"],
        mount_old("-v", "-t", "nfs", EXPORT, "/mnt/udp"),
    ]),
    # Today's kernels from here on. The kernel keeps one client per server
    # and NFS version, made by the first mount: nconnect= counts there.
    ("nconnect_2", [
        ["mkdir", "/mnt/nconnect"],
        mount("-t", "nfs", "-o", "nconnect=2", EXPORT_V4, "/mnt/nconnect"),
        look("/mnt/nconnect"),
    ]),
    ("v4_2_by_default", [
        ["mkdir", "/mnt/v42"],
        mount("-v", "-t", "nfs", EXPORT_V4, "/mnt/v42"),
        look("/mnt/v42"),
    ]),
    ("pinned_versions", [
        ["mkdir", "/mnt/p41"],
        ["mkdir", "/mnt/p40"],
        ["mkdir", "/mnt/p3"],
        mount("-v", "-t", "nfs", "-o", "vers=4.1", EXPORT_V4, "/mnt/p41"),
        mount("-v", "-t", "nfs4", "-o", "minorversion=0", EXPORT_V4, "/mnt/p40"),
        mount("-v", "-t", "nfs", "-o", "nfsvers=3,nolock", EXPORT, "/mnt/p3"),
        look("/mnt/p41"),
        look("/mnt/p40"),
        look("/mnt/p3"),
    ]),
    # The server's own path is no NFSv4 pseudo path: 4.2, 4.1 and 4.0 meet
    # "no such file" and version 3 takes it. (Version 3 mounts say nolock:
    # the guest runs no status monitor for the kernel's lock manager.)
    ("v3_path_falls_back_to_3", [
        ["mkdir", "/mnt/fall3"],
        mount_traced("-v", "-t", "nfs", "-o", "nolock", EXPORT, "/mnt/fall3"),
        look("/mnt/fall3"),
    ]),
    # The MOUNT protocol's options go to the kernel, which speaks MOUNT
    # itself; mounthost= becomes its address. (nosharecache: the export is
    # mounted already, and a shared superblock keeps its first options.)
    ("mount_protocol_options", [
        ["mkdir", "/mnt/mopts"],
        mount("-t", "nfs", "-o",
              "vers=3,nolock,nosharecache,mounthost=10.0.2.2,mountproto=udp,mountvers=3",
              EXPORT, "/mnt/mopts"),
        look("/mnt/mopts"),
    ]),
    # Options of today go to the kernel as written; one this kernel does not
    # know (xprtsec= came with 6.4) is refused in its own words, and that
    # ends the mount at once: a refused option is no version not offered.
    ("options_of_today", [
        ["mkdir", "/mnt/today"],
        ["mkdir", "/mnt/xprtsec"],
        mount("-t", "nfs", "-o", "vers=3,nolock,nosharecache,soft,softreval,lookupcache=none,"
              "local_lock=flock,rdirplus,max_connect=4", EXPORT, "/mnt/today"),
        look("/mnt/today"),
        mount_traced("-v", "-t", "nfs", "-o", "xprtsec=tls", EXPORT_V4, "/mnt/xprtsec"),
        # -s: the kernel is told to pass over what it does not know.
        mount("-s", "-t", "nfs", "-o", "xprtsec=tls", EXPORT_V4, "/mnt/xprtsec"),
        look("/mnt/xprtsec"),
        # An NFSv4.1 mount goes while its server is there (see ipv6_loopback).
        ["umount", "/mnt/xprtsec"],
    ]),
    # This kernel has no NFS over UDP: it says so in its own words.
    ("udp_when_asked", [
        ["mkdir", "/mnt/udp3"],
        mount("-t", "nfs", "-o", "vers=3,udp", EXPORT, "/mnt/udp3"),
    ]),
    ("ipv6_unique_local", [
        ["mkdir", "/mnt/v6"],
        ["mkdir", "/mnt/v6tcp6"],
        ["mkdir", "/mnt/v6v3"],
        mount("-t", "nfs", f"[{SERVER6}]:/export", "/mnt/v6"),
        mount("-t", "nfs", "-o", "proto=tcp6,vers=4.1", f"[{SERVER6}]:/export", "/mnt/v6tcp6"),
        mount("-t", "nfs", "-o", "vers=3,nolock", f"[{SERVER6}]:{EXPORT_PATH}", "/mnt/v6v3"),
        look("/mnt/v6"),
        look("/mnt/v6tcp6"),
        look("/mnt/v6v3"),
        unmount("-v", "/mnt/v6v3"),
        ["look", "/mnt/v6v3"],
    ]),
    # The relay reaches the server from the host's 127.0.0.1, as 10.0.2.2
    # does: the kernel would take the server for the one of the mounts of
    # 10.0.2.2 (and share their client), so those go first. Every NFSv4.1
    # mount goes while its server is there: its client says goodbye to it.
    ("ipv6_loopback", [
        ["umount", "/mnt/v42"],
        ["umount", "/mnt/p41"],
        ["umount", "/mnt/nconnect"],
        ["relay", "2049"],
        ["mkdir", "/mnt/lo6"],
        mount("-t", "nfs", "[::1]:/export", "/mnt/lo6"),
        look("/mnt/lo6"),
        ["umount", "/mnt/lo6"],
        ["umount", "/mnt/v6"],
        ["umount", "/mnt/v6tcp6"],
    ]),
    # After the others, so that the background child has had their time.
    ("bg_after_the_server", [
        ["wait", "/mnt/bg", "90"],
        look("/mnt/bg"),
    ]),
    # Servers that offer less; the mounts above lose their server here.
    ("server_without_4_2", [
        ["server", "ganesha-v41"],
        ["mkdir", "/mnt/n41"],
        mount_traced("-v", "-t", "nfs", EXPORT_V4, "/mnt/n41"),
        look("/mnt/n41"),
        ["umount", "/mnt/n41"],
    ]),
    ("server_with_3_only", [
        ["server", "ganesha-v3"],
        ["mkdir", "/mnt/only3"],
        mount_traced("-v", "-t", "nfs", "-o", "nolock", EXPORT, "/mnt/only3"),
        look("/mnt/only3"),
    ]),
    # Our MOUNT test server in place of nfs-ganesha: it answers MOUNT v2 as
    # well, so both records reach the kernel, which refuses UDP each time.
    # Last: the mounts above lose their server here.
    ("udp_refused_by_the_kernel", [
        ["server", "test"],
        ["mkdir", "/mnt/udp-test"],
        mount_old("-v", "-t", "nfs", f"{SERVER}:/export", "/mnt/udp-test"),
    ]),
]


# ---- the boot ------------------------------------------------------------------

def format_case(case):
    """A case's report as lines for the test output."""
    lines = [f"--- case {case['name']}"]
    for step in case["steps"]:
        if step["kind"] in ("mount", "unmount"):
            command = "umount" if step["kind"] == "unmount" else "mount"
            lines.append(f"  $ {command} {step['value']}")
            lines.append(f"    status {step.get('status', step.get('signal', '?'))}")
            for stream in ("stdout", "stderr"):
                for text in step.get(stream, "").splitlines():
                    lines.append(f"    {stream}: {text}")
        elif step["kind"] == "look":
            lines.append(f"  look {step['value']}")
            for key in ("listing", "file", "proc-mounts", "mtab"):
                if key in step:
                    lines.append(f"    {key}: {step[key]!r}")
        else:
            lines.append(f"  {step['kind']} {step.get('value', '')}".rstrip())
    lines += [f"  error: {e}" for e in case["errors"]]
    return lines


@pytest.fixture(scope="module")
def vm():
    """Boots the guest once for the module; {case name: report}."""
    if os.geteuid() != 0:
        pytest.fail("the NFS VM test runs as root (qemu and the server run in a sandbox)")
    for tool in ("qemu-system-x86_64", "rpcinfo"):
        if shutil.which(tool) is None:
            pytest.fail(f"{tool} is missing: install qemu-system-x86 and rpcbind (scripts/test)")
    fetched = subprocess.run([str(GANESHA_SCRIPT), "fetch", str(GANESHA_ROOT)],
                             capture_output=True, text=True)
    if fetched.returncode != 0:
        pytest.fail("cannot fetch nfs-ganesha: " + fetched.stderr)

    root = pathlib.Path(tempfile.mkdtemp(prefix="tarnwick-vm-",
                                         dir=os.environ.get("TARNWICK_SANDBOX_TMP", "/tmp")))
    os.chmod(root, 0o755)
    (root / "scratch").mkdir(mode=0o755)
    work = root / "scratch" / "vm"
    export = root / "scratch" / "export"
    table = json.loads(json.dumps([{"name": n, "steps": s} for n, s in CASES])
                       .replace(EXPORT_PATH, str(export)))
    try:
        kernel = vm_driver.pack(BUILD, work, table)
    except vm_driver.VmError as problem:
        shutil.rmtree(root, ignore_errors=True)
        pytest.fail(str(problem))

    sb = Sandbox(root, 0, net=True, private_run=True)
    problems = []
    try:
        # nfs-ganesha's VFS backend finds its export's file system in /etc/mtab.
        sb.etc_symlink("mtab", "/proc/self/mounts")
        export.mkdir()
        (export / "greeting").write_text(GREETING)
        report_path = work / "report.json"
        result = sb.run(["/usr/bin/python3", str(SOURCE_ROOT / "tests" / "vm" / "vm_driver.py"),
                         "boot", "--work", str(work), "--kernel", str(kernel),
                         "--ganesha", str(GANESHA_ROOT), "--export", str(export),
                         "--test-server", str(TEST_SERVER), "--report", str(report_path),
                         "--timeout", str(VM_STAGE_TIMEOUT)],
                        timeout=VM_STAGE_TIMEOUT + 30)
        console = (work / "console.log").read_text(errors="replace") \
            if (work / "console.log").exists() else ""
        # Kept for a look after the run (the test's directory goes).
        (BUILD / "tests" / "vm" / "last-console.log").write_text(console)
        if result.returncode != 0 or not report_path.exists():
            pytest.fail(f"the VM run failed ({result.returncode}), {root} kept:\n"
                        f"{result.stderr}\n{console}")
        reports = json.loads(report_path.read_text())
        test_log = work / "test-server.log"
        reports["test_server_log"] = test_log.read_text().splitlines() \
            if test_log.exists() else []
        ganesha_log = work / "ganesha-state" / "ganesha.log"
        reports["ganesha_log"] = ganesha_log.read_text(errors="replace").splitlines() \
            if ganesha_log.exists() else []
        (BUILD / "tests" / "vm" / "last-ganesha.log").write_text(
            "\n".join(reports["ganesha_log"]) + "\n")
    finally:
        problems = sb.close()
    # What every case printed and returned, shown with a failing test only
    # (see guest_report_on_failure).
    reports["report_text"] = "\n".join(
        ["NFS in the virtual machine: " + " ".join(reports["boot"]),
         f"(the guest's console: {BUILD / 'tests' / 'vm' / 'last-console.log'})"]
        + [line for case in reports["cases"] for line in format_case(case)])
    if problems:
        pytest.fail(f"sandbox teardown ({root} kept): " + "\n".join(problems))
    shutil.rmtree(root, ignore_errors=True)
    reports["console"] = console
    reports["by_name"] = {case["name"]: case for case in reports["cases"]}
    reports["spec"] = f"{SERVER}:{export}"
    return reports


@pytest.fixture(autouse=True)
def guest_report_on_failure(request):
    """The guest's reports go with a test's captured output, which pytest
    shows only when the test fails."""
    if "vm" in request.fixturenames:
        report = request.getfixturevalue("vm")["report_text"]
        request.node.add_report_section("call", "guest reports", report)


def case_report(vm, name):
    case = vm["by_name"].get(name)
    assert case is not None, f"case {name} did not run; console:\n{vm['console'][-3000:]}"
    assert case["errors"] == [], case["errors"]
    return case


def steps_of(case, kind):
    return [step for step in case["steps"] if step["kind"] == kind]


def expected_spec(vm, fstype):
    return EXPORT_V4 if fstype == "nfs4" else vm["spec"]


def assert_readable_nfs_mount(vm, look_step, node, fstype="nfs"):
    """The kernel's options of the mount on `node`, after checking that it
    is the export, of `fstype`, and that the host's file reads back."""
    assert look_step.get("file") == GREETING, look_step
    assert "greeting" in look_step["listing"].splitlines()
    fields = look_step["proc-mounts"].split()
    assert fields[:3] == [expected_spec(vm, fstype), node, fstype], look_step["proc-mounts"]
    return fields[3].split(",")


def mtab_options(vm, look_step, node, fstype="nfs"):
    """The options of the one /etc/mtab line for `node`."""
    lines = look_step["mtab"].splitlines()
    assert len(lines) == 1, look_step["mtab"]
    fields = lines[0].split()
    assert fields[:3] == [expected_spec(vm, fstype), node, fstype]
    return fields[3].split(",")


# ---- the table ------------------------------------------------------------------

def test_the_guest_booted_and_ran_every_case(vm):
    assert vm["boot"][:3] == ["boot", "modules ok", "network ok"], vm["console"][-3000:]
    assert [case["name"] for case in vm["cases"]] == [name for name, _ in CASES]
    assert vm["finished"], "the guest did not reach its power-off"


def test_bg_mount_backgrounds_while_the_server_is_down(vm):
    case = case_report(vm, "bg_before_the_server")
    step, = steps_of(case, "mount")
    assert step["status"] == "0"
    assert step["stdout"] == f'mount: backgrounding "{vm["spec"]}"\n'
    # Nothing answered at the portmapper's address: the one failure the
    # foreground reports.
    assert step["stderr"].startswith("mount: RPC: "), step["stderr"]
    assert steps_of(case, "server-up"), "the host did not start the server"


def test_background_process_mounts_once_the_server_is_up(vm):
    case = case_report(vm, "bg_after_the_server")
    wait, = steps_of(case, "wait")
    assert wait["value"].startswith("mounted"), wait
    look_step, = steps_of(case, "look")
    assert_readable_nfs_mount(vm, look_step, "/mnt/bg")
    assert "addr=10.0.2.2" in mtab_options(vm, look_step, "/mnt/bg")


def test_tcp_mount_with_mount_v3_and_its_read_only_remount(vm):
    case = case_report(vm, "tcp_mount_v3")
    first, remount = steps_of(case, "mount")
    # The kernel took the version-4 record at once: no "trying 3" line.
    assert (first["status"], first["stderr"]) == ("0", "")
    assert first["stdout"] == f"{vm['spec']} on /mnt/tcp type nfs (rw,tcp,nolock,addr=10.0.2.2)\n"
    before, after = steps_of(case, "look")
    kernel = assert_readable_nfs_mount(vm, before, "/mnt/tcp")
    # The kernel saw the record: NFSv3 over TCP to 10.0.2.2, no lock manager.
    assert {"rw", "vers=3", "proto=tcp", "nolock", "addr=10.0.2.2"} <= set(kernel), kernel
    assert mtab_options(vm, before, "/mnt/tcp") == ["rw", "tcp", "nolock", "addr=10.0.2.2"]
    assert (remount["status"], remount["stderr"]) == ("0", "")
    kernel = assert_readable_nfs_mount(vm, after, "/mnt/tcp")
    assert kernel[0] == "ro", kernel
    # The remount took its options from the record, server address included:
    # the record names that server once.
    assert mtab_options(vm, after, "/mnt/tcp") == ["ro", "tcp", "nolock", "addr=10.0.2.2"]


def test_explicit_nfs_version_mount_port_and_nfs_port(vm):
    case = case_report(vm, "explicit_versions_and_ports")
    step, = steps_of(case, "mount")
    assert (step["status"], step["stderr"]) == ("0", "")
    look_step, = steps_of(case, "look")
    kernel = assert_readable_nfs_mount(vm, look_step, "/mnt/ports")
    assert {"vers=3", "proto=tcp", "port=2049"} <= set(kernel), kernel
    recorded = mtab_options(vm, look_step, "/mnt/ports")
    assert "port=2049" in recorded and "addr=10.0.2.2" in recorded
    assert any(option.startswith("mountport=") and option != "mountport={mountport_tcp}"
               for option in recorded), recorded


def test_unexported_path_gives_the_servers_reason(vm):
    case = case_report(vm, "unexported_path")
    step, = steps_of(case, "mount")
    assert step["status"] == "32"
    assert step["stderr"] == (f"mount: {SERVER}:/not/exported failed, "
                              "reason given by server: Permission denied\n")


def test_mount_point_completed_from_fstab(vm):
    case = case_report(vm, "fstab_mount_point")
    step, = steps_of(case, "mount")
    assert (step["status"], step["stderr"]) == ("0", "")
    look_step, = steps_of(case, "look")
    assert_readable_nfs_mount(vm, look_step, "/mnt/fstab")
    assert mtab_options(vm, look_step, "/mnt/fstab") == ["rw", "tcp", "nolock", "addr=10.0.2.2"]


def test_mount_all_of_type_nfs(vm):
    case = case_report(vm, "fstab_mount_all_nfs")
    step, = steps_of(case, "mount")
    assert (step["status"], step["stderr"]) == ("0", "")
    first, second, other = steps_of(case, "look")
    assert_readable_nfs_mount(vm, first, "/mnt/all1")
    assert "vers=3" in assert_readable_nfs_mount(vm, second, "/mnt/all2")
    # -t nfs leaves the tmpfs entry alone.
    assert other["proc-mounts"] == "" and other["mtab"] == ""


def umnt_paths(vm):
    """The paths of the UMNT calls nfs-ganesha logged, in order."""
    return [line.rsplit(" ", 1)[1] for line in vm["ganesha_log"] if "Calling MNT_UMNT path" in line]


def test_umount_of_a_real_nfs_mount_tells_the_server(vm):
    case = case_report(vm, "umount_tells_the_server")
    # The mount of the binary record, then that of the text options (for
    # which the kernel spoke MOUNT itself).
    for mounted in steps_of(case, "mount"):
        assert (mounted["status"], mounted["stderr"]) == ("0", "")
    before, after, text_before, text_after = steps_of(case, "look")
    assert_readable_nfs_mount(vm, before, "/mnt/gone")
    assert "mountvers=3" in assert_readable_nfs_mount(vm, text_before, "/mnt/gone")
    assert mtab_options(vm, text_before, "/mnt/gone") == ["rw", "vers=3", "nolock",
                                                           "addr=10.0.2.2"]
    for step in steps_of(case, "unmount"):
        # Nothing said about the server: it was told.
        assert (step["status"], step["stdout"], step["stderr"]) == (
            "0", "umount: /mnt/gone unmounted\n", ""), step
    for gone in (after, text_after):
        assert gone["proc-mounts"] == "" and gone["mtab"] == ""
    export = vm["spec"].split(":", 1)[1]
    assert umnt_paths(vm)[:2] == [export, export], vm["ganesha_log"][-20:]


def test_nfs4_mount_with_the_nfs4_record(vm):
    case = case_report(vm, "nfs4_record")
    step, = steps_of(case, "mount")
    assert (step["status"], step["stderr"]) == ("0", "")
    look_step, = steps_of(case, "look")
    kernel = assert_readable_nfs_mount(vm, look_step, "/mnt/v4", "nfs4")
    assert {"proto=tcp", "addr=10.0.2.2", "clientaddr=10.0.2.15"} <= set(kernel), kernel
    assert "addr=10.0.2.2" in mtab_options(vm, look_step, "/mnt/v4", "nfs4")


def test_udp_mount_refused_by_the_kernel_is_retried_with_the_older_record(vm):
    case = case_report(vm, "udp_default_transport")
    step, = steps_of(case, "mount")
    assert step["status"] == "32"
    # The kernel refuses NFS over UDP; the version-3 record is tried once,
    # as for any refusal of the newer one. That record caps MOUNT at v2,
    # which nfs-ganesha registers as v1 and does not answer.
    assert step["stdout"] == "mount: failed with nfs mount version 4, trying 3..\n"
    assert step["stderr"] == "mount: RPC: Procedure unavailable\n"


def test_udp_mount_refused_by_the_kernel_is_explained(vm):
    case = case_report(vm, "udp_refused_by_the_kernel")
    assert steps_of(case, "server-up"), "the host did not switch to the test server"
    step, = steps_of(case, "mount")
    assert step["status"] == "32"
    assert step["stdout"] == "mount: failed with nfs mount version 4, trying 3..\n"
    assert step["stderr"] == (f"mount: wrong fs type, bad option, bad superblock on "
                              f"{SERVER}:/export,\n       or too many mounted file systems\n")
    # Both records were completed from a real MNT reply before the kernel
    # saw them: MOUNT v3 for the version-4 record; the version-3 record
    # caps MOUNT at v2.
    mnt_requests = [line for line in vm["test_server_log"] if line.startswith("MNT ")]
    assert mnt_requests == ["MNT 3 udp /export", "MNT 2 udp /export"], vm["test_server_log"]


# ---- today's kernels: the options as text ---------------------------------------

def kernel_options(look_step):
    """The super options of the mountinfo line of a look step."""
    line = look_step["mountinfo"].splitlines()
    assert len(line) == 1, look_step
    return line[0].split(" - ", 1)[1].split()[2].split(",")


def mounted_step(step):
    assert (step["status"], step["stderr"]) == ("0", ""), step
    return step


def offered_in_calls(step):
    """The versions the command's context calls offered the kernel, in
    order, after checking that each was a context of its own (fsopen of
    the type, the source, the options, the create step)."""
    calls = step["calls"].splitlines()
    versions = [line.split("=", 1)[1] for line in calls if line.startswith("fsconfig vers=")]
    assert calls.count("fsopen nfs") == calls.count("fsconfig create") == len(versions), calls
    return versions


def not_offered(*versions):
    """The -v lines of versions offered in turn, each refused but the last."""
    return [f"mount: NFS version {a} is not offered by {SERVER}, trying {b}"
            for a, b in zip(versions, versions[1:])]


def test_a_plain_mount_takes_nfs_4_2(vm):
    case = case_report(vm, "v4_2_by_default")
    step = mounted_step(steps_of(case, "mount")[0])
    # The server offers 4.2: taken at once, and the record says so.
    assert step["stdout"] == f"{EXPORT_V4} on /mnt/v42 type nfs4 (rw,vers=4.2,addr=10.0.2.2)\n"
    look_step, = steps_of(case, "look")
    kernel = assert_readable_nfs_mount(vm, look_step, "/mnt/v42", "nfs4")
    assert {"vers=4.2", "proto=tcp", "addr=10.0.2.2", "clientaddr=10.0.2.15"} <= set(kernel)
    assert mtab_options(vm, look_step, "/mnt/v42", "nfs4") == ["rw", "vers=4.2", "addr=10.0.2.2"]


def test_pinned_versions_are_what_the_kernel_uses(vm):
    case = case_report(vm, "pinned_versions")
    for step in steps_of(case, "mount"):
        mounted_step(step)
        assert "is not offered" not in step["stdout"]
    v41, v40, v3 = steps_of(case, "look")
    assert "vers=4.1" in assert_readable_nfs_mount(vm, v41, "/mnt/p41", "nfs4")
    assert "vers=4.0" in assert_readable_nfs_mount(vm, v40, "/mnt/p40", "nfs4")
    assert "vers=3" in assert_readable_nfs_mount(vm, v3, "/mnt/p3")
    # The record keeps the options as written.
    assert mtab_options(vm, v40, "/mnt/p40", "nfs4") == ["rw", "minorversion=0", "addr=10.0.2.2"]


def test_an_nfs3_path_falls_back_to_3_after_every_4(vm):
    case = case_report(vm, "v3_path_falls_back_to_3")
    step = mounted_step(steps_of(case, "mount")[0])
    assert step["stdout"].splitlines()[:3] == not_offered("4.2", "4.1", "4.0", "3")
    assert offered_in_calls(step) == ["4.2", "4.1", "4.0", "3"]
    look_step, = steps_of(case, "look")
    kernel = assert_readable_nfs_mount(vm, look_step, "/mnt/fall3")
    # TCP by default, the kernel's own MOUNT call over TCP as well.
    assert {"vers=3", "proto=tcp", "mountproto=tcp", "addr=10.0.2.2"} <= set(kernel), kernel
    assert mtab_options(vm, look_step, "/mnt/fall3") == ["rw", "nolock", "vers=3",
                                                         "addr=10.0.2.2"]


def test_nconnect_2_reaches_the_kernel(vm):
    case = case_report(vm, "nconnect_2")
    mounted_step(steps_of(case, "mount")[0])
    look_step, = steps_of(case, "look")
    assert_readable_nfs_mount(vm, look_step, "/mnt/nconnect", "nfs4")
    assert "nconnect=2" in kernel_options(look_step), look_step["mountinfo"]


def test_mount_protocol_options_reach_the_kernel(vm):
    case = case_report(vm, "mount_protocol_options")
    mounted_step(steps_of(case, "mount")[0])
    look_step, = steps_of(case, "look")
    kernel = assert_readable_nfs_mount(vm, look_step, "/mnt/mopts")
    assert {"vers=3", "proto=tcp", "mountaddr=10.0.2.2", "mountproto=udp",
            "mountvers=3"} <= set(kernel), kernel


def test_options_of_today_reach_the_kernel_or_its_refusal(vm):
    case = case_report(vm, "options_of_today")
    today, xprtsec, sloppy = steps_of(case, "mount")
    mounted_step(today)
    look_step, sloppy_look = steps_of(case, "look")
    mounted_step(sloppy)
    assert "vers=4.2" in assert_readable_nfs_mount(vm, sloppy_look, "/mnt/xprtsec", "nfs4")
    kernel = assert_readable_nfs_mount(vm, look_step, "/mnt/today")
    # Taken (rdirplus is the kernel's default and not shown; nolock makes
    # every lock local, whatever local_lock= says).
    assert {"soft", "softreval", "lookupcache=none", "nosharecache",
            "local_lock=all"} <= set(kernel), kernel
    assert xprtsec["status"] == "32"
    assert xprtsec["stderr"].endswith("       kernel: nfs: Unknown parameter 'xprtsec'\n"), \
        xprtsec["stderr"]
    # Offered once: the kernel refused the option, not the version.
    assert "is not offered" not in xprtsec["stdout"]
    calls = xprtsec["calls"].splitlines()
    assert calls[0] == "fsopen nfs" and calls.count("fsopen nfs") == 1, calls
    assert calls[-1] == "fsconfig xprtsec=tls" and "fsconfig create" not in calls, calls


def test_udp_when_asked_is_refused_in_the_kernels_words(vm):
    case = case_report(vm, "udp_when_asked")
    step, = steps_of(case, "mount")
    assert step["status"] == "32"
    assert step["stderr"].endswith("       kernel: NFS: Unsupported transport protocol udp\n"), \
        step["stderr"]


def test_ipv6_mounts_over_a_unique_local_address(vm):
    case = case_report(vm, "ipv6_unique_local")
    plain, tcp6, v3 = steps_of(case, "mount")
    for step in (plain, tcp6, v3):
        mounted_step(step)
    spec6 = f"[{SERVER6}]:/export"
    looks = steps_of(case, "look")
    for look_step, node, version in ((looks[0], "/mnt/v6", "4.2"), (looks[1], "/mnt/v6tcp6", "4.1")):
        assert look_step.get("file") == GREETING, look_step
        fields = look_step["proc-mounts"].split()
        assert fields[:3] == [spec6, node, "nfs4"], look_step["proc-mounts"]
        assert {f"vers={version}", "proto=tcp6", f"addr={SERVER6}"} <= set(fields[3].split(","))
        # The record shows the spec as written.
        assert look_step["mtab"].split()[:3] == [spec6, node, "nfs4"]
    assert looks[2].get("file") == GREETING, looks[2]
    kernel = looks[2]["proc-mounts"].split()[3].split(",")
    assert {"vers=3", "proto=tcp6", f"addr={SERVER6}", f"mountaddr={SERVER6}"} <= set(kernel)
    # umount tells the server over IPv6 too.
    step, = steps_of(case, "unmount")
    assert (step["status"], step["stdout"], step["stderr"]) == (
        "0", "umount: /mnt/v6v3 unmounted\n", ""), step
    assert looks[3]["proc-mounts"] == "" and looks[3]["mtab"] == ""
    export = vm["spec"].split(":", 1)[1]
    assert umnt_paths(vm)[2:] == [export], vm["ganesha_log"][-20:]


def test_ipv6_mount_over_the_guests_own_loopback(vm):
    case = case_report(vm, "ipv6_loopback")
    assert steps_of(case, "relay"), "no relay on [::1]:2049"
    assert [step["value"] for step in steps_of(case, "umount")] == ["ok"] * 6
    mounted_step(steps_of(case, "mount")[0])
    look_step, = steps_of(case, "look")
    assert look_step.get("file") == GREETING, look_step
    fields = look_step["proc-mounts"].split()
    assert fields[:3] == ["[::1]:/export", "/mnt/lo6", "nfs4"]
    assert {"addr=::1", "proto=tcp6", "clientaddr=::1"} <= set(fields[3].split(","))


def test_a_server_without_4_2_is_mounted_with_4_1(vm):
    case = case_report(vm, "server_without_4_2")
    assert steps_of(case, "server-up")
    step = mounted_step(steps_of(case, "mount")[0])
    assert step["stdout"].splitlines() == not_offered("4.2", "4.1") + [
        f"{EXPORT_V4} on /mnt/n41 type nfs4 (rw,vers=4.1,addr=10.0.2.2)"]
    assert offered_in_calls(step) == ["4.2", "4.1"]
    look_step, = steps_of(case, "look")
    assert "vers=4.1" in assert_readable_nfs_mount(vm, look_step, "/mnt/n41", "nfs4")


def test_a_server_with_only_3_is_reached_by_a_plain_mount(vm):
    case = case_report(vm, "server_with_3_only")
    assert steps_of(case, "server-up")
    step = mounted_step(steps_of(case, "mount")[0])
    assert step["stdout"].splitlines()[:3] == not_offered("4.2", "4.1", "4.0", "3")
    assert offered_in_calls(step) == ["4.2", "4.1", "4.0", "3"]
    look_step, = steps_of(case, "look")
    assert "vers=3" in assert_readable_nfs_mount(vm, look_step, "/mnt/only3")
