# SPDX-License-Identifier: MIT
"""NFS mounts through the built command, against real peers in the
sandbox's private network: our test MOUNT server (which is also the
portmapper and logs every request) and nfs-ganesha with rpcbind. The kernel
here has no NFS client, so every mount that gets past the MOUNT protocol
ends at mount(2) with "not supported by kernel"; what happened before that
is read from the server's log and the command's output.

Most tests play a kernel before 2.6.23 (OLD_NFS_KERNEL: uname tells that
release), where the command speaks MOUNT itself and hands the kernel a
binary record. The `text_net` tests run as on today's kernels, where the
kernel gets the options as text and does MOUNT itself; how those mounts
meet a real NFS client is the VM stage's (test_nfs_vm.py)."""

import os
import pathlib
import select
import subprocess
import time

import pytest

from conftest import BUILD, KERNEL_PATHS, OLD_NFS_KERNEL, TESTER_UID

TEST_SERVER = BUILD / "tests" / "harness" / "nfs_test_server"
GANESHA_SCRIPT = pathlib.Path(__file__).resolve().parent.parent / "harness" / "nfs_ganesha.sh"
GANESHA_ROOT = BUILD / "nfs-servers" / "ganesha"
KERNEL_REFUSAL = "mount: fs type nfs not supported by kernel\n"


def read_ready_line(process, timeout):
    deadline = time.monotonic() + timeout
    line = ""
    while not line.endswith("\n"):
        ready, _, _ = select.select([process.stdout], [], [], max(deadline - time.monotonic(), 0))
        if not ready:
            break
        chunk = os.read(process.stdout.fileno(), 256).decode()
        if not chunk:
            break
        line += chunk
    assert line.startswith("ready"), f"server did not start: {line!r}"
    return line.strip()


class MountServer:
    def __init__(self, sb, *arguments):
        self.log_path = sb.tmp / f"server{id(self)}.log"
        self.log_path.write_text("")
        self.process = sb.spawn([str(TEST_SERVER), "--log", str(self.log_path), *arguments])
        self.ready = read_ready_line(self.process, 20)

    def log(self):
        return self.log_path.read_text().splitlines()

    def requests(self, prefix):
        return [line for line in self.log() if line.startswith(prefix)]


@pytest.fixture
def net(sandbox_factory, kernel_path):
    sb = sandbox_factory(net=True, private_run=True,
                         refuse=KERNEL_PATHS[kernel_path] + [OLD_NFS_KERNEL])
    (sb.tmp / "mnt").mkdir()
    return sb


def mnt(sb):
    return str(sb.tmp / "mnt")


@pytest.mark.parametrize(
    "options, server_args, first_mnt, nfs_query",
    [
        # Registrations of versions 1-3: v3 over UDP, record version 4.
        ("", [], "MNT 3 udp /export", "GETPORT 100003 3 17"),
        # NFSv2 asks for MOUNT v1, which either of versions 1 and 2 serves.
        ("nfsvers=2", [], "MNT 2 udp /export", "GETPORT 100003 2 17"),
        ("mountvers=2", [], "MNT 2 udp /export", "GETPORT 100003 2 17"),
        ("tcp", [], "MNT 3 tcp /export", "GETPORT 100003 3 6"),
        ("tcp,udp", [], "MNT 3 udp /export", "GETPORT 100003 3 17"),
        ("port=3049", [], "MNT 3 udp /export", None),
        # Only MOUNT v1 registered: NFSv2 with a 32-byte handle.
        ("", ["--versions", "1"], "MNT 1 udp /export", "GETPORT 100003 2 17"),
    ],
)
def test_version_choice_from_the_registrations(net, options, server_args, first_mnt, nfs_query):
    server = MountServer(net, "--versions", "1,2,3", "--nfs-port", "2049", *server_args)
    argv = ["-v", "-t", "nfs", "127.0.0.1:/export", mnt(net)]
    if options:
        argv += ["-o", options]
    result = net.mount(*argv)
    assert result.returncode == 32
    assert result.stderr == KERNEL_REFUSAL
    assert "mount: failed with nfs mount version 4, trying 3..\n" in result.stdout
    mnts = server.requests("MNT")
    # The kernel refused the version-4 record: one more preparation, with
    # record version 3 (MOUNT capped at version 2).
    assert len(mnts) == 2
    assert mnts[0] == first_mnt
    queries = server.requests("GETPORT 100003")
    if nfs_query is None:
        assert queries == []
    else:
        assert queries[0] == nfs_query
    assert net.read_etc("mtab") == ""


