// Which browser requests the console's web server answers.
#include <gtest/gtest.h>

#include "web_access.h"

namespace {

TEST(WebAccess, HostMustBeAnAddressOrLocalhost) {
  const struct {
    const char* host;
    bool allowed;
  } cases[] = {
      {"127.0.0.1:8080", true},
      {"127.0.0.1", true},
      {"localhost:8080", true},
      {"[::1]:8080", true},
      {"192.168.1.5:8080", true},
      {"evil.example:8080", false},  // a name that may have been re-pointed at this machine
      {"127.0.0.1.nip.io:8080", false},
      {"", false},
      {"127.0.0.1:80a", false},
      {"127.0.0.1:", false},
      {"[127.0.0.1]:8080", false},
      {"::1", false},
      {"[::1]x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(console::host_is_address(c.host), c.allowed) << c.host;
}

TEST(WebAccess, WebSocketOnlyFromTheConsolesOwnPage) {
  EXPECT_TRUE(console::websocket_origin_allowed("http://127.0.0.1:8080", "127.0.0.1:8080"));
  EXPECT_FALSE(console::websocket_origin_allowed("", "127.0.0.1:8080"));
  EXPECT_FALSE(console::websocket_origin_allowed("null", "127.0.0.1:8080"));
  EXPECT_FALSE(console::websocket_origin_allowed("http://evil.example", "127.0.0.1:8080"));
  EXPECT_FALSE(console::websocket_origin_allowed("http://127.0.0.1:9999", "127.0.0.1:8080"));
  EXPECT_FALSE(console::websocket_origin_allowed("http://evil.example:8080", "evil.example:8080"));
}

}  // namespace
