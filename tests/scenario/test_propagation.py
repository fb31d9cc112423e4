# SPDX-License-Identifier: MIT
"""Mount propagation: the --make-* options on their own, and the option words
"shared", "slave", "private", "unbindable" (and their r- forms) right after
the mount they belong to. The kernel's view is mountinfo's optional fields:
shared:N, master:N, unbindable, or none for a private mount.

The harness makes every mount of a sandbox private when it starts; each test
sets the state it starts from itself all the same, so that a harness that
left mounts shared would not change what is seen."""

import pytest

from conftest import MOUNT, SYSCALL_REFUSER, TESTER_UID

FAIL = 32


def mtab_lines(sb):
    text = sb.read_etc("mtab")
    return text.splitlines() if text else []


def propagation(sb, path):
    """The kind of propagation of the top mount on `path`: a set of the
    words of its optional fields, without their group numbers."""
    entry = sb.find_mount(path)
    assert entry is not None, f"nothing mounted on {path}"
    return {field.split(":")[0] for field in entry["optional"]}


@pytest.fixture
def tree(sandbox, target):
    """A private tmpfs on `target` with a private tmpfs below it on
    target/inner."""
    assert sandbox.mount("-t", "tmpfs", "none", str(target)).returncode == 0
    inner = target / "inner"
    assert sandbox.run(["/bin/mkdir", str(inner)]).returncode == 0
    assert sandbox.mount("-t", "tmpfs", "none", str(inner)).returncode == 0
    assert sandbox.mount("--make-rprivate", str(target)).returncode == 0
    assert propagation(sandbox, target) == propagation(sandbox, inner) == set()
    return target, inner


@pytest.mark.parametrize("option, top, below", [
    ("--make-shared", {"shared"}, set()),
    ("--make-rshared", {"shared"}, {"shared"}),
    ("--make-unbindable", {"unbindable"}, set()),
    ("--make-runbindable", {"unbindable"}, {"unbindable"}),
])
def test_make_options_on_a_private_tree(sandbox, tree, option, top, below):
    target, inner = tree
    mtab_before = mtab_lines(sandbox)
    result = sandbox.mount(option, str(target))
    assert (result.returncode, result.stdout, result.stderr) == (0, "", "")
    assert propagation(sandbox, target) == top
    assert propagation(sandbox, inner) == below
    # Nothing is recorded.
    assert mtab_lines(sandbox) == mtab_before


@pytest.mark.parametrize("option, top, below", [
    ("--make-private", set(), {"shared"}),
    ("--make-rprivate", set(), set()),
    ("--make-slave", {"master"}, {"shared"}),
    ("--make-rslave", {"master"}, {"master"}),
])
def test_make_options_on_a_shared_tree(sandbox, tree, option, top, below):
    target, inner = tree
    # A peer of each mount, made by a recursive bind of the shared tree, is
    # the master the slaves then receive from.
    assert sandbox.mount("--make-rshared", str(target)).returncode == 0
    peer = sandbox.tmp / "peer"
    peer.mkdir()
    assert sandbox.mount("--rbind", str(target), str(peer)).returncode == 0
    result = sandbox.mount(option, str(target))
    assert (result.returncode, result.stderr) == (0, "")
    assert propagation(sandbox, target) == top
    assert propagation(sandbox, inner) == below
    if "master" in top:
        [master] = [f for f in sandbox.find_mount(target)["optional"] if f.startswith("master:")]
        [group] = [f for f in sandbox.find_mount(peer)["optional"] if f.startswith("shared:")]
        assert master.split(":")[1] == group.split(":")[1]


def test_make_options_are_applied_in_order(sandbox, tree):
    target, inner = tree
    result = sandbox.mount("--make-rshared", "--make-private", str(target))
    assert result.returncode == 0, result.stderr
    assert propagation(sandbox, target) == set()
    assert propagation(sandbox, inner) == {"shared"}


def test_make_option_canonicalises_its_operand(sandbox, tree):
    target, _ = tree
    result = sandbox.mount("--make-shared", f"{target}/inner/..//")
    assert result.returncode == 0, result.stderr
    assert propagation(sandbox, target) == {"shared"}


