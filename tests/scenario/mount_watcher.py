# SPDX-License-Identifier: MIT
"""Watches one mount point as closely as it can, run inside a sandbox.

One JSON argument: {"path": P, "flags": [...], "stop": F}. Reads
/proc/self/mountinfo over and over, without pause, until the file F exists,
and looks at every mount on P each time. Prints one JSON line:
{"reads": how often the table was read, "seen": how often a mount was on P,
 "loose": [the option sets seen on P that lack one of `flags`]}.
"""

import json
import os
import sys

from mount_tables import parse_mountinfo


def main():
    config = json.loads(sys.argv[1])
    path, wanted, stop = config["path"], set(config["flags"]), config["stop"]
    reads = seen = 0
    loose = []
    fd = os.open("/proc/self/mountinfo", os.O_RDONLY)
    try:
        while not os.path.exists(stop):
            os.lseek(fd, 0, os.SEEK_SET)
            chunks = []
            while True:
                chunk = os.read(fd, 65536)
                if not chunk:
                    break
                chunks.append(chunk)
            reads += 1
            for entry in parse_mountinfo(b"".join(chunks).decode("utf-8", "surrogateescape")):
                if entry["mount_point"] != path:
                    continue
                seen += 1
                options = set(entry["options"].split(","))
                if not wanted <= options and len(loose) < 20:
                    loose.append(sorted(options))
    finally:
        os.close(fd)
    print(json.dumps({"reads": reads, "seen": seen, "loose": loose}))


if __name__ == "__main__":
    main()
