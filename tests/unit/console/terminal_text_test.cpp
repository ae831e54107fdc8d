// Agent text on the operator's terminal: control characters and escape sequences are shown
// escaped, everything else as it is.
#include <gtest/gtest.h>

#include "terminal_text.h"

namespace {

TEST(TerminalText, ControlCharactersAndBadBytesAreEscaped) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"{\"pong\":\"here\",\"detail\":\"\"}", "{\"pong\":\"here\",\"detail\":\"\"}"},
      {"\x1b]0;owned\x07", "\\x1b]0;owned\\x07"},                   // window title (OSC)
      {"\x1b[2J\x1b[H", "\\x1b[2J\\x1b[H"},                         // clear screen
      {"a\rb\nc\td", "a\\x0db\\x0ac\\x09d"},
      {"\x7f", "\\x7f"},
      {"\xc2\x9b" "31m", "\\u009b31m"},                             // the 8-bit CSI as UTF-8
      {"\x9b" "31m", "\\x9b31m"},                                   // and as a lone byte
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"\xc0\xaf", "\\xc0\\xaf"},                                   // overlong '/'
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},                          // a surrogate
      {"\xe2\x82", "\\xe2\\x82"},                                   // cut short
      {std::string("a\0b", 3), "a\\x00b"},
  };
  for (const auto& c : cases) EXPECT_EQ(console::terminal_safe(c.in), c.out) << c.in;
}

}  // namespace
