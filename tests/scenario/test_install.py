# SPDX-License-Identifier: MIT
"""Installation: cmake --install into a DESTDIR, the Debian package made by
cpack, and the bash completion.

The installed and the packaged commands, mount and umount, must be the built
ones, set-user-ID root, next to their manual pages, their completion and the
message catalogues; the package's commands must work when run from an
extracted package, also for an ordinary user.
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

from conftest import BUILD, MOUNT, TESTER_GID, TESTER_NAME, TESTER_UID, UMOUNT, tree_snapshot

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
        f"{prefix}/bin/umount": 0o4755,
        f"{prefix}/share/man/man8/mount.8": 0o644,
        f"{prefix}/share/man/man8/umount.8": 0o644,
        f"{prefix}/share/man/man5/fstab.5": 0o644,
        f"{prefix}/share/man/man5/tarnwick-mounts.5": 0o644,
        f"{prefix}/share/bash-completion/completions/mount": 0o644,
    }
    # The command binds its catalogues to /usr/share/locale whatever the
    # prefix, so they are installed there.
    for language in LANGUAGES:
        files[f"usr/share/locale/{language}/LC_MESSAGES/tarnwick.mo"] = 0o644
    return files


def files_below(root):
    """Every file and symbolic link below `root`, by relative path."""
    return {str(p.relative_to(root)): p for p in root.rglob("*")
            if p.is_symlink() or not p.is_dir()}


def completion_link(prefix):
    """The completion of umount: a link to the script that completes both."""
    return f"{prefix}/share/bash-completion/completions/umount"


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
    assert set(found) == set(wanted) | {completion_link(relative)}
    for name, mode in wanted.items():
        st = found[name].stat()
        assert stat.S_IMODE(st.st_mode) == mode, name
        assert (st.st_uid, st.st_gid) == (0, 0), name
    assert filecmp.cmp(found[f"{relative}/bin/mount"], MOUNT, shallow=False)
    assert filecmp.cmp(found[f"{relative}/bin/umount"], UMOUNT, shallow=False)
    for page in ("mount.8", "umount.8"):
        assert found[f"{relative}/share/man/man8/{page}"].read_bytes() == \
            (SOURCE / "man" / page).read_bytes()
    assert os.readlink(found[completion_link(relative)]) == "mount"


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
    for name in ("mount", "umount"):
        st = (destdir / "usr/local/bin" / name).stat()
        assert stat.S_IMODE(st.st_mode) == 0o755, name
        assert st.st_uid == TESTER_UID, name
    assert set(files_below(destdir)) == set(expected_files("usr/local")) | {
        completion_link("usr/local")}


# ---- the Debian package -----------------------------------------------------

@pytest.fixture(scope="module")
def package(tmp_path_factory):
    return make_package(tmp_path_factory.mktemp("package"))


def make_package(out, build=BUILD, **env):
    """Runs cpack for `build` into `out` with `env` added (None: removed
    from) its environment; the .deb made."""
    environment = dict(os.environ)
    for name in ("DEBFULLNAME", "DEBEMAIL"):
        environment.pop(name, None)
    for name, value in env.items():
        if value is not None:
            environment[name] = value
    result = subprocess.run(["cpack", "-G", "DEB", "--config", str(build / "CPackConfig.cmake"),
                             "-B", str(out)], capture_output=True, text=True, env=environment)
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
    # Of the maintainer scripts only those that divert the distribution's
    # files (tested with dpkg below): nothing else of ours runs as root.
    members = subprocess.run(f"dpkg-deb --ctrl-tarfile {shlex.quote(str(package))} | tar -tv",
                             shell=True, check=True, capture_output=True, text=True).stdout
    modes = {line.split()[-1].removeprefix("./"): line.split()[0]
             for line in members.splitlines() if not line.endswith("./")}
    assert modes == {"control": "-rw-r--r--", "md5sums": "-rw-r--r--",
                     "preinst": "-rwxr-xr-x", "postrm": "-rwxr-xr-x"}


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
        "usr/bin/umount": "-rwsr-xr-x",
        "usr/share/man/man8/mount.8.gz": "-rw-r--r--",
        "usr/share/man/man8/umount.8.gz": "-rw-r--r--",
        "usr/share/man/man5/fstab.5.gz": "-rw-r--r--",
        "usr/share/man/man5/tarnwick-mounts.5.gz": "-rw-r--r--",
        "usr/share/bash-completion/completions/mount": "-rw-r--r--",
    }
    for language in LANGUAGES:
        wanted[f"usr/share/locale/{language}/LC_MESSAGES/tarnwick.mo"] = "-rw-r--r--"
    wanted["usr/share/doc/tarnwick/copyright"] = "-rw-r--r--"
    wanted["usr/share/doc/tarnwick/changelog.gz"] = "-rw-r--r--"
    assert files == wanted
    links = {path: mode for path, (mode, _) in entries.items() if mode.startswith("l")}
    assert links == {"usr/share/bash-completion/completions/umount -> mount": "lrwxrwxrwx"}
    assert {owner for _, owner in entries.values()} == {"root/root"}
    directories = [path for path, (mode, _) in entries.items() if mode.startswith("d")]
    assert all(path == "usr" or path.startswith("usr/") for path in directories)


def copyright_paragraphs(text):
    """The paragraphs of a machine-readable copyright file: [{field: value}],
    a continued value's lines joined by newlines, " ." kept as "."."""
    paragraphs = []
    for block in text.strip("\n").split("\n\n"):
        fields, name = {}, None
        for line in block.split("\n"):
            if line.startswith(" ") and name:
                fields[name] += "\n" + line[1:]
            else:
                name, _, value = line.partition(":")
                assert name and not name.startswith(" "), line
                fields[name] = value.strip()
        paragraphs.append(fields)
    return paragraphs


