# SPDX-License-Identifier: MIT
# Read by cpack when it makes a package (CPACK_PROJECT_CONFIG_FILE): the
# package's maintainer is whoever builds it, named as Debian's own tools
# name them, by DEBFULLNAME and DEBEMAIL (which may hold "Name <address>"
# itself). A plain placeholder stands in only for what neither says.
set(tarnwick_maintainer_name "$ENV{DEBFULLNAME}")
set(tarnwick_maintainer_address "$ENV{DEBEMAIL}")
if(tarnwick_maintainer_address MATCHES "^(.*[^ ]) *<([^<>]+)>$")
  if(tarnwick_maintainer_name STREQUAL "")
    set(tarnwick_maintainer_name "${CMAKE_MATCH_1}")
  endif()
  set(tarnwick_maintainer_address "${CMAKE_MATCH_2}")
endif()
string(STRIP "${tarnwick_maintainer_name}" tarnwick_maintainer_name)
string(STRIP "${tarnwick_maintainer_address}" tarnwick_maintainer_address)
if(tarnwick_maintainer_name STREQUAL "")
  set(tarnwick_maintainer_name "tarnwick packager")
endif()
if(tarnwick_maintainer_address STREQUAL "")
  set(tarnwick_maintainer_address "packager@tarnwick.invalid")
endif()
set(CPACK_DEBIAN_PACKAGE_MAINTAINER
    "${tarnwick_maintainer_name} <${tarnwick_maintainer_address}>")
