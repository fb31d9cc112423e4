// SPDX-License-Identifier: MIT
// Which calls go through the file-system context calls, and with what: the
// option text item by item, the superblock flags as fsconfig flags, the
// per-mount flags as mount attributes; and which go through mount(2).
#include "driver/kernel_call.h"

#include <sys/mount.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnwick {
namespace {

// Checks how a mount request is translated into a plan for the file-system context calls, without
// mounting anything. A helper builds the MountCall, plan_context_mount turns it into option items,
// superblock flag names and mount attributes, and the tests compare these parts. An empty result
// means the request cannot be expressed that way and belongs to mount(2); the second table lists
// such requests. The last test holds the length limit from the accepting side.
MountCall call_of(std::optional<std::string> type, MountFlags flags, const char* data,
                  std::string spec = "none") {
  return MountCall{std::move(spec), "/mnt", std::move(type), flags, data};
}

// Turns the items back into text so that they can be compared as a list. An item without a value
// prints its bare key and one with an empty value prints "key=", so the two stay distinguishable.
std::vector<std::string> item_texts(const ContextMount& plan) {
  std::vector<std::string> texts;
  for (const ContextItem& item : plan.items)
    texts.push_back(item.value ? item.key + "=" + *item.value : item.key);
  return texts;
}

// The five comma-separated pieces give four items: the empty piece between the two commas is
// dropped, while "mode=" is kept with an empty value.
TEST(PlanContextMount, OptionTextItemByItem) {
  MountCall call = call_of("tmpfs", 0, "size=1m,,noswap,mode=,uid=0");
  std::optional<ContextMount> plan = plan_context_mount(call);
  ASSERT_TRUE(plan);
  EXPECT_EQ(item_texts(*plan), (std::vector<std::string>{"size=1m", "noswap", "mode=", "uid=0"}));
  // Fatal, because the next lines index into the items.
  ASSERT_EQ(plan->items.size(), 4u);
  EXPECT_FALSE(plan->items[1].value);             // a flag
  EXPECT_EQ(plan->items[2].value, std::string()); // a string, empty
  EXPECT_TRUE(plan->superblock_flags.empty());
  EXPECT_EQ(plan->mount_attributes, static_cast<unsigned>(MOUNT_ATTR_RELATIME));
}

TEST(PlanContextMount, NoDataNoItems) {
  // A null data pointer is valid input and means no options; it must not be read as a string.
  std::optional<ContextMount> plan = plan_context_mount(call_of("ext2", 0, nullptr, "/dev/sdz9"));
  ASSERT_TRUE(plan);
  EXPECT_TRUE(plan->items.empty());
}

// The expected names are compared as a vector, so their order counts as well: "sync" comes before
// "dirsync", whatever the order of the flags in the row.
struct FlagCase {
  const char* name;
  MountFlags flags;
  std::vector<std::string_view> superblock_flags;
  // MOUNT_ATTR_RELATIME is zero in the Linux headers. That is why a row may name it or leave it
  // out, as the read-only and per-mount rows do, and still compare equal.
  unsigned attributes;
};

class FlagSplit : public testing::TestWithParam<FlagCase> {};

INSTANTIATE_TEST_SUITE_P(
    Table, FlagSplit,
    testing::Values(
        FlagCase{"read_only_is_both", MS_RDONLY, {"ro"}, MOUNT_ATTR_RDONLY},
        FlagCase{"superblock_flags", MS_SYNCHRONOUS | MS_DIRSYNC | MS_LAZYTIME | MS_MANDLOCK,
                 {"sync", "dirsync", "lazytime", "mand"}, MOUNT_ATTR_RELATIME},
        FlagCase{"per_mount_flags",
                 MS_NOSUID | MS_NODEV | MS_NOEXEC | MS_NODIRATIME | MS_NOSYMFOLLOW,
                 {},
                 MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV | MOUNT_ATTR_NOEXEC |
                     MOUNT_ATTR_NODIRATIME | MOUNT_ATTR_NOSYMFOLLOW},
        FlagCase{"noatime", MS_NOATIME, {}, MOUNT_ATTR_NOATIME},
        FlagCase{"relatime_is_the_default", MS_RELATIME, {}, MOUNT_ATTR_RELATIME},
        // mount(2): noatime beats relatime, strictatime beats both.
        FlagCase{"noatime_over_relatime", MS_NOATIME | MS_RELATIME, {}, MOUNT_ATTR_NOATIME},
        FlagCase{"strictatime_over_noatime", MS_NOATIME | MS_STRICTATIME, {},
                 MOUNT_ATTR_STRICTATIME},
        FlagCase{"strictatime", MS_STRICTATIME | MS_RELATIME, {}, MOUNT_ATTR_STRICTATIME}),
    [](const testing::TestParamInfo<FlagCase>& info) { return std::string(info.param.name); });

// Each flag must end up in the right half of the plan. MS_RDONLY is the one in the table that
// appears in both, as "ro" and as MOUNT_ATTR_RDONLY.
TEST_P(FlagSplit, SuperblockFlagsAndMountAttributes) {
  std::optional<ContextMount> plan = plan_context_mount(call_of("tmpfs", GetParam().flags, ""));
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->superblock_flags, GetParam().superblock_flags);
  EXPECT_EQ(plan->mount_attributes, GetParam().attributes);
}