def test_package_documents_itself(package, tmp_path):
    subprocess.run(["dpkg-deb", "-x", str(package), str(tmp_path)], check=True)
    doc = tmp_path / "usr/share/doc/tarnwick"
    copyright_text = (doc / "copyright").read_text()
    header, files, license_ = copyright_paragraphs(copyright_text)
    assert header == {"Format": "https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/",
                      "Upstream-Name": "tarnwick"}
    # The licence is LICENSE's, under its Debian name.
    lines = (SOURCE / "LICENSE").read_text().splitlines()
    assert lines[0] == "MIT License"
    holders = lines[2].removeprefix("Copyright (c) ")
    assert files == {"Files": "*", "Copyright": holders, "License": "Expat"}
    body = "\n".join(line or "." for line in "\n".join(lines[4:]).strip("\n").split("\n"))
    assert license_ == {"License": "Expat\n" + body}
    assert "unpublished" not in copyright_text
    (tmp_path / "changelog").write_bytes(gzip.decompress((doc / "changelog.gz").read_bytes()))
    version = subprocess.run(["dpkg-parsechangelog", "-l", str(tmp_path / "changelog"),
                              "-S", "Version"], check=True, capture_output=True, text=True)
    assert version.stdout.strip() == project_version()


@pytest.mark.parametrize("env, maintainer", [
    ({"DEBFULLNAME": "Ada Lovelace", "DEBEMAIL": "ada@example.org"},
     "Ada Lovelace <ada@example.org>"),
    ({"DEBEMAIL": "Bob Builder <bob@example.org>"}, "Bob Builder <bob@example.org>"),
    ({"DEBFULLNAME": "Carol", "DEBEMAIL": "Ignored Name <carol@example.org>"},
     "Carol <carol@example.org>"),
    ({}, "tarnwick packager <packager@tarnwick.invalid>"),
])
def test_package_maintainer_is_the_builders(tmp_path, env, maintainer):
    deb = make_package(tmp_path, **env)
    assert control_fields(deb)["Maintainer"] == maintainer
    subprocess.run(["dpkg-deb", "-x", str(deb), str(tmp_path / "x")], check=True)
    changelog = gzip.decompress(
        (tmp_path / "x/usr/share/doc/tarnwick/changelog.gz").read_bytes()).decode()
    assert f"\n -- {maintainer}  " in changelog


