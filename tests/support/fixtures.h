// The recorded Windows tool output kept under tests/fixtures/windows-tools.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace mero::test {

inline std::string windows_tool_fixture(const std::string& name) {
  std::ifstream in(std::string(MERO_FIXTURES_DIR) + "/windows-tools/" + name, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace mero::test