@pytest.mark.parametrize("where, message", [
    ("plain", "mount: {path} is not a mount point\n"),
    ("missing", "mount: {path}: No such file or directory\n"),
])
def test_make_option_refused_by_the_kernel(sandbox, where, message):
    path = sandbox.tmp / where
    if where == "plain":
        path.mkdir()
    result = sandbox.mount("--make-private", str(path))
    assert (result.returncode, result.stderr) == (FAIL, message.format(path=path))


@pytest.mark.parametrize("argv", [
    ["--make-shared"],
    ["--make-shared", "/a", "/b"],
    ["--make-shared", "-a"],
    ["--make-shared", "--bind", "/a"],
    ["--make-shared", "-o", "ro", "/a"],
    ["--make-shared", "-t", "tmpfs", "/a"],
])
def test_make_option_stands_alone(sandbox, argv):
    result = sandbox.mount(*argv)
    assert result.returncode == 1
    assert result.stderr.startswith("Usage: mount [-l] [-t TYPES]\n")


@pytest.mark.parametrize("argv", [
    ["--make-private", "{target}"],
    ["--make-rshared", "{target}"],
    ["--make-shared"],
])
def test_make_options_are_for_root_only(sandbox, tree, argv):
    target, _ = tree
    result = sandbox.mount(*[a.format(target=target) for a in argv], uid=TESTER_UID)
    assert (result.returncode, result.stderr) == (1, "mount: only root can do that\n")
    assert propagation(sandbox, target) == set()


# ---- option words after a mount ---------------------------------------------------

@pytest.mark.parametrize("words, seen", [
    ("shared", {"shared"}),
    ("unbindable", {"unbindable"}),
    ("private", set()),
    ("shared,private", set()),
    ("private,rshared", {"shared"}),
    ("runbindable", {"unbindable"}),
])
def test_option_words_after_a_mount(sandbox, target, words, seen):
    result = sandbox.mount("-t", "tmpfs", "-o", f"size=1m,{words}", "none", str(target))
    assert result.returncode == 0, result.stderr
    assert propagation(sandbox, target) == seen
    # Recorded as any mount, without the words.
    assert mtab_lines(sandbox) == [f"none {target} tmpfs rw,size=1m 0 0"]


def test_recursive_words_after_an_rbind(sandbox, tree):
    source, inner = tree
    target = sandbox.tmp / "copy"
    target.mkdir()
    result = sandbox.mount("--rbind", "-o", "rshared", str(source), str(target))
    assert result.returncode == 0, result.stderr
    assert propagation(sandbox, target) == {"shared"}
    assert propagation(sandbox, target / "inner") == {"shared"}
    # The source tree keeps its own propagation.
    assert propagation(sandbox, source) == propagation(sandbox, inner) == set()
    assert mtab_lines(sandbox)[-1] == f"{source} {target} none rw,bind 0 0"


def test_slave_word_from_fstab_under_mount_all(sandbox, tree):
    source, _ = tree
    assert sandbox.mount("--make-shared", str(source)).returncode == 0
    target = sandbox.tmp / "copy"
    target.mkdir()
    sandbox.write_etc("fstab", f"{source} {target} none bind,slave 0 0\n")
    result = sandbox.mount("-a")
    assert result.returncode == 0, result.stderr
    assert propagation(sandbox, target) == {"master"}
    assert propagation(sandbox, source) == {"shared"}


def test_refused_word_takes_the_mount_away(sandbox, target):
    # MS_SHARED (0x100000) is refused; the tmpfs mount itself goes through.
    result = sandbox.run([str(SYSCALL_REFUSER), "--refuse", "mount@3&0x100000=EACCES", "--",
                          str(MOUNT), "-t", "tmpfs", "-o", "shared", "none", str(target)])
    assert (result.returncode, result.stderr) == (FAIL, f"mount: {target}: Permission denied\n")
    assert sandbox.find_mount(target) is None
    assert mtab_lines(sandbox) == []


def test_option_words_are_for_root_only(sandbox, target):
    sandbox.write_etc("fstab", f"none {target} tmpfs users,shared 0 0\n")
    result = sandbox.mount(str(target), uid=TESTER_UID)
    assert (result.returncode, result.stderr) == (1, "mount: only root can do that\n")
    assert sandbox.find_mount(target) is None
    assert mtab_lines(sandbox) == []