def test_nfsvers_3_cannot_take_the_version_3_record(net):
    server = MountServer(net, "--versions", "1,2,3", "--nfs-port", "2049")
    result = net.mount("-t", "nfs", "-o", "proto=tcp,nfsvers=3", "127.0.0.1:/export", mnt(net))
    assert result.returncode == 32
    # The kernel refused the version-4 record; version 3 cannot carry NFSv3.
    assert result.stderr == "mount: NFSv3 not supported!\n"
    assert server.requests("MNT") == ["MNT 3 tcp /export"]


def test_spec_with_a_colon_is_nfs_without_a_type(net):
    server = MountServer(net, "--versions", "3")
    result = net.mount("127.0.0.1:/a:b", mnt(net))
    assert result.returncode == 32
    assert server.requests("MNT")[0] == "MNT 3 udp /a:b"


def test_numeric_mounthost_gets_the_request(net):
    server = MountServer(net, "--versions", "2,3", "--bind", "127.0.0.2")
    result = net.mount("-t", "nfs", "-o", "mounthost=127.0.0.2", "127.0.0.1:/export", mnt(net))
    assert result.returncode == 32
    assert result.stderr == KERNEL_REFUSAL
    assert server.requests("MNT")[0] == "MNT 3 udp /export"


def test_mountport_reaches_an_unlisted_mount_server(net):
    server = MountServer(net, "--versions", "1", "--protocols", "udp", "--no-portmapper")
    udp_port = server.ready.split("udp=")[1].split()[0]
    result = net.mount("-t", "nfs", "-o", f"mountport={udp_port},port=2049",
                       "127.0.0.1:/export", mnt(net))
    assert result.returncode == 32
    assert result.stderr == KERNEL_REFUSAL
    assert server.requests("MNT")[0] == "MNT 1 udp /export"


@pytest.mark.parametrize(
    "versions, status, reason",
    [
        ("3", "13", "Permission denied"),
        ("1", "13", "Permission denied"),
        ("3", "22", "unknown nfs status return value: 22"),
    ],
)
def test_refused_directory(net, versions, status, reason):
    server = MountServer(net, "--versions", versions, "--status", status)
    result = net.mount("-t", "nfs", "-o", "bg", "127.0.0.1:/secret", mnt(net))
    assert result.returncode == 32
    assert result.stderr == f"mount: 127.0.0.1:/secret failed, reason given by server: {reason}\n"
    assert len(server.requests("MNT")) == 1
    assert "backgrounding" not in result.stdout


@pytest.mark.parametrize("reply, versions", [("long-handle", "3"), ("truncated", "3"),
                                             ("truncated", "1")])
def test_hostile_replies_fail_cleanly(net, reply, versions):
    MountServer(net, "--versions", versions, "--reply", reply)
    result = net.mount("-t", "nfs", "127.0.0.1:/export", mnt(net))
    assert result.returncode == 32
    assert result.stderr.startswith("mount: RPC: Can't decode result")


def test_absurd_portmapper_listing(net):
    server = MountServer(net, "--versions", "2,3", "--absurd-listing", "--nfs-port", "2049")
    result = net.mount("-t", "nfs", "127.0.0.1:/export", mnt(net))
    assert result.returncode == 32
    assert result.stderr == KERNEL_REFUSAL
    assert server.requests("MNT")[0] == "MNT 3 udp /export"


def test_server_down_without_bg(net):
    result = net.mount("-t", "nfs", "127.0.0.1:/export", mnt(net))
    assert result.returncode == 32
    assert result.stderr.startswith("mount: RPC: ")
    assert result.stderr.count("mount: RPC: ") == 1


def test_server_down_with_bg_and_no_retry(net):
    result = net.mount("-t", "nfs", "-o", "bg,retry=0", "127.0.0.1:/export", mnt(net))
    assert result.returncode == 32
    assert result.stderr.count("mount: RPC: ") == 1
    assert "backgrounding" not in result.stdout


