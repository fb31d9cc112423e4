# SPDX-License-Identifier: MIT
"""Messages in the caller's language, from the catalogues of text domain
"tarnwick" in /usr/share/locale.

Inside each sandbox the built catalogues (<build>/locale) are laid over
/usr/share/locale as a read-only overlay, as an installed package would put
them there. The expected German texts are looked up in the same compiled
catalogue, so a test fails when the command prints anything but the
translation of its message (or the English text where none is due); a few
lines are also written out here in German, so that a catalogue that lost or
garbled its translations cannot pass by agreeing with itself.
"""

import gettext
import pathlib
import subprocess

import pytest

from conftest import BUILD, MOUNT, TESTER_UID, UMOUNT

CATALOGUES = BUILD / "locale"
GERMAN_MO = CATALOGUES / "de" / "LC_MESSAGES" / "tarnwick.mo"

# The overlay is made from inside the sandbox (its own mount namespace) with
# the mount system call itself.
OVERLAY_SCRIPT = r"""
import ctypes, os, sys
libc = ctypes.CDLL(None, use_errno=True)
options = ("lowerdir=%s:/usr/share/locale" % sys.argv[1]).encode()
if libc.mount(b"tarnwick-catalogues", b"/usr/share/locale", b"overlay",
              ctypes.c_ulong(1), options) != 0:   # MS_RDONLY
    sys.exit("overlay: " + os.strerror(ctypes.get_errno()))
"""


@pytest.fixture(scope="session")
def german():
    """The compiled German catalogue."""
    with open(GERMAN_MO, "rb") as f:
        return gettext.GNUTranslations(f)


@pytest.fixture(scope="session")
def german_locale():
    """Makes sure the locale de_DE.UTF-8 exists (Debian ships only its
    source): it is compiled into the system's locale archive once."""
    listed = subprocess.run(["locale", "-a"], capture_output=True, text=True).stdout.split()
    if "de_DE.utf8" not in listed:
        subprocess.run(["localedef", "-i", "de_DE", "-f", "UTF-8", "de_DE.UTF-8"],
                       check=True, capture_output=True)
    return "de_DE.UTF-8"


def with_catalogues(sb):
    result = sb.run(["/usr/bin/python3", "-c", OVERLAY_SCRIPT, str(CATALOGUES)])
    assert result.returncode == 0, result.stderr
    return sb


@pytest.fixture
def sandbox_de(sandbox_factory):
    return with_catalogues(sandbox_factory())


# Ways a German user may ask for German (the base environment has LC_ALL=C;
# None removes a variable).
GERMAN_ENVIRONMENTS = {
    "LANGUAGE": {"LANGUAGE": "de", "LC_ALL": "C.UTF-8"},
    "LC_ALL": {"LC_ALL": "LOCALE"},
    "LANG": {"LC_ALL": None, "LANG": "LOCALE"},
}


@pytest.fixture(params=sorted(GERMAN_ENVIRONMENTS))
def german_env(request, german_locale):
    return {key: (german_locale if value == "LOCALE" else value)
            for key, value in GERMAN_ENVIRONMENTS[request.param].items()}


def translated(german, msgid):
    text = german.gettext(msgid)
    assert text != msgid, f"no German translation of {msgid!r}"
    return text


# ---- German ------------------------------------------------------------------

def translated_help(german, english):
    """The German help text for an English one: each line is a message of
    its own (an empty line is none), and a line of option names alone may
    read the same in German."""
    lines = english.splitlines(keepends=True)
    for line in lines:
        assert line == "\n" or line in german._catalog, f"not in the catalogue: {line!r}"
    text = "".join(line if line == "\n" else german.gettext(line) for line in lines)
    assert text != english
    return text


@pytest.mark.parametrize("command, first", [
    ("mount", "Aufruf: mount [-l] [-t TYPEN]\n"),
    ("umount", "Aufruf: umount [-dflnrv] [-i] GERÄT | KNOTEN...\n"),
])
def test_usage_text_is_german(sandbox_de, german, german_env, command, first):
    english = sandbox_de.run([command, "-h"])
    assert english.returncode == 0
    result = sandbox_de.run([command, "-h"], env=german_env)
    assert result.returncode == 0
    assert result.stdout == translated_help(german, english.stdout)
    assert result.stdout.startswith(first)


def test_usage_error_is_german_on_standard_error(sandbox_de, german, german_env):
    english = sandbox_de.mount("-o", "ro")
    result = sandbox_de.mount("-o", "ro", env=german_env)
    assert (english.returncode, result.returncode) == (1, 1)
    assert result.stdout == ""
    assert result.stderr == translated_help(german, english.stderr)


# The C library's own catalogue (Debian package libc-l10n).
LIBC_GERMAN_MO = pathlib.Path("/usr/share/locale/de/LC_MESSAGES/libc.mo")


