# SPDX-License-Identifier: MIT
"""The kernel's mount tables as the tests read them: /proc/PID/mountinfo
parsed, its octal escapes undone. No imports beyond the standard library, so
that programs the tests run inside a sandbox (race_driver.py) use it too."""


def unescape(field):
    """Undoes the octal escapes (\\040 and the like) of /proc mount tables."""
    out = bytearray()
    raw = field.encode("utf-8", "surrogateescape")
    i = 0
    while i < len(raw):
        if raw[i:i + 1] == b"\\" and len(raw[i + 1:i + 4]) == 3 and raw[i + 1:i + 4].isdigit():
            out.append(int(raw[i + 1:i + 4], 8) & 0xFF)
            i += 4
        else:
            out.append(raw[i])
            i += 1
    return out.decode("utf-8", "surrogateescape")


def parse_mountinfo(text):
    """Parses /proc/PID/mountinfo text into a list of dicts."""
    entries = []
    for line in text.splitlines():
        fields = line.split(" ")
        if "-" not in fields:
            continue
        dash = fields.index("-")
        if dash < 6 or len(fields) < dash + 4:
            continue
        entries.append({
            "id": int(fields[0]),
            "parent": int(fields[1]),
            "major_minor": fields[2],
            "root": unescape(fields[3]),
            "mount_point": unescape(fields[4]),
            "options": fields[5],
            "optional": fields[6:dash],
            "fstype": fields[dash + 1],
            "source": unescape(fields[dash + 2]),
            "super_options": fields[dash + 3],
        })
    return entries
