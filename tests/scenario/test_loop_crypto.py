# SPDX-License-Identifier: MIT
"""Encrypted loop bindings: the "encryption=" value, the key from a terminal,
a descriptor or a key generator, and the cipher checks. This kernel's loop
driver has no transforms: it takes an encryption type in the status records
and drops it, so every encrypted binding must end refused and released."""

import os
import signal
import select
import subprocess
import time

import pytest

from conftest import MOUNT, TESTER_UID, bound_loops_under

IGNORED = "The loop driver of this kernel ignores encryption type {}, exiting\n"
CRYPTO_REFUSED = "Error in crypto parameters, exiting\n"
NO_KEY_SIZE = "You must specify a key size (in bits) for use with CryptoAPI encryption.\n"

PROC_CRYPTO = """name         : sha256
driver       : sha256-generic
type         : shash

name         : aes
driver       : aes-generic
type         : cipher
blocksize    : 16
min keysize  : 16
max keysize  : 32

name         : serpent
driver       : serpent-generic
type         : cipher
min keysize  : 0
max keysize  : 32
"""
PROC_CRYPTO_WITHOUT_AES = PROC_CRYPTO.split("name         : aes")[0]

PASSPHRASE = "correct horse battery staple"


@pytest.fixture
def image(make_image):
    return make_image("ext2", 8)


@pytest.fixture
def mnt(sandbox_root):
    path = sandbox_root / "scratch" / "mnt"
    path.mkdir()
    return path


def run_detached(sb, argv, **kwargs):
    """The command without a controlling terminal, so that a prompt can
    only go to standard error and read standard input."""
    return sb.run(["setsid", "-w", str(MOUNT), *argv], **kwargs)


def run_on_terminal(sb, shell_command, answer):
    """Runs a shell command on a pseudo-terminal of its own; types `answer`
    once "Password: " shows. Returns (status, everything the terminal
    showed)."""
    process = sb.spawn(["script", "-qec", shell_command, "/dev/null"], stdin=subprocess.PIPE,
                       text=False)
    shown = b""
    deadline = time.monotonic() + 20
    while b"Password: " not in shown and time.monotonic() < deadline:
        ready, _, _ = select.select([process.stdout], [], [], 0.2)
        if ready:
            chunk = os.read(process.stdout.fileno(), 4096)
            if not chunk:
                break
            shown += chunk
    if b"Password: " in shown:
        process.stdin.write(answer.encode() + b"\n")
        process.stdin.flush()
    out, _ = process.communicate(timeout=30)
    return process.returncode, (shown + out).decode(errors="replace").replace("\r\n", "\n")


def assert_nothing_bound(sb):
    assert bound_loops_under(sb.tmp) == []
    assert (sb.read_etc("mtab") or "") == ""


def test_cipher_spec_without_bit_count_is_refused_before_any_prompt(sandbox, image, mnt):
    result = run_detached(sandbox, ["-t", "ext2", "-o", "loop,encryption=aes", str(image),
                                    str(mnt)], input=PASSPHRASE + "\n")
    assert (result.returncode, result.stderr) == (32, NO_KEY_SIZE)
    assert_nothing_bound(sandbox)


@pytest.mark.parametrize("crypto, encryption, message", [
    (PROC_CRYPTO_WITHOUT_AES, "aes-256", 'Invalid cipher "aes"\n' + CRYPTO_REFUSED),
    (PROC_CRYPTO, "aes-512", "Invalid key length (64) for aes cipher\n" + CRYPTO_REFUSED),
    (PROC_CRYPTO, "aes-64", "Invalid key length (8) for aes cipher\n" + CRYPTO_REFUSED),
    # Ciphers the kernel lists pass the check; the driver still drops them.
    (PROC_CRYPTO, "aes-256", IGNORED.format(18)),
    (PROC_CRYPTO, "serpent-cbc-128", IGNORED.format(18)),
])
def test_cryptoapi_binding_is_explained_and_released(sandbox_factory, image, mnt, crypto,
                                                     encryption, message):
    sb = sandbox_factory(proc_files={"crypto": crypto})
    result = sb.mount("-p", "0", "-t", "ext2", "-o", f"loop,encryption={encryption}", str(image),
                      str(mnt), input=PASSPHRASE)
    assert (result.returncode, result.stderr) == (32, message)
    assert PASSPHRASE not in result.stdout + result.stderr
    assert sb.find_mount(mnt) is None
    assert_nothing_bound(sb)