@pytest.mark.parametrize("command", ["mount", "umount"])
@pytest.mark.parametrize("option, libc_format, arguments", [
    ("--bogus", "%s: unrecognized option '%s%s'\n", ("--", "bogus")),
    ("-Q", "%s: invalid option -- '%c'\n", ("Q",)),
    ("-t", "%s: option requires an argument -- '%c'\n", ("t",)),
])
def test_the_libraries_option_reports_are_german_too(sandbox_de, german, german_env, command,
                                                     option, libc_format, arguments):
    # The locale is set up only when the command has something to say; a bad
    # option is reported by getopt_long itself, which must find it set up.
    with open(LIBC_GERMAN_MO, "rb") as f:
        libc_german = gettext.GNUTranslations(f)
    run, program = {"mount": (sandbox_de.mount, MOUNT),
                    "umount": (sandbox_de.unmount, UMOUNT)}[command]
    english = run("-h")
    result = run(option, env=german_env)
    assert result.returncode == 1
    report = translated(libc_german, libc_format) % (str(program), *arguments)
    assert result.stderr == report + translated_help(german, english.stdout)


def test_failure_messages_are_german(sandbox_de, german, german_env):
    sb = sandbox_de
    missing = sb.tmp / "nowhere"

    result = sb.mount(missing, env=german_env)
    assert result.returncode == 1
    assert result.stderr == translated(german, "mount: can't find %s in %s or %s") % (
        missing, "/etc/fstab", "/etc/mtab") + "\n"
    assert result.stderr == f"mount: {missing} ist weder in /etc/fstab noch in /etc/mtab zu finden\n"

    result = sb.mount("-t", "tmpfs", "none", missing, env=german_env)
    assert result.returncode == 32
    assert result.stderr == translated(german, "mount: mount point %s does not exist") % (
        missing,) + "\n"
    assert result.stderr == f"mount: Einhängepunkt {missing} existiert nicht\n"
    assert sb.find_mount(missing) is None


def test_kernel_lines_are_german_only_in_their_fixed_part(sandbox_de, german, german_env,
                                                         kernel_path):
    point = sandbox_de.tmp / "point"
    point.mkdir()
    result = sandbox_de.mount("-t", "tmpfs", "-o", "sise=1m", "none", point, env=german_env)
    assert result.returncode == 32
    wrong = ("mount: wrong fs type, bad option, bad superblock on %s,\n"
             "       or too many mounted file systems")
    expected = translated(german, wrong) % "none" + "\n"
    # The kernel's own text stays as the kernel wrote it (and only the
    # context calls hear it).
    if kernel_path == "context":
        expected += (translated(german, "       kernel: %s") % "tmpfs: Unknown parameter 'sise'" +
                     "\n")
    assert result.stderr == expected


def test_refusal_of_an_ordinary_user_is_german(sandbox_de, german, german_env):
    point = sandbox_de.tmp / "point"
    point.mkdir()
    result = sandbox_de.mount("-t", "tmpfs", "none", point, uid=TESTER_UID, env=german_env)
    assert result.returncode == 1
    assert result.stderr == translated(german, "mount: only root can do that") + "\n"
    assert result.stderr == "mount: Das darf nur root\n"
    assert sandbox_de.find_mount(point) is None


def test_propagation_and_nofail_messages_are_german(sandbox_de, german, german_env):
    sb = sandbox_de
    plain = sb.tmp / "plain"
    plain.mkdir()
    result = sb.mount("--make-private", plain, env=german_env)
    assert result.returncode == 32
    assert result.stderr == translated(german, "mount: %s is not a mount point") % (plain,) + "\n"
    assert result.stderr == f"mount: {plain} ist kein Einhängepunkt\n"

    sb.write_etc("fstab", f"/dev/no-such-disk {plain} ext2 nofail 0 0\n")
    result = sb.mount("-v", plain, env=german_env)
    assert result.returncode == 0
    assert result.stdout == translated(german, "mount: %s not present, skipped (nofail)\n") % (
        "/dev/no-such-disk",)
    assert result.stdout == "mount: /dev/no-such-disk ist nicht vorhanden, übersprungen (nofail)\n"


def test_messages_of_the_new_mount_calls_are_german(sandbox_de, german, german_env):
    sb = sandbox_de
    point = sb.tmp / "point"
    point.mkdir()
    result = sb.mount("-t", "tmpfs", "-o", "X-mount.owner=nobody-here", "none", point,
                      env=german_env)
    assert (result.returncode, result.stderr) == (
        1, "mount: X-mount.owner=nobody-here: Benutzer unbekannt\n")
    result = sb.mount("-t", "tmpfs", "-o", "X-mount.subdir=nothing", "none", point,
                      env=german_env)
    assert (result.returncode, result.stderr) == (
        32, f"mount: {point}: kein Verzeichnis nothing im Dateisystem\n")
    sb.write_etc("fstab", f"none {point} tmpfs user,X-mount.idmap=0:1:1 0 0\n")
    result = sb.mount(point, uid=TESTER_UID, env=german_env)
    assert (result.returncode, result.stderr) == (
        1, "mount: Nur root darf X-mount.idmap verwenden\n")
    assert sb.find_mount(point) is None


# ---- umount ------------------------------------------------------------------