def processes_titled(title):
    found = []
    for entry in pathlib.Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            text = (entry / "cmdline").read_bytes().replace(b"\0", b" ").decode(errors="replace")
        except OSError:
            continue
        if text.strip() == title:
            found.append(int(entry.name))
    return found


def spawn_mount(sb, name, *argv):
    """Runs the command with its output in files: a background child keeps
    them open long after the command itself has ended."""
    out = open(sb.tmp / f"{name}.out", "w")
    err = open(sb.tmp / f"{name}.err", "w")
    process = sb.spawn(["mount", *argv], stdout=out, stderr=err)
    out.close()
    err.close()
    status = process.wait(timeout=30)
    return status, (sb.tmp / f"{name}.out"), (sb.tmp / f"{name}.err")


def wait_until(predicate, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.1)
    return False


def test_bg_with_server_down_keeps_trying_in_a_titled_process(net):
    spec = "127.0.0.1:" + str(net.tmp / "export-down")
    status, out, err = spawn_mount(net, "bg", "-t", "nfs", "-o", "bg,retry=1", spec, mnt(net))
    assert status == 0
    assert out.read_text() == f'mount: backgrounding "{spec}"\n'
    assert err.read_text().count("mount: RPC: ") == 1
    assert wait_until(lambda: processes_titled(f"mount -- {spec}"), 10)
    # The child's own failed attempts print nothing.
    time.sleep(0.5)
    assert err.read_text().count("mount: RPC: ") == 1


def test_bg_child_waits_for_the_mount_point_and_mounts_later(net):
    server = MountServer(net, "--versions", "2,3", "--nfs-port", "2049")
    node = net.tmp / "later"
    spec = "127.0.0.1:" + str(net.tmp / "export-later")
    status, out, err = spawn_mount(net, "later", "-v", "-t", "nfs", "-o", "bg", spec, str(node))
    assert status == 0
    assert out.read_text() == f'mount: backgrounding "{spec}"\n'
    # The foreground made no attempt: the mount point is missing.
    assert server.requests("MNT") == []
    assert wait_until(lambda: processes_titled(f"mount -- {spec}"), 10)
    node.mkdir()
    # The child checks again after 1, 2, 4... seconds, then reaches the
    # kernel (twice: the record-version retry) and gives up.
    assert wait_until(lambda: not processes_titled(f"mount -- {spec}"), 30)
    assert server.requests("MNT") == [f"MNT 3 udp {spec[10:]}", f"MNT 2 udp {spec[10:]}"]
    assert KERNEL_REFUSAL in err.read_text()
    assert "RPC" not in err.read_text()
    assert f'mount: giving up "{spec}"\n' in out.read_text()


def test_mount_all_short_cuts_the_second_bg_mount_of_a_host(net):
    (net.tmp / "mnt2").mkdir()
    first = "127.0.0.1:" + str(net.tmp / "first")
    second = "127.0.0.1:" + str(net.tmp / "second")
    net.write_etc("fstab", f"{first} {mnt(net)} nfs bg,retry=1 0 0\n"
                           f"{second} {net.tmp / 'mnt2'} nfs bg,retry=1 0 0\n")
    status, out, err = spawn_mount(net, "all", "-a", "-t", "nfs")
    assert status == 0
    assert out.read_text() == (f'mount: backgrounding "{first}"\n'
                               f'mount: backgrounding "{second}"\n')
    # Only the first mount asked the (absent) server.
    assert err.read_text().count("mount: RPC: ") == 1
    assert wait_until(lambda: processes_titled(f"mount -- {second}"), 10)


def test_user_mount_of_an_nfs_fstab_entry(net):
    server = MountServer(net, "--versions", "2,3", "--nfs-port", "2049")
    net.write_etc("fstab", f"127.0.0.1:/export {mnt(net)} nfs user,noauto 0 0\n")
    result = net.run(["mount", mnt(net)], uid=TESTER_UID)
    assert result.returncode == 32
    assert result.stderr == KERNEL_REFUSAL
    # Credentials and the kernel's reserved port are those of the
    # set-user-ID program, not of the caller.
    assert server.requests("AUTH")[0] == "AUTH_UNIX uid=0"
    assert server.requests("MNT")[0] == "MNT 3 udp /export"