def test_a_build_of_the_commands_alone_is_packaged_whole(tmp_path):
    # scripts/try builds the commands and nothing else: cpack builds the
    # rest of what the package takes (the message catalogues) itself.
    if elf_is_32_bit(MOUNT):
        pytest.skip("the packaging rules are those of the 64-bit run, which checks them")
    build = tmp_path / "build"
    for command in (["cmake", "-S", str(SOURCE), "-B", str(build), "-G", "Ninja",
                     "-DTARNWICK_TESTS=OFF"],
                    ["ninja", "-C", str(build), "mount", "umount"]):
        made = subprocess.run(command, capture_output=True, text=True)
        assert made.returncode == 0, made.stdout + made.stderr
    assert not (build / "locale").exists()
    entries = package_listing(make_package(tmp_path / "out", build=build))
    for language in LANGUAGES:
        assert f"usr/share/locale/{language}/LC_MESSAGES/tarnwick.mo" in entries


def build_id(program):
    notes = subprocess.run(["readelf", "-n", str(program)], check=True, capture_output=True,
                           text=True).stdout
    return re.search(r"Build ID: ([0-9a-f]+)", notes).group(1)


def section_names(program):
    listing = subprocess.run(["readelf", "-S", "-W", str(program)], check=True,
                             capture_output=True, text=True).stdout
    return set(re.findall(r"\]\s+(\.\S+)", listing))


def test_packaged_command_is_stripped_and_its_symbols_packaged_apart(package, tmp_path):
    subprocess.run(["dpkg-deb", "-x", str(package), str(tmp_path / "main")], check=True)
    commands = [tmp_path / "main/usr/bin/mount", tmp_path / "main/usr/bin/umount"]
    for command in commands:
        assert not {".symtab", ".debug_info"} & section_names(command)
    # A build with debugging information (RelWithDebInfo, Debug) puts it
    # into tarnwick-dbgsym.
    symbols = list(package.parent.glob("*.ddeb"))
    if 'set(CPACK_DEBIAN_DEBUGINFO_PACKAGE "ON")' not in \
            (BUILD / "CPackConfig.cmake").read_text():
        assert symbols == []
        return
    assert [p.name for p in symbols] == [package.name.replace("tarnwick_", "tarnwick-dbgsym_")
                                         .replace(".deb", ".ddeb")]
    fields = control_fields(symbols[0])
    assert fields["Package"] == "tarnwick-dbgsym"
    assert fields["Depends"] == f"tarnwick (= {project_version()})"
    subprocess.run(["dpkg-deb", "-x", str(symbols[0]), str(tmp_path / "dbgsym")], check=True)
    debug_files = {}
    for command in commands:
        identity = build_id(command)
        debug = tmp_path / "dbgsym/usr/lib/debug/.build-id" / identity[:2] / f"{identity[2:]}.debug"
        debug_files[str(debug.relative_to(tmp_path / "dbgsym"))] = debug
    assert files_below(tmp_path / "dbgsym") == debug_files
    for debug in debug_files.values():
        assert ".debug_info" in section_names(debug)


def test_package_goes_into_the_build_tree(tmp_path):
    # Run from anywhere (here: an empty directory), cpack writes into
    # <build>/packages and nowhere else.
    result = subprocess.run(["cpack", "-G", "DEB", "--config", str(BUILD / "CPackConfig.cmake")],
                            cwd=tmp_path, capture_output=True, text=True)
    assert result.returncode == 0, result.stdout + result.stderr
    assert list(tmp_path.iterdir()) == []
    assert list((BUILD / "packages").glob("tarnwick_*.deb"))


