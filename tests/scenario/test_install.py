"""Installation: cmake --install into a DESTDIR, the Debian package made by
cpack, and the bash completion.

The installed and the packaged command must be the built one, set-user-ID
root, next to its manual pages, its completion and its message catalogues;
the package's command must work when run from an extracted package, also for
an ordinary user.
"""

import filecmp
import gzip
import os
import pathlib
import re
import shlex
import shutil
import stat
import subprocess
import tempfile

import pytest

from conftest import BUILD, MOUNT, TESTER_GID, TESTER_NAME, TESTER_UID

SOURCE = pathlib.Path(__file__).resolve().parents[2]
COMPLETION = SOURCE / "completion" / "mount"
LANGUAGES = sorted(p.stem for p in (SOURCE / "po").glob("*.po"))


def project_version():
    text = (BUILD / "CPackConfig.cmake").read_text()
    return re.search(r'set\(CPACK_PACKAGE_VERSION "([^"]+)"\)', text).group(1)


def elf_is_32_bit(path):
    with open(path, "rb") as f:
        header = f.read(5)
    assert header[:4] == b"\x7fELF"
    return header[4] == 1


def expected_files(prefix):
    """Relative path (below DESTDIR) -> mode of every file an install makes."""
    files = {
        f"{prefix}/bin/mount": 0o4755,
        f"{prefix}/share/man/man8/mount.8": 0o644,
        f"{prefix}/share/man/man5/fstab.5": 0o644,
        f"{prefix}/share/bash-completion/completions/mount": 0o644,
    }
    # The command binds its catalogues to /usr/share/locale whatever the
    # prefix, so they are installed there.
    for language in LANGUAGES:
        files[f"usr/share/locale/{language}/LC_MESSAGES/tarnwick.mo"] = 0o644
    return files


def files_below(root):
    return {str(p.relative_to(root)): p for p in root.rglob("*") if not p.is_dir()}


def install(destdir, prefix=None, uid=None):
    command = ["cmake", "--install", str(BUILD)]
    if prefix is not None:
        command += ["--prefix", prefix]
    env = dict(os.environ, DESTDIR=str(destdir))
    preexec = None
    if uid is not None:
        def preexec():
            os.setgroups([])
            os.setgid(uid)
            os.setuid(uid)
    return subprocess.run(command, env=env, preexec_fn=preexec, capture_output=True, text=True)


@pytest.mark.parametrize("prefix, relative", [(None, "usr/local"), ("/usr", "usr"),
                                              ("/opt/tarnwick", "opt/tarnwick")])
def test_root_install_into_destdir(tmp_path, prefix, relative):
    destdir = tmp_path / "root"
    result = install(destdir, prefix)
    assert result.returncode == 0, result.stderr

    wanted = expected_files(relative)
    found = files_below(destdir)
    assert set(found) == set(wanted)
    for name, mode in wanted.items():
        st = found[name].stat()
        assert stat.S_IMODE(st.st_mode) == mode, name
        assert (st.st_uid, st.st_gid) == (0, 0), name
    assert filecmp.cmp(found[f"{relative}/bin/mount"], MOUNT, shallow=False)
    assert found[f"{relative}/share/man/man8/mount.8"].read_bytes() == \
        (SOURCE / "man" / "mount.8").read_bytes()


@pytest.fixture
def user_destdir():
    """A DESTDIR owned by the ordinary user, on a path that user can reach."""
    top = pathlib.Path(tempfile.mkdtemp(prefix="tarnwick-install-"))
    os.chmod(top, 0o755)
    destdir = top / "root"
    destdir.mkdir()
    os.chown(destdir, TESTER_UID, TESTER_GID)
    yield destdir
    shutil.rmtree(top)


def test_ordinary_user_install_has_no_set_user_id_bit(user_destdir):
    # A set-user-ID program owned by an ordinary user would lend that user's
    # identity to everyone who runs it: only root's install sets the bit.
    destdir = user_destdir
    result = install(destdir, uid=TESTER_UID)
    # The build tree belongs to root, so only writing its install manifest
    # may fail; every file must have been installed before that.
    errors = [line for line in result.stderr.splitlines() if "Error" in line]
    assert all("cmake_install.cmake" in line for line in errors), result.stderr
    if result.returncode != 0:
        assert "install_manifest" in result.stderr, result.stderr
    command = destdir / "usr/local/bin/mount"
    st = command.stat()
    assert stat.S_IMODE(st.st_mode) == 0o755
    assert st.st_uid == TESTER_UID
    assert set(files_below(destdir)) == set(expected_files("usr/local"))