def test_remount_contacts_no_server(net):
    server = MountServer(net, "--versions", "3")
    result = net.mount("-t", "nfs", "-o", "remount,soft", "127.0.0.1:/export", mnt(net))
    assert result.returncode == 32
    assert "RPC" not in result.stderr
    assert server.log() == []


@pytest.mark.parametrize(
    "options, stream, message",
    [
        ("foo=1", "stdout", "unknown nfs mount parameter: foo=1\n"),
        ("foo=bar", "stdout", "unknown nfs mount parameter: foo=0\n"),
        ("nofoo", "stdout", "unknown nfs mount option: nofoo\n"),
        ("nfsvers=4", "stderr", "mount: NFSv4 not supported!\n"),
        ("mountvers=4", "stderr", "mount: NFSv0 not supported!\n"),
    ],
)
def test_option_refusals_stop_before_the_server(net, options, stream, message):
    server = MountServer(net, "--versions", "3")
    result = net.mount("-t", "nfs", "-o", options, "127.0.0.1:/export", mnt(net))
    assert result.returncode == 32
    assert getattr(result, stream) == message
    assert server.log() == []


@pytest.mark.parametrize(
    "options, message",
    [
        ("proto=sctp", "Warning: Unrecognized proto= option.\n"),
    ],
)
def test_option_warnings_go_on(net, options, message):
    server = MountServer(net, "--versions", "2,3")
    result = net.mount("-t", "nfs", "-o", options, "127.0.0.1:/export", mnt(net))
    assert message in result.stdout
    assert len(server.requests("MNT")) == 2


def test_lenient_skips_unknown_flag_words(net):
    server = MountServer(net, "--versions", "2,3")
    result = net.mount("-s", "-t", "nfs", "-o", "nofoo,bar", "127.0.0.1:/export", mnt(net))
    assert result.returncode == 32
    assert "unknown" not in result.stdout
    assert result.stderr == KERNEL_REFUSAL
    assert len(server.requests("MNT")) == 2


@pytest.mark.parametrize(
    "spec, message",
    [
        ("no-colon", "mount: directory to mount not in host:dir format\n"),
        ("no-such-host.invalid:/x", "mount: can't get address for no-such-host.invalid\n"),
    ],
)
def test_device_string_refusals(net, spec, message):
    result = net.mount("-t", "nfs", spec, mnt(net))
    assert result.returncode == 32
    assert result.stderr == message


@pytest.mark.parametrize("kind", ["nfs", "nfs4"])
def test_length_limits(net, kind):
    spec = "127.0.0.1:/" + "x" * 1013  # 1024 characters
    result = net.mount("-t", kind, spec, mnt(net))
    assert result.returncode == 32
    assert result.stderr == "mount: excessively long host:dir argument\n"
    # With ",addr=127.0.0.1" the options would pass 1023 characters.
    result = net.mount("-t", kind, "-o", "o" * 1005, "127.0.0.1:/x", mnt(net))
    assert result.returncode == 32
    assert result.stderr == "mount: excessively long option argument\n"


def test_multiple_hostnames_warn_and_use_the_first(net):
    server = MountServer(net, "--versions", "2,3")
    result = net.mount("-t", "nfs", "127.0.0.1,127.0.0.2:/export", mnt(net))
    assert result.stderr.startswith("mount: warning: multiple hostnames not supported\n")
    assert len(server.requests("MNT")) == 2


def test_nfs4_reaches_the_kernel_without_server_contact(net):
    server = MountServer(net, "--versions", "3")
    result = net.mount("-t", "nfs4", "-o", "sec=krb5i,clientaddr=10.1.2.3", "127.0.0.1:/",
                       mnt(net))
    assert result.returncode == 32
    assert result.stderr == "mount: fs type nfs4 not supported by kernel\n"
    assert server.log() == []


@pytest.mark.parametrize(
    "options, message",
    [
        ("sec=sys", "unknown security type sys\n"),
        ("udp", "unknown nfs mount option: udp\n"),
        ("foo=3", "unknown nfs mount parameter: foo=3\n"),
    ],
)
def test_nfs4_option_refusals(net, options, message):
    result = net.mount("-t", "nfs4", "-o", options, "127.0.0.1:/", mnt(net))
    assert result.returncode == 32
    assert result.stdout == message


