# SPDX-License-Identifier: MIT
# tarnwick_hot_layout(<target>): links a command for short runs. A mount
# runs for about a millisecond, and on a virtual machine much of that goes
# to the first touch of each window of the program's code (a page fault,
# the mapping of the window and, at exit, its teardown), not to the code
# itself. So:
#  - every function and datum has a section of its own (-ffunction-sections
#    -fdata-sections, set for the whole tree) and the link drops the ones
#    nothing refers to (--gc-sections);
#  - with lld, the functions that the everyday runs execute
#    (src/hot_functions.txt, written by bench/hot_functions.py) are placed
#    first and together; code and read-only data keep pages of their own
#    (-z separate-code, as the system linker has it).
# Without lld the command is linked by the system linker, unordered.
# Sanitized trees are linked as they are: they are never measured.
find_program(TARNWICK_LLD NAMES ld.lld)
if(NOT TARNWICK_LLD AND NOT TARNWICK_SANITIZE)
  message(STATUS "ld.lld not found (Debian package lld): the commands' code is not ordered")
endif()

function(tarnwick_hot_layout target)
  if(TARNWICK_SANITIZE)
    return()
  endif()
  target_link_options(${target} PRIVATE -Wl,--gc-sections)
  if(TARNWICK_LLD)
    set(order ${PROJECT_SOURCE_DIR}/src/hot_functions.txt)
    target_link_options(${target} PRIVATE -fuse-ld=lld -Wl,-z,separate-code
                        -Wl,--symbol-ordering-file=${order} -Wl,--no-warn-symbol-ordering)
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${order})
  endif()
endfunction()
