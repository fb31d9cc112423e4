// SPDX-License-Identifier: MIT
#include "nfs/mount_client.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <ostream>
#include <vector>

namespace tarnwick {
namespace {

// Checks which MOUNT service is picked from a portmapper list and which text an NFS status gets.
// The list tests build linked entries in memory, pass them with the caller's wishes to
// choose_mount_service and compare the returned pmap, so no server is needed. In the wishes a zero
// means no preference. The status tests compare mapped numbers with strerror and expect a
// formatted sentence for the others.
constexpr u_long TCP = 6;
constexpr u_long UDP = 17;

// A portmapper list in the library's own linked form.
class Listing {
 public:
  // The links are addresses of elements of nodes_, so the vector gets its full size before the
  // loop and must not grow afterwards. The last node ends the list with a null link.
  Listing(std::initializer_list<pmap> entries) : nodes_(entries.size()) {
    std::size_t i = 0;
    for (const pmap& entry : entries) {
      nodes_[i].pml_map = entry;
      nodes_[i].pml_next = i + 1 < nodes_.size() ? &nodes_[i + 1] : nullptr;
      ++i;
    }
  }
  const pmaplist* head() const { return nodes_.empty() ? nullptr : &nodes_[0]; }

 private:
  std::vector<pmaplist> nodes_;
};

// The order matters, because a later fitting entry replaces an earlier one: with version 1 over
// UDP both 601 and 603 fit, and 603 wins.
const Listing full_server{
    {100005, 1, UDP, 601}, {100005, 1, TCP, 602}, {100005, 2, UDP, 603},
    {100005, 2, TCP, 604}, {100005, 3, UDP, 605}, {100005, 3, TCP, 606},
    {100003, 3, UDP, 2049},
};

struct ChoiceCase {
  const char* what;
  u_long version;
  u_long protocol;
  u_long port;
  int record_version;
  pmap expected;
};

void PrintTo(const ChoiceCase& c, std::ostream* out) { *out << c.what; }

class ChooseMountServiceTest : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(ChooseMountServiceTest, PicksTheLastFit) {
  const ChoiceCase& c = GetParam();
  pmap chosen =
      choose_mount_service(full_server.head(), 0, c.version, c.protocol, c.port, c.record_version);
  EXPECT_EQ(chosen.pm_prog, c.expected.pm_prog) << c.what;
  EXPECT_EQ(chosen.pm_vers, c.expected.pm_vers) << c.what;
  EXPECT_EQ(chosen.pm_prot, c.expected.pm_prot) << c.what;
  EXPECT_EQ(chosen.pm_port, c.expected.pm_port) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Server, ChooseMountServiceTest,
    ::testing::Values(
        ChoiceCase{"highest over UDP", 0, UDP, 0, 4, {100005, 3, UDP, 605}},
        ChoiceCase{"record version 3 caps at 2", 0, UDP, 0, 3, {100005, 2, UDP, 603}},
        ChoiceCase{"asked 3 with record 3 becomes 2", 3, TCP, 0, 3, {100005, 2, TCP, 604}},
        ChoiceCase{"version 1 takes the last of 1 and 2", 1, UDP, 0, 4, {100005, 2, UDP, 603}},
        ChoiceCase{"version 3 only", 3, TCP, 0, 4, {100005, 3, TCP, 606}},
        ChoiceCase{"port filter", 0, UDP, 601, 4, {100005, 1, UDP, 601}},
        ChoiceCase{"unlisted port kept, version 1", 0, UDP, 999, 4, {100005, 1, UDP, 999}},
        ChoiceCase{"any protocol: the later TCP entry", 3, 0, 0, 4, {100005, 3, TCP, 606}}));

TEST(ChooseMountService, NoListGivesTheAskedValues) {
  // With nothing asked and nothing listed, the result falls back to program 100005, version 1 and
  // TCP, and port 0 shows that no port is known.
  pmap chosen = choose_mount_service(nullptr, 0, 0, 0, 0, 4);
  EXPECT_EQ(chosen.pm_prog, 100005u);
  EXPECT_EQ(chosen.pm_vers, 1u);
  EXPECT_EQ(chosen.pm_prot, TCP);
  EXPECT_EQ(chosen.pm_port, 0u);
  chosen = choose_mount_service(nullptr, 7, 3, UDP, 635, 4);
  EXPECT_EQ(chosen.pm_prog, 7u);
  EXPECT_EQ(chosen.pm_vers, 3u);
  EXPECT_EQ(chosen.pm_prot, UDP);
  EXPECT_EQ(chosen.pm_port, 635u);
}

TEST(ChooseMountService, AbsurdEntriesAreNeverChosen) {
  // Only the first entry is usable. The others carry an unknown protocol, a port above 65535
  // (0x10000 + 700 would become 700 if cut to 16 bits), or a version beyond 3, and all stand
  // later, where a plain last fit would take them.
  Listing hostile{{100005, 3, UDP, 605},
                  {100005, 3, 99, 700},
                  {100005, 3, UDP, 0x10000 + 700},
                  {100005, 0xffffffffUL, UDP, 700},
                  {100005, 4, UDP, 700}};
  pmap chosen = choose_mount_service(hostile.head(), 0, 0, UDP, 0, 4);
  EXPECT_EQ(chosen.pm_vers, 3u);
  EXPECT_EQ(chosen.pm_port, 605u);
  // Protocol 0 accepts either transport, but must not let protocol 99 through.
  chosen = choose_mount_service(hostile.head(), 0, 3, 0, 0, 4);
  EXPECT_EQ(chosen.pm_prot, UDP);
  EXPECT_EQ(chosen.pm_port, 605u);
}

TEST(NfsStatusText, MappedStatusesUseTheSystemText) {
  const std::pair<int, int> mapped[] = {{1, EPERM},   {2, ENOENT},  {13, EACCES},
                                        {63, ENAMETOOLONG}, {66, ENOTEMPTY}, {69, EDQUOT},
                                        {70, ESTALE}, {71, EREMOTE}};
  for (auto [status, error_number] : mapped) {
    EXPECT_STREQ(nfs_status_text(status), std::strerror(error_number)) << status;
  }
}

TEST(NfsStatusText, UnknownStatusIsFormatted) {
  // On Linux 22 is also an errno value, yet it must not be passed to strerror: a status outside
  // the mapping is printed as its number.
  EXPECT_STREQ(nfs_status_text(22), "unknown nfs status return value: 22");
  EXPECT_STREQ(nfs_status_text(-1), "unknown nfs status return value: -1");
  EXPECT_STREQ(nfs_status_text(10004), "unknown nfs status return value: 10004");
}

}  // namespace
}  // namespace tarnwick
