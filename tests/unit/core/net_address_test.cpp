// Reading numeric addresses and resolving numeric hosts, on both systems (the Windows build runs
// this under Wine). A program of its own, so that its first case makes the process's first
// socket call: on a Windows PC a reader that did not start Winsock fails there (Wine answers
// lookups without it). Only numeric hosts: nothing here may ask a name server. Wine also reads
// an IPv6 literal in brackets ("[::1]"), which Linux refuses; no case here depends on that.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/net.h"
#include "mero_usb/platform/numeric_address.h"

namespace mero::net {
namespace {

TEST(NumericAddress, ReadsLiteralsAndZonesWithoutLookingUpNames) {
  struct Case {
    std::string text;
    std::optional<std::string> address;
  };
  const Case cases[] = {
      {"10.0.0.5", "10.0.0.5:3240"},
      {"::1", "[::1]:3240"},
      {"fe80::1%1", "[fe80::1]:3240"},  // a zone is taken (the text shows none)
      {"192.168.1.300", std::nullopt},
      {"10.0.0.5:80", std::nullopt},
      {"relay.example", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto read = usb::parse_numeric_ip(c.text, 3240);
    EXPECT_EQ(read ? std::optional(read->to_string()) : std::nullopt, c.address);
  }
}

TEST(Resolve, NumericHostsGiveTheirAddressAndConnectHostReportsTheRefusal) {
  struct Case {
    std::string host;
    std::string address;
  };
  for (const Case& c : {Case{"127.0.0.1", "127.0.0.1:8080"}, Case{"::1", "[::1]:8080"}}) {
    SCOPED_TRACE(c.host);
    auto found = resolve(c.host, 8080);
    ASSERT_TRUE(found) << found.error().message;
    ASSERT_FALSE(found->empty());
    for (const auto& a : *found) EXPECT_EQ(a.to_string(), c.address);
  }

  // A port nobody listens on any more: the last attempt's refusal, with the system's text.
  auto listener = TcpListener::bind(SocketAddr::ipv4({127, 0, 0, 1}, 0));
  ASSERT_TRUE(listener) << listener.error().message;
  const uint16_t port = listener->local_addr()->port();
  listener->close();
  auto refused = TcpStream::connect_host("127.0.0.1", port);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, IoKind::ConnectionRefused) << refused.error().message;
  EXPECT_NE(refused.error().message.find("(os error "), std::string::npos) << refused.error().message;
}

}  // namespace
}  // namespace mero::net
