// SPDX-License-Identifier: MIT
#include "nfs/server_spec.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace tarnwick {
namespace {

// Feeds mount source texts to parse_server_spec and compares the parts that come back. One
// parameterized test runs over a table in which each row pairs a text with the problem it should
// raise and, for a text that parses, the host, directory and two flags. A second test calls
// well_formed_zone directly, which sets the bounds of the interface zone after "%" more tightly
// than the table does.
struct SpecCase {
  const char* text;
  SpecProblem problem;
  const char* host;  // expected when problem is none
  const char* dir;
  bool bracketed;
  bool several_hosts;
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// SpecCase; a failing row is then shown by its spec text.
void PrintTo(const SpecCase& c, std::ostream* out) { *out << c.text; }

class ServerSpecForms : public ::testing::TestWithParam<SpecCase> {};

TEST_P(ServerSpecForms, TakesTheSpecApartOrSaysWhy) {
  const SpecCase& c = GetParam();
  SpecParse parse = parse_server_spec(c.text);
  EXPECT_EQ(parse.problem, c.problem);
  // A spec must be present exactly when no problem is reported. Rows that expect a problem leave
  // at the next line, so their host, dir and flag columns are not compared.
  ASSERT_EQ(parse.spec.has_value(), c.problem == SpecProblem::none);
  if (!parse.spec) return;
  EXPECT_EQ(parse.spec->host, c.host);
  EXPECT_EQ(parse.spec->dir, c.dir);
  EXPECT_EQ(parse.spec->bracketed, c.bracketed);
  EXPECT_EQ(parse.spec->several_hosts, c.several_hosts);
}

constexpr SpecProblem OK = SpecProblem::none;
constexpr SpecProblem FORM = SpecProblem::not_host_dir;
constexpr SpecProblem V6 = SpecProblem::bad_ipv6_literal;

INSTANTIATE_TEST_SUITE_P(
    Cases, ServerSpecForms,
    ::testing::Values(
        SpecCase{"server:/export", OK, "server", "/export", false, false},
        SpecCase{"10.0.0.1:/a:b", OK, "10.0.0.1", "/a:b", false, false},
        SpecCase{"a,b:/export", OK, "a", "/export", false, true},
        SpecCase{"server:", OK, "server", "", false, false},
        SpecCase{"[::1]:/export", OK, "::1", "/export", true, false},
        SpecCase{"[fd00::5]:/x:y", OK, "fd00::5", "/x:y", true, false},
        SpecCase{"[fe80::1%eth0]:/export", OK, "fe80::1%eth0", "/export", true, false},
        SpecCase{"[fe80::1%2]:/", OK, "fe80::1%2", "/", true, false},
        SpecCase{"[::ffff:10.0.0.1]:/e", OK, "::ffff:10.0.0.1", "/e", true, false},
        // Unbracketed, an IPv6 address ends at its first colon, as any host.
        SpecCase{"fe80::1:/export", OK, "fe80", ":1:/export", false, false},
        SpecCase{"no-colon", FORM, "", "", false, false},
        SpecCase{"", FORM, "", "", false, false},
        SpecCase{"[::1", FORM, "", "", false, false},
        SpecCase{"[::1]", FORM, "", "", false, false},
        SpecCase{"[::1]/export", FORM, "", "", false, false},
        SpecCase{"[::1] :/export", FORM, "", "", false, false},
        SpecCase{"[]:/export", V6, "", "", false, false},
        SpecCase{"[server]:/export", V6, "", "", false, false},
        SpecCase{"[10.0.0.1]:/export", V6, "", "", false, false},
        SpecCase{"[::1%]:/export", V6, "", "", false, false},
        SpecCase{"[fe80::1%eth0%1]:/e", V6, "", "", false, false},
        SpecCase{"[fe80::1%a b]:/e", V6, "", "", false, false},
        SpecCase{"[fe80::1%0123456789abcdef]:/e", V6, "", "", false, false},
        SpecCase{"[:::]:/e", V6, "", "", false, false}));

TEST(WellFormedZone, NamesAndNumbersOfInterfaces) {
  for (const char* zone : {"eth0", "2", "br-lan.10", "wlp0s20f3", "a_b", "012345678901234"})
    EXPECT_TRUE(well_formed_zone(zone)) << zone;
  // Length is bounded at 15 characters: "012345678901234" passes above, and one digit more fails
  // here.
  for (const char* zone : {"", "0123456789012345", "a/b", "a%b", "a b", "eth0\n"})
    EXPECT_FALSE(well_formed_zone(zone)) << zone;
}

}  // namespace
}  // namespace tarnwick
