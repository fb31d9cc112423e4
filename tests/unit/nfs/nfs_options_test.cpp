// SPDX-License-Identifier: MIT
#include "nfs/nfs_options.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>

#include "support/mount_flags.h"

namespace tarnwick {
namespace {

// Runs comma-separated NFS option strings through parse_nfs_options and then finish_nfs_options,
// and checks what lands in the binary mount record, in the separate settings and on the two output
// streams. The parse helper does both calls and returns everything as one Parsed, so a test only
// picks an input and compares fields. Tables of cases drive the checks on flags, versions and
// refusals, while single tests cover defaults, numeric values, item order, the TCP timeout and
// lenient parsing. Messages are compared as whole strings, so a changed wording or an extra line
// fails.
struct Parsed {
  bool ok;
  nfs_mount_data record;
  NfsMountSettings settings;
  std::string out;
  std::string err;
};

// The record is reset before parsing, so options are applied on top of its defaults. Unless told
// otherwise, a call uses record version 4 and strict handling of unknown words.
Parsed parse(const std::string& options, int record_version = 4, bool lenient = false) {
  Parsed parsed{};
  reset_nfs_record(parsed.record);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // The && skips the finishing step once parsing has refused an item, so after a failure the
  // record and settings hold only what the parse left there.
  parsed.ok = parse_nfs_options(options, record_version, parsed.record, parsed.settings, lenient) &&
              finish_nfs_options(parsed.settings, record_version, parsed.record);
  // The capture works on the file descriptors, so text still held in stdio's buffers has to be
  // pushed out before it is read back.
  std::fflush(stdout);
  std::fflush(stderr);
  parsed.out = ::testing::internal::GetCapturedStdout();
  parsed.err = ::testing::internal::GetCapturedStderr();
  return parsed;
}

TEST(NfsOptions, DefaultsWithoutOptions) {
  Parsed p = parse("");
  ASSERT_TRUE(p.ok);
  // 7 belongs to a mount without tcp; with tcp an unset timeo becomes 70, as TcpTimeoDefault
  // shows.
  EXPECT_EQ(p.record.timeo, 7);
  EXPECT_EQ(p.record.retrans, 3);
  EXPECT_EQ(p.record.acregmin, 3);
  EXPECT_EQ(p.record.acregmax, 60);
  EXPECT_EQ(p.record.acdirmin, 30);
  EXPECT_EQ(p.record.acdirmax, 60);
  EXPECT_EQ(p.record.namlen, 255);
  EXPECT_EQ(p.record.rsize, 0);
  EXPECT_EQ(p.record.wsize, 0);
  EXPECT_EQ(p.record.bsize, 0u);
  EXPECT_EQ(p.record.flags, 0);
  EXPECT_EQ(p.settings.tcp, 0);
  EXPECT_EQ(p.settings.retry, 10000);
  EXPECT_EQ(p.settings.mountprog, 100005);
  EXPECT_EQ(p.settings.nfsprog, 100003);
  // Joining the streams checks in one comparison that neither got any text.
  EXPECT_EQ(p.out + p.err, "");
}

TEST(NfsOptions, ValuesGoToTheirFields) {
  // The four attribute cache times get the different values 1 to 4, so two swapped fields would
  // show. The blank inside the mounthost value is deliberate input: the host name ends there.
  Parsed p = parse("rsize=8192,wsize=4096,timeo=14,retrans=5,acregmin=1,acregmax=2,"
                   "acdirmin=3,acdirmax=4,retry=7,port=2050,mountport=635,mountprog=7,"
                   "mountvers=2,nfsprog=9,nfsvers=2,namlen=100,mounthost=server2 x,"
                   "addr=10.0.0.1");
  ASSERT_TRUE(p.ok) << p.out << p.err;
  EXPECT_EQ(p.record.rsize, 8192);
  EXPECT_EQ(p.record.wsize, 4096);
  EXPECT_EQ(p.record.timeo, 14);
  EXPECT_EQ(p.record.retrans, 5);
  EXPECT_EQ(p.record.acregmin, 1);
  EXPECT_EQ(p.record.acregmax, 2);
  EXPECT_EQ(p.record.acdirmin, 3);
  EXPECT_EQ(p.record.acdirmax, 4);
  EXPECT_EQ(p.record.namlen, 100);
  EXPECT_EQ(p.settings.retry, 7);
  EXPECT_EQ(p.settings.port, 2050);
  EXPECT_EQ(p.settings.mountport, 635);
  EXPECT_EQ(p.settings.mountprog, 7);
  EXPECT_EQ(p.settings.mountvers, 2);
  EXPECT_EQ(p.settings.nfsprog, 9);
  EXPECT_EQ(p.settings.nfsvers, 2);
  EXPECT_EQ(p.settings.mounthost, "server2");
}

TEST(NfsOptions, ActimeoThenLaterItemWins) {
  // Items apply from left to right: actimeo=5 sets all four cache times, then acregmax=9 replaces
  // just one of them.
  Parsed p = parse("actimeo=5,acregmax=9");
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.record.acregmin, 5);
  EXPECT_EQ(p.record.acregmax, 9);
  EXPECT_EQ(p.record.acdirmin, 5);
  EXPECT_EQ(p.record.acdirmax, 5);
}

// Expected state once both steps have run. An empty out demands silence on stdout, and flags is
// the complete value, so a stray bit fails as well.
struct FlagCase {
  const char* options;
  int record_version;
  int flags;
  int bg;
  int tcp;
  const char* out;
};

// GoogleTest finds this overload through the namespace of its argument, so it must stay beside
// FlagCase; without it a failure would show the parameter as raw bytes.
void PrintTo(const FlagCase& c, std::ostream* out) {
  *out << c.options << " (record version " << c.record_version << ")";
}

class NfsFlagTest : public ::testing::TestWithParam<FlagCase> {};

TEST_P(NfsFlagTest, FlagsAfterTheWholeString) {
  const FlagCase& c = GetParam();
  Parsed p = parse(c.options, c.record_version);
  // Rows that expect a warning pass through here too: a warning does not make the parse fail.
  ASSERT_TRUE(p.ok) << p.out << p.err;
  EXPECT_EQ(p.record.flags, c.flags);
  EXPECT_EQ(p.settings.bg, c.bg);
  EXPECT_EQ(p.settings.tcp, c.tcp);
  EXPECT_EQ(p.out, c.out);
}

// Later words override earlier ones, so "soft,nosoft" ends at 0, and a negated word selects its
// opposite: "nohard" gives 0x1 and "nofg" gives bg 1. The record version decides which bits can be
// stored: nolock sets 0x200 at version 3 but only warns at 1, while broken_suid sets 0x400 at 4
// and is silently dropped at 3. Empty items between commas are skipped.
INSTANTIATE_TEST_SUITE_P(
    Words, NfsFlagTest,
    ::testing::Values(
        FlagCase{"soft,intr,posix,nocto,noac", 4, 0x1 | 0x2 | 0x8 | 0x10 | 0x20, 0, 0, ""},
        FlagCase{"soft,nosoft", 4, 0, 0, 0, ""}, FlagCase{"hard", 4, 0, 0, 0, ""},
        FlagCase{"nohard", 4, 0x1, 0, 0, ""}, FlagCase{"nofg", 4, 0, 1, 0, ""},
        FlagCase{"bg,fg", 4, 0, 0, 0, ""}, FlagCase{"cto,ac", 4, 0, 0, 0, ""},
        FlagCase{"notcp", 4, 0, 0, 0, ""}, FlagCase{"tcp,noudp", 4, 0x40, 0, 1, ""},
        FlagCase{"tcp", 1, 0, 0, 1, ""},  // version 1 records carry no TCP bit
        FlagCase{"nolock", 3, 0x200, 0, 0, ""},
        FlagCase{"nolock", 1, 0, 0, 0, "Warning: option nolock is not supported.\n"},
        FlagCase{"lock", 2, 0, 0, 0, "Warning: option nolock is not supported.\n"},
        FlagCase{"broken_suid", 4, 0x400, 0, 0, ""}, FlagCase{"broken_suid", 3, 0, 0, 0, ""},
        FlagCase{"proto=tcpfoo", 4, 0x40, 0, 1, ""},
        FlagCase{"tcp,proto=udp", 4, 0, 0, 0, ""},
        FlagCase{"proto=sctp", 4, 0, 0, 0, "Warning: Unrecognized proto= option.\n"},
        FlagCase{"namlen=9", 1, 0, 0, 0, "Warning: Option namlen is not supported.\n"},
        FlagCase{",,soft,,", 4, 0x1, 0, 0, ""}));

TEST(NfsOptions, TcpTimeoDefault) {
  // A timeo of 0 counts as not given and is replaced by 70, while an explicit 3 is kept.
  EXPECT_EQ(parse("tcp,timeo=0").record.timeo, 70);
  EXPECT_EQ(parse("tcp,timeo=3").record.timeo, 3);
}

struct VersionCase {
  const char* options;
  int record_version;
  bool ok;
  int mountvers;
  const char* err;
};

void PrintTo(const VersionCase& c, std::ostream* out) {
  *out << c.options << " (record version " << c.record_version << ")";
}

class NfsVersionTest : public ::testing::TestWithParam<VersionCase> {};

TEST_P(NfsVersionTest, VersionChecksAndMountVersion) {
  const VersionCase& c = GetParam();
  Parsed p = parse(c.options, c.record_version);
  EXPECT_EQ(p.ok, c.ok);
  // Refusing rows carry a mountvers of 0 that is not compared.
  if (c.ok) {
    EXPECT_EQ(p.settings.mountvers, c.mountvers);
  }
  EXPECT_EQ(p.err, c.err);
}

// Without mountvers, nfsvers=3 leads to mount version 3 and nfsvers=2 to 1. An explicit mountvers
// is kept, except that NFS version 2 caps it: 3 becomes 2. nfsvers=3 also needs a record version
// above 3.
INSTANTIATE_TEST_SUITE_P(
    Versions, NfsVersionTest,
    ::testing::Values(VersionCase{"nfsvers=3", 4, true, 3, ""},
                      VersionCase{"vers=3", 4, true, 3, ""},
                      VersionCase{"nfsvers=2", 4, true, 1, ""},
                      VersionCase{"nfsvers=3,mountvers=1", 4, true, 1, ""},
                      VersionCase{"nfsvers=2,mountvers=3", 4, true, 2, ""},
                      VersionCase{"mountvers=2", 3, true, 2, ""},
                      VersionCase{"nfsvers=4", 4, false, 0, "mount: NFSv4 not supported!\n"},
                      VersionCase{"nfsvers=3", 3, false, 0, "mount: NFSv3 not supported!\n"},
                      VersionCase{"mountvers=4", 4, false, 0, "mount: NFSv0 not supported!\n"}));

struct RefusedCase {
  const char* options;
  const char* out;
};

void PrintTo(const RefusedCase& c, std::ostream* out) { *out << c.options; }

class NfsRefusedTest : public ::testing::TestWithParam<RefusedCase> {};

// Refusals of unknown items are expected on stdout, unlike the version errors, which go to stderr.
TEST_P(NfsRefusedTest, UnknownItemsFail) {
  Parsed p = parse(GetParam().options);
  EXPECT_FALSE(p.ok);
  EXPECT_EQ(p.out, GetParam().out);
}

// An item with "=" is reported as a parameter with its value already turned into a number, so
// "foo=bar" prints foo=0; a bare word is reported as an option, with its "no" kept.
INSTANTIATE_TEST_SUITE_P(
    Unknown, NfsRefusedTest,
    ::testing::Values(RefusedCase{"foo=1", "unknown nfs mount parameter: foo=1\n"},
                      RefusedCase{"foo=bar", "unknown nfs mount parameter: foo=0\n"},
                      RefusedCase{"nofoo", "unknown nfs mount option: nofoo\n"},
                      RefusedCase{"foo", "unknown nfs mount option: foo\n"},
                      // The parse stops at the first refusal.
                      RefusedCase{"bar=2,proto=x", "unknown nfs mount parameter: bar=2\n"}));

// Lenient mode drops unknown bare words without a message and carries on, so the soft after nofoo
// still sets 0x1. An unknown item with a value fails even then.
TEST(NfsOptions, LenientSkipsUnknownWordsButNotKeywords) {
  Parsed words = parse("nofoo,soft", 4, true);
  Parsed keyword = parse("foo=1", 4, true);
  EXPECT_TRUE(words.ok);
  EXPECT_EQ(words.out, "");
  EXPECT_EQ(words.record.flags, 0x1);
  EXPECT_FALSE(keyword.ok);
}

}  // namespace
}  // namespace tarnwick
