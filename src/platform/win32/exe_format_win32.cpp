// A Windows agent must never swap in a file it cannot run: only PE32+ images pass.
#include "updater/executable_checks.h"
#include "platform/exe_format.h"

namespace mero::updater {

Status check_native_executable(std::span<const uint8_t> bytes) { return check_pe_binary(bytes); }

}  // namespace mero::updater
