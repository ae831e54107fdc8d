// The console's command line.
#include <gtest/gtest.h>

#include "options.h"
#include "terminal.h"

namespace {

// A bare number is a port on 127.0.0.1. host:port and [IPv6]:port name the address explicitly.
// Port 0 is accepted.
TEST(ConsoleOptions, WebEndpointIsLoopbackUnlessAnAddressIsNamed) {
  const struct {
    const char* text;
    const char* address;
    unsigned short port;
  } cases[] = {
      {"8080", "127.0.0.1", 8080},
      {"127.0.0.1:0", "127.0.0.1", 0},
      {"0.0.0.0:9000", "0.0.0.0", 9000},
      {"[::1]:8081", "::1", 8081},
  };
  for (const auto& c : cases) {
    const auto endpoint = console::parse_web_endpoint(c.text);
    ASSERT_TRUE(endpoint) << c.text << ": " << endpoint.error();
    EXPECT_EQ(endpoint->address, c.address) << c.text;
    EXPECT_EQ(endpoint->port, c.port) << c.text;
  }
}

// Refused: empty text, a host name, a missing port, port 65536, trailing characters after the
// port, no colon after the brackets, a three-part IPv4 address, and a negative number.
TEST(ConsoleOptions, BadEndpointsAreRefused) {
  for (const char* text : {"", "localhost:8080", "127.0.0.1:", "127.0.0.1:65536", "127.0.0.1:80x", "[::1]8080",
                           "1.2.3:80", "-1"}) {
    EXPECT_FALSE(console::parse_web_endpoint(text)) << text;
  }
}

TEST(ConsoleOptions, FullCommandLine) {
  // --on-connect may repeat and each value is kept. --out-budget is in MiB.
  const auto options = console::parse_options({"--port", "0", "--bind", "127.0.0.1", "--out", "dir", "--on-connect",
                                               "{\"cmd\":\"ping\"}", "--on-connect", "{\"cmd\":\"diag\"}", "--full",
                                               "--web", "127.0.0.1:0", "--no-token", "--out-budget", "5"});
  ASSERT_TRUE(options) << options.error();
  EXPECT_TRUE(options->no_token);
  EXPECT_EQ(options->out_budget_mib, 5u);
  EXPECT_EQ(options->port, 0);
  EXPECT_EQ(options->out, "dir");
  EXPECT_EQ(options->on_connect.size(), 2u);
  EXPECT_TRUE(options->full);
  ASSERT_TRUE(options->web);
  EXPECT_EQ(options->web->port, 0);

  const auto plain = console::parse_options({});
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->web);
  EXPECT_FALSE(plain->full);
  EXPECT_EQ(plain->bind, "127.0.0.1");
  EXPECT_EQ(plain->out_budget_mib, 1024u);
}

TEST(ConsoleOptions, MistakesAreReported) {
  // The first group covers missing values, numbers that are bad or out of range, and a bind
  // address that is no IP. The last group refuses --no-token without --web, with a non-loopback
  // web address, and alongside --token-file.
  const std::vector<std::vector<std::string>> cases = {
      {"--port"}, {"--port", "x"}, {"--port", "70000"}, {"--bind", "somewhere"}, {"--web"}, {"--colour", "1"},
      {"--out-budget", "-1"}, {"--out-budget", "lots"},
      // No token is for loopback only, and only for the page.
      {"--web", "0.0.0.0:8080", "--no-token"}, {"--web", "[::]:8080", "--no-token"}, {"--no-token"},
      {"--web", "8080", "--no-token", "--token-file", "t"}};
  // Only the first argument is printed on failure, so cases that start with the same flag share
  // one label.
  for (const auto& args : cases) EXPECT_FALSE(console::parse_options(args)) << args[0];
}

// Hex pairs may be separated by spaces and written in either case. An odd digit count, non-hex
// characters or a sign are refused. Empty input gives an empty string.
TEST(ConsoleOptions, RawBytesFromHex) {
  EXPECT_EQ(console::from_hex("00 0a FF"), std::string("\x00\x0a\xff", 3));
  EXPECT_EQ(console::from_hex(""), std::string());
  EXPECT_FALSE(console::from_hex("0"));
  EXPECT_FALSE(console::from_hex("zz"));
  EXPECT_FALSE(console::from_hex("+1"));  // stoi would have taken it
}

}  // namespace
