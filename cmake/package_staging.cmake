# SPDX-License-Identifier: MIT
# CPack pre-build script: adjusts the staged files of a package.
# CPACK_TEMPORARY_DIRECTORY is the staging root of the package being built.
file(GLOB_RECURSE staged_files LIST_DIRECTORIES false "${CPACK_TEMPORARY_DIRECTORY}/*")
set(staged_commands "${staged_files}")
list(FILTER staged_commands INCLUDE REGEX "/bin/u?mount$")
set(staged_pages "${staged_files}")
list(FILTER staged_pages INCLUDE REGEX "/man/man[0-9]/[^/]+\\.[0-9]$")
foreach(command IN LISTS staged_commands)
  file(CHMOD "${command}"
       PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                   WORLD_READ WORLD_EXECUTE SETUID)
endforeach()

foreach(page IN LISTS staged_pages)
  # -n keeps name and time stamp out of the archive, so rebuilding gives the
  # same bytes.
  execute_process(COMMAND gzip -9nf "${page}" RESULT_VARIABLE gzip_result)
  if(NOT gzip_result EQUAL 0)
    message(FATAL_ERROR "gzip failed on ${page}")
  endif()
endforeach()

# /usr/share/doc/tarnwick: the copyright file, and the changelog compressed
# under the name of a package without a separate Debian revision.
set(staged_doc "${CPACK_TEMPORARY_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}/share/doc/tarnwick")
file(MAKE_DIRECTORY "${staged_doc}")

# The copyright file in Debian's machine-readable form, made from LICENSE
# (the one copy of the licence text): its copyright line, and the licence
# under its Debian name, Expat, each line indented and an empty one written
# " .".
file(STRINGS "${CPACK_TARNWICK_LICENSE}" license_lines)
list(GET license_lines 0 license_title)
if(NOT license_title STREQUAL "MIT License")
  message(FATAL_ERROR "${CPACK_TARNWICK_LICENSE} is not the MIT licence")
endif()
set(holders "")
set(license_text "")
set(in_text FALSE)
foreach(line IN LISTS license_lines)
  if(line MATCHES "^Copyright \\(c\\) (.+)$")
    set(holders "${CMAKE_MATCH_1}")
  elseif(NOT holders STREQUAL "" AND NOT line STREQUAL "")
    set(in_text TRUE)
  endif()
  if(in_text)
    if(line STREQUAL "")
      string(APPEND license_text " .\n")
    else()
      string(APPEND license_text " ${line}\n")
    endif()
  endif()
endforeach()
if(holders STREQUAL "" OR license_text STREQUAL "")
  message(FATAL_ERROR "${CPACK_TARNWICK_LICENSE}: no copyright line or licence text")
endif()
file(WRITE "${staged_doc}/copyright"
     "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
     "Upstream-Name: tarnwick\n"
     "\n"
     "Files: *\n"
     "Copyright: ${holders}\n"
     "License: Expat\n"
     "\n"
     "License: Expat\n"
     "${license_text}")

# The changelog's entries are signed by the package's maintainer.
file(READ "${CPACK_TARNWICK_DEBIAN_DIR}/changelog" changelog)
string(REPLACE "@TARNWICK_MAINTAINER@" "${CPACK_DEBIAN_PACKAGE_MAINTAINER}" changelog "${changelog}")
file(WRITE "${staged_doc}/changelog" "${changelog}")
file(CHMOD "${staged_doc}/copyright" "${staged_doc}/changelog"
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
execute_process(COMMAND gzip -9nf "${staged_doc}/changelog" RESULT_VARIABLE gzip_result)
if(NOT gzip_result EQUAL 0)
  message(FATAL_ERROR "gzip failed on ${staged_doc}/changelog")
endif()
