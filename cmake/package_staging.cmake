# CPack pre-build script: adjusts the staged files of a package.
# CPACK_TEMPORARY_DIRECTORY is the staging root of the package being built.
file(GLOB_RECURSE staged_files LIST_DIRECTORIES false "${CPACK_TEMPORARY_DIRECTORY}/*")
set(staged_commands "${staged_files}")
list(FILTER staged_commands INCLUDE REGEX "/bin/mount$")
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
