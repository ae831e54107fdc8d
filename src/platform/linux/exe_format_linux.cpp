// A Linux agent must never swap in a file it cannot run: only ELF64 x86-64 executables pass.
#include "updater/executable_checks.h"
#include "platform/exe_format.h"

namespace mero::updater {

Status check_native_executable(std::span<const uint8_t> bytes) { return check_elf_binary(bytes); }

}  // namespace mero::updater
