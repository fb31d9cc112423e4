// SPDX-License-Identifier: MIT
#include "nfs/text_options.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <ostream>
#include <string>
#include <vector>

namespace tarnwick {
namespace {

// Follows an NFS option string from its written form to the strings handed on.
// split_nfs_text_options parts the items meant for the kernel from the settings the command uses
// itself, and version_candidates turns the split into an ordered list of versions to offer. A
// resolved target joined with the split then gives the kernel's option string, and joined with the
// written text gives the recorded one. The small checks between them cover which errors mean a
// version is not offered and which kernels take text options. This helper reduces candidates to
// their text, so major numbers need a test of their own.
std::vector<std::string> texts(const std::vector<NfsVersion>& versions) {
  std::vector<std::string> out;
  for (const NfsVersion& version : versions) out.push_back(version.text);
  return out;
}

TEST(SplitNfsTextOptions, TakesOutWhatTheCommandConsumesAndKeepsTheRestInOrder) {
  // The string mixes three fates. Words such as retry=3 leave the items and fill a field,
  // clientaddr=, mountaddr= and mounthost= stay in the items and also set one, and addr= and the
  // empty item between two commas just vanish. The closing "fg,bg" shows that background follows
  // the last word, not the first.
  NfsTextOptions split = split_nfs_text_options(
      "soft,bg,nconnect=2,retry=3,,addr=10.9.9.9,sec=krb5p,vers=4.1,lookupcache=none,"
      "proto=udp6,clientaddr=10.0.0.7,xprtsec=tls,fsc,mountaddr=10.0.0.8,mounthost=m,fg,bg");
  EXPECT_EQ(split.items,
            (std::vector<std::string>{"soft", "nconnect=2", "sec=krb5p", "lookupcache=none",
                                      "clientaddr=10.0.0.7", "xprtsec=tls", "fsc",
                                      "mountaddr=10.0.0.8", "mounthost=m"}));
  EXPECT_TRUE(split.background);
  EXPECT_EQ(split.retry, "3");
  EXPECT_EQ(split.version, "4.1");
  EXPECT_EQ(split.protocol, "udp6");
  EXPECT_TRUE(split.client_address_given);
  EXPECT_TRUE(split.mount_address_given);
  EXPECT_EQ(split.mount_host, "m");
}

// An absent version or protocol means that no word named one, and items holds what is left for the
// kernel.
struct FlagCase {
  const char* options;
  bool background;
  std::optional<std::string> version;
  std::optional<std::string> protocol;
  std::vector<std::string> items;
};

void PrintTo(const FlagCase& c, std::ostream* out) { *out << c.options; }

class SplitFlagWords : public ::testing::TestWithParam<FlagCase> {};

TEST_P(SplitFlagWords, LastWordWins) {
  NfsTextOptions split = split_nfs_text_options(GetParam().options);
  EXPECT_EQ(split.background, GetParam().background);
  EXPECT_EQ(split.version, GetParam().version);
  EXPECT_EQ(split.protocol, GetParam().protocol);
  EXPECT_EQ(split.items, GetParam().items);
}

// Different spellings write to the same field, so the later one replaces the earlier:
// "v3,nfsvers=4" ends with version "4", and "tcp,proto=udp" with protocol "udp". The word nofg
// counts as bg, which is why "fg,nofg" turns background on.
INSTANTIATE_TEST_SUITE_P(
    Cases, SplitFlagWords,
    ::testing::Values(
        FlagCase{"", false, std::nullopt, std::nullopt, {}},
        FlagCase{"bg,fg", false, std::nullopt, std::nullopt, {}},
        FlagCase{"fg,nofg", true, std::nullopt, std::nullopt, {}},
        FlagCase{"udp,tcp", false, std::nullopt, "tcp", {}},
        FlagCase{"tcp,proto=udp", false, std::nullopt, "udp", {}},
        FlagCase{"v3,nfsvers=4", false, "4", std::nullopt, {}},
        FlagCase{"vers=3,v4.2", false, "4.2", std::nullopt, {}},
        // Words that merely look alike go to the kernel.
        FlagCase{"v,vx,v4.,verbose,nobgx", false, std::nullopt, std::nullopt,
                 {"v", "vx", "v4.", "verbose", "nobgx"}},
        FlagCase{"nolock,rdirplus,local_lock=all,softreval,max_connect=4", false, std::nullopt,
                 std::nullopt,
                 {"nolock", "rdirplus", "local_lock=all", "softreval", "max_connect=4"}}));

// Here negotiated tells whether the options left the version open, not whether several candidates
// remain.
struct VersionCase {
  const char* type;
  const char* options;
  std::vector<std::string> order;
  bool negotiated;
};

void PrintTo(const VersionCase& c, std::ostream* out) { *out << c.type << " " << c.options; }

class VersionOrder : public ::testing::TestWithParam<VersionCase> {};

TEST_P(VersionOrder, OffersNewestFirstUnlessPinned) {
  NfsTextOptions split = split_nfs_text_options(GetParam().options);
  EXPECT_EQ(texts(version_candidates(GetParam().type, split)), GetParam().order);
  EXPECT_EQ(version_negotiated(split), GetParam().negotiated);
}

// A bare major version still expands: "vers=4" offers 4.2, 4.1 and 4.0, yet counts as pinned, so
// negotiated is false. A minorversion narrows that to one, with "vers=4,minorversion=0" giving
// just 4.0, and it pins type nfs4 without any vers=. Type nfs4 leaves 3 out of the default list.
INSTANTIATE_TEST_SUITE_P(
    Cases, VersionOrder,
    ::testing::Values(
        VersionCase{"nfs", "", {"4.2", "4.1", "4.0", "3"}, true},
        VersionCase{"nfs4", "", {"4.2", "4.1", "4.0"}, true},
        VersionCase{"nfs", "vers=4", {"4.2", "4.1", "4.0"}, false},
        VersionCase{"nfs", "nfsvers=3", {"3"}, false},
        VersionCase{"nfs", "vers=4.1", {"4.1"}, false},
        VersionCase{"nfs4", "minorversion=1", {"4.1"}, false},
        VersionCase{"nfs", "vers=4,minorversion=0", {"4.0"}, false},
        VersionCase{"nfs", "vers=2", {"2"}, false},
        // The kernel judges what is no version number.
        VersionCase{"nfs", "vers=banana", {"banana"}, false}));

TEST(VersionOrder, MajorNumbers) {
  NfsTextOptions split = split_nfs_text_options("vers=4.2");
  EXPECT_EQ(version_candidates("nfs", split).front().major, 4);
  // A version text without a leading number gets major 0 rather than being dropped from the
  // candidates.
  split = split_nfs_text_options("vers=x.2");
  EXPECT_EQ(version_candidates("nfs", split).front().major, 0);
  EXPECT_EQ(version_candidates("nfs", NfsTextOptions{}).back().major, 3);
}

TEST(VersionNotOffered, OnlyTheErrorsThatSaySo) {
  for (int error : {EPROTONOSUPPORT, ENOENT, EINVAL}) EXPECT_TRUE(version_not_offered(error));
  // Refused access, timeouts and unreachable hosts say nothing about the version, and 0 is no
  // error at all, so none of them may count as a version that is not offered.
  for (int error : {0, EACCES, EPERM, ETIMEDOUT, ECONNREFUSED, ENODEV, EIO, EHOSTUNREACH})
    EXPECT_FALSE(version_not_offered(error)) << error;
}

TEST(KernelTakesTextOptions, From2623On) {
  // The version is packed one byte to a part: 0x20617 is 2, 6 and 0x17, which is 23.
  EXPECT_FALSE(kernel_takes_text_options(0x20616));  // 2.6.22
  EXPECT_TRUE(kernel_takes_text_options(0x20617));   // 2.6.23
  EXPECT_TRUE(kernel_takes_text_options(0x60100));   // 6.1.0
  EXPECT_TRUE(kernel_takes_text_options(0));         // unknown: today's
}

TEST(NfsKernelOptions, ResolvedItemsFollowTheWrittenOnes) {
  NfsTextOptions split = split_nfs_text_options("nconnect=2,bg,soft,vers=4.2");
  // This target is reused and changed step by step below, so the order of the steps matters: once
  // client_address is reset, clientaddr= stays out of the later strings too.
  ResolvedNfsTarget target{NfsVersion{"4.2", 4}, "fe80::1%2", "fe80::5", std::nullopt, true};
  // bg is gone, and vers= comes after soft because the resolved version is appended to the items,
  // not left where it was written.
  EXPECT_EQ(nfs_kernel_options(split, target),
            "nconnect=2,soft,vers=4.2,proto=tcp6,addr=fe80::1%2,clientaddr=fe80::5");
  // A family written out stays as written; the kernel judges it.
  split = split_nfs_text_options("proto=udp6");
  EXPECT_EQ(nfs_kernel_options(split, target),
            "vers=4.2,proto=udp6,addr=fe80::1%2,clientaddr=fe80::5");
  split = split_nfs_text_options("udp");
  target.client_address.reset();
  EXPECT_EQ(nfs_kernel_options(split, target), "vers=4.2,proto=udp6,addr=fe80::1%2");
  // -s: the kernel is told first to pass over what it does not know.
  target.sloppy = true;
  split = split_nfs_text_options("nosuchoption,soft");
  EXPECT_EQ(nfs_kernel_options(split, target),
            "sloppy,nosuchoption,soft,vers=4.2,proto=tcp6,addr=fe80::1%2");
  split = split_nfs_text_options("udp,mounthost=m");
  // Assigning a whole new target also clears the sloppy setting made above, so the expected string
  // no longer starts with "sloppy".
  target = ResolvedNfsTarget{NfsVersion{"3", 3}, "10.0.0.1", std::nullopt, "10.0.0.2"};
  EXPECT_EQ(nfs_kernel_options(split, target),
            "mounthost=m,vers=3,proto=udp,addr=10.0.0.1,mountaddr=10.0.0.2");
}

TEST(NfsRecordedOptions, WrittenOptionsWithTheNegotiatedVersionAndTheAddress) {
  // The client address is set here, yet no expected string below has clientaddr=: it goes to the
  // kernel but is not recorded.
  ResolvedNfsTarget target{NfsVersion{"4.1", 4}, "::1", "::1", std::nullopt};
  EXPECT_EQ(nfs_recorded_options(std::nullopt, split_nfs_text_options(""), target),
            "vers=4.1,addr=::1");
  // The record keeps the text as written, so bg survives here although the kernel's string leaves
  // it out.
  EXPECT_EQ(nfs_recorded_options("nconnect=2,bg", split_nfs_text_options("nconnect=2,bg"),
                                 target),
            "nconnect=2,bg,vers=4.1,addr=::1");
  // A version already written is not appended a second time.
  EXPECT_EQ(nfs_recorded_options("vers=4.1", split_nfs_text_options("vers=4.1"), target),
            "vers=4.1,addr=::1");
}

}  // namespace
}  // namespace tarnwick