# ---- the Debian package -----------------------------------------------------

@pytest.fixture(scope="module")
def package(tmp_path_factory):
    out = tmp_path_factory.mktemp("package")
    result = subprocess.run(["cpack", "-G", "DEB", "--config", str(BUILD / "CPackConfig.cmake"),
                             "-B", str(out)], capture_output=True, text=True)
    assert result.returncode == 0, result.stdout + result.stderr
    debs = list(out.glob("*.deb"))
    assert len(debs) == 1, debs
    return debs[0]


def control_fields(deb):
    text = subprocess.run(["dpkg-deb", "--field", str(deb)], check=True,
                          capture_output=True, text=True).stdout
    fields = {}
    key = None
    for line in text.splitlines():
        if line.startswith(" ") and key:
            fields[key] += "\n" + line
        else:
            key, _, value = line.partition(":")
            fields[key] = value.strip()
    return fields


def test_package_metadata(package):
    fields = control_fields(package)
    assert fields["Package"] == "tarnwick"
    assert fields["Version"] == project_version()
    if elf_is_32_bit(MOUNT):
        assert fields["Architecture"] == "i386"
    else:
        host = subprocess.run(["dpkg", "--print-architecture"], check=True,
                              capture_output=True, text=True).stdout.strip()
        assert fields["Architecture"] == host
    depends = {re.match(r"\s*([a-z0-9.+-]+)", item).group(1)
               for item in fields["Depends"].split(",")}
    assert {"libc6", "libtirpc3"} <= depends
    # Only the runtime libraries the command links, nothing of the build.
    assert not {d for d in depends if d.endswith("-dev")}
    assert fields["Section"] == "admin"
    assert "@" in fields["Maintainer"]
    assert fields["Description"].strip()
    info = subprocess.run(["dpkg-deb", "--info", str(package)], check=True,
                          capture_output=True, text=True).stdout
    # No maintainer scripts: installing runs nothing of ours as root.
    for script in ("preinst", "postinst", "prerm", "postrm"):
        assert not re.search(rf"^\s+\d+ bytes,\s+\d+ lines\s+\*?\s*{script}\b", info, re.M)


def package_listing(deb):
    text = subprocess.run(["dpkg-deb", "--contents", str(deb)], check=True,
                          capture_output=True, text=True).stdout
    entries = {}
    for line in text.splitlines():
        mode, owner, _size, _date, _time, path = line.split(None, 5)
        entries[path.removeprefix("./").rstrip("/")] = (mode, owner)
    return entries


def test_package_contents(package):
    entries = package_listing(package)
    files = {path: mode for path, (mode, _) in entries.items() if mode.startswith("-")}
    wanted = {
        "usr/bin/mount": "-rwsr-xr-x",
        "usr/share/man/man8/mount.8.gz": "-rw-r--r--",
        "usr/share/man/man5/fstab.5.gz": "-rw-r--r--",
        "usr/share/bash-completion/completions/mount": "-rw-r--r--",
    }
    for language in LANGUAGES:
        wanted[f"usr/share/locale/{language}/LC_MESSAGES/tarnwick.mo"] = "-rw-r--r--"
    assert files == wanted
    assert {owner for _, owner in entries.values()} == {"root/root"}
    directories = [path for path, (mode, _) in entries.items() if mode.startswith("d")]
    assert all(path == "usr" or path.startswith("usr/") for path in directories)