def test_extracted_package_runs_in_the_sandbox(package, sandbox_root, sandbox_factory):
    scratch = sandbox_root / "scratch"
    unpacked = scratch / "unpacked"
    subprocess.run(["dpkg-deb", "-x", str(package), str(unpacked)], check=True)
    command = unpacked / "usr/bin/mount"
    unmount_command = unpacked / "usr/bin/umount"
    assert stat.S_IMODE(command.stat().st_mode) == 0o4755
    assert stat.S_IMODE(unmount_command.stat().st_mode) == 0o4755
    for page, source in (("man8/mount.8.gz", "mount.8"), ("man8/umount.8.gz", "umount.8"),
                         ("man5/fstab.5.gz", "fstab.5"),
                         ("man5/tarnwick-mounts.5.gz", "tarnwick-mounts.5")):
        with gzip.open(unpacked / "usr/share/man" / page) as f:
            assert f.read() == (SOURCE / "man" / source).read_bytes()

    target = scratch / "point"
    target.mkdir()
    users_point = scratch / "users-point"
    users_point.mkdir()
    sb = sandbox_factory(
        etc={"fstab": f"none {users_point} tmpfs noauto,user,size=1m 0 0\n"},
        setuid={"packaged-mount": str(command), "packaged-umount": str(unmount_command)})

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

    # The packaged umount takes both away again, the user's mount as the user.
    result = sb.run(["packaged-umount", users_point], uid=TESTER_UID)
    assert (result.returncode, result.stderr) == (0, "")
    result = sb.run([unmount_command, target])
    assert (result.returncode, result.stderr) == (0, "")
    assert sb.find_mount(users_point) is None and sb.find_mount(target) is None
    assert sb.read_etc("mtab") == ""


# ---- replacing the distribution's command, with dpkg itself ------------------
#
# dpkg installs into a throwaway root of its own (--root: its files and its
# database there), inside a sandbox. A stand-in package, made here, plays the
# distribution's: it owns the paths of the command with dummy contents. Our
# package must divert them on install, leave a later update of the stand-in
# where it belongs, and on removal give every file back as it was.
#
# With --root dpkg runs the maintainer scripts chrooted into that root, as
# any install runs them with / as root. So the root holds what the scripts
# need and nothing more: a shell and dpkg-divert with their libraries,
# copied from this machine. (Running them unchrooted with
# --force-script-chrootless would work as well, since dpkg-divert takes the
# root from DPKG_ROOT; but a faulty script would then reach this machine's
# own /bin and dpkg database, which the chroot keeps out of reach.)

STAND_IN = "tarnwick-stand-in"
PAGE_TEXT = {"mount.8": b".TH MOUNT 8\nthe stand-in's page\n",
             "umount.8": b".TH UMOUNT 8\nthe stand-in's unmount page\n",
             "fstab.5": b".TH FSTAB 5\nthe stand-in's table page\n"}


def stand_in_files(program_dir):
    """Path in the root -> contents of the stand-in package's files."""
    return {
        f"{program_dir}/mount": b"#!/bin/sh\necho the stand-in mount\n",
        f"{program_dir}/umount": b"#!/bin/sh\necho the stand-in umount\n",
        "usr/share/man/man8/mount.8.gz": gzip.compress(PAGE_TEXT["mount.8"], mtime=0),
        "usr/share/man/man8/umount.8.gz": gzip.compress(PAGE_TEXT["umount.8"], mtime=0),
        "usr/share/man/man5/fstab.5.gz": gzip.compress(PAGE_TEXT["fstab.5"], mtime=0),
        "usr/share/bash-completion/completions/mount": b"complete -F _stand_in mount\n",
        "usr/share/bash-completion/completions/umount": b"complete -F _stand_in umount\n",
    }


def diverted_name(path):
    """Where a diversion puts the distribution's file."""
    directory, _, name = path.rpartition("/")
    if directory.startswith("usr/share/man/"):
        stem, section, gz = name.rsplit(".", 2)
        return f"{directory}/{stem}.distrib.{section}.{gz}"
    return f"{path}.distrib"


def make_stand_in(directory, files):
    tree = directory / "stand-in"
    for path, data in files.items():
        (tree / path).parent.mkdir(parents=True, exist_ok=True)
        (tree / path).write_bytes(data)
        os.chmod(tree / path, 0o755 if "/bin/" in f"/{path}" else 0o644)
    (tree / "DEBIAN").mkdir()
    (tree / "DEBIAN/control").write_text(
        f"Package: {STAND_IN}\nVersion: 1.0\nArchitecture: all\n"
        "Maintainer: stand-in maintainers <stand-in@tarnwick.invalid>\n"
        "Description: plays the distribution's mount command in the tests\n")
    deb = directory / f"{STAND_IN}.deb"
    subprocess.run(["dpkg-deb", "--root-owner-group", "--build", str(tree), str(deb)],
                   check=True, capture_output=True)
    return deb