struct OldCallCase {
  const char* name;
  std::optional<std::string> type;
  MountFlags flags;
  std::string data;
  std::string spec;
  bool binary = false;  // the data is a binary NFS record
};

class OnlyMountSyscall : public testing::TestWithParam<OldCallCase> {};

// The two strings lie on either side of the limit: 255 characters and the terminating null fill
// 256 bytes, and one character more no longer fits.
const std::string LONGEST(255, '7');
const std::string TOO_LONG(256, '7');

INSTANTIATE_TEST_SUITE_P(
    Table, OnlyMountSyscall,
    testing::Values(
        OldCallCase{"remount_without_type", std::nullopt, MS_REMOUNT | MS_RDONLY, "", "none"},
        OldCallCase{"remount_with_type", "tmpfs", MS_REMOUNT, "size=2m", "none"},
        OldCallCase{"bind", "none", MS_BIND, "", "/srv"},
        OldCallCase{"recursive_bind", "none", MS_BIND | MS_REC, "", "/srv"},
        OldCallCase{"move", "none", MS_MOVE, "", "/srv"},
        OldCallCase{"make_shared", "none", MS_SHARED, "", "none"},
        OldCallCase{"make_private", "none", MS_PRIVATE, "", "none"},
        OldCallCase{"make_slave", "none", MS_SLAVE, "", "none"},
        OldCallCase{"make_unbindable", "none", MS_UNBINDABLE, "", "none"},
        OldCallCase{"silent", "ext2", MS_SILENT, "", "/dev/sdz9"},
        OldCallCase{"iversion", "ext4", MS_I_VERSION, "", "/dev/sdz9"},
        OldCallCase{"posix_acl", "tmpfs", MS_POSIXACL, "", "none"},
        OldCallCase{"nfs_record", "nfs", 0, "", "host:/dir", true},
        OldCallCase{"nfs4_record", "nfs4", 0, "", "host:/dir", true},
        OldCallCase{"smb_separators", "cifs", 0, "sep=;", "//host/share"},
        OldCallCase{"smb3_separators", "smb3", 0, "", "//host/share"},
        OldCallCase{"long_source", "ext2", 0, "", "/dev/" + TOO_LONG},
        OldCallCase{"long_value", "tmpfs", 0, "nr_inodes=" + TOO_LONG, "none"},
        OldCallCase{"long_key", "tmpfs", 0, "size=1m," + TOO_LONG, "none"}),
    [](const testing::TestParamInfo<OldCallCase>& info) { return std::string(info.param.name); });

TEST_P(OnlyMountSyscall, NoContextPlan) {
  const OldCallCase& c = GetParam();
  MountCall call = call_of(c.type, c.flags, c.data.c_str(), c.spec);
  call.binary_data = c.binary;
  EXPECT_FALSE(plan_context_mount(call));
}

// The text options of today's kernels go item by item, as for any type.
TEST(PlanContextMount, NfsOptionTextGoesItemByItem) {
  for (const char* type : {"nfs", "nfs4"}) {
    std::optional<ContextMount> plan = plan_context_mount(
        call_of(type, 0, "nconnect=2,vers=4.2,proto=tcp,addr=fe80::1%2", "[fe80::1%2]:/e"));
    ASSERT_TRUE(plan) << type;
    ASSERT_EQ(plan->items.size(), 4u);
    EXPECT_EQ(plan->items[3].key, "addr");
    EXPECT_EQ(plan->items[3].value, "fe80::1%2");
  }
}

TEST(PlanContextMount, StringsOfFsconfigsLengthStillFit) {
  // The text is 10 + 255 + 1 + 255 = 521 characters long and still accepted, because the limit
  // applies to each key and value and not to the option text as a whole. The source is at the
  // limit too.
  std::string data = "nr_inodes=" + LONGEST + "," + LONGEST;
  EXPECT_TRUE(plan_context_mount(call_of("tmpfs", 0, data.c_str(), LONGEST)));
}

}  // namespace
}  // namespace tarnwick
