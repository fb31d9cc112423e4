#!/bin/bash
# SPDX-License-Identifier: MIT
# Runs a link command (CMake's RULE_LAUNCH_LINK) and drops from its output
# the C library's notes that a statically linked program calling getpwnam,
# getaddrinfo and the like needs the library's shared NSS modules at run
# time, with the "in function" line that introduces each. The guest has no
# such modules, and needs none: it names users and hosts only by number.
# Everything else the linker says is passed on, and so is its status.
"$@" 2>&1 | awk '
  / in function `/ { held = $0; next }
  /warning: Using .* in statically linked applications requires at runtime/ { held = ""; next }
  { if (held != "") print held; held = ""; print }
  END { if (held != "") print held }' >&2
exit "${PIPESTATUS[0]}"
