// Settings that exist only so that tests can run the agent in a sandbox: folders moved, time-outs
// shortened, fake devices. A build without the CMake option MERO_TEST_HOOKS (every packaged
// build) never reads them, so nobody on a till can redirect the agent through its environment.
#pragma once

#include <optional>
#include <string>

namespace mero::platform {

#ifdef MERO_TEST_HOOKS
inline constexpr bool TEST_HOOKS_ENABLED = true;
#else
inline constexpr bool TEST_HOOKS_ENABLED = false;
#endif

// The environment variable's value in a build with test hooks; always empty in any other build.
std::optional<std::string> test_setting(const char* name);

}  // namespace mero::platform
