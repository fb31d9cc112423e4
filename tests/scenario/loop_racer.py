# SPDX-License-Identifier: MIT
"""A racer for the free loop devices:

    python3 loop_racer.py FILE HOLD_US GAP_US

binds the lowest free loop device (LOOP_CTL_GET_FREE) to FILE again and
again, each binding with autoclear and held open HOLD_US microseconds, then
GAP_US without one, until it is killed. A device the racer took is free
again the moment the racer lets go of it or dies (autoclear), so it leaves
nothing behind. Prints "racing" once it bound its first device."""

import fcntl
import os
import struct
import sys
import time

LOOP_CTL_GET_FREE = 0x4C82
LOOP_CONFIGURE = 0x4C0A
LO_FLAGS_AUTOCLEAR = 4
# struct loop_config: fd, block_size, struct loop_info64 (lo_flags at 52),
# eight reserved words.
LOOP_CONFIG = struct.Struct("=II40xIIII64s64s32s2Q8Q")


def main():
    backing = os.open(sys.argv[1], os.O_RDONLY)
    hold, gap = int(sys.argv[2]) / 1e6, int(sys.argv[3]) / 1e6
    control = os.open("/dev/loop-control", os.O_RDWR)
    announced = False
    while True:
        number = fcntl.ioctl(control, LOOP_CTL_GET_FREE)
        try:
            device = os.open(f"/dev/loop{number}", os.O_RDONLY)
        except OSError:
            continue
        config = LOOP_CONFIG.pack(backing, 0, 0, 0, 0, LO_FLAGS_AUTOCLEAR, b"", b"", b"", 0, 0,
                                  *([0] * 8))
        try:
            fcntl.ioctl(device, LOOP_CONFIGURE, config)
            if not announced:
                print("racing", flush=True)
                announced = True
            time.sleep(hold)
        except OSError:
            pass  # the command took this one first
        os.close(device)
        time.sleep(gap)


if __name__ == "__main__":
    main()
