# SPDX-License-Identifier: MIT
"""The command line: options, operands, the mode chosen and the exit status."""

import pathlib
import re

import pytest

USAGE_FIRST = "Usage: mount [-l] [-t TYPES]\n"
USAGE_LAST = "For more, see mount(8).\n"


def mounts_under(sb, path):
    return [m for m in sb.mountinfo() if m["mount_point"].startswith(str(path))]


def test_help_prints_the_whole_usage_text_on_stdout(sandbox):
    result = sandbox.mount("-h")
    assert result.returncode == 0
    assert result.stdout.startswith(USAGE_FIRST)
    assert result.stdout.endswith(USAGE_LAST)
    assert ("       mount --bind | --rbind | --move OLD NEW\n"
            "       mount --make-[r]{shared,slave,private,unbindable} NODE\n"
            in result.stdout)
    assert " -o, --options OPTIONS     mount options, separated by commas\n" in result.stdout
    for line in (" -c, --no-canonicalize     take DEVICE and NODE as given\n",
                 " -m, --mkdir[=MODE]        make NODE first if it is missing (X-mount.mkdir)\n",
                 " -N, --namespace NS        in the mount namespace of process NS (or file NS)\n",
                 " -T, --fstab FILE          read FILE instead of /etc/fstab (root only)\n",
                 "     --onlyonce            not when DEVICE is mounted on NODE already\n",
                 "     --source DEVICE       the one operand is the device\n",
                 "     --target NODE         the one operand is the mount point\n"):
        assert line in result.stdout
    # No line wider than a terminal.
    assert max(len(line) for line in result.stdout.splitlines()) <= 80
    assert result.stderr == ""


def test_version(sandbox):
    result = sandbox.mount("-V")
    assert (result.returncode, result.stdout) == (0, "mount: tarnwick 0.1.0\n")
    assert sandbox.mount("--version").stdout == "mount: tarnwick 0.1.0\n"


@pytest.mark.parametrize(
    "argv, expected_stdout",
    [
        (["-V", "--no-such-option"], "mount: tarnwick 0.1.0\n"),
        (["-h", "-x", "a", "b", "c"], None),  # usage on stdout, status 0
        (["-p", "3x", "-V"], "mount: tarnwick 0.1.0\n"),  # trailing text after the number is ignored
    ],
)
def test_immediate_options_stop_the_parse(sandbox, argv, expected_stdout):
    result = sandbox.mount(*argv)
    assert result.returncode == 0, result.stderr
    if expected_stdout is not None:
        assert result.stdout == expected_stdout
    else:
        assert result.stdout.startswith(USAGE_FIRST)


@pytest.mark.parametrize(
    "argv",
    [
        ["-o", "ro"],                       # -o without operands
        ["--bind"],                         # a mount kind without operands
        ["--move"],
        ["-x"],                             # unknown short option
        ["--no-such-option"],
        ["-t"],                             # missing argument
        ["-t", "tmpfs", "/mnt"],            # -t with one operand
        ["none", "/mnt", "/extra"],         # three operands
    ],
)
def test_usage_errors_print_the_usage_on_stderr_with_status_1(sandbox, argv):
    result = sandbox.mount(*argv)
    assert result.returncode == 1
    assert USAGE_FIRST in result.stderr
    assert result.stdout == ""


@pytest.mark.parametrize("argument", ["x3", "", "-1", "abc"])
def test_pass_fd_must_start_with_a_digit(sandbox, argument):
    result = sandbox.mount("-p", argument, "-V")
    assert result.returncode == 1
    assert result.stderr == "mount: argument to -p or --pass-fd must be a number\n"
    assert sandbox.mount("--pass-fd", argument, "-V").returncode == 1


def test_pass_fd_beyond_any_descriptor_is_refused(sandbox):
    result = sandbox.mount("-p", "99999999999999999999", "-V")
    assert result.returncode == 1
    assert "must be a number" in result.stderr


def test_options_may_follow_the_operands(sandbox):
    target = sandbox.tmp / "late"
    target.mkdir()
    result = sandbox.mount("none", str(target), "-t", "tmpfs", "-o", "ro,mode=700", "-o", "size=1m")
    assert result.returncode == 0, result.stderr
    entry = sandbox.find_mount(str(target))
    assert entry["fstype"] == "tmpfs"
    assert "ro" in entry["options"].split(",")
    assert "mode=700" in entry["super_options"].split(",")
    assert "size=1024k" in entry["super_options"].split(",")
    assert sandbox.read_etc("mtab") == f"none {target} tmpfs ro,mode=700,size=1m 0 0\n"


@pytest.mark.parametrize(
    "order, read_only",
    [(["-r", "-w"], False), (["-w", "-r"], True), (["--ro", "--rw"], False),
     (["--read-write", "--read-only"], True)],
)
def test_last_of_r_and_w_wins(sandbox, order, read_only):
    target = sandbox.tmp / "rw"
    target.mkdir()
    # The option string says the opposite; -r and -w are applied after it.
    opposite = "rw" if read_only else "ro"
    result = sandbox.mount(*order, "-o", opposite, "-t", "tmpfs", "none", str(target))
    assert result.returncode == 0, result.stderr
    flags = sandbox.find_mount(str(target))["options"].split(",")
    assert ("ro" in flags) == read_only
    assert sandbox.read_etc("mtab").split()[3].split(",")[0] == ("ro" if read_only else "rw")


