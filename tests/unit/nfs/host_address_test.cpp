// SPDX-License-Identifier: MIT
#include "nfs/host_address.h"

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <ostream>
#include <string>

namespace tarnwick {
namespace {

struct AddressCase {
  std::optional<std::string> options;
  bool remount;
  std::optional<std::string> recorded;
};

void PrintTo(const AddressCase& c, std::ostream* out) {
  *out << (c.options ? *c.options : "(absent)") << (c.remount ? " remount" : "");
}

class RecordServerAddress : public ::testing::TestWithParam<AddressCase> {};

TEST_P(RecordServerAddress, AppendsTheServerOnceForWhatIsRecorded) {
  sockaddr_in server{};
  server.sin_family = AF_INET;
  ASSERT_EQ(inet_pton(AF_INET, "10.0.0.1", &server.sin_addr), 1);
  std::optional<std::string> options = GetParam().options;
  EXPECT_TRUE(record_server_address(options, server, GetParam().remount));
  EXPECT_EQ(options, GetParam().recorded);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RecordServerAddress,
    ::testing::Values(
        AddressCase{std::nullopt, false, "addr=10.0.0.1"},
        AddressCase{"", false, "addr=10.0.0.1"},
        AddressCase{"soft", false, "soft,addr=10.0.0.1"},
        // A second preparation of one request (the older record retried)
        // appends again; only a remount takes the recorded address as it is.
        AddressCase{"soft,addr=10.0.0.1", false, "soft,addr=10.0.0.1,addr=10.0.0.1"},
        AddressCase{"soft", true, "soft,addr=10.0.0.1"},
        AddressCase{"soft,addr=10.0.0.1", true, "soft,addr=10.0.0.1"},
        // The record names the server the kernel keeps, even when the name
        // now resolves elsewhere.
        AddressCase{"addr=10.9.9.9,rsize=1024", true, "addr=10.9.9.9,rsize=1024"},
        // clientaddr= is the NFSv4 client's own address, not the server's.
        AddressCase{"clientaddr=10.0.0.5", true, "clientaddr=10.0.0.5,addr=10.0.0.1"}));

TEST(RecordServerAddressLimit, RefusesTooLongOptionsAndLeavesThem) {
  sockaddr_in server{};
  server.sin_family = AF_INET;
  ASSERT_EQ(inet_pton(AF_INET, "10.0.0.1", &server.sin_addr), 1);
  // 1023 characters in all with "," "addr=" and the address (8) fit.
  std::optional<std::string> fits = std::string(1023 - 10 - 8, 'x');
  EXPECT_TRUE(record_server_address(fits, server, false));
  std::optional<std::string> options = std::string(1023 - 10 - 8 + 1, 'x');
  const std::string before = *options;
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(record_server_address(options, server, true));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "mount: excessively long option argument\n");
  EXPECT_EQ(options, before);
}

}  // namespace
}  // namespace tarnwick
