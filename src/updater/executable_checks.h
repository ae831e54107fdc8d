// Format checks on a downloaded executable, run on the whole file before it may replace the
// running one. Each platform installs only executables it can run: Windows builds check for a
// PE32+ image, Linux builds for an ELF64 x86-64 one (check_native_executable, platform/exe_format.h).
#pragma once

#include <cstdint>
#include <span>

#include "util/result.h"

namespace mero::updater {

// Size, "MZ", header offset, "PE\0\0" signature and the PE32+ optional-header magic, in that order.
Status check_pe_binary(std::span<const uint8_t> bytes);

// Size, ELF magic, header bounds, 64-bit little-endian identity, executable type and the x86-64
// machine, in that order; the messages follow the shape of check_pe_binary's.
Status check_elf_binary(std::span<const uint8_t> bytes);

}  // namespace mero::updater
