// SPDX-License-Identifier: MIT
#include "nfs/server_address.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <gtest/gtest.h>

#include <string>

namespace tarnwick {
namespace {

// Checks the conversion between address text and ServerAddress in both directions, the resolving
// of server names, the address family implied by a protocol word and the local address used toward
// a server. Results are mostly compared as text from kernel_address_text, which prints a zone as a
// number. The zone cases need an interface called lo.
TEST(AddressText, RoundTripsAsTheKernelShowsIt) {
  for (const char* text : {"10.0.2.2", "::1", "fd00::5", "fe80::1%1", "2001:db8::1:0:0:1",
                           "::ffff:10.0.0.1"}) {
    std::optional<ServerAddress> parsed = parse_address_text(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(kernel_address_text(*parsed), text);
  }
  // The compressed form, whatever was written; a zone by name becomes its number.
  EXPECT_EQ(kernel_address_text(*parse_address_text("2001:0db8:0:0:0:0:0:1")), "2001:db8::1");
  // The index is looked up at run time, so the test does not depend on lo having a particular
  // number.
  EXPECT_EQ(kernel_address_text(*parse_address_text("fe80::1%lo")),
            "fe80::1%" + std::to_string(if_nametoindex("lo")));
}

TEST(AddressText, RefusesWhatIsNoAddress) {
  // A zone must be non-empty, name an existing interface and follow an IPv6 address; brackets and
  // leading blanks are refused too.
  for (const char* text : {"", "server", "10.0.0", "10.0.0.256", "::1%", "::1%no-such-if0",
                           "::1%a b", "[::1]", "::1%1%2", "1.2.3.4%1", " ::1"})
    EXPECT_FALSE(parse_address_text(text)) << text;
}

TEST(ResolveServer, LiteralsOfBothFamiliesAndZones) {
  std::string why;
  std::vector<ServerAddress> found = resolve_server("127.0.0.1", AF_UNSPEC, why);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(kernel_address_text(found[0]), "127.0.0.1");
  found = resolve_server("::1", AF_UNSPEC, why);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].family(), AF_INET6);
  found = resolve_server("fe80::1%lo", AF_UNSPEC, why);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(kernel_address_text(found[0]), "fe80::1%" + std::to_string(if_nametoindex("lo")));
  // proto=tcp6 asks for IPv6 only.
  EXPECT_TRUE(resolve_server("127.0.0.1", AF_INET6, why).empty());
  EXPECT_FALSE(why.empty());
  // Cleared so that the next failure has to supply its own reason.
  why.clear();
  EXPECT_TRUE(resolve_server("no-such-host.invalid", AF_UNSPEC, why).empty());
  EXPECT_FALSE(why.empty());
}

TEST(FamilyForProtocol, SixMeansIpv6) {
  // Only the trailing 6 pins the family; plain tcp or no protocol leaves both open.
  EXPECT_EQ(family_for_protocol("tcp6"), AF_INET6);
  EXPECT_EQ(family_for_protocol("udp6"), AF_INET6);
  EXPECT_EQ(family_for_protocol("tcp"), AF_UNSPEC);
  EXPECT_EQ(family_for_protocol(""), AF_UNSPEC);
}

TEST(LocalAddressToward, TheLoopbackAnswersForItself) {
  std::optional<ServerAddress> server = parse_address_text("127.0.0.1");
  ASSERT_TRUE(server);
  EXPECT_EQ(local_address_toward(*server), "127.0.0.1");
}

}  // namespace
}  // namespace tarnwick
