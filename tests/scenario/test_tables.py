# SPDX-License-Identifier: MIT
"""Loading /etc/fstab and the table of mounted file systems, the lookups,
and what is known about /etc/mtab itself, through the real routines
(tests/tools/mtab_driver) inside the sandbox."""

import pytest

from conftest import BUILD, TESTER_GID, TESTER_UID

DRIVER = str(BUILD / "tests" / "tools" / "mtab_driver")

FSTAB = """\
# comment and blank lines count as lines

/dev/sda1 /mnt/a ext2 rw 0 0
/dev/sda2 /mnt/a ext3 ro 0 0
/dev/sda1 /mnt/b ext2 rw 0 0
LABEL=root / ext4 rw 0 1
label=lower /lower ext4 rw 0 0
UUID=1234-abcd /u xfs rw 0 0
LABEL=root /second ext4 rw 0 0
skip /hidden ignore rw 0 0
/dev/sp\\040ace /mnt/with\\040space ext2 rw 0 0
"""


def driver(sb, *steps, **kwargs):
    return sb.run([DRIVER, *steps], **kwargs)


@pytest.mark.parametrize("kind, name, found", [
    # the first of several matches, in file order
    ("file", "/mnt/a", "/dev/sda1 /mnt/a ext2 rw 0 0"),
    ("spec", "/dev/sda1", "/dev/sda1 /mnt/a ext2 rw 0 0"),
    ("label", "root", "LABEL=root / ext4 rw 0 1"),
    ("uuid", "1234-abcd", "UUID=1234-abcd /u xfs rw 0 0"),
    ("file", "/mnt/with space", "/dev/sp\\040ace /mnt/with\\040space ext2 rw 0 0"),
    ("spec", "/dev/sp ace", "/dev/sp\\040ace /mnt/with\\040space ext2 rw 0 0"),
    ("spec", "LABEL=root", "LABEL=root / ext4 rw 0 1"),
    # exact bytes only: no case folding, no canonicalisation, whole prefix
    ("label", "lower", None),
    ("label", "Root", None),
    ("label", "LABEL=root", None),
    ("uuid", "1234-ABCD", None),
    ("file", "/mnt/a/", None),
    ("file", "/mnt", None),
    # "ignore" entries are invisible
    ("file", "/hidden", None),
    ("spec", "skip", None),
])
def test_fstab_lookups(sandbox, kind, name, found):
    sandbox.write_etc("fstab", FSTAB)
    result = driver(sandbox, "lookup", kind, name)
    assert result.stderr == ""
    if found is None:
        assert (result.returncode, result.stdout) == (1, "absent\n")
    else:
        assert (result.returncode, result.stdout) == (0, found + "\n")


def test_fstab_chain_keeps_file_order_without_ignore_entries(sandbox):
    sandbox.write_etc("fstab", FSTAB)
    result = driver(sandbox, "chain", "fstab")
    specs = [line.split()[0] for line in result.stdout.splitlines()[:-1]]
    assert specs == ["/dev/sda1", "/dev/sda2", "/dev/sda1", "LABEL=root", "label=lower",
                     "UUID=1234-abcd", "LABEL=root", "/dev/sp\\040ace"]


@pytest.mark.parametrize("name, found", [
    # the spec of the first entry and the mount point of a later one
    ("/srv", "/srv /mnt/bound none rw,bind 0 0"),
    # the mount point of the first entry and the spec of a later one
    ("/data", "/dev/c /data ext2 rw 0 0"),
    ("/mnt/bound", "/srv /mnt/bound none rw,bind 0 0"),
    ("/ig", None),
    ("hidden", None),
])
def test_mtab_find_mounted_returns_the_first_match(sandbox, name, found):
    sandbox.write_etc("mtab", "/srv /mnt/bound none rw,bind 0 0\n"
                              "hidden /ig ignore rw 0 0\n"
                              "/dev/b /srv ext2 rw 0 0\n"
                              "/dev/c /data ext2 rw 0 0\n"
                              "/data /other none rw,bind 0 0\n")
    result = driver(sandbox, "lookup", "mounted", name)
    assert result.stdout == ("absent" if found is None else found) + "\n"


def test_mtab_chain_is_loaded_once(sandbox):
    sandbox.write_etc("mtab", "/dev/a /a ext2 rw 0 0\n")
    result = driver(sandbox, "chain", "mtab", "append", "/dev/b", "/b", "ext2", "rw",
                    "chain", "mtab")
    assert result.returncode == 0, result.stderr
    assert result.stdout == ("/dev/a /a ext2 rw 0 0\nend of chain\nappended\n"
                             "/dev/a /a ext2 rw 0 0\nend of chain\n")
    assert sandbox.read_etc("mtab") == "/dev/a /a ext2 rw 0 0\n/dev/b /b ext2 rw 0 0\n"


# ---- the /proc/mounts fallback -------------------------------------------

PROC_MOUNTS = "rootfs / rootfs rw 0 0\nproc /proc proc rw,nosuid 0 0\n"


