// SPDX-License-Identifier: MIT
// The binary mount records of the kernel's NFS client (nfs_mount_data for
// NFS versions 2 and 3, nfs4_mount_data for version 4) and their flag bits,
// exactly as the kernel's user-space interface defines them.
#pragma once

// netinet/in.h must come first: it tells the kernel's linux/in.h that the C
// library already defines the socket address types.
#include <netinet/in.h>
#include <sys/socket.h>

#include <linux/nfs4_mount.h>
#include <linux/nfs_mount.h>

namespace tarnwick {

// The kernel has grown the record since version 4 (pseudoflavor, context);
// the program writes at most version 4, so the fields past `root` stay zero
// and are never read by the kernel.
static_assert(sizeof(nfs2_fh) == 32, "NFSv2 handle is 32 bytes");
static_assert(sizeof(nfs3_fh::data) == 64, "NFSv3 handle holds 64 bytes");
static_assert(sizeof(nfs_mount_data::hostname) == 256, "hostname field is 256 bytes");
static_assert(sizeof(sockaddr_in) == 16, "IPv4 socket address is 16 bytes");

}  // namespace tarnwick