def test_extracted_package_runs_in_the_sandbox(package, sandbox_root, sandbox_factory):
    scratch = sandbox_root / "scratch"
    unpacked = scratch / "unpacked"
    subprocess.run(["dpkg-deb", "-x", str(package), str(unpacked)], check=True)
    command = unpacked / "usr/bin/mount"
    assert stat.S_IMODE(command.stat().st_mode) == 0o4755
    for page, source in (("man8/mount.8.gz", "mount.8"), ("man5/fstab.5.gz", "fstab.5")):
        with gzip.open(unpacked / "usr/share/man" / page) as f:
            assert f.read() == (SOURCE / "man" / source).read_bytes()

    target = scratch / "point"
    target.mkdir()
    users_point = scratch / "users-point"
    users_point.mkdir()
    sb = sandbox_factory(
        etc={"fstab": f"none {users_point} tmpfs noauto,user,size=1m 0 0\n"},
        setuid={"packaged-mount": str(command)})

    version = sb.run([command, "-V"])
    assert version.returncode == 0
    assert version.stdout == sb.mount("-V").stdout

    result = sb.run([command, "-t", "tmpfs", "-o", "size=1m", "none", target])
    assert result.returncode == 0, result.stderr
    assert sb.find_mount(target)["fstype"] == "tmpfs"
    assert f"none {target} tmpfs rw,size=1m 0 0\n" in sb.read_etc("mtab")

    # The packaged command as an ordinary user's set-user-ID program.
    result = sb.run(["packaged-mount", users_point], uid=TESTER_UID)
    assert result.returncode == 0, result.stderr
    mounted = sb.find_mount(users_point)
    assert mounted["fstype"] == "tmpfs"
    assert set(mounted["options"].split(",")) >= {"nosuid", "nodev", "noexec"}
    assert f"user={TESTER_NAME}" in sb.read_etc("mtab")


# ---- bash completion --------------------------------------------------------

FSTAB = (
    "# spec file type options\n"
    "/dev/sdz1 /mnt/data ext4 defaults 0 2\n"
    "/srv/with\\040blank /mnt/my\\040files none bind 0 0\n"
    "/dev/sdz2 none swap sw 0 0\n"
    "/dev/$(touch${IFS}MARKER) /mnt/odd ext2 noauto 0 0\n"
)

PROC_FILESYSTEMS = "nodev\ttmpfs\nnodev\tproc\n\text2\n\text4\n\txfs\n"


def complete(sb, words):
    """The completions bash offers for the command line `words`, the last
    word being the one completed."""
    script = (f"source {shlex.quote(str(COMPLETION))}\n"
              f"COMP_WORDS=({' '.join(shlex.quote(w) for w in words)})\n"
              f"COMP_CWORD={len(words) - 1}\n"
              "_tarnwick_mount\n"
              "printf '%s\\n' \"${COMPREPLY[@]}\"\n")
    result = sb.run(["/bin/bash", "--norc", "--noprofile", "-c", script], cwd=str(sb.tmp))
    assert result.returncode == 0, result.stderr
    return set(filter(None, result.stdout.split("\n")))


@pytest.fixture
def completion_sandbox(sandbox_root, sandbox_factory):
    # Created if the completion ever ran text of /etc/fstab as a command.
    marker = sandbox_root / "scratch" / "completion-ran"
    sb = sandbox_factory(etc={"fstab": FSTAB.replace("MARKER", str(marker))},
                         proc_files={"filesystems": PROC_FILESYSTEMS})
    sb.marker = marker
    return sb


@pytest.mark.parametrize("words, offered", [
    (["mount", "--re"], {"--read-only", "--read-write", "--replace"}),
    (["mount", "--b"], {"--bind", "--before"}),
    (["mount", "-o", "ro,noa"], {"ro,noauto", "ro,noatime"}),
    (["mount", "-o", "enc"], {"encryption="}),
    (["mount", "-t", "nfs", "-o", "tcp,mountv"], {"tcp,mountvers="}),
    (["mount", "-o", "mountv"], set()),
    (["mount", "-t", "ext"], {"ext2", "ext4"}),
    (["mount", "-t", "ext2,x"], {"ext2,xfs"}),
    (["mount", "-t", "noe"], {"noext2", "noext4"}),
    (["mount", "/mnt/d"], {"/mnt/data"}),
    (["mount", "/mnt/my"], {"/mnt/my files"}),
    (["mount", "/srv/w"], {"/srv/with blank"}),
    (["mount", "/dev/sdz"], {"/dev/sdz1", "/dev/sdz2"}),
])
def test_completion(completion_sandbox, words, offered):
    assert complete(completion_sandbox, words) == offered


def test_completion_never_runs_text_of_the_table(completion_sandbox):
    sb = completion_sandbox
    offered = complete(sb, ["mount", "/dev/$"])
    assert offered == {f"/dev/$(touch${{IFS}}{sb.marker})"}
    assert complete(sb, ["mount", "/mnt/o"]) == {"/mnt/odd"}
    assert not sb.marker.exists()


def test_completion_falls_back_to_files(completion_sandbox):
    sb = completion_sandbox
    (sb.tmp / "image.img").write_bytes(b"")
    assert complete(sb, ["mount", "ima"]) == {"image.img"}
