# SPDX-License-Identifier: MIT
# Builds tarnwick for 32-bit x86 (i386) on an x86-64 Debian host.
#
#   dpkg --add-architecture i386 && apt-get update
#   apt-get install g++-multilib libtirpc-dev:i386 libgtest-dev:i386
#   cmake -S . -B build-i386 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/i386-toolchain.cmake
#
# CMAKE_SYSTEM_NAME is deliberately left unset: this is not a cross build, the
# 32-bit programs run natively on the 64-bit kernel (its compatibility layer
# then receives the 32-bit layouts of loop_info, loop_info64, nfs_mount_data
# and nfs4_mount_data), so the tests run as they are.
#
# _FILE_OFFSET_BITS=64 comes from the project itself. _TIME_BITS=64 must not be
# added: Debian's i386 libtirpc is built with a 32-bit time_t, and struct
# timeval appears in its client interface (clnt_call's time-out).
set(CMAKE_C_FLAGS_INIT "-m32")
set(CMAKE_CXX_FLAGS_INIT "-m32")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-m32")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-m32")

# Multiarch: find_library and find_package look in lib/i386-linux-gnu (GTest's
# package files live there), pkg-config reads the i386 .pc files only.
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/i386-linux-gnu/pkgconfig:/usr/share/pkgconfig")
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /usr/lib/x86_64-linux-gnu/cmake)
