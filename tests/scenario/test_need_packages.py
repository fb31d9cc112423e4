# SPDX-License-Identifier: MIT
"""scripts/need-packages, which scripts/test and scripts/check-package
install their Debian packages with: never an upgrade or a removal of an
installed package. apt-get and dpkg-query are stand-ins here that play a
machine and its mirror and write down how they were called; nothing of
this machine's packages is looked at or changed."""

import os
import pathlib
import subprocess

import pytest

SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "need-packages"

# dpkg-query -W: installed when named in $INSTALLED. apt-get: "update"
# succeeds, "-s" prints $PLAN, an install is only written down.
DPKG_QUERY = """#!/bin/sh
for p in $INSTALLED; do [ "$p" = "$3" ] && { printf 'install ok installed'; exit 0; }; done
exit 1
"""
APT_GET = """#!/bin/sh
echo "$*" >> "$CALLS"
case " $* " in
  *" update "*) exit 0 ;;
  *" -s "*) printf '%s' "$PLAN"; exit 0 ;;
esac
exit 0
"""

NEW_ONLY = ("Inst libfoo1 (1.2-1 Debian:12.15/oldstable [amd64])\n"
            "Inst foo-tools (1.2-1 Debian:12.15/oldstable [amd64])\n"
            "Conf libfoo1 (1.2-1 Debian:12.15/oldstable [amd64])\n")
WITH_UPGRADE = ("Inst libc6 [2.36-9+deb12u14] (2.36-9+deb12u15 Debian-Security:12/oldstable-security "
                "[amd64])\n"
                "Inst foo-tools (1.2-1 Debian:12.15/oldstable [amd64])\n")
WITH_REMOVAL = ("Remv oldthing [0.9-1]\n"
                "Inst foo-tools (1.2-1 Debian:12.15/oldstable [amd64])\n")


@pytest.fixture
def machine(tmp_path):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    for name, text in (("dpkg-query", DPKG_QUERY), ("apt-get", APT_GET)):
        (bin_dir / name).write_text(text)
        os.chmod(bin_dir / name, 0o755)
    calls = tmp_path / "calls"

    def run(*packages, plan="", installed="", simulate=False):
        env = {"PATH": f"{bin_dir}:/usr/bin:/bin", "CALLS": str(calls), "PLAN": plan,
               "INSTALLED": installed, "LC_ALL": "C"}
        argv = [str(SCRIPT)] + (["--simulate"] if simulate else []) + ["--for", "tests",
                                                                       *packages]
        result = subprocess.run(argv, capture_output=True, text=True, env=env)
        made = calls.read_text().splitlines() if calls.exists() else []
        calls.unlink(missing_ok=True)
        return result, made
    return run


def installs(calls):
    return [c for c in calls if c.startswith("install") and " -s " not in f" {c} "]


def test_nothing_missing_asks_apt_nothing(machine):
    result, calls = machine("foo-tools", "bar", installed="foo-tools bar")
    assert (result.returncode, result.stdout, result.stderr, calls) == (0, "", "", [])


def test_new_packages_only_are_installed_without_upgrade(machine):
    result, calls = machine("foo-tools", "bar", plan=NEW_ONLY, installed="bar")
    assert result.returncode == 0, result.stderr
    assert calls == ["update -qq",
                     "install -y --no-install-recommends --no-upgrade -s foo-tools",
                     "install -y --no-install-recommends --no-upgrade foo-tools"]
    assert "installing foo-tools (for tests) (2 new packages, no upgrade)" in result.stdout


@pytest.mark.parametrize("plan, named", [
    (WITH_UPGRADE, "  libc6 2.36-9+deb12u14 -> 2.36-9+deb12u15\n"),
    (WITH_REMOVAL, "  oldthing removed\n"),
])
@pytest.mark.parametrize("simulate", [False, True])
def test_an_upgrade_or_removal_stops_before_any_install(machine, plan, named, simulate):
    result, calls = machine("foo-tools", plan=plan, simulate=simulate)
    assert result.returncode == 3
    assert installs(calls) == []
    assert result.stderr.startswith(
        "scripts/need-packages: foo-tools (for tests) cannot be installed without changing "
        "packages this\nmachine has already")
    assert named in result.stderr and "Nothing was installed." in result.stderr
    # Only what would change is named, not the new packages.
    assert "foo-tools 1.2-1" not in result.stderr


def test_simulate_installs_nothing(machine):
    result, calls = machine("foo-tools", plan=NEW_ONLY, simulate=True)
    assert result.returncode == 0
    assert installs(calls) == []
    assert result.stdout == ("scripts/need-packages: would install foo-tools (for tests): "
                             "2 new packages, no upgrade\n")
