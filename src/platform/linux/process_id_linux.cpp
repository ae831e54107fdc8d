#include <unistd.h>

#include "platform/process_id.h"

namespace mero::update_command {

uint32_t current_process_id() { return static_cast<uint32_t>(::getpid()); }

}  // namespace mero::update_command
