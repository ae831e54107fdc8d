// The bounds per address: a machine given an IPv6 /64 counts as one however many of its
// addresses it takes.
#include <gtest/gtest.h>

#include "agent_link.h"

namespace console {
namespace {

TEST(ConsoleAddressGroup, IPv6CountsByItsSlash64) {
  const struct {
    const char* address;
    const char* group;
  } cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"::ffff:192.0.2.7", "192.0.2.7"},  // a dual-stack listener's IPv4 peer
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"::1", "::/64"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(address_group(boost::asio::ip::make_address(c.address)), c.group) << c.address;
  }
}

}  // namespace
}  // namespace console
