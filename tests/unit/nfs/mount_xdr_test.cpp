// SPDX-License-Identifier: MIT
#include "nfs/mount_xdr.h"
#include "nfs/rpc_library.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace tarnwick {
namespace {

// Big-endian 32-bit words, as XDR puts them on the wire.
std::vector<char> words(std::initializer_list<std::uint32_t> values) {
  std::vector<char> bytes;
  for (std::uint32_t value : values) {
    // The highest byte goes first: 0x01020304 becomes 01, 02, 03, 04.
    for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>(value >> shift));
  }
  return bytes;
}

// The filters call through the RPC library's table, which the command fills
// before its first MOUNT call.
class RpcLibraryLoaded : public ::testing::Environment {
 public:
  // A fatal failure here keeps gtest from running the tests, which would otherwise call through an
  // unfilled table.
  void SetUp() override { ASSERT_TRUE(load_rpc_library().ok()); }
};
// Registration happens during static initialisation, before the tests run, and gtest takes
// ownership of the object.
[[maybe_unused]] ::testing::Environment* const rpc_library =
    ::testing::AddGlobalTestEnvironment(new RpcLibraryLoaded);

// The bytes come by value because xdrmem_create wants a writable buffer. The record must arrive
// zeroed, since XDR allocates memory only where it finds a null pointer, and whatever it allocates
// is left for the caller to free.
template <typename Record, typename Filter>
bool decode(std::vector<char> bytes, Record& record, Filter filter) {
  XDR xdrs;
  xdrmem_create(&xdrs, bytes.data(), static_cast<u_int>(bytes.size()), XDR_DECODE);
  bool ok = filter(&xdrs, &record);
  xdr_destroy(&xdrs);
  return ok;
}

// Builds a successful reply: status 0, the handle length, handle bytes counting up from 0, zero
// padding to a multiple of four, the flavour count and that many words of value 1.
std::vector<char> v3_reply(std::uint32_t handle_length, std::uint32_t flavours) {
  std::vector<char> bytes = words({0, handle_length});
  for (std::uint32_t i = 0; i < handle_length; ++i) bytes.push_back(static_cast<char>(i));
  while (bytes.size() % 4 != 0) bytes.push_back(0);
  std::vector<char> tail = words({flavours});
  bytes.insert(bytes.end(), tail.begin(), tail.end());
  for (std::uint32_t i = 0; i < flavours; ++i) {
    std::vector<char> flavour = words({1});
    bytes.insert(bytes.end(), flavour.begin(), flavour.end());
  }
  return bytes;
}

TEST(MountXdr, Version3HandleUpToSixtyFourBytes) {
  // 0 and 64 are the ends of the allowed range, while 1 and 63 also need padding to be skipped
  // before the flavour count can be read correctly.
  for (std::uint32_t length : {0u, 1u, 32u, 63u, 64u}) {
    mountres3 reply{};
    ASSERT_TRUE(decode(v3_reply(length, 1), reply, xdr_mountres3)) << length;
    EXPECT_EQ(reply.fhs_status, MNT3_OK);
    ASSERT_EQ(reply.mountinfo.fhandle.fhandle3_len, length);
    if (length > 0) {
      EXPECT_EQ(reply.mountinfo.fhandle.fhandle3_val[length - 1], char(length - 1));
    }
    EXPECT_EQ(reply.mountinfo.auth_flavors.auth_flavors_len, 1u);
    xdr_free(reinterpret_cast<xdrproc_t>(xdr_mountres3), &reply);
  }
}

TEST(MountXdr, Version3HandleOfSixtyFiveBytesIsRefused) {
  mountres3 reply{};
  EXPECT_FALSE(decode(v3_reply(65, 1), reply, xdr_mountres3));
  // A failed decode may already have allocated part of the record, so it is freed as well; the
  // zeroed start makes untouched pointers null.
  xdr_free(reinterpret_cast<xdrproc_t>(xdr_mountres3), &reply);
}

TEST(MountXdr, Version3EmptyFlavourListDecodes) {
  mountres3 reply{};
  ASSERT_TRUE(decode(v3_reply(16, 0), reply, xdr_mountres3));
  EXPECT_EQ(reply.mountinfo.auth_flavors.auth_flavors_len, 0u);
  xdr_free(reinterpret_cast<xdrproc_t>(xdr_mountres3), &reply);
}

