/*
 * Reads the environment variable only when test hooks are compiled in; otherwise returns nothing.
 */
#include "platform/test_setting.h"

#include "platform/host.h"

namespace mero::platform {

std::optional<std::string> test_setting(const char* name) {
  if constexpr (TEST_HOOKS_ENABLED) return env_var(name);
  else {
    (void)name;
    return std::nullopt;
  }
}

}  // namespace mero::platform