def test_all_with_an_operand_mounts_that_one_entry(sandbox):
    one, other = sandbox.tmp / "one", sandbox.tmp / "other"
    one.mkdir()
    other.mkdir()
    sandbox.write_etc("fstab", f"none {one} tmpfs size=1m 0 0\nnone {other} tmpfs size=1m 0 0\n")
    result = sandbox.mount("-a", str(one))
    assert result.returncode == 0, result.stderr
    assert sandbox.find_mount(str(one)) is not None
    assert sandbox.find_mount(str(other)) is None


def test_no_operand_lists_and_ignores_mount_options_checks(sandbox):
    target = sandbox.tmp / "listed"
    target.mkdir()
    assert sandbox.mount("-t", "tmpfs", "none", str(target)).returncode == 0
    result = sandbox.mount()
    assert result.returncode == 0
    assert f"none on {target} type tmpfs (rw)" in result.stdout


def test_guess_fstype(sandbox, make_image):
    image = make_image("ext2", 8)
    result = sandbox.mount("--guess-fstype", str(image))
    assert (result.returncode, result.stdout) == (0, "ext2\n")
    blank = sandbox.tmp / "blank.img"
    blank.write_bytes(bytes(64 * 1024))
    result = sandbox.mount("--guess-fstype", str(blank), "-V")
    assert (result.returncode, result.stdout) == (32, "unknown\n")


def test_guess_fstype_reads_only_what_the_caller_may_read(sandbox, make_image):
    image = make_image("ext2", 8)
    image.chmod(0o600)  # root's file: the caller cannot read it
    assert sandbox.mount("--guess-fstype", str(image)).stdout == "ext2\n"
    result = sandbox.run(["mount", "--guess-fstype", str(image)], uid=4242)
    assert (result.returncode, result.stdout) == (32, "unknown\n")
    image.chmod(0o644)
    result = sandbox.run(["mount", "--guess-fstype", str(image)], uid=4242)
    assert (result.returncode, result.stdout) == (0, "ext2\n")


def test_a_lone_someok_status_becomes_zero_and_failure_is_32(sandbox):
    good = sandbox.tmp / "good"
    good.mkdir()
    sandbox.write_etc("fstab", f"none {good} tmpfs defaults 0 0\n")
    assert sandbox.mount("-a").returncode == 0
    assert sandbox.find_mount(str(good)) is not None
    missing = sandbox.tmp / "missing"
    result = sandbox.mount("-t", "tmpfs", "none", str(missing))
    assert result.returncode == 32


@pytest.mark.parametrize(
    "operand, message",
    [
        ("/nowhere/at/all", "mount: can't find /nowhere/at/all in /etc/fstab or /etc/mtab\n"),
        ("relative-name", None),
    ],
)
def test_single_operand_unknown_to_both_tables(sandbox, operand, message):
    sandbox.write_etc("fstab", "none /srv tmpfs defaults 0 0\n")
    result = sandbox.mount(operand)
    assert result.returncode == 1
    if message:
        assert result.stderr == message
    else:
        assert "in /etc/fstab or /etc/mtab" in result.stderr


def test_single_operand_found_in_mtab_is_completed_from_it(sandbox):
    target = sandbox.tmp / "again"
    target.mkdir()
    assert sandbox.mount("-t", "tmpfs", "-o", "size=2m", "none", str(target)).returncode == 0
    # Not in fstab: the mtab record supplies spec, type and options, and the
    # remount keyword comes from the command line.
    result = sandbox.mount("-o", "remount,ro", str(target))
    assert result.returncode == 0, result.stderr
    assert "ro" in sandbox.find_mount(str(target))["options"].split(",")
    assert sandbox.read_etc("mtab") == f"none {target} tmpfs ro,size=2m 0 0\n"


@pytest.mark.parametrize("operand_kind", ["device", "directory", "typed_relative"])
def test_single_operand_lookup_in_fstab(sandbox, operand_kind):
    target = sandbox.tmp / "fromfstab"
    target.mkdir()
    sandbox.write_etc("fstab", f"# comment\nlabel-free-spec {target} tmpfs ro,size=1m 1 2\n")
    operand = {"device": "label-free-spec", "directory": str(target),
               "typed_relative": str(target) + "/./"}[operand_kind]
    result = sandbox.mount(operand)
    assert result.returncode == 0, result.stderr
    entry = sandbox.find_mount(str(target))
    assert entry["source"] == "label-free-spec"
    assert "ro" in entry["options"].split(",")
    # freq and passno are not carried over from fstab.
    assert sandbox.read_etc("mtab") == f"label-free-spec {target} tmpfs ro,size=1m 0 0\n"


