#include <unistd.h>

#include "update_command/platform_process.h"

namespace mero::update_command {

uint32_t current_process_id() { return static_cast<uint32_t>(::getpid()); }

}  // namespace mero::update_command