def test_numbered_type_unknown_to_the_driver_is_released(sandbox, image, mnt):
    result = sandbox.mount("-p", "0", "-t", "ext2", "-o", "loop,encryption=7", str(image),
                           str(mnt), input=PASSPHRASE)
    assert (result.returncode, result.stderr) == (32, IGNORED.format(7))
    assert_nothing_bound(sandbox)


def test_encryption_zero_reads_no_key_and_mounts(sandbox, image, mnt):
    result = run_detached(sandbox, ["-t", "ext2", "-o", "loop,encryption=0", str(image),
                                    str(mnt)], input=PASSPHRASE + "\n")
    assert (result.returncode, result.stderr) == (0, "")
    assert sandbox.find_mount(mnt) is not None
    [entry] = sandbox.read_etc("mtab").splitlines()
    assert "encryption=0" in entry.split()[3].split(",")


def test_xor_prompts_on_the_terminal_even_with_a_passphrase_descriptor(sandbox, image, mnt):
    key_file = sandbox.tmp / "passphrase"
    key_file.write_text("from the descriptor\n")
    status, shown = run_on_terminal(
        sandbox, f"exec {MOUNT} -p 3 -t ext2 -o loop,encryption=1 {image} {mnt} 3<{key_file}",
        PASSPHRASE + "x" * 20)
    assert shown.count("Password: ") == 1
    assert PASSPHRASE not in shown  # typed without echo
    assert IGNORED.format(1) in shown
    assert status == 32
    assert_nothing_bound(sandbox)


def test_cryptoapi_without_descriptor_prompts_once_without_echo(sandbox_factory, image, mnt):
    sb = sandbox_factory(proc_files={"crypto": PROC_CRYPTO})
    status, shown = run_on_terminal(
        sb, f"exec {MOUNT} -t ext2 -o loop,encryption=aes-256 {image} {mnt}", PASSPHRASE)
    assert shown.count("Password: ") == 1
    assert PASSPHRASE not in shown
    assert IGNORED.format(18) in shown
    assert status == 32
    assert_nothing_bound(sb)


def test_unreadable_descriptor_binds_nothing(sandbox, image, mnt):
    result = sandbox.mount("-p", "1", "-t", "ext2", "-o", "loop,encryption=aes-128", str(image),
                           str(mnt))
    # Descriptor 1 is the write end of a pipe here: reading it fails.
    assert result.returncode == 32
    assert result.stderr.startswith("read: ")
    assert "Error reading encryption key, exiting\n" in result.stderr
    assert_nothing_bound(sandbox)


def generator(sb, name, body):
    path = sb.tmp / name
    path.write_text("#!/bin/sh\n" + body)
    path.chmod(0o755)
    return path


def test_key_generator_gets_its_words_then_file_and_encryption(sandbox, image, mnt):
    args_file = sandbox.tmp / "args"
    gen = generator(sandbox, "genkey", f'printf "%s\\n" "$@" > {args_file}\nprintf s3cr3tkey\n')
    result = sandbox.mount("-t", "ext2", "-o", f"loop,encryption=aes-128,keygen={gen};-x;-y",
                           str(image), str(mnt))
    assert args_file.read_text().splitlines() == ["-x", "-y", str(image), "aes-128"]
    assert (result.returncode, result.stderr) == (32, IGNORED.format(18))
    assert "s3cr3tkey" not in result.stdout + result.stderr
    assert_nothing_bound(sandbox)