# ---- nfs-ganesha ------------------------------------------------------------


@pytest.fixture
def ganesha(net):
    fetched = subprocess.run([str(GANESHA_SCRIPT), "fetch", str(GANESHA_ROOT)],
                             capture_output=True, text=True)
    assert fetched.returncode == 0, fetched.stderr
    # The server's VFS backend finds the file system of its export in
    # /etc/mtab, which the sandbox starts empty.
    net.etc_symlink("mtab", "/proc/self/mounts")
    export = net.tmp / "export"
    state = net.tmp / "ganesha-state"
    export.mkdir()
    state.mkdir()
    process = net.spawn([str(GANESHA_SCRIPT), "serve", str(GANESHA_ROOT), str(export),
                         str(state)])
    read_ready_line(process, 150)
    return export


def test_ganesha_default_mount_reaches_the_kernel(net, ganesha):
    result = net.mount("-v", "-t", "nfs", f"127.0.0.1:{ganesha}", mnt(net))
    assert result.returncode == 32
    assert "mount: failed with nfs mount version 4, trying 3..\n" in result.stdout
    # Record version 3 caps MOUNT at v2, which ganesha registers as v1 but
    # does not answer.
    assert result.stderr.startswith("mount: RPC: Procedure unavailable")


def test_ganesha_tcp_mount_reaches_the_kernel(net, ganesha):
    result = net.mount("-t", "nfs", "-o", "tcp,nfsvers=3", f"127.0.0.1:{ganesha}", mnt(net))
    assert result.returncode == 32
    # The MNT over TCP succeeded and the kernel was called; nfsvers=3 cannot
    # be prepared for the version-3 record of the retry, which says so.
    assert result.stderr == "mount: NFSv3 not supported!\n"


def test_ganesha_refuses_an_unexported_directory(net, ganesha):
    result = net.mount("-t", "nfs", "127.0.0.1:/not/exported", mnt(net))
    assert result.returncode == 32
    assert result.stderr == ("mount: 127.0.0.1:/not/exported failed, "
                             "reason given by server: Permission denied\n")


# ---- today's kernels: the options as text, the kernel does MOUNT -------------

@pytest.fixture
def text_net(sandbox_factory):
    sb = sandbox_factory(net=True, private_run=True)
    (sb.tmp / "mnt").mkdir()
    return sb


# EPROTONOSUPPORT: what the kernel says for a version the server does not
# offer (the refuser takes the number).
NOT_OFFERED = "93"


def test_text_path_contacts_no_server(text_net):
    server = MountServer(text_net, "--versions", "3", "--nfs-port", "2049")
    for fstype in ("nfs", "nfs4"):
        result = text_net.mount("-t", fstype, "127.0.0.1:/export", mnt(text_net))
        assert result.returncode == 32
        assert result.stderr == f"mount: fs type {fstype} not supported by kernel\n"
    # Neither the portmapper nor MOUNT was asked: the kernel does that.
    assert server.log() == []


@pytest.mark.parametrize("fstype, options, spec, offered", [
    ("nfs", [], "127.0.0.1:/export", ["4.2", "4.1", "4.0", "3"]),
    ("nfs4", [], "127.0.0.1:/export", ["4.2", "4.1", "4.0"]),
    ("nfs", ["-o", "vers=4"], "[::1]:/export", ["4.2", "4.1", "4.0"]),
    ("nfs", ["-o", "nfsvers=3,nconnect=2"], "127.0.0.1:/export", ["3"]),
    ("nfs", ["-o", "vers=4.1"], "[::1]:/export", ["4.1"]),
])
def test_versions_offered_newest_first_until_one_is_taken(sandbox_factory, fstype, options,
                                                          spec, offered):
    sb = sandbox_factory(net=True, private_run=True, refuse=[f"fsopen={NOT_OFFERED}"])
    (sb.tmp / "mnt").mkdir()
    result = sb.mount("-v", "-t", fstype, *options, spec, mnt(sb))
    assert result.returncode == 32
    host = spec.rsplit(":", 1)[0].strip("[]")
    said = [f"mount: NFS version {a} is not offered by {host}, trying {b}"
            for a, b in zip(offered, offered[1:])]
    assert result.stdout.splitlines()[:len(said)] == said, result.stdout
    assert len([line for line in result.stdout.splitlines() if "is not offered" in line]) == \
        len(said)
    assert result.stderr.startswith("mount: "), result.stderr