TEST(MountXdr, Version3ErrorStatusEndsTheReply) {
  mountres3 reply{};
  // A refusal is the status word alone, so a decoder that went on to read a handle would run out
  // of bytes and fail.
  ASSERT_TRUE(decode(words({13}), reply, xdr_mountres3));
  EXPECT_EQ(reply.fhs_status, MNT3ERR_ACCES);
  EXPECT_EQ(reply.mountinfo.fhandle.fhandle3_val, nullptr);
}

TEST(MountXdr, CutShortRepliesFail) {
  // The full reply has 84 bytes: 4 status, 4 length, 64 handle, 4 count and 8 for two flavours.
  // The cuts leave nothing, the status only, a length without its handle, 32 of 64 handle bytes,
  // and one flavour of two.
  std::vector<char> full = v3_reply(64, 2);
  for (std::size_t size : {std::size_t{0}, std::size_t{4}, std::size_t{8}, std::size_t{40},
                           full.size() - 4}) {
    mountres3 reply{};
    EXPECT_FALSE(decode(std::vector<char>(full.begin(), full.begin() + size), reply,
                        xdr_mountres3))
        << size;
    xdr_free(reinterpret_cast<xdrproc_t>(xdr_mountres3), &reply);
  }
}

TEST(MountXdr, LyingFlavourCountFailsWithoutHugeAllocation) {
  // The handle is a valid 4 bytes, but the count claims 0x7fffffff flavours and no word follows
  // it.
  std::vector<char> bytes = words({0, 4, 0x01020304, 0x7fffffff});
  mountres3 reply{};
  EXPECT_FALSE(decode(bytes, reply, xdr_mountres3));
  xdr_free(reinterpret_cast<xdrproc_t>(xdr_mountres3), &reply);
}

TEST(MountXdr, Version1StatusAndHandle) {
  fhstatus refused{};
  ASSERT_TRUE(decode(words({13}), refused, xdr_fhstatus));
  EXPECT_EQ(refused.fhs_status, 13u);

  // A version 1 handle is always 32 bytes and has no length word before it.
  std::vector<char> bytes = words({0});
  for (int i = 0; i < 32; ++i) bytes.push_back(static_cast<char>(0x40 + i));
  fhstatus granted{};
  ASSERT_TRUE(decode(bytes, granted, xdr_fhstatus));
  EXPECT_EQ(granted.fhs_status, 0u);
  EXPECT_EQ(granted.fhs_fhandle.data[0], 0x40);
  EXPECT_EQ(granted.fhs_fhandle.data[31], 0x40 + 31);

  // Leaves the status and 16 of the 32 handle bytes.
  bytes.resize(20);
  fhstatus cut{};
  EXPECT_FALSE(decode(bytes, cut, xdr_fhstatus));
}

TEST(MountXdr, DirpathEncodesAsXdrStringUpToMntpathlen) {
  char buffer[2048];
  std::string path = "/export/a";
  dirpath text = path.data();
  XDR xdrs;
  xdrmem_create(&xdrs, buffer, sizeof(buffer), XDR_ENCODE);
  ASSERT_TRUE(xdr_dirpath(&xdrs, &text));
  EXPECT_EQ(xdr_getpos(&xdrs), 4u + 12u);  // length word, 9 bytes padded to 12
  std::vector<char> expected = words({9});
  EXPECT_EQ(std::memcmp(buffer, expected.data(), 4), 0);
  EXPECT_EQ(std::memcmp(buffer + 4, "/export/a\0\0\0", 12), 0);
  xdr_destroy(&xdrs);

  // The buffer could hold this path, so the refusal comes from the length limit and not from lack
  // of room.
  std::string too_long(MNTPATHLEN + 1, 'a');
  text = too_long.data();
  xdrmem_create(&xdrs, buffer, sizeof(buffer), XDR_ENCODE);
  EXPECT_FALSE(xdr_dirpath(&xdrs, &text));
  xdr_destroy(&xdrs);
}

}  // namespace
}  // namespace tarnwick