def make_root(root, merged):
    """An empty system for dpkg: /usr merged into / or not, an empty dpkg
    database, and the shell, dpkg-divert, ln and rm the maintainer scripts
    run."""
    for directory in ("usr/bin", "usr/lib", "usr/lib64", "var/lib/dpkg/info",
                      "var/lib/dpkg/updates", "var/log", "etc"):
        (root / directory).mkdir(parents=True)
    for top in ("bin", "lib", "lib64"):
        if merged:
            (root / top).symlink_to(f"usr/{top}")
        else:
            (root / top).mkdir()
    (root / "var/lib/dpkg/status").write_text("")
    for program, place in (("/bin/dash", "bin/sh"), ("/usr/bin/dpkg-divert", "usr/bin/dpkg-divert"),
                           ("/bin/ln", "bin/ln"), ("/bin/rm", "bin/rm")):
        libraries = subprocess.run(["ldd", program], check=True, capture_output=True,
                                   text=True).stdout
        for library in re.findall(r"(/\S+) \(0x", libraries):
            target = root / library.lstrip("/")
            target.parent.mkdir(parents=True, exist_ok=True)
            shutil.copy(os.path.realpath(library), target)
        shutil.copy(program, root / place)


@pytest.mark.parametrize("merged, program_dir", [
    (True, "bin"),        # a merged /usr, the distribution's program in /bin
    (True, "usr/bin"),    # the same, the program in /usr/bin
    (False, "bin"),       # /bin a directory of its own
    (False, "usr/bin"),   # the same, the program in /usr/bin alone
])
def test_package_replaces_the_distributions_command_and_gives_it_back(
        package, sandbox_factory, merged, program_dir):
    sb = sandbox_factory()
    root = sb.tmp / "root"
    make_root(root, merged)
    originals = stand_in_files(program_dir)
    stand_in = make_stand_in(sb.tmp, originals)
    dpkg = ["dpkg", "--root", str(root), "--log", str(root / "var/log/dpkg.log")]

    def run_dpkg(*args):
        result = sb.run(dpkg + list(args), timeout=120)
        assert result.returncode == 0, result.stdout + result.stderr
        return result

    def files_of_root():
        """The root's tree, without dpkg's own records."""
        return {os.path.relpath(path, root): entry
                for path, entry in tree_snapshot(root).items()
                if not os.path.relpath(path, root).startswith(("var/lib/dpkg", "var/log"))}

    def diversions():
        listing = sb.run(["dpkg-divert", "--root", str(root), "--list"]).stdout
        return sorted(listing.splitlines())

    def assert_ours_in_place():
        for name, built in (("mount", sb.mount("-V")), ("umount", sb.unmount("-V"))):
            command = root / "usr/bin" / name
            assert stat.S_IMODE(command.stat().st_mode) == 0o4755
            assert sb.run([command, "-V"]).stdout == built.stdout
            with gzip.open(root / f"usr/share/man/man8/{name}.8.gz") as page:
                assert page.read() == (SOURCE / f"man/{name}.8").read_bytes()
            assert (root / f"usr/share/bash-completion/completions/{name}").read_bytes() == \
                COMPLETION.read_bytes()
        # The distribution's files wait under their diverted names.
        for path, data in originals.items():
            assert (root / diverted_name(path)).read_bytes() == data, path
        # Where the distribution's command was /bin/NAME in a /bin of its
        # own, ours answers to that name too; elsewhere nothing is added.
        for name in ("mount", "umount"):
            if not merged and program_dir == "bin":
                assert os.readlink(root / "bin" / name) == f"../usr/bin/{name}"
                assert os.path.samefile(root / "bin" / name, root / "usr/bin" / name)
            elif not merged:
                assert not os.path.lexists(root / "bin" / name)

    package_arch = control_fields(package)["Architecture"]
    if package_arch != sb.run(["dpkg", "--print-architecture"]).stdout.strip():
        run_dpkg("--add-architecture", package_arch)
    run_dpkg("-i", stand_in)
    before = files_of_root()

    # Ours needs the C and RPC libraries, which this root does not have:
    # dependencies are not what is tested here.
    installed = run_dpkg("--force-depends", "-i", package)
    assert "diversion of /usr/bin/mount to /usr/bin/mount.distrib by tarnwick" in installed.stdout
    assert "diversion of /usr/bin/umount to /usr/bin/umount.distrib by tarnwick" in installed.stdout
    assert diversions() == sorted(
        f"diversion of /{path} to /{diverted_name(path)} by tarnwick"
        for path in ["bin/mount", "usr/bin/mount", "usr/share/man/man8/mount.8.gz",
                     "usr/share/bash-completion/completions/mount",
                     "bin/umount", "usr/bin/umount", "usr/share/man/man8/umount.8.gz",
                     "usr/share/bash-completion/completions/umount",
                     "usr/share/man/man5/fstab.5.gz"])
    assert_ours_in_place()
    target = sb.tmp / "point"
    target.mkdir()
    mounted = sb.run([root / "usr/bin/mount", "-t", "tmpfs", "-o", "size=1m", "none", target])
    assert mounted.returncode == 0, mounted.stderr
    assert sb.find_mount(target)["fstype"] == "tmpfs"
    unmounted = sb.run([root / "usr/bin/umount", target])
    assert unmounted.returncode == 0, unmounted.stderr
    assert sb.find_mount(target) is None

    # An update of the distribution's package lands beside ours, and an
    # upgrade of ours keeps the diversions.
    run_dpkg("-i", stand_in)
    assert_ours_in_place()
    run_dpkg("--force-depends", "-i", package)
    assert_ours_in_place()
    assert len(diversions()) == 9

    run_dpkg("--remove", "tarnwick")
    assert diversions() == []
    for path, data in originals.items():
        assert (root / path).read_bytes() == data, path
        assert not os.path.lexists(root / diverted_name(path)), path
    run_dpkg("--purge", "tarnwick")
    assert files_of_root() == before
    status = sb.run(dpkg + ["-s", STAND_IN]).stdout
    assert "Status: install ok installed" in status
    # dpkg kept its log in the root, not in this machine's.
    with open("/var/log/dpkg.log", errors="replace") as host_log:
        assert STAND_IN not in host_log.read()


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
              f"_tarnwick_{words[0]}\n"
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
    (["mount", "--make-r"], {"--make-rshared", "--make-rslave", "--make-rprivate",
                             "--make-runbindable"}),
    (["mount", "--make-s"], {"--make-shared", "--make-slave"}),
    (["mount", "-o", "ro,nof"], {"ro,nofail"}),
    (["mount", "-o", "rel"], {"relatime"}),
    (["mount", "-o", "X-"], {"X-mount.mkdir", "X-mount.mkdir=", "X-mount.idmap=",
                             "X-mount.owner=", "X-mount.group=", "X-mount.mode=",
                             "X-mount.subdir="}),
    (["mount", "-o", "x-mount"], {"x-mount.mkdir", "x-mount.mkdir="}),
    (["mount", "--rbind", "-o", "ro=r"], {"ro=recursive"}),
    (["mount", "-o", "remount,bind,nos"], {"remount,bind,nosuid", "remount,bind,nosymfollow",
                                           "remount,bind,nostrictatime",
                                           "remount,bind,nosuid=recursive",
                                           "remount,bind,nosymfollow=recursive"}),
    (["mount", "-o", "ro=r"], set()),
    (["mount", "--map"], {"--map-users=", "--map-groups="}),
    (["mount", "-o", "bind,rs"], {"bind,rshared", "bind,rslave"}),
    (["mount", "-o", "nosy"], {"nosymfollow"}),
    (["mount", "-o", "ro,noa"], {"ro,noauto", "ro,noatime"}),
    (["mount", "-o", "enc"], {"encryption="}),
    (["mount", "-o", "loop,si"], {"loop,silent", "loop,sizelimit="}),
    (["mount", "-t", "nfs", "-o", "tcp,mountv"], {"tcp,mountvers="}),
    (["mount", "-o", "mountv"], set()),
    (["mount", "-t", "ext"], {"ext2", "ext4"}),
    (["mount", "-t", "ext2,x"], {"ext2,xfs"}),
    (["mount", "-t", "noe"], {"noext2", "noext4"}),
    (["mount", "/mnt/d"], {"/mnt/data"}),
    (["mount", "/mnt/my"], {"/mnt/my files"}),
    (["mount", "/srv/w"], {"/srv/with blank"}),
    (["mount", "/dev/sdz"], {"/dev/sdz1", "/dev/sdz2"}),
    (["mount", "--no-c"], {"--no-canonicalize"}),
    (["mount", "--mk"], {"--mkdir"}),
    (["mount", "--on"], {"--onlyonce"}),
    (["mount", "--s"], {"--source"}),
    (["mount", "--ta"], {"--target"}),
    (["mount", "--n"], {"--no-mtab", "--no-canonicalize", "--namespace"}),
    (["mount", "--target", "/mnt/d"], {"/mnt/data"}),
    (["mount", "--source", "/dev/sdz"], {"/dev/sdz1", "/dev/sdz2"}),
])
def test_completion(completion_sandbox, words, offered):
    assert complete(completion_sandbox, words) == offered


