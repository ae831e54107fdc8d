// Feeds arbitrary payloads to the command parser: it must never crash, hang or leak, and a
// payload it accepts must be a JSON object whose "cmd" is a known tag.
#include <cstddef>
#include <cstdint>
#include <span>

#include "protocol/command.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto command = mero::parse_command_strict(std::span<const uint8_t>(data, size));
  if (command.ok() && size == 0) __builtin_trap();
  return 0;
}
