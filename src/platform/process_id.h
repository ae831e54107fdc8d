// Facts of the agent's own process the update command needs.
#pragma once

#include <cstdint>

namespace mero::update_command {

// The process identifier, in the system's own numbering.
uint32_t current_process_id();

}  // namespace mero::update_command
