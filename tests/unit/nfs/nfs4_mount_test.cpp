// SPDX-License-Identifier: MIT
// prepare_nfs4_mount. The program runs in its own UTS namespace (see
// live_servers.h), so the tests choose this machine's host name.
#include "nfs/nfs4_mount.h"

#include <arpa/inet.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <ostream>
#include <string>

#include "nfs/nfs_mount.h"
#include "support/mount_flags.h"

#include <memory>

namespace tarnwick {
namespace {

// Runs prepare_nfs4_mount on device strings and option strings and checks the record it builds,
// the rewritten options and the text it prints. Each call goes through prepare4, which captures
// both output streams and returns everything in one Prepared4. The record is a view into the
// preparation held by the same Prepared4 and is valid only as long as that lives. The fixture
// gives the machine a numeric host name before each test, because the default client address is
// derived from it.
struct Prepared4 {
  NfsResult::Kind kind = NfsResult::Kind::failed;
  // Kept on the heap so that the address of the preparation, and with it the record pointer, stays
  // the same when the Prepared4 is returned or moved.
  std::unique_ptr<PreparedNfsMount> prepared = std::make_unique<PreparedNfsMount>();
  const nfs4_mount_data* record = nullptr;
  std::optional<std::string> options;
  std::string out;
  std::string err;
};

// The options are copied into the result first, because the call rewrites them in place and the
// tests compare the rewritten text. The lenient flag stands for tolerating unknown option words.
Prepared4 prepare4(const std::string& spec, std::optional<std::string> options,
                   MountFlags flags = 0, bool lenient = false) {
  Prepared4 result;
  result.options = std::move(options);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  result.kind = prepare_nfs4_mount(spec, flags, result.options, NfsPreparation{lenient, false},
                                   *result.prepared)
                    .kind;
  const void* data = result.prepared->data;
  // Some messages end without a newline and can still sit in the stdio buffer; flushing brings
  // them into the capture before it is read.
  std::fflush(stdout);
  std::fflush(stderr);
  result.out = ::testing::internal::GetCapturedStdout();
  result.err = ::testing::internal::GetCapturedStderr();
  result.record = static_cast<const nfs4_mount_data*>(data);
  return result;
}

// The string carries its own length, so the copy does not depend on a terminating zero.
std::string text(const nfs_string& string) { return std::string(string.data, string.len); }

class Nfs4Mount : public ::testing::Test {
 protected:
  void SetUp() override { set_host_name("127.0.0.9"); }
  static void set_host_name(const std::string& name) {
    ASSERT_EQ(sethostname(name.data(), name.size()), 0) << "needs the private UTS namespace";
  }
};

TEST_F(Nfs4Mount, DefaultRecord) {
  Prepared4 p = prepare4("127.0.0.1:/", std::nullopt);
  ASSERT_EQ(p.kind, NfsResult::Kind::done) << p.out << p.err;
  const nfs4_mount_data& r = *p.record;
  EXPECT_EQ(r.version, 1);
  EXPECT_EQ(r.flags, 0);
  EXPECT_EQ(r.rsize, 0);
  EXPECT_EQ(r.wsize, 0);
  EXPECT_EQ(r.timeo, 0);
  EXPECT_EQ(r.retrans, 3);
  EXPECT_EQ(r.acregmin, 3);
  EXPECT_EQ(r.acregmax, 60);
  EXPECT_EQ(r.acdirmin, 30);
  EXPECT_EQ(r.acdirmax, 60);
  EXPECT_EQ(r.proto, 6);
  EXPECT_EQ(r.auth_flavourlen, 0);
  EXPECT_EQ(r.auth_flavours, nullptr);
  EXPECT_EQ(text(r.client_addr), "127.0.0.9");
  EXPECT_EQ(text(r.hostname), "127.0.0.1");
  EXPECT_EQ(text(r.mnt_path), "/");
  // The length is fatal if wrong, because the next lines read the address as a sockaddr_in.
  ASSERT_EQ(r.host_addrlen, sizeof(sockaddr_in));
  const auto* server = reinterpret_cast<const sockaddr_in*>(r.host_addr);
  EXPECT_EQ(server->sin_family, AF_INET);
  EXPECT_EQ(server->sin_port, 0);
  EXPECT_EQ(server->sin_addr.s_addr, htonl(INADDR_LOOPBACK));
  // The server's address is recorded even though no options were given.
  EXPECT_EQ(p.options, "addr=127.0.0.1");
  EXPECT_EQ(p.out + p.err, "");
}

TEST_F(Nfs4Mount, OptionValuesAndFlags) {
  // The device string splits at the first colon, so the path keeps its own colon, and of the two
  // host names only the first is used.
  Prepared4 p = prepare4("127.0.0.1,127.0.0.2:/data:x",
                         "rsize=4096,wsize=2048,timeo=600,retrans=2,actimeo=7,acdirmax=8,"
                         "soft,intr,nocto,noac,proto=udp,bg,nofg,retry=5,port=2049,addr=1.2.3.4");
  ASSERT_EQ(p.kind, NfsResult::Kind::done) << p.out << p.err;
  const nfs4_mount_data& r = *p.record;
  EXPECT_EQ(r.rsize, 4096);
  EXPECT_EQ(r.wsize, 2048);
  EXPECT_EQ(r.timeo, 600);
  EXPECT_EQ(r.retrans, 2);
  // actimeo=7 sets all four cache times; acdirmax=8 comes later in the string and replaces just
  // the last of them.
  EXPECT_EQ(r.acregmin, 7);
  EXPECT_EQ(r.acregmax, 7);
  EXPECT_EQ(r.acdirmin, 7);
  EXPECT_EQ(r.acdirmax, 8);
  // The words bg, nofg and retry are accepted here but leave no flag in the record.
  EXPECT_EQ(r.flags, NFS4_MOUNT_SOFT | NFS4_MOUNT_INTR | NFS4_MOUNT_NOCTO | NFS4_MOUNT_NOAC);
  EXPECT_EQ(r.proto, 17);
  EXPECT_EQ(text(r.hostname), "127.0.0.1");
  EXPECT_EQ(text(r.mnt_path), "/data:x");
  EXPECT_EQ(p.err, "mount: warning: multiple hostnames not supported\n");
  EXPECT_EQ(p.out, "");
}

struct FlavourCase {
  const char* value;
  int flavour;
};

void PrintTo(const FlavourCase& c, std::ostream* out) { *out << "sec=" << c.value; }

// Deriving from Nfs4Mount brings in the SetUp that gives the host a resolvable name; without it
// the preparation could fail before the option is judged.
class Nfs4Flavour : public Nfs4Mount, public ::testing::WithParamInterface<FlavourCase> {};

TEST_P(Nfs4Flavour, SecurityFlavours) {
  Prepared4 p = prepare4("127.0.0.1:/", std::string("sec=") + GetParam().value);
  ASSERT_EQ(p.kind, NfsResult::Kind::done) << p.out;
  ASSERT_EQ(p.record->auth_flavourlen, 1);
  EXPECT_EQ(*p.record->auth_flavours, GetParam().flavour);
}

// krb5x yields the same number as krb5: a value that starts with krb5 but has another ending than
// i or p is taken as plain krb5.
INSTANTIATE_TEST_SUITE_P(Sec, Nfs4Flavour,
                         ::testing::Values(FlavourCase{"krb5", 390003}, FlavourCase{"krb5i", 390004},
                                           FlavourCase{"krb5p", 390005},
                                           FlavourCase{"krb5x", 390003}));

TEST_F(Nfs4Mount, FlavourDoesNotCarryOver) {
  // The first call puts a flavour in its record; the second, without sec=, must start from an
  // empty list again.
  ASSERT_EQ(prepare4("127.0.0.1:/", "sec=krb5").kind, NfsResult::Kind::done);
  Prepared4 second = prepare4("127.0.0.1:/", std::nullopt);
  ASSERT_EQ(second.kind, NfsResult::Kind::done);
  EXPECT_EQ(second.record->auth_flavourlen, 0);
  EXPECT_EQ(second.record->auth_flavours, nullptr);
}

TEST_F(Nfs4Mount, ClientAddress) {
  Prepared4 given = prepare4("127.0.0.1:/", "clientaddr=10.1.2.3");
  ASSERT_EQ(given.kind, NfsResult::Kind::done);
  EXPECT_EQ(text(given.record->client_addr), "10.1.2.3");
  EXPECT_EQ(given.out, "");

  // The value has 17 characters and the record keeps the first 15, the length of the longest
  // dotted IPv4 address. The message is only a warning, so the preparation still succeeds.
  Prepared4 too_long = prepare4("127.0.0.1:/", "clientaddr=1234567890abcdefg");
  ASSERT_EQ(too_long.kind, NfsResult::Kind::done);
  EXPECT_EQ(too_long.out, "Invalid client address 1234567890abcdefg");
  EXPECT_EQ(text(too_long.record->client_addr), "1234567890abcde");
}

struct Refused4Case {
  const char* options;
  const char* out;
};

void PrintTo(const Refused4Case& c, std::ostream* out) { *out << c.options; }

class Nfs4Refused : public Nfs4Mount, public ::testing::WithParamInterface<Refused4Case> {};

TEST_P(Nfs4Refused, FailsUnlessLenientForWords) {
  Prepared4 p = prepare4("127.0.0.1:/", std::string(GetParam().options));
  EXPECT_EQ(p.kind, NfsResult::Kind::failed);
  EXPECT_EQ(p.out, GetParam().out);
  // The option string was already rewritten.
  EXPECT_EQ(p.options, std::string(GetParam().options) + ",addr=127.0.0.1");
}

// Words with a value are reported as a parameter and bare words as an option; sec= has its own
// message. The transport words udp and tcp are unknown here, where proto= selects it.
INSTANTIATE_TEST_SUITE_P(
    Unknown, Nfs4Refused,
    ::testing::Values(Refused4Case{"sec=sys", "unknown security type sys\n"},
                      Refused4Case{"udp", "unknown nfs mount option: udp\n"},
                      Refused4Case{"tcp", "unknown nfs mount option: tcp\n"},
                      Refused4Case{"posix", "unknown nfs mount option: posix\n"},
                      Refused4Case{"nolock", "unknown nfs mount option: nolock\n"},
                      Refused4Case{"broken_suid", "unknown nfs mount option: broken_suid\n"},
                      Refused4Case{"mountvers=3", "unknown nfs mount parameter: mountvers=3\n"}));

TEST_F(Nfs4Mount, RemountKeepsTheAddressOfTheRecord) {
  // On a remount an addr= that is already present stays as it is and no second one is appended.
  Prepared4 p = prepare4("127.0.0.1:/", "clientaddr=127.0.0.9,addr=127.0.0.1,soft", MS_REMOUNT);
  ASSERT_EQ(p.kind, NfsResult::Kind::done) << p.out << p.err;
  EXPECT_EQ(p.options, "clientaddr=127.0.0.9,addr=127.0.0.1,soft");
  EXPECT_EQ(p.record->flags, NFS4_MOUNT_SOFT);
}

TEST_F(Nfs4Mount, LenientIgnoresUnknownWords) {
  Prepared4 p = prepare4("127.0.0.1:/", "udp,tcp,posix,lock,broken_suid", 0, true);
  EXPECT_EQ(p.kind, NfsResult::Kind::done);
  EXPECT_EQ(p.out, "");
  // Ignored really means without effect: the word udp does not move the transport from TCP, 6, to
  // UDP, 17.
  EXPECT_EQ(p.record->proto, 6);
}

TEST_F(Nfs4Mount, ProtoWarning) {
  // An unknown transport is not an error: a warning goes to standard output and TCP stays in
  // force.
  Prepared4 p = prepare4("127.0.0.1:/", "proto=sctp");
  ASSERT_EQ(p.kind, NfsResult::Kind::done);
  EXPECT_EQ(p.out, "Warning: Unrecognized proto= option.\n");
  EXPECT_EQ(p.record->proto, 6);
}

TEST_F(Nfs4Mount, UnresolvableLocalNameNamesTheLocalHost) {
  // The server is given as a number, so the local name is the only one that can fail to resolve.
  // Names under .invalid are reserved and never exist.
  set_host_name("no-such-host.invalid");
  Prepared4 p = prepare4("127.0.0.1:/", std::nullopt);
  EXPECT_EQ(p.kind, NfsResult::Kind::failed);
  EXPECT_EQ(p.err, "mount: can't get address for no-such-host.invalid\n");
  EXPECT_EQ(p.record, nullptr);
}

TEST_F(Nfs4Mount, DeviceStringChecks) {
  EXPECT_EQ(prepare4("nocolon", std::nullopt).err,
            "mount: directory to mount not in host:dir format\n");
  EXPECT_EQ(prepare4("127.0.0.1:/" + std::string(1013, 'x'), std::nullopt).err,
            "mount: excessively long host:dir argument\n");
  // 1005 option characters, the 9 of the address and 10 held in reserve make 1024, again one too
  // many.
  EXPECT_EQ(prepare4("127.0.0.1:/", std::string(1005, 'o')).err,
            "mount: excessively long option argument\n");
}

}  // namespace
}  // namespace tarnwick
