# SPDX-License-Identifier: MIT
# Installation, the message catalogue and the Debian package.
#
#   cmake --install <build> [--prefix /usr]   (DESTDIR=... honoured)
#   cpack -G DEB --config <build>/CPackConfig.cmake   (into <build>/packages)
#
# Installed: <bindir>/mount and <bindir>/umount (mode 4755 when installed
# by root), the manual pages mount.8, umount.8, fstab.5 and tarnwick-mounts.5,
# the bash completion of both and the compiled message catalogues.
include(GNUInstallDirs)

# The command binds its text domain to a fixed directory (support/messages.h),
# so the catalogues go there whatever the prefix; DESTDIR still applies.
set(TARNWICK_LOCALE_DIR "/usr/share/locale" CACHE PATH
    "Directory of the message catalogues; must match the one the command binds")
set(TARNWICK_COMPLETION_DIR "${CMAKE_INSTALL_DATADIR}/bash-completion/completions"
    CACHE STRING "Directory of the bash completion scripts, relative to the prefix")

# The executables are installed without the set-user-ID bit; the script
# below adds it only when the installing process is root, so a non-root
# install never yields a binary that runs with its installer's identity for
# others.
install(TARGETS mount umount RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
                    GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
install(CODE "
  execute_process(COMMAND id -u OUTPUT_VARIABLE tarnwick_installer_uid
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(tarnwick_bindir \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  if(IS_ABSOLUTE \"${CMAKE_INSTALL_BINDIR}\")
    set(tarnwick_bindir \"\$ENV{DESTDIR}${CMAKE_INSTALL_BINDIR}\")
  endif()
  foreach(tarnwick_command mount umount)
    set(tarnwick_installed \"\${tarnwick_bindir}/\${tarnwick_command}\")
    if(tarnwick_installer_uid STREQUAL \"0\" AND EXISTS \"\${tarnwick_installed}\")
      file(CHMOD \"\${tarnwick_installed}\"
           PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                       WORLD_READ WORLD_EXECUTE SETUID)
    endif()
  endforeach()
")

install(FILES ${PROJECT_SOURCE_DIR}/man/mount.8 ${PROJECT_SOURCE_DIR}/man/umount.8
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES ${PROJECT_SOURCE_DIR}/man/fstab.5 ${PROJECT_SOURCE_DIR}/man/tarnwick-mounts.5
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man5)
install(FILES ${PROJECT_SOURCE_DIR}/completion/mount
        DESTINATION ${TARNWICK_COMPLETION_DIR})
# One script completes both commands; bash-completion looks a command's
# script up by the command's name, so umount's is a link to it.
install(CODE "
  set(tarnwick_completions \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${TARNWICK_COMPLETION_DIR}\")
  if(IS_ABSOLUTE \"${TARNWICK_COMPLETION_DIR}\")
    set(tarnwick_completions \"\$ENV{DESTDIR}${TARNWICK_COMPLETION_DIR}\")
  endif()
  message(STATUS \"Installing: \${tarnwick_completions}/umount\")
  file(CREATE_LINK mount \"\${tarnwick_completions}/umount\" SYMBOLIC)
")

add_subdirectory(${PROJECT_SOURCE_DIR}/po ${CMAKE_BINARY_DIR}/po)

# --- Debian package --------------------------------------------------------
set(CPACK_PACKAGE_NAME "tarnwick")
set(CPACK_PACKAGE_VENDOR "tarnwick")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
# The maintainer is the builder's (DEBFULLNAME, DEBEMAIL), decided when the
# package is made.
set(CPACK_PROJECT_CONFIG_FILE "${CMAKE_CURRENT_LIST_DIR}/package_maintainer.cmake")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "mount and umount commands with mtab locking, loop devices and NFS")
set(CPACK_PACKAGE_DESCRIPTION
    "Attaches file systems with mount(2) and keeps /etc/mtab in step under a\n\
lock; mounts by label or UUID, guesses types from superblocks, binds files\n\
to loop devices (optionally encrypted) and mounts NFS exports of versions\n\
2, 3 and 4. umount takes them away again, releasing their loop devices and\n\
telling NFS servers. Both are installed set-user-ID root so that users may\n\
mount and unmount what /etc/fstab allows them.")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "admin")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
# dpkg-shlibdeps derives the library dependencies from the binary. The RPC
# library is loaded at run time for NFS mounts (src/nfs), so the binary does
# not name it: it is stated here and merged with what dpkg-shlibdeps finds.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libtirpc3 (>= 1.0.2)")
find_program(TARNWICK_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(TARNWICK_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.34), libtirpc3 (>= 1.0.2)")
endif()
if(CMAKE_SIZEOF_VOID_P EQUAL 4 AND CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|i.86|amd64)$")
  # A 32-bit build on a 64-bit host: not the host's architecture, which CPack
  # would otherwise take.
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "i386")
endif()
# Runs on the staging tree before the archive is made: the commands get
# their set-user-ID bit there whoever runs cpack (the package's files belong to
# root), the manual pages are compressed as Debian expects, and the
# copyright file and the changelog go to /usr/share/doc/tarnwick.
set(CPACK_PRE_BUILD_SCRIPTS "${CMAKE_CURRENT_LIST_DIR}/package_staging.cmake")
set(CPACK_TARNWICK_DEBIAN_DIR "${CMAKE_CURRENT_LIST_DIR}/debian")
set(CPACK_TARNWICK_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
# With debugging information (RelWithDebInfo, Debug) it goes into a
# tarnwick-dbgsym package (.ddeb) and the packaged command is stripped of it;
# without, the command is just stripped.
if(CMAKE_BUILD_TYPE MATCHES "^(RelWithDebInfo|Debug)$")
  set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
else()
  set(CPACK_STRIP_FILES ON)
endif()

# The maintainer scripts divert the distribution's files that ours replace
# (cmake/debian/diversions.sh holds the list both scripts share).
file(READ "${CMAKE_CURRENT_LIST_DIR}/debian/diversions.sh" TARNWICK_DIVERSIONS)
string(STRIP "${TARNWICK_DIVERSIONS}" TARNWICK_DIVERSIONS)
foreach(script preinst postrm)
  configure_file("${CMAKE_CURRENT_LIST_DIR}/debian/${script}.in"
                 "${CMAKE_BINARY_DIR}/debian/${script}" @ONLY
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
                                  GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${CMAKE_BINARY_DIR}/debian/preinst;${CMAKE_BINARY_DIR}/debian/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# cpack installs from the build tree and builds nothing by itself: a build
# made for the commands alone (scripts/try builds mount, umount and the
# sandbox) has no message catalogue. The commands cpack runs before it
# installs build what the package takes.
set(CPACK_INSTALL_COMMANDS
    "${CMAKE_COMMAND} --build ${CMAKE_BINARY_DIR} --target mount umount catalogues")

# Packages go into the build tree wherever cpack is run, never into the
# work tree.
set(CPACK_PACKAGE_DIRECTORY "${CMAKE_BINARY_DIR}/packages")
set(CPACK_GENERATOR "DEB")
include(CPack)
