# SPDX-License-Identifier: MIT
# tarnwick_static_command(<target> <driver>): links the executable <target>
# (made from src/mount_main.cpp or src/umount_main.cpp, whose command's
# library is <driver>: tarnwick_driver, tarnwick_umount) as a fully static
# program, for initramfs and rescue systems and for the test guest, which
# have no shared libraries: the driver's and the subsystems' archives, the RPC library's linked table and libtirpc.a, and stand-ins for
# the GSS-API routines libtirpc.a refers to (src/nfs/gss_stand_ins.c).
#
# The archives are named as files rather than as targets, so that the
# shared libtirpc their targets carry stays out of the link. A static
# program cannot load the RPC library at run time; it gets the table of
# directly linked entry points (src/nfs/CMakeLists.txt).
#
# The C library warns that getpwnam, getaddrinfo and the like need its
# shared NSS modules at run time: a static program resolves user, group and
# host names through the files database (/etc/passwd, /etc/group,
# /etc/hosts) only. The link runs through a filter that drops exactly those
# warnings (cmake/quiet_static_link.sh).
find_library(TIRPC_STATIC_LIBRARY NAMES libtirpc.a)

function(tarnwick_static_command target driver)
  if(NOT TIRPC_STATIC_LIBRARY)
    message(FATAL_ERROR "libtirpc.a not found (Debian package libtirpc-dev)")
  endif()
  target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src/nfs/gss_stand_ins.c
                 $<TARGET_OBJECTS:tarnwick_rpc_linked>)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  set(archives ${driver} tarnwick_fsid tarnwick_loop tarnwick_nfs tarnwick_tables
      tarnwick_support)
  add_dependencies(${target} ${archives})
  # One group: the archives may refer to each other in any order.
  target_link_libraries(${target} PRIVATE -Wl,--start-group)
  foreach(archive ${archives})
    target_link_libraries(${target} PRIVATE $<TARGET_FILE:${archive}>)
  endforeach()
  target_link_libraries(${target} PRIVATE ${TIRPC_STATIC_LIBRARY} -Wl,--end-group)
  target_link_options(${target} PRIVATE -static -pthread)
  set_target_properties(${target} PROPERTIES
    RULE_LAUNCH_LINK "${PROJECT_SOURCE_DIR}/cmake/quiet_static_link.sh")
endfunction()
