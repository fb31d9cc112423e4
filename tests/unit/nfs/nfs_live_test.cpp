// SPDX-License-Identifier: MIT
// prepare_nfs_mount against live peers: our own test MOUNT server (MOUNT
// v1/v2/v3, any status, hostile replies and listings) and nfs-ganesha with
// rpcbind, all inside this program's private network namespace.
#include <arpa/inet.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "live_servers.h"
#include "nfs/mount_client.h"
#include "nfs/nfs_mount.h"
#include "nfs/nfs_unmount.h"

// This program moves itself into a new PID namespace for its servers. The
// leak checker's tracer, started at exit, would land in that namespace,
// could not see this process and would wait for ever; so the leak check is
// off for this one test program (the reply decoders keep theirs in the
// fuzz target).
extern "C" int __lsan_is_turned_off() { return 1; }

namespace tarnwick {
namespace {

using testing::ServerProcess;

// Registered before main, so its SetUp has moved the program into its namespaces by the time the
// first test starts a server.
[[maybe_unused]] ::testing::Environment* const world =
    ::testing::AddGlobalTestEnvironment(new testing::PrivateWorld);

// What the NFS mounts of one run share; each test starts a run of its own.
NfsSession session;

struct Prepared {
  NfsResult::Kind kind = NfsResult::Kind::failed;
  // Kept on the heap so that the record pointer stays valid while a Prepared is returned or moved;
  // it must not be used after the Prepared is gone.
  std::unique_ptr<PreparedNfsMount> prepared = std::make_unique<PreparedNfsMount>();
  const nfs_mount_data* record = nullptr;
  std::optional<std::string> options;
  std::string out;
  std::string err;
};

// The arguments of one preparation, with defaults that suit most tests, so a test names just what
// it changes. A record_version of 0 leaves the choice to the code under test, which the tests see
// as version 4.
struct Call {
  std::string spec = "127.0.0.1:/export";
  std::optional<std::string> options = std::nullopt;
  int record_version = 0;
  bool in_background = false;
  // The root directory always exists, so a missing mount point comes into play only where a test
  // sets another node.
  std::string node = "/";
  MountFlags flags = 0;
};

// Runs one preparation against the shared session and collects its kind, record, rewritten options
// and printed text. The call's own options stay unchanged, since the rewriting works on the copy
// in the result.
Prepared prepare(const Call& call) {
  Prepared result;
  result.options = call.options;
  int record_version = call.record_version;
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  result.kind = prepare_nfs_mount(call.spec, call.node, call.flags, result.options,
                                  record_version, NfsPreparation{false, call.in_background},
                                  session, *result.prepared)
                    .kind;
  const void* data = result.prepared->data;
  std::fflush(stdout);
  std::fflush(stderr);
  result.out = ::testing::internal::GetCapturedStdout();
  result.err = ::testing::internal::GetCapturedStderr();
  result.record = static_cast<const nfs_mount_data*>(data);
  return result;
}

// The kernel's socket in the record: its type and local port.
void expect_reserved_socket(int fd, int type) {
  // A descriptor of 0 to 2 would mean a zeroed field or one of the standard streams.
  ASSERT_GT(fd, 2);
  int actual = 0;
  socklen_t length = sizeof(actual);
  ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_TYPE, &actual, &length), 0);
  EXPECT_EQ(actual, type);
  sockaddr_in local{};
  length = sizeof(local);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length), 0);
  EXPECT_GT(ntohs(local.sin_port), 0);
  // Ports below 1024 can be bound only with privilege, which is how a server tells a request made
  // by root.
  EXPECT_LT(ntohs(local.sin_port), 1024);
}

class TestServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // A host remembered by an earlier test, or its shortened times, would change how this one
    // runs.
    session = NfsSession{};
    // One directory, made afresh: the name of a parameterised test holds a
    // slash ("Case/0"), which as part of the path would leave a parent
    // behind that TearDown does not remove.
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(name.begin(), name.end(), '/', '_');
    std::string pattern =
        (std::filesystem::temp_directory_path() / ("nfs_live_" + name + "_XXXXXX")).string();
    // mkdtemp replaces the six X in place, so afterwards pattern holds the real path.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr) << std::strerror(errno);
    directory_ = pattern;
    log_ = directory_ / "server.log";
  }
  void TearDown() override {
    // The servers go first, because they write their log into the directory that is removed next.
    server_.stop();
    second_.stop();
    std::filesystem::remove_all(directory_);
  }

  // Starts the test server with `arguments`; the ready line names its ports.
  void start(std::vector<std::string> arguments, ServerProcess* which = nullptr) {
    // The log option comes first for every server, so the log of the second server lands in the
    // same file.
    std::vector<std::string> argv{
        (testing::build_directory() / "tests/harness/nfs_test_server").string(), "--log",
        log_.string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    // ready_ holds the line of the server started last; tests cut port numbers out of it.
    ready_ = (which ? *which : server_).start(argv);
    ASSERT_NE(ready_, "") << "test server did not start";
  }
  std::string log() const { return testing::read_text(log_); }
  // Counts plain text matches in the log as it stands now. MNT alone also matches inside UMNT, so
  // a test that sends both has to ask for a longer text.
  int count(const std::string& what) const {
    std::string text = log();
    int n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  std::filesystem::path directory_;
  std::filesystem::path log_;
  std::string ready_;
  ServerProcess server_;
  ServerProcess second_;
};

// The UMNT notice of an unmount, as umount sends it after unmounting the
// record "127.0.0.1:/export ... nfs <options>".
struct Notice {
  // Empty when the server answered the notice; otherwise the reason as text.
  std::optional<std::string> failure;
  double seconds = 0;
};

// Builds the notice from the recorded options, sends it and measures how long that took. The
// server address and the MOUNT settings come from the options, as in a real unmount.
Notice tell(const std::string& options, int within_ms = UNMOUNT_NOTICE_MS) {
  std::optional<NfsUnmountNotice> notice = nfs_unmount_notice("nfs", "127.0.0.1:/export", options);
  EXPECT_TRUE(notice);
  // An ASSERT cannot be used in a function that returns a value, so the missing notice is reported
  // above and the function leaves here, before the dereference.
  if (!notice) return {};
  auto start = std::chrono::steady_clock::now();
  Notice result;
  result.failure = send_unmount_notice(*notice, within_ms);
  result.seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return result;
}

TEST_F(TestServer, UmntVersionThreeOverUdpFromAReservedPort) {
  start({"--versions", "1,2,3"});
  Notice told = tell("rw,addr=127.0.0.1");
  EXPECT_EQ(told.failure, std::nullopt);
  // The whole log is compared, so an extra query or a repeated UMNT would fail the test too.
  EXPECT_EQ(log(), "GETPORT 100005 3 17\nAUTH_UNIX uid=0\nUMNT 3 udp /export reserved\n");
}

TEST_F(TestServer, UmntFallsBackToVersionOne) {
  start({"--versions", "1", "--protocols", "tcp"});
  Notice told = tell("rw,mountproto=tcp,addr=127.0.0.1");
  EXPECT_EQ(told.failure, std::nullopt);
  // Version 3 is asked for first; only when the portmapper knows no such service does the query
  // for version 1 follow.
  EXPECT_EQ(log(), "GETPORT 100005 3 6\nGETPORT 100005 1 6\nAUTH_UNIX uid=0\n"
                   "UMNT 1 tcp /export reserved\n");
}

TEST_F(TestServer, UmntToTheRecordedPortAsksNoPortmapper) {
  start({"--versions", "2", "--protocols", "udp", "--no-portmapper"});
  // The ready line holds udp= followed by the port and perhaps a space: skip the four characters,
  // then cut at the space.
  std::string port = ready_.substr(ready_.find("udp=") + 4);
  port = port.substr(0, port.find(' '));
  Notice told = tell("rw,mountvers=2,mountport=" + port + ",addr=127.0.0.1");
  EXPECT_EQ(told.failure, std::nullopt);
  // No GETPORT line may appear, since the options already name the port.
  EXPECT_EQ(log(), "AUTH_UNIX uid=0\nUMNT 2 udp /export reserved\n");
}

TEST_F(TestServer, UmntThatGoesUnansweredEndsInTime) {
  // Version 1 is registered as well, so the check at the end can show that a timeout does not lead
  // to a second try with it.
  start({"--versions", "1,3", "--reply", "silent"});
  Notice told = tell("rw,addr=127.0.0.1", 1500);
  ASSERT_TRUE(told.failure);
  EXPECT_EQ(*told.failure, "RPC: Timed out");
  // The time allowed, and no more than a loaded machine's delay beyond it.
  EXPECT_GE(told.seconds, 1.4);
  EXPECT_LT(told.seconds, 3.5);
  EXPECT_EQ(count("GETPORT 100005 1"), 0);
}

TEST_F(TestServer, UmntWithoutAServerSaysWhy) {
  // Nothing listens at all, so already the portmapper query fails.
  Notice told = tell("rw,addr=127.0.0.1");
  ASSERT_TRUE(told.failure);
  EXPECT_EQ(*told.failure, "RPC: Unable to receive");
  // A recorded port skips the portmapper, so here the failure comes from the TCP connection to the
  // MOUNT port itself.
  told = tell("rw,mountport=1,mountproto=tcp,addr=127.0.0.1");
  ASSERT_TRUE(told.failure);
  EXPECT_EQ(*told.failure, "Connection refused");
}

TEST_F(TestServer, MountV1OverUdpFillsTheRecord) {
  // The NFS port differs from the usual 2049, so the record shows whether the portmapper's answer
  // was used.
  start({"--versions", "1", "--nfs-port", "2050"});
  Prepared p = prepare({});
  ASSERT_EQ(p.kind, NfsResult::Kind::done) << p.out << p.err;
  const nfs_mount_data& r = *p.record;
  EXPECT_EQ(r.version, 4);
  EXPECT_EQ(r.flags, 0);
  EXPECT_EQ(r.timeo, 7);
  EXPECT_EQ(r.retrans, 3);
  EXPECT_EQ(r.acregmin, 3);
  EXPECT_EQ(r.acregmax, 60);
  EXPECT_EQ(r.acdirmin, 30);
  EXPECT_EQ(r.acdirmax, 60);
  EXPECT_EQ(r.namlen, 255);
  EXPECT_EQ(r.root.size, 32);
  for (int i = 0; i < 32; ++i) {
    // The test server fills its version 1 handles with bytes counting up from 0x40. A version 1 or
    // 2 handle is stored both in old_root and in root.
    EXPECT_EQ(static_cast<unsigned char>(r.old_root.data[i]), 0x40 + i);
    EXPECT_EQ(r.root.data[i], 0x40 + i);
  }
  EXPECT_EQ(r.root.data[32], 0);
  EXPECT_EQ(r.addr.sin_family, AF_INET);
  EXPECT_EQ(ntohs(r.addr.sin_port), 2050);
  EXPECT_EQ(r.addr.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
  EXPECT_STREQ(r.hostname, "127.0.0.1");
  expect_reserved_socket(r.fd, SOCK_DGRAM);
  EXPECT_EQ(p.options, "addr=127.0.0.1");
  EXPECT_EQ(count("MNT 1 udp /export"), 1);
  // A MOUNT version 1 answer leads to NFS version 2, so that is the version the port query names.
  EXPECT_EQ(count("GETPORT 100003 2 17"), 1);
  EXPECT_EQ(p.out + p.err, "");
}

TEST_F(TestServer, MountV1OverTcp) {
  start({"--versions", "1", "--nfs-port", "2050"});
  Prepared p = prepare({.options = "tcp,rsize=8192,soft,nolock"});
  ASSERT_EQ(p.kind, NfsResult::Kind::done) << p.out << p.err;
  const nfs_mount_data& r = *p.record;
  EXPECT_EQ(r.flags, NFS_MOUNT_TCP | NFS_MOUNT_SOFT | NFS_MOUNT_NONLM);
  // TCP gets a default of 70 where UDP gets 7.
  EXPECT_EQ(r.timeo, 70);
  EXPECT_EQ(r.rsize, 8192);
  EXPECT_EQ(r.root.size, 32);
  EXPECT_EQ(ntohs(r.addr.sin_port), 2050);
  expect_reserved_socket(r.fd, SOCK_STREAM);
  EXPECT_EQ(p.options, "tcp,rsize=8192,soft,nolock,addr=127.0.0.1");
  EXPECT_EQ(count("MNT 1 tcp /export"), 1);
  EXPECT_EQ(count("GETPORT 100003 2 6"), 1);
}

TEST_F(TestServer, MountV3HandleOfSixtyFourBytes) {
  start({"--versions", "1,2,3", "--handle-size", "64", "--nfs-port", "2051"});
  // The path contains a colon itself; only the first one separates host and directory.
  Prepared p = prepare({.spec = "127.0.0.1:/a:b"});
  ASSERT_EQ(p.kind, NfsResult::Kind::done) << p.out << p.err;
  const nfs_mount_data& r = *p.record;
  EXPECT_EQ(r.flags, NFS_MOUNT_VER3);
  EXPECT_EQ(r.root.size, 64);
  // Version 3 handles count up from 0x80, so the last of the 64 bytes is 0xbf and a cut handle
  // would show.
  EXPECT_EQ(r.root.data[63], static_cast<unsigned char>(0x80 + 63));
  // A version 3 handle goes only into root, so the older field must stay zero.
  for (unsigned char byte : r.old_root.data) EXPECT_EQ(byte, 0);
  EXPECT_EQ(ntohs(r.addr.sin_port), 2051);
  EXPECT_EQ(count("MNT 3 udp /a:b"), 1);
  EXPECT_EQ(count("GETPORT 100003 3 17"), 1);
}

TEST_F(TestServer, RecordVersionThreeUsesMountV2) {
  start({"--versions", "1,2,3", "--nfs-port", "2050"});
  // The server offers MOUNT version 3, but a version 3 record caps the choice at 2, whose handle
  // has 32 bytes.
  Prepared p = prepare({.record_version = 3});
  ASSERT_EQ(p.kind, NfsResult::Kind::done) << p.out << p.err;
  EXPECT_EQ(p.record->version, 3);
  EXPECT_EQ(p.record->root.size, 32);
  EXPECT_EQ(p.record->flags & NFS_MOUNT_VER3, 0);
  EXPECT_EQ(count("MNT 2 udp /export"), 1);
}

TEST_F(TestServer, MountversOneTakesTheLastVersionOneOrTwo) {
  start({"--versions", "1,2,3", "--nfs-port", "2050"});
  Prepared p = prepare({.options = "mountvers=1"});
  ASSERT_EQ(p.kind, NfsResult::Kind::done) << p.out << p.err;
  // Versions 1 and 2 both fit the request, and the one listed later is taken.
  EXPECT_EQ(count("MNT 2 udp"), 1);
}

TEST_F(TestServer, TcpWithRecordVersionOneIsRefusedAfterTheMnt) {
  start({"--versions", "1", "--nfs-port", "2050"});
  Prepared p = prepare({.options = "tcp", .record_version = 1});
  EXPECT_EQ(p.kind, NfsResult::Kind::failed);
  EXPECT_EQ(p.out, "NFS over TCP is not supported.\n");
  // The refusal comes late: the server has already been asked once by the time the record version
  // rules TCP out.
  EXPECT_EQ(count("MNT 1 tcp"), 1);
}

struct RefusalCase {
  const char* versions;
  const char* status;
  const char* reason;
};

void PrintTo(const RefusalCase& c, std::ostream* out) {
  *out << "versions " << c.versions << " status " << c.status;
}

class TestServerRefusal : public TestServer, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(TestServerRefusal, ServerReasonIsFinalEvenWithBg) {
  start({"--versions", GetParam().versions, "--status", GetParam().status});
  // bg and retry would allow further attempts, but a refusal by the server is an answer, not an
  // outage, so there is one MNT and the host is not remembered as down.
  Prepared p = prepare({.spec = "127.0.0.1:/secret", .options = "bg,retry=5"});
  EXPECT_EQ(p.kind, NfsResult::Kind::failed);
  EXPECT_EQ(p.err, std::string("mount: 127.0.0.1:/secret failed, reason given by server: ") +
                       GetParam().reason + "\n");
  EXPECT_EQ(count("MNT"), 1);
  EXPECT_FALSE(session.backgrounded_host.has_value());
}

// 13, 2 and 70 have a system text; 22 is outside the mapping and is printed as a number.
INSTANTIATE_TEST_SUITE_P(
    Statuses, TestServerRefusal,
    ::testing::Values(RefusalCase{"1", "13", "Permission denied"},
                      RefusalCase{"3", "13", "Permission denied"},
                      RefusalCase{"1", "22", "unknown nfs status return value: 22"},
                      RefusalCase{"3", "2", "No such file or directory"},
                      RefusalCase{"3", "70", "Stale file handle"}));

struct HostileCase {
  const char* versions;
  const char* reply;
};

void PrintTo(const HostileCase& c, std::ostream* out) {
  *out << "versions " << c.versions << " reply " << c.reply;
}

class TestServerHostile : public TestServer, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(TestServerHostile, MalformedReplyIsAFailedAttempt) {
  start({"--versions", GetParam().versions, "--reply", GetParam().reply});
  // No bg is given, so a reply that cannot be decoded ends in a plain failure.
  Prepared p = prepare({});
  EXPECT_EQ(p.kind, NfsResult::Kind::failed);
  // Searched for rather than compared whole, because the decoding error is only part of what is
  // printed.
  EXPECT_NE(p.err.find("mount: RPC: Can't decode result"), std::string::npos) << p.err;
}

INSTANTIATE_TEST_SUITE_P(Replies, TestServerHostile,
                         ::testing::Values(HostileCase{"3", "long-handle"},
                                           HostileCase{"3", "truncated"},
                                           HostileCase{"1", "truncated"}));

TEST_F(TestServer, AbsurdListingStillFindsTheRealService) {
  start({"--versions", "3", "--absurd-listing", "--nfs-port", "2050"});
  Prepared p = prepare({});
  ASSERT_EQ(p.kind, NfsResult::Kind::done) << p.out << p.err;
  EXPECT_EQ(p.record->flags, NFS_MOUNT_VER3);
  EXPECT_EQ(count("MNT 3 udp"), 1);
}

TEST_F(TestServer, NoNfsRegistration) {
  // Without --nfs-port the portmapper lists no NFS service. Over UDP the preparation then assumes
  // port 2049, while over TCP it gives up.
  start({"--versions", "3"});
  Prepared udp = prepare({});
  ASSERT_EQ(udp.kind, NfsResult::Kind::done) << udp.out << udp.err;
  EXPECT_EQ(ntohs(udp.record->addr.sin_port), 2049);
  Prepared tcp = prepare({.options = "tcp"});
  EXPECT_EQ(tcp.kind, NfsResult::Kind::failed);
  EXPECT_EQ(tcp.err.rfind("nfs server reported service unavailable: ", 0), 0u) << tcp.err;
}

TEST_F(TestServer, GivenPortSkipsTheNfsQuery) {
  start({"--versions", "3", "--nfs-port", "2050"});
  Prepared p = prepare({.options = "port=3049"});
  ASSERT_EQ(p.kind, NfsResult::Kind::done) << p.out << p.err;
  EXPECT_EQ(ntohs(p.record->addr.sin_port), 3049);
  // The port option makes the portmapper query for program 100003 needless, and the registered
  // 2050 is ignored.
  EXPECT_EQ(count("GETPORT 100003"), 0);
}

TEST_F(TestServer, MountportReachesAnUnlistedServer) {
  start({"--versions", "1", "--protocols", "udp", "--no-portmapper"});
  std::string udp_port = ready_.substr(ready_.find("udp=") + 4);
  udp_port = udp_port.substr(0, udp_port.find(' '));
  // Both ports are given, so neither the MOUNT request nor the NFS port needs the missing
  // portmapper.
  Prepared p = prepare({.options = "mountport=" + udp_port + ",port=2049"});
  ASSERT_EQ(p.kind, NfsResult::Kind::done) << p.out << p.err;
  EXPECT_EQ(p.record->root.size, 32);
  EXPECT_EQ(count("MNT 1 udp"), 1);
}

TEST_F(TestServer, NumericMounthostGetsTheRequest) {
  start({"--versions", "3", "--bind", "127.0.0.2"});
  Prepared p = prepare({.options = "mounthost=127.0.0.2"});
  ASSERT_EQ(p.kind, NfsResult::Kind::done) << p.out << p.err;
  EXPECT_EQ(count("MNT 3 udp"), 1);
  // The NFS server stays the host of the device string (its portmapper is
  // silent here, so the UDP default port).
  EXPECT_EQ(p.record->addr.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
  EXPECT_EQ(ntohs(p.record->addr.sin_port), 2049);
  EXPECT_EQ(p.options, "mounthost=127.0.0.2,addr=127.0.0.1");
}

TEST_F(TestServer, RemountContactsNoServer) {
  start({"--versions", "3"});
  Prepared p = prepare({.options = "rsize=1024,soft", .flags = MS_REMOUNT});
  ASSERT_EQ(p.kind, NfsResult::Kind::done) << p.out << p.err;
  EXPECT_EQ(p.record->version, 4);
  EXPECT_EQ(p.record->rsize, 1024);
  EXPECT_EQ(p.record->flags, NFS_MOUNT_SOFT);
  // The record is filled from the options only; socket and root handle stay zero because no MNT
  // was made.
  EXPECT_EQ(p.record->fd, 0);
  EXPECT_EQ(p.record->root.size, 0);
  EXPECT_EQ(p.options, "rsize=1024,soft,addr=127.0.0.1");
  EXPECT_EQ(log(), "");
}

TEST_F(TestServer, RemountKeepsTheAddressOfTheRecord) {
  // mount -o remount /point takes its options from the /etc/mtab record,
  // which already names the server.
  Prepared p = prepare({.options = "soft,addr=127.0.0.1,rsize=1024", .flags = MS_REMOUNT});
  ASSERT_EQ(p.kind, NfsResult::Kind::done) << p.out << p.err;
  EXPECT_EQ(p.options, "soft,addr=127.0.0.1,rsize=1024");
  EXPECT_EQ(p.record->rsize, 1024);
  EXPECT_EQ(p.record->flags, NFS_MOUNT_SOFT);
  EXPECT_EQ(p.err, "");
}

TEST_F(TestServer, SecondPreparationAppendsASecondAddr) {
  start({"--versions", "2,3"});
  Prepared first = prepare({.options = "soft"});
  ASSERT_EQ(first.kind, NfsResult::Kind::done);
  // Unlike a remount, a new mount appends addr= without looking for an existing one, so passing on
  // the rewritten options gives two. The lower record version still takes effect on the second
  // call.
  Prepared second = prepare({.options = first.options, .record_version = 3});
  ASSERT_EQ(second.kind, NfsResult::Kind::done) << second.out << second.err;
  EXPECT_EQ(second.options, "soft,addr=127.0.0.1,addr=127.0.0.1");
  EXPECT_EQ(second.record->version, 3);
}

TEST_F(TestServer, ServerDownInTheForeground) {
  // Nothing listens: the portmapper refuses at once.
  Prepared plain = prepare({});
  EXPECT_EQ(plain.kind, NfsResult::Kind::failed);
  EXPECT_EQ(plain.err.rfind("mount: RPC: ", 0), 0u) << plain.err;
  // The search starts at position 1 to pass over the message at the very beginning, so a find
  // would be a second copy.
  EXPECT_EQ(plain.err.find("mount: RPC: ", 1), std::string::npos) << "printed once";
  EXPECT_FALSE(session.backgrounded_host.has_value());

  Prepared bg = prepare({.options = "bg"});
  EXPECT_EQ(bg.kind, NfsResult::Kind::retry_in_background);
  EXPECT_EQ(bg.options, "bg,addr=127.0.0.1");
  // The unreachable host is remembered, so later bg mounts from it need not wait for the same
  // failure again.
  EXPECT_EQ(session.backgrounded_host, "127.0.0.1");

  // Cleared so that the next call has to find the host down by itself instead of using the
  // remembered name.
  session.backgrounded_host.reset();
  Prepared no_retry = prepare({.options = "bg,retry=0"});
  // retry=0 leaves no time for background attempts, so the mount fails at once, but the host is
  // remembered all the same.
  EXPECT_EQ(no_retry.kind, NfsResult::Kind::failed);
  EXPECT_EQ(session.backgrounded_host, "127.0.0.1");
}

TEST_F(TestServer, RememberedHostGoesToTheBackgroundWithoutTraffic) {
  // Stands for an earlier mount in the same run that found this host down. The server started next
  // is in fact reachable, so an empty log proves that it was not tried.
  session.backgrounded_host = "127.0.0.1";
  start({"--versions", "3"});
  EXPECT_EQ(prepare({.options = "bg"}).kind, NfsResult::Kind::retry_in_background);
  EXPECT_EQ(prepare({.options = "bg,retry=0"}).kind, NfsResult::Kind::failed);
  EXPECT_EQ(log(), "");
  // Without bg, or for another host, the server is asked.
  EXPECT_EQ(prepare({}).kind, NfsResult::Kind::done);
  EXPECT_EQ(count("MNT"), 1);
}

TEST_F(TestServer, BackgroundAttemptsUntilTheDeadlineSilently) {
  // Short times keep the test quick: with 3 seconds to the retry minute, retry=1 gives a deadline
  // of about 3 seconds, with a new attempt roughly every second.
  session.times.attempt_spacing = 1;
  session.times.call_timeout = 1;
  session.times.udp_retransmit = 1;
  session.times.seconds_per_retry_minute = 3;
  start({"--versions", "3", "--reply", "silent"});
  auto begun = std::chrono::steady_clock::now();
  Prepared p = prepare({.options = "bg,retry=1", .in_background = 1});
  auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
  EXPECT_EQ(p.kind, NfsResult::Kind::failed);
  // In the background there is nobody to read messages, so even the final failure prints nothing.
  EXPECT_EQ(p.out + p.err, "");
  EXPECT_GE(count("MNT 3 udp"), 2);
  // The deadline is counted in whole seconds of time(): 3 of them, less
  // the part of the first already gone.
  EXPECT_GE(seconds, 2.0);
  EXPECT_LT(seconds, 10.0);
}

TEST_F(TestServer, BackgroundWaitsForTheMountPoint) {
  // Caps the growing wait for a missing mount point at 2 seconds.
  session.times.missing_node_wait_max = 2;
  start({"--versions", "3"});
  std::filesystem::path node = directory_ / "later";
  // The child creates the directory after 1.5 seconds, between the end of the first wait at 1
  // second and the end of the second at 3. It leaves through _exit so that it does not run the
  // parent's exit handlers.
  pid_t maker = fork();
  if (maker == 0) {
    usleep(1500 * 1000);
    mkdir(node.c_str(), 0755);
    _exit(0);
  }
  auto begun = std::chrono::steady_clock::now();
  Prepared p = prepare({.options = "bg", .in_background = 1, .node = node.string()});
  auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
  // Reaped before the assertion, which would otherwise leave the test early with the child still
  // unwaited for.
  waitpid(maker, nullptr, 0);
  ASSERT_EQ(p.kind, NfsResult::Kind::done) << p.out << p.err;
  EXPECT_GE(seconds, 1.4);  // waited 1, then 2 seconds before the attempt
  EXPECT_EQ(count("MNT"), 1);
}

TEST_F(TestServer, ForegroundBgWithMissingMountPointGoesToTheBackground) {
  start({"--versions", "3"});
  // A missing mount point alone is enough to move a bg mount to the background; the running server
  // is not contacted.
  Prepared p = prepare({.options = "bg", .node = (directory_ / "missing").string()});
  EXPECT_EQ(p.kind, NfsResult::Kind::retry_in_background);
  EXPECT_EQ(log(), "");
}

struct EarlyFailure {
  const char* spec;
  const char* options;
  const char* err;
};

void PrintTo(const EarlyFailure& c, std::ostream* out) { *out << c.err; }

// Uses neither the TestServer fixture nor a directory, because each case must fail before anything
// is sent.
class EarlyFailureTest : public ::testing::TestWithParam<EarlyFailure> {};

TEST_P(EarlyFailureTest, FailsBeforeAnyServer) {
  Call call;
  call.spec = GetParam().spec;
  // A null pointer means no options at all; turning it into a string would be undefined behaviour.
  if (GetParam().options) call.options = GetParam().options;
  Prepared p = prepare(call);
  EXPECT_EQ(p.kind, NfsResult::Kind::failed);
  EXPECT_EQ(p.err, GetParam().err);
  EXPECT_EQ(p.record, nullptr);
}

// These strings live at namespace scope because the cases keep only pointers to their characters,
// which must stay valid until the tests run. They also have to be defined above the cases that use
// them.
const std::string long_spec = "127.0.0.1:/" + std::string(1013, 'x');  // 1024 characters
const std::string long_options(1023 - 10 - 9 + 1, 'o');                // one over with 127.0.0.1

INSTANTIATE_TEST_SUITE_P(
    Inputs, EarlyFailureTest,
    ::testing::Values(
        EarlyFailure{"no-colon", nullptr, "mount: directory to mount not in host:dir format\n"},
        EarlyFailure{long_spec.c_str(), nullptr, "mount: excessively long host:dir argument\n"},
        EarlyFailure{"127.0.0.1:/x", long_options.c_str(),
                     "mount: excessively long option argument\n"},
        EarlyFailure{"no-such-host.invalid:/x", nullptr,
                     "mount: can't get address for no-such-host.invalid\n"},
        EarlyFailure{"127.0.0.1:/x", "nfsvers=4", "mount: NFSv4 not supported!\n"}));

TEST_F(TestServer, LengthLimitsAreExact) {
  start({"--versions", "3"});
  // 11 characters before the filler and 1012 of it give 1023, the longest accepted device string.
  Prepared spec = prepare({.spec = "127.0.0.1:/" + std::string(1012, 'x')});  // 1023
  EXPECT_EQ(spec.kind, NfsResult::Kind::done) << spec.err;
  // 1004 characters are the most that fit with the address added. Only the length message is ruled
  // out, because a word made of the letter o may be refused for other reasons.
  Prepared options = prepare({.options = std::string(1023 - 10 - 9, 'o')});
  EXPECT_NE(options.err, "mount: excessively long option argument\n");
}

TEST_F(TestServer, MultipleHostnamesUseTheFirst) {
  start({"--versions", "3"});
  Prepared p = prepare({.spec = "127.0.0.1,127.0.0.2:/export"});
  ASSERT_EQ(p.kind, NfsResult::Kind::done);
  EXPECT_EQ(p.err, "mount: warning: multiple hostnames not supported\n");
  EXPECT_STREQ(p.record->hostname, "127.0.0.1");
}

// nfs-ganesha with rpcbind: MOUNT v1 and v3 registered, MNT answered for v3.
class Ganesha : public ::testing::Test {
 protected:
  // Starts the servers once for the whole suite, since they are slow to come up: up to 120 seconds
  // are allowed. A failed start leaves ready_ without its expected text, and SetUp then fails each
  // test with a clear message.
  static void SetUpTestSuite() {
    directory_ = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                           ("nfs_ganesha_" + std::to_string(getpid())));
    std::filesystem::create_directories(*directory_ / "export");
    std::filesystem::create_directories(*directory_ / "state");
    servers_ = new ServerProcess;
    ready_ = servers_->start({(testing::source_directory() / "tests/harness/nfs_ganesha.sh").string(),
                              "serve", testing::ganesha_root().string(),
                              (*directory_ / "export").string(), (*directory_ / "state").string()},
                             120);
  }
  static void TearDownTestSuite() {
    // Deleting the object stops the servers, which must happen before their export and state
    // directories are removed.
    delete servers_;
    std::filesystem::remove_all(*directory_);
    delete directory_;
  }
  void SetUp() override {
    ASSERT_TRUE(testing::ganesha_fetched) << "nfs-ganesha could not be unpacked";
    ASSERT_EQ(ready_, "ready") << "rpcbind/nfs-ganesha did not start";
    session = NfsSession{};
  }
  static std::string export_path() { return (*directory_ / "export").string(); }

  static inline std::filesystem::path* directory_ = nullptr;
  static inline ServerProcess* servers_ = nullptr;
  static inline std::string ready_;
};

TEST_F(Ganesha, DefaultIsMountV3OverUdp) {
  Prepared p = prepare({.spec = "127.0.0.1:" + export_path()});
  ASSERT_EQ(p.kind, NfsResult::Kind::done) << p.out << p.err;
  const nfs_mount_data& r = *p.record;
  EXPECT_EQ(r.version, 4);
  EXPECT_EQ(r.flags, NFS_MOUNT_VER3);
  EXPECT_GT(r.root.size, 0);
  // The server chooses the handle length, so only the limits of version 3 are checked.
  EXPECT_LE(r.root.size, 64);
  for (unsigned char byte : r.old_root.data) EXPECT_EQ(byte, 0);
  EXPECT_EQ(ntohs(r.addr.sin_port), 2049);
  EXPECT_EQ(r.timeo, 7);
  expect_reserved_socket(r.fd, SOCK_DGRAM);
}

TEST_F(Ganesha, MountV3OverTcp) {
  Prepared p = prepare({.spec = "127.0.0.1:" + export_path(), .options = "tcp,nfsvers=3"});
  ASSERT_EQ(p.kind, NfsResult::Kind::done) << p.out << p.err;
  EXPECT_EQ(p.record->flags, NFS_MOUNT_VER3 | NFS_MOUNT_TCP);
  EXPECT_EQ(p.record->timeo, 70);
  EXPECT_EQ(ntohs(p.record->addr.sin_port), 2049);
  expect_reserved_socket(p.record->fd, SOCK_STREAM);
}

TEST_F(Ganesha, UnexportedDirectoryIsRefused) {
  Prepared p = prepare({.spec = "127.0.0.1:/not/exported", .options = "bg"});
  // With bg a refusal by a real server is final too.
  EXPECT_EQ(p.kind, NfsResult::Kind::failed);
  EXPECT_EQ(p.err,
            "mount: 127.0.0.1:/not/exported failed, reason given by server: Permission denied\n");
}

TEST_F(Ganesha, UmntIsAnswered) {
  std::optional<NfsUnmountNotice> notice =
      nfs_unmount_notice("nfs", "127.0.0.1:" + export_path(), "rw,addr=127.0.0.1");
  ASSERT_TRUE(notice);
  EXPECT_EQ(send_unmount_notice(*notice, UNMOUNT_NOTICE_MS), std::nullopt);
  // The same notice is sent again over the other transport, so both are tried against the real
  // server.
  notice->protocol = IPPROTO_TCP;
  EXPECT_EQ(send_unmount_notice(*notice, UNMOUNT_NOTICE_MS), std::nullopt);
}

TEST_F(Ganesha, MountV1IsRegisteredButNotAnswered) {
  // nfsvers=2 rules out MOUNT version 3, which leaves the registered version 1. The call reaches
  // the server, and the failure is its RPC error instead of a status in a reply.
  Prepared p = prepare({.spec = "127.0.0.1:" + export_path(), .options = "nfsvers=2"});
  EXPECT_EQ(p.kind, NfsResult::Kind::failed);
  EXPECT_NE(p.err.find("mount: RPC: Procedure unavailable"), std::string::npos) << p.err;
}

}  // namespace
}  // namespace tarnwick