@pytest.mark.parametrize("command", ["mount", "umount"])
def test_namespace_completes_process_ids(completion_sandbox, command):
    offered = complete(completion_sandbox, [command, "-N", ""])
    # The sandbox's own processes: its holder is 1.
    assert "1" in offered and all(word.isdigit() for word in offered)


def test_completion_of_make_options_offers_what_is_mounted(completion_sandbox):
    sb = completion_sandbox
    point = sb.tmp / "propagate-me"
    point.mkdir()
    assert sb.mount("-n", "-t", "tmpfs", "none", str(point)).returncode == 0
    assert complete(sb, ["mount", "--make-rshared", str(sb.tmp / "propag")]) == {str(point)}
    # Without such an option the operands come from /etc/fstab.
    assert complete(sb, ["mount", "/mnt/d"]) == {"/mnt/data"}


def test_completion_never_runs_text_of_the_table(completion_sandbox):
    sb = completion_sandbox
    offered = complete(sb, ["mount", "/dev/$"])
    assert offered == {f"/dev/$(touch${{IFS}}{sb.marker})"}
    assert complete(sb, ["mount", "/mnt/o"]) == {"/mnt/odd"}
    assert not sb.marker.exists()


@pytest.mark.parametrize("words, offered", [
    (["umount", "--l"], {"--lazy"}),
    (["umount", "-"], {"-a", "--all", "-d", "-f", "--force", "-h", "--help", "-i",
                       "--internal-only", "-l", "--lazy", "-n", "--no-mtab", "-O",
                       "--test-opts", "-r", "--read-only", "-t", "--types", "-v",
                       "--verbose", "-V", "--version", "-c", "--no-canonicalize",
                       "--fake", "-q", "--quiet", "-R", "--recursive", "-A",
                       "--all-targets", "-N", "--namespace"}),
    (["umount", "-t", "ext"], {"ext2", "ext4"}),
    (["umount", "-a", "-t", "tmpfs,noe"], {"tmpfs,noext2", "tmpfs,noext4"}),
])
def test_umount_completion_of_options(completion_sandbox, words, offered):
    assert complete(completion_sandbox, words) == offered


def test_umount_completes_what_is_mounted(completion_sandbox):
    sb = completion_sandbox
    # The completion runs in the scratch directory: a name run as a command
    # would leave "ran" there.
    names = ["my files", "data", "$(touch${IFS}ran)"]
    for name in names:
        (sb.tmp / name).mkdir()
        assert sb.mount("-n", "-t", "tmpfs", "none", str(sb.tmp / name)).returncode == 0
    assert complete(sb, ["umount", f"{sb.tmp}/my"]) == {f"{sb.tmp}/my files"}
    assert complete(sb, ["umount", f"{sb.tmp}/"]) == {f"{sb.tmp}/{name}" for name in names}
    # Not files: only mount points.
    (sb.tmp / "image.img").write_bytes(b"")
    assert complete(sb, ["umount", "ima"]) == set()
    assert not (sb.tmp / "ran").exists()


def test_completion_falls_back_to_files(completion_sandbox):
    sb = completion_sandbox
    (sb.tmp / "image.img").write_bytes(b"")
    assert complete(sb, ["mount", "ima"]) == {"image.img"}
