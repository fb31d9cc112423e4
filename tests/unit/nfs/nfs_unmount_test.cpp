// SPDX-License-Identifier: MIT
// The UMNT notice of an unmount: what the record of an NFS mount says the
// server is told, and how the request's argument goes on the wire.
#include "nfs/nfs_unmount.h"

#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nfs/mount_xdr.h"
#include "nfs/rpc_library.h"

namespace tarnwick {
namespace {

std::string dotted(const ServerAddress& address) { return kernel_address_text(address); }

TEST(NfsUnmountNotice, DefaultsVersionThreeThenOneOverUdpFromThePortmapper) {
  std::optional<NfsUnmountNotice> notice =
      nfs_unmount_notice("nfs", "server:/export/home", "rw,tcp,nolock,addr=10.0.2.2");
  ASSERT_TRUE(notice);
  EXPECT_EQ(dotted(notice->server), "10.0.2.2");
  EXPECT_EQ(notice->server.family(), AF_INET);
  EXPECT_EQ(notice->dir, "/export/home");
  EXPECT_EQ(notice->versions, (std::vector<u_long>{3, 1}));
  EXPECT_EQ(notice->port, 0u);
  // "tcp" is the transport of NFS itself, not of MOUNT.
  EXPECT_EQ(notice->protocol, static_cast<u_long>(IPPROTO_UDP));
}

TEST(NfsUnmountNotice, WhatTheRecordNames) {
  std::optional<NfsUnmountNotice> notice = nfs_unmount_notice(
      "nfs", "host:/a:b", "mountvers=2,mountport=700,mountproto=tcp,addr=1.2.3.4,mountport=635");
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->dir, "/a:b");
  EXPECT_EQ(notice->versions, (std::vector<u_long>{2}));
  EXPECT_EQ(notice->port, 635u);  // the last one
  EXPECT_EQ(notice->protocol, static_cast<u_long>(IPPROTO_TCP));
  // Words that are no numbers are not taken.
  notice = nfs_unmount_notice("nfs", "host:/a", "mountvers=three,mountport=99999,addr=1.2.3.4");
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->versions, (std::vector<u_long>{3, 1}));
  EXPECT_EQ(notice->port, 0u);
}

TEST(NfsUnmountNotice, IpV6AsTheKernelWritesIt) {
  std::optional<NfsUnmountNotice> notice =
      nfs_unmount_notice("nfs", "[fd00:2::2]:/srv/a:b", "rw,vers=3,addr=fd00:2::2");
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->server.family(), AF_INET6);
  EXPECT_EQ(dotted(notice->server), "fd00:2::2");
  EXPECT_EQ(notice->dir, "/srv/a:b");
  notice = nfs_unmount_notice("nfs", "[fe80::1%1]:/e", "addr=fe80::1%1");
  ASSERT_TRUE(notice);
  EXPECT_EQ(dotted(notice->server), "fe80::1%1");
  EXPECT_EQ(notice->dir, "/e");
}

TEST(NfsUnmountNotice, NothingToTell) {
  // A mount of NFSv4 made with the type nfs says so in its options.
  EXPECT_FALSE(nfs_unmount_notice("nfs", "host:/a", "rw,vers=4.2,addr=1.2.3.4"));
  EXPECT_FALSE(nfs_unmount_notice("nfs", "host:/a", "rw,nfsvers=4,addr=1.2.3.4"));
  EXPECT_FALSE(nfs_unmount_notice("nfs", "[::1]/a", "rw,addr=::1"));
  // NFSv4 has no MOUNT protocol; a record without the server's address, or
  // not of the form host:dir, names nobody to tell.
  EXPECT_FALSE(nfs_unmount_notice("nfs4", "host:/a", "rw,addr=1.2.3.4"));
  EXPECT_FALSE(nfs_unmount_notice("tmpfs", "host:/a", "rw,addr=1.2.3.4"));
  EXPECT_FALSE(nfs_unmount_notice("nfs", "host:/a", "rw"));
  EXPECT_FALSE(nfs_unmount_notice("nfs", "host:/a", "rw,addr=server.example"));
  EXPECT_FALSE(nfs_unmount_notice("nfs", "host:/a", "rw,xaddr=1.2.3.4"));
  EXPECT_FALSE(nfs_unmount_notice("nfs", "/dev/sda1", "rw,addr=1.2.3.4"));
  EXPECT_FALSE(nfs_unmount_notice("nfs", "host:", "rw,addr=1.2.3.4"));
}

class RpcLibraryLoaded : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_TRUE(load_rpc_library().ok()); }
};
[[maybe_unused]] ::testing::Environment* const rpc_library =
    ::testing::AddGlobalTestEnvironment(new RpcLibraryLoaded);

// UMNT takes the export as a dirpath: the server decodes exactly the path
// the notice holds, up to the longest a dirpath may be.
TEST(UmntXdr, TheArgumentDecodesAsTheExportPath) {
  for (std::string path : {std::string("/a:b"), std::string("/export/home"),
                           std::string(MNTPATHLEN - 1, 'x').insert(0, "/")}) {
    std::vector<char> buffer(2 * MNTPATHLEN);
    dirpath text = path.data();
    XDR xdrs;
    xdrmem_create(&xdrs, buffer.data(), static_cast<u_int>(buffer.size()), XDR_ENCODE);
    ASSERT_TRUE(xdr_dirpath(&xdrs, &text)) << path.size();
    u_int length = xdr_getpos(&xdrs);
    xdr_destroy(&xdrs);
    EXPECT_EQ(length, 4 + (path.size() + 3) / 4 * 4);

    char* decoded = nullptr;
    xdrmem_create(&xdrs, buffer.data(), length, XDR_DECODE);
    ASSERT_TRUE(xdr_dirpath(&xdrs, &decoded));
    EXPECT_EQ(std::string(decoded), path);
    xdr_destroy(&xdrs);
    xdr_free(reinterpret_cast<xdrproc_t>(xdr_dirpath), &decoded);
  }
}

}  // namespace
}  // namespace tarnwick
