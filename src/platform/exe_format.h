// The executable format this platform can run, checked before a download replaces the agent.
#pragma once

#include <cstdint>
#include <span>

#include "util/result.h"

namespace mero::updater {

Status check_native_executable(std::span<const uint8_t> bytes);

}  // namespace mero::updater
