# SPDX-License-Identifier: MIT
# The test MOUNT server and portmapper of the NFS tests; the live unit tests
# and the scenario fixtures find it at <build>/tests/harness/nfs_test_server.
add_executable(nfs_test_server ${PROJECT_SOURCE_DIR}/tests/harness/nfs_test_server.cpp)
target_link_libraries(nfs_test_server PRIVATE PkgConfig::TIRPC)
set_target_properties(nfs_test_server PROPERTIES
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/harness)
