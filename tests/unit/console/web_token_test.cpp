// The web page's access token: how it is made, read, carried and compared.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "web_token.h"

namespace {

TEST(WebToken, NewTokensAreLongAndDiffer) {
  const auto a = console::new_token();
  const auto b = console::new_token();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 64u);
  EXPECT_TRUE(console::token_text_ok(*a));
  EXPECT_NE(*a, *b);
}

TEST(WebToken, MatchesOnlyTheWholeToken) {
  const std::string token = "0123456789abcdef0123";
  EXPECT_TRUE(console::token_matches(token, token));
  EXPECT_FALSE(console::token_matches(token.substr(0, 19), token));
  EXPECT_FALSE(console::token_matches(token + "x", token));
  EXPECT_FALSE(console::token_matches("", ""));
  EXPECT_FALSE(console::token_matches("1123456789abcdef0123", token));
}

TEST(WebToken, CookieAndQueryValues) {
  EXPECT_EQ(console::cookie_value("a=1; mero_console_token=abc; b=2", "mero_console_token"), "abc");
  EXPECT_EQ(console::cookie_value("mero_console_token=", "mero_console_token"), "");
  EXPECT_FALSE(console::cookie_value("xmero_console_token=abc", "mero_console_token"));
  EXPECT_FALSE(console::cookie_value("", "mero_console_token"));
  EXPECT_EQ(console::query_value("/?token=abc", "token"), "abc");
  EXPECT_EQ(console::query_value("/app.js?x=1&token=abc&y", "token"), "abc");
  EXPECT_FALSE(console::query_value("/token=abc", "token"));
  EXPECT_FALSE(console::query_value("/?tokens=abc", "token"));
}

TEST(WebToken, TokenFileHoldsOneUsableLine) {
  const auto dir = std::filesystem::temp_directory_path() / ("mero-token-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto write = [&](const std::string& text) {
    std::ofstream(dir / "token") << text;
    return console::read_token_file(dir / "token");
  };
  const auto good = write("  Till-Support_2024-xyz \nsecond line\n");
  ASSERT_TRUE(good) << good.error();
  EXPECT_EQ(*good, "Till-Support_2024-xyz");
  EXPECT_FALSE(write("short"));
  EXPECT_FALSE(write("with a space inside it"));
  EXPECT_FALSE(write("semi;colon;in;the;cookie"));
  EXPECT_FALSE(console::read_token_file(dir / "missing"));
  std::filesystem::remove_all(dir);
}

TEST(WebToken, CookieNameCarriesThePortTheBrowserAskedFor) {
  EXPECT_EQ(console::token_cookie_name("127.0.0.1:8080", false), "mero_console_token_8080");
  EXPECT_EQ(console::token_cookie_name("[::1]:9443", true), "mero_console_token_9443");
  EXPECT_EQ(console::token_cookie_name("10.0.0.5", false), "mero_console_token_80");
  EXPECT_EQ(console::token_cookie_name("[fe80::1]", true), "mero_console_token_443");
}

}  // namespace