@pytest.mark.parametrize("refusal", ["fsopen=EACCES", "fsopen=ENODEV"])
def test_other_refusals_stop_the_negotiation(sandbox_factory, refusal):
    sb = sandbox_factory(net=True, private_run=True, refuse=[refusal])
    (sb.tmp / "mnt").mkdir()
    result = sb.mount("-v", "-t", "nfs", "127.0.0.1:/export", mnt(sb))
    assert result.returncode == 32
    assert "is not offered" not in result.stdout


@pytest.mark.parametrize("spec, message", [
    ("[::1/export", "mount: directory to mount not in host:dir format\n"),
    ("[::1]/export", "mount: directory to mount not in host:dir format\n"),
    ("[server]:/export", "mount: bad IPv6 address in [server]:/export\n"),
    ("[::1%]:/export", "mount: bad IPv6 address in [::1%]:/export\n"),
    ("[fe80::1%no-such-if]:/e", "mount: can't get address for fe80::1%no-such-if\n"),
    ("no-such-host.invalid:/x", "mount: can't get address for no-such-host.invalid\n"),
])
def test_text_path_spec_refusals(text_net, spec, message):
    result = text_net.mount("-t", "nfs", spec, mnt(text_net))
    assert (result.returncode, result.stdout, result.stderr) == (32, "", message)


def test_each_address_of_a_name_is_tried_on_a_refused_connection(sandbox_factory):
    # ECONNREFUSED: the kernel found nobody listening at that address.
    sb = sandbox_factory(net=True, private_run=True, refuse=["fsopen=111"])
    (sb.tmp / "mnt").mkdir()
    sb.write_etc("hosts", "127.0.0.1 twohomes\n::1 twohomes\n")
    sb.write_etc("nsswitch.conf", "hosts: files\n")
    result = sb.mount("-v", "-t", "nfs", "-o", "vers=4.2", "twohomes:/export", mnt(sb))
    assert result.returncode == 32
    tried = [line for line in result.stdout.splitlines() if "refused the connection" in line]
    assert len(tried) == 1, result.stdout
    first, second = tried[0].removeprefix("mount: ").split(" refused the connection, trying ")
    assert {first, second} == {"127.0.0.1", "::1"}
    # A refused connection is no version the server does not offer.
    assert "is not offered" not in result.stdout
    assert result.stderr.startswith("mount: ")


def test_text_path_user_mount_of_an_nfs_fstab_entry(text_net):
    server = MountServer(text_net, "--versions", "3", "--nfs-port", "2049")
    text_net.write_etc("fstab", f"[::1]:/export {mnt(text_net)} nfs user,noauto,vers=3 0 0\n")
    result = text_net.run(["mount", mnt(text_net)], uid=TESTER_UID)
    assert (result.returncode, result.stderr) == (32, KERNEL_REFUSAL)
    assert server.log() == []
    # Nothing the caller may not: options of the fstab line only.
    result = text_net.run(["mount", "-o", "nconnect=2", mnt(text_net)], uid=TESTER_UID)
    assert (result.returncode, result.stderr) == (1, "mount: only root can do that\n")
    assert server.log() == []


def test_proto_tcp6_wants_an_ipv6_address(text_net):
    result = text_net.mount("-t", "nfs", "-o", "proto=tcp6", "127.0.0.1:/export", mnt(text_net))
    assert (result.returncode, result.stderr) == (
        32, "mount: can't get address for 127.0.0.1\n")


def test_a_double_slash_spec_is_cifs(sandbox_factory):
    sb = sandbox_factory(sbin={"mount.cifs": "#!/bin/sh\necho \"$@\" > \"$0.args\"\n"})
    args = sb.state / "sbin-upper" / "mount.cifs.args"
    (sb.tmp / "mnt").mkdir()
    result = sb.mount("-v", "-o", "username=u", "//server/share", mnt(sb))
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith(
        "mount: no type was given - I'll assume cifs because of the // prefix\n")
    assert args.read_text() == \
        f"//server/share {mnt(sb)} -v -o rw,username=u\n"
