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
file(COPY_FILE "${CPACK_TARNWICK_DEBIAN_DIR}/copyright" "${staged_doc}/copyright")
file(COPY_FILE "${CPACK_TARNWICK_DEBIAN_DIR}/changelog" "${staged_doc}/changelog")
file(CHMOD "${staged_doc}/copyright" "${staged_doc}/changelog"
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
execute_process(COMMAND gzip -9nf "${staged_doc}/changelog" RESULT_VARIABLE gzip_result)
if(NOT gzip_result EQUAL 0)
  message(FATAL_ERROR "gzip failed on ${staged_doc}/changelog")
endif()