def test_umount_speaks_german_too(sandbox_de, german, german_env):
    sb = sandbox_de
    english = sb.unmount("-h")
    result = sb.unmount("-h", env=german_env)
    assert result.returncode == 0
    assert result.stdout == translated_help(german, english.stdout)
    assert result.stdout.startswith("Aufruf: umount [-dflnrv]")

    point = sb.tmp / "point"
    point.mkdir()
    result = sb.unmount(point, env=german_env)
    assert result.returncode == 32
    assert result.stderr == translated(german, "umount: %s: not mounted") % (point,) + "\n"
    assert result.stderr == f"umount: {point}: Nicht eingehängt\n"

    assert sb.mount("-t", "tmpfs", "none", point).returncode == 0
    result = sb.unmount("-v", point, env=german_env)
    assert result.returncode == 0
    assert result.stdout == translated(german, "umount: %s unmounted\n") % (point,)
    assert result.stdout == f"umount: {point} ausgehängt\n"

    result = sb.unmount("-a", uid=TESTER_UID, env=german_env)
    assert result.returncode == 1
    assert result.stderr == translated(german, "umount: only root can do that") + "\n"
    assert result.stderr == "umount: Das darf nur root\n"


# ---- texts that stay as they are --------------------------------------------

def test_version_and_unknown_type_stay_untranslated(sandbox_de, german_env):
    sb = sandbox_de
    version = sb.mount("-V", env=german_env)
    assert version.returncode == 0
    assert version.stdout == sb.mount("-V").stdout
    assert version.stdout.startswith("mount: ")

    blank = sb.tmp / "blank.img"
    blank.write_bytes(bytes(64 * 1024))
    guess = sb.mount("--guess-fstype", blank, env=german_env)
    assert (guess.returncode, guess.stdout) == (32, "unknown\n")


# ---- language variables holding a "/" -----------------------------------------

def gettext_control(sb, env, msgid):
    """What an ordinary program of the system (gettext(1)) shows for msgid of
    our text domain with this environment."""
    result = sb.run(["/usr/bin/gettext", "-d", "tarnwick", msgid], env=env)
    assert result.returncode == 0, result.stderr
    return result.stdout


CANT_FIND = "mount: can't find %s in %s or %s"


def cant_find(sb, env):
    """Runs the command as root (not set-user-ID, so the system library's own
    caution for such programs plays no part) on an operand that no table
    lists."""
    missing = sb.tmp / "nowhere"
    result = sb.mount(missing, env=env)
    assert result.returncode == 1
    return result.stderr, (missing, "/etc/fstab", "/etc/mtab")


def test_language_holding_a_slash_is_dropped(sandbox_de, german):
    sb = sandbox_de
    # The first entry alone would select German in any program...
    env = {"LANGUAGE": "de:../../../../tmp/x", "LC_ALL": "C.UTF-8"}
    assert gettext_control(sb, env, CANT_FIND) == translated(german, CANT_FIND)
    # ...but the command removes the variable before it sets up its locale.
    stderr, arguments = cant_find(sb, env)
    assert stderr == CANT_FIND % arguments + "\n"


@pytest.mark.parametrize("lang", ["de_DE.UTF-8/../de_DE.UTF-8", "/usr/lib/locale/de_DE.utf8"])
def test_lang_holding_a_slash_falls_back_to_english(sandbox_de, german_locale, lang):
    result = sandbox_de.mount("-h", env={"LC_ALL": None, "LANG": lang})
    assert result.returncode == 0
    assert result.stdout == sandbox_de.mount("-h").stdout
    stderr, arguments = cant_find(sandbox_de, {"LC_ALL": None, "LANG": lang})
    assert stderr == CANT_FIND % arguments + "\n"


def test_lang_holding_a_slash_is_removed_not_just_invalid(sandbox_de, german):
    # An invalid LANG makes the system library keep the C locale for every
    # category, which also disables LANGUAGE: a program that keeps LANG shows
    # English here. Without LANG, LC_MESSAGES alone selects a real locale and
    # LANGUAGE applies, so the command, which drops LANG, shows German.
    sb = sandbox_de
    env = {"LC_ALL": None, "LANG": "/x", "LC_MESSAGES": "C.UTF-8", "LANGUAGE": "de"}
    assert gettext_control(sb, env, CANT_FIND) == CANT_FIND
    stderr, arguments = cant_find(sb, env)
    assert stderr == translated(german, CANT_FIND) % arguments + "\n"


# ---- mount --verify ------------------------------------------------------------

def test_verify_reports_in_german(sandbox_de, german_env):
    sb = sandbox_de
    (sb.tmp / "point").mkdir()
    sb.write_etc("fstab", f"tmpfs {sb.tmp}/point tmpfs relatim 0 0\n"
                          f"tmpfs {sb.tmp}/point tmpfs defaults 0 0\n")
    result = sb.mount("--verify", env=german_env)
    assert result.returncode == 32
    assert result.stdout == (
        f"1: {sb.tmp}/point: relatim: meinten Sie relatime? "
        "(Kernel: tmpfs: Unknown parameter 'relatim')\n"
        f"2: {sb.tmp}/point: Warnung: Zeile 1 hängt auf denselben Einhängepunkt ein\n"
        "2 Einträge geprüft, 1 Fehler, 1 Warnung\n")
