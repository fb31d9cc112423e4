# SPDX-License-Identifier: MIT
# Writes the message template of the text domain "tarnwick" from the sources.
#   cmake -DSOURCE_DIR=<tree> -DOUTPUT=<file.pot> -DVERSION=<x.y.z> -P make_pot.cmake
# The template records file names but not line numbers, so it changes only
# when a message text does.
find_program(XGETTEXT xgettext REQUIRED)
file(GLOB_RECURSE sources RELATIVE "${SOURCE_DIR}"
     "${SOURCE_DIR}/src/*.cpp" "${SOURCE_DIR}/src/*.h")
list(SORT sources)
execute_process(
  COMMAND ${XGETTEXT} --language=C++ --from-code=UTF-8
          --keyword=_ --keyword=N_ --add-comments=TRANSLATORS:
          --add-location=file --sort-by-file
          --package-name=tarnwick --package-version=${VERSION}
          --msgid-bugs-address=tarnwick@localhost
          --output=${OUTPUT} ${sources}
  WORKING_DIRECTORY "${SOURCE_DIR}"
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "xgettext failed")
endif()
