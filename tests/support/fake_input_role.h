// Input for session tests: each call is recorded as one line with its arguments.
#pragma once

#include <string>
#include <vector>

#include "main/input_role.h"

namespace mero::test {

// Each override appends one space-separated line to calls. Where the interface expects a string,
// it returns a fixed reply. A test can therefore compare calls line by line against the expected
// sequence.
class FakeInputRole final : public InputRole {
 public:
  std::vector<std::string> calls;

  std::string tap(int32_t x, int32_t y, const std::optional<std::string>& button) override {
    // An absent button is written as "-", so tap(5, 7, nullopt) records "tap 5 7 -".
    calls.push_back("tap " + std::to_string(x) + " " + std::to_string(y) + " " + button.value_or("-"));
    return "tapped";
  }
  std::string swipe(int32_t x1, int32_t y1, int32_t x2, int32_t y2) override {
    calls.push_back("swipe " + std::to_string(x1) + " " + std::to_string(y1) + " " + std::to_string(x2) + " " +
                    std::to_string(y2));
    return "swiped";
  }
  void type_text(const std::string& text) override { calls.push_back("type " + text); }
  void press_key(const std::string& name) override { calls.push_back("key " + name); }
  void scroll(int32_t amount) override { calls.push_back("scroll " + std::to_string(amount)); }
};

}  // namespace mero::test
