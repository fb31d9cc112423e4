# SPDX-License-Identifier: MIT
# Fails when the committed template differs from what the sources give.
#   cmake -DSOURCE_DIR=<tree> -DSCRATCH=<file.pot> -DVERSION=<x.y.z> -P check_pot.cmake
set(OUTPUT "${SCRATCH}")
include(${CMAKE_CURRENT_LIST_DIR}/make_pot.cmake)
function(read_without_date path out)
  file(READ "${path}" text)
  # The creation date is the only line that changes from run to run.
  string(REGEX REPLACE "\"POT-Creation-Date: [^\"]*\"\n" "" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()
if(NOT EXISTS "${SOURCE_DIR}/po/tarnwick.pot")
  message(FATAL_ERROR "po/tarnwick.pot is missing; build the target pot")
endif()
read_without_date("${SOURCE_DIR}/po/tarnwick.pot" committed)
read_without_date("${SCRATCH}" fresh)
if(NOT committed STREQUAL fresh)
  message(FATAL_ERROR "po/tarnwick.pot is out of date; build the target pot and commit it")
endif()
message(STATUS "po/tarnwick.pot is up to date")