def test_by_label_with_no_device(sandbox):
    result = sandbox.mount("-L", "no-volume-has-this-label-xyz")
    assert (result.returncode, result.stderr) == (1, "mount: no such partition found\n")
    result = sandbox.mount("-U", "00000000-0000-0000-0000-0000000000aa", str(sandbox.tmp))
    assert (result.returncode, result.stderr) == (1, "mount: no such partition found\n")


@pytest.mark.parametrize(
    "argv, status",
    [
        (["/" + "a" * 100000], 1),                                   # one absurd operand
        (["-t", "tmpfs", "none", "/" + "b" * 5000], 32),             # absurd mount point
        (["-t", "ext2", "/dev/" + "c" * 5000, "@dir"], 32),          # 5000-character device
        (["-t", "tmpfs", "-o", "size=1m," + "x" * 100000, "none", "@dir"], 32),  # absurd option string
        (["-t", "t" * 5000, "none", "@dir"], 32),                    # absurd type
        (["-L", "l" * 100000], 1),
    ],
)
def test_absurd_input_gets_a_clear_error(sandbox, argv, status):
    target = sandbox.tmp / "dir"
    target.mkdir(exist_ok=True)
    argv = [str(target) if a == "@dir" else a for a in argv]
    result = sandbox.mount(*argv)
    assert result.returncode == status, result.stderr[:500]
    assert result.stderr.startswith("mount")
    assert len(result.stderr) < 2 * 100000 + 1000
    assert sandbox.find_mount(str(target)) is None


def test_options_made_only_of_commas(sandbox):
    target = sandbox.tmp / "commas"
    target.mkdir()
    result = sandbox.mount("-t", "tmpfs", "-o", ",,,,,", "none", str(target))
    assert result.returncode == 0, result.stderr
    assert sandbox.find_mount(str(target))["options"].split(",")[0] == "rw"
    assert sandbox.read_etc("mtab") == f"none {target} tmpfs rw 0 0\n"


def test_binary_bytes_in_fstab_do_not_stop_the_lookup(sandbox):
    target = sandbox.tmp / "afterjunk"
    target.mkdir()
    junk = bytes(range(1, 256)).replace(b"\n", b"") + b"\n" + b"\xff\xfe\x00\x01 \x02 \x03\n"
    fstab = junk + f"none {target} tmpfs size=1m 0 0\n".encode()
    sandbox.write_etc("fstab", fstab)
    result = sandbox.mount(str(target))
    assert result.returncode == 0, result.stderr
    assert sandbox.find_mount(str(target))["fstype"] == "tmpfs"


# ---- the help texts, the completion and the command agree ------------------

COMPLETION = pathlib.Path(__file__).resolve().parents[2] / "completion" / "mount"


def help_options(text):
    """{option: takes an argument} of the option rows of a help text:
    options in the first 27 columns, or alone on their line when wider."""
    found = {}
    for line in text.splitlines():
        if not line.startswith((" -", "     --")):
            continue
        column = (line[:27] if line[:27].endswith(" ") and len(line) > 27 else line).strip()
        # "-o, --options OPTIONS": the argument's name ends the row's
        # options; "--map-users=MAP" takes it in the same word.
        takes_argument = re.search(r" [A-Z]+$", column) is not None
        for option in re.findall(r"--?[A-Za-z][\w-]*=?", column):
            found[option] = takes_argument or option.endswith("=")
    return found


def completion_options(command):
    script = COMPLETION.read_text()
    body = script[script.index(f"_tarnwick_{command}()"):]
    return set(re.search(r'local options="([^"]*)"', body).group(1).split())


def parser_options(command):
    """The options of a command's parser tables: its short option letters
    and its long options, as -x and --name."""
    source = COMPLETION.parents[1] / {"mount": "src/driver/command_line.cpp",
                                      "umount": "src/umount/command_line.cpp"}[command]
    text = source.read_text()
    letters = re.search(r'SHORT_OPTIONS = "([^"]*)"', text).group(1).replace(":", "")
    names = re.findall(r'^\s+\{"([a-z-]+)", (?:no|required|optional)_argument', text, re.M)
    return {f"-{letter}" for letter in letters} | {f"--{name}" for name in names}


@pytest.mark.parametrize("command", ["mount", "umount"])
def test_help_names_every_option_the_command_takes(sandbox, command):
    options = help_options(sandbox.run([command, "--help"]).stdout)
    # Every option of the parser is there, and the completion offers the
    # same options, long names and short ones.
    assert parser_options(command) == {option.rstrip("=") for option in options}
    assert set(options) == completion_options(command)
    assert {"--all", "-a", "--help", "--verbose", "--types", "-t"} <= set(options)
    # And the command knows each: given before -V, none is refused.
    for option, takes_argument in options.items():
        if option == "--guess-fstype":
            continue  # acts at once, on its argument
        if option.endswith("="):
            argv = [command, option + "0:0:1", "-V"]
        else:
            argv = [command, option] + (["0"] if takes_argument else []) + ["-V"]
        result = sandbox.run(argv)
        assert (result.returncode, result.stderr) == (0, ""), argv