def test_key_generator_without_encryption_gets_the_file_only(sandbox, image, mnt):
    args_file = sandbox.tmp / "args"
    gen = generator(sandbox, "genkey", f'printf "%s\\n" "$@" > {args_file}\n')
    result = sandbox.mount("-t", "ext2", "-o", f"loop,keygen={gen}", str(image), str(mnt))
    assert (result.returncode, result.stderr) == (0, "")
    assert args_file.read_text().splitlines() == [str(image)]


def test_key_generator_runs_as_the_calling_user(sandbox, image, mnt):
    out = sandbox.tmp / "out"
    out.mkdir(mode=0o777)
    out.chmod(0o777)
    ids = out / "ids"
    gen = generator(sandbox, "genkey", f'echo "$(id -u) $(id -ru) $(id -g) $(id -rg)" > {ids}\n'
                                       "printf key\n")
    sandbox.write_etc("fstab", f"{image} {mnt} ext2 loop,user,noauto,encryption=aes-128,"
                               f"keygen={gen} 0 0\n")
    result = sandbox.run(["mount", str(mnt)], uid=TESTER_UID)
    assert ids.read_text().split() == ["4242"] * 4
    assert (result.returncode, result.stderr) == (32, IGNORED.format(18))
    assert_nothing_bound(sandbox)


def test_failing_key_generator_ends_the_command_with_its_status(sandbox, image, mnt):
    gen = generator(sandbox, "genkey", "printf key\nexit 3\n")
    result = sandbox.mount("-t", "ext2", "-o", f"loop,encryption=aes-128,keygen={gen}",
                           str(image), str(mnt))
    assert (result.returncode, result.stderr, result.stdout) == (3, "", "")
    assert_nothing_bound(sandbox)


@pytest.mark.parametrize("keygen, message", [
    (";;;", "Invalid keygen program, exiting\n"),
    ("/nonexistent/genkey;-x", "/nonexistent/genkey: No such file or directory\n"),
])
def test_key_generator_that_cannot_run_ends_with_status_1(sandbox, image, mnt, keygen, message):
    result = sandbox.mount("-t", "ext2", "-o", f"loop,encryption=aes-128,keygen={keygen}",
                           str(image), str(mnt))
    assert (result.returncode, result.stderr) == (1, message)
    assert_nothing_bound(sandbox)


@pytest.mark.parametrize("signal_name", ["INT", "TERM"])
def test_signal_at_the_prompt_gives_the_terminal_its_echo_back(sandbox_factory, image, mnt,
                                                               signal_name):
    sb = sandbox_factory(proc_files={"crypto": PROC_CRYPTO})
    # The shell outlives the command (its trap) and shows the terminal's
    # settings once the command is gone.
    number = int(getattr(signal, "SIG" + signal_name))
    process = sb.spawn(["script", "-qec",
                        f"trap : INT; {MOUNT} -t ext2 -o loop,encryption=aes-256 {image} {mnt}; "
                        f"echo status=$?; stty -a", "/dev/null"],
                       stdin=subprocess.PIPE, text=False)
    shown = b""
    deadline = time.monotonic() + 20
    while b"Password: " not in shown and time.monotonic() < deadline:
        if select.select([process.stdout], [], [], 0.2)[0]:
            chunk = os.read(process.stdout.fileno(), 4096)
            if not chunk:
                break
            shown += chunk
    assert b"Password: " in shown, shown
    if signal_name == "INT":
        process.stdin.write(b"\x03")  # typed at the prompt
        process.stdin.flush()
    else:
        mount_pid = sb.run(["pgrep", "-f", f"^{MOUNT} "]).stdout.split()[0]
        assert sb.run(["kill", "-" + signal_name, mount_pid]).returncode == 0
    out, _ = process.communicate(timeout=30)
    text = (shown + out).decode(errors="replace")
    assert f"status={128 + number}" in text
    settings = text.split("status=")[1].split()
    assert "echo" in settings and "-echo" not in settings
    assert_nothing_bound(sb)