@pytest.mark.parametrize("arrange", ["missing", "dangling symlink"])
@pytest.mark.parametrize("verbose", [False, True])
def test_unopenable_mtab_falls_back_to_proc_mounts(sandbox_factory, arrange, verbose):
    sb = sandbox_factory(proc_replace={"mounts": PROC_MOUNTS})
    sb.remove_etc("mtab")
    if arrange == "dangling symlink":
        sb.etc_symlink("mtab", "/etc/nowhere")
    steps = (["verbose"] if verbose else []) + ["lookup", "mounted", "/proc", "chain", "mtab"]
    result = driver(sb, *steps)
    notice = "mount: could not open /etc/mtab - using /proc/mounts instead\n"
    assert result.stdout == ((notice if verbose else "") + "proc /proc proc rw,nosuid 0 0\n"
                             + PROC_MOUNTS + "end of chain\n")
    assert result.stderr == ""


def test_neither_table_opens(sandbox_factory):
    sb = sandbox_factory(proc_replace={"version": "Linux\n"})
    sb.remove_etc("mtab")
    result = driver(sb, "verbose", "lookup", "mounted", "/", "chain", "mtab")
    # the reason given is the one of /etc/mtab
    assert result.stderr == "warning: can't open /etc/mtab: No such file or directory\n"
    assert result.stdout == "absent\nend of chain\n"


def test_mtab_read_error_leaves_the_chain_empty(sandbox):
    sandbox.remove_etc("mtab")
    assert sandbox.run(["/bin/mkdir", "/etc/mtab"]).returncode == 0
    result = driver(sandbox, "chain", "mtab")
    assert result.stderr == "warning: error reading /etc/mtab: Is a directory\n"
    assert result.stdout == "end of chain\n"


# ---- /etc/fstab that is missing, empty or damaged --------------------------

def test_missing_fstab_warns_once(sandbox):
    sandbox.remove_etc("fstab")
    result = driver(sandbox, "lookup", "file", "/", "lookup", "spec", "/dev/a")
    assert result.stdout == "absent\nabsent\n"
    assert result.stderr == "warning: can't open /etc/fstab: No such file or directory\n"


def test_empty_fstab_is_silent(sandbox):
    result = driver(sandbox, "lookup", "file", "/")
    assert (result.stdout, result.stderr) == ("absent\n", "")


def test_damaged_fstab_reports_true_line_numbers(sandbox):
    sandbox.write_etc("fstab", "# one\n\n/dev/a /a ext2 rw x 0\n/dev/b /b ext2 rw 0 0\n"
                               "/dev/c /c ext2 rw 0 0")
    result = driver(sandbox, "chain", "fstab")
    assert result.stdout == "/dev/b /b ext2 rw 0 0\n/dev/c /c ext2 rw 0 0\nend of chain\n"
    assert result.stderr == ("[mntent]: line 3 in /etc/fstab is bad\n"
                             "[mntent]: warning: no final newline at the end of /etc/fstab\n")


# ---- facts about /etc/mtab ----------------------------------------------------

def kind_of(sb, path):
    result = sb.run(["/usr/bin/stat", "-c", "%a %F", path])
    return result.stdout.strip() if result.returncode == 0 else None


def test_regular_mtab(sandbox):
    result = driver(sandbox, "missing", "symlink", "writable")
    assert result.stdout == "missing no\nsymlink no\nwritable yes\n"


@pytest.mark.parametrize("target", ["/proc/mounts", "/etc/nowhere"])
def test_symlinked_mtab_is_not_writable_and_nothing_is_created(sandbox, target):
    sandbox.remove_etc("mtab")
    sandbox.etc_symlink("mtab", target)
    result = driver(sandbox, "writable", "missing", "symlink")
    assert result.stdout == "writable no\nmissing no\nsymlink yes\n"
    assert kind_of(sandbox, "/etc/mtab") == "777 symbolic link"
    assert kind_of(sandbox, "/etc/nowhere") is None


def test_missing_mtab_is_created_by_the_writability_test(sandbox):
    sandbox.remove_etc("mtab")
    result = driver(sandbox, "missing", "symlink", "writable", "writable", "missing")
    # missing is decided once, before the file was created
    assert result.stdout == "missing yes\nsymlink no\nwritable yes\nwritable yes\nmissing yes\n"
    assert sandbox.read_etc("mtab") == ""
    assert kind_of(sandbox, "/etc/mtab") == "644 regular empty file"


def test_ordinary_user_cannot_write_mtab(sandbox):
    result = driver(sandbox, "missing", "writable", uid=TESTER_UID, gid=TESTER_GID)
    assert result.stdout == "missing no\nwritable no\n"


def test_set_user_id_caller_records_as_root(sandbox_factory):
    sb = sandbox_factory(setuid={"mtab_driver": DRIVER})
    result = sb.run(["mtab_driver", "writable", "append", "/dev/u", "/u", "ext2", "rw"],
                    uid=TESTER_UID, gid=TESTER_GID)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "writable yes\nappended\n"
    assert sb.read_etc("mtab") == "/dev/u /u ext2 rw 0 0\n"
    owner = sb.run(["/usr/bin/stat", "-c", "%u %a", "/etc/mtab"]).stdout.split()
    assert owner == ["0", "644"]
