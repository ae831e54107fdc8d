/*
 * Checks the header of a downloaded executable held in memory. check_pe_binary and
 * check_elf_binary each run check_size first, then read little-endian fields at fixed offsets, and
 * return the first failed check as a message. The minimum size keeps every fixed-offset read in
 * bounds; only offsets taken from the file itself are checked against its length.
 */
#include "updater/executable_checks.h"

#include <fmt/format.h>

#include "updater/update_settings.h"

namespace mero::updater {
namespace {

uint16_t read_u16_le(std::span<const uint8_t> bytes, std::size_t offset) {
  // Bytes are combined low byte first, so the result is the same on any host byte order.
  return static_cast<uint16_t>(bytes[offset] | (bytes[offset + 1] << 8));
}

uint32_t read_u32_le(std::span<const uint8_t> bytes, std::size_t offset) {
  return static_cast<uint32_t>(bytes[offset]) | (static_cast<uint32_t>(bytes[offset + 1]) << 8) |
         (static_cast<uint32_t>(bytes[offset + 2]) << 16) | (static_cast<uint32_t>(bytes[offset + 3]) << 24);
}

uint64_t read_u64_le(std::span<const uint8_t> bytes, std::size_t offset) {
  return static_cast<uint64_t>(read_u32_le(bytes, offset)) |
         (static_cast<uint64_t>(read_u32_le(bytes, offset + 4)) << 32);
}

Status check_size(std::span<const uint8_t> bytes) {
  if (bytes.size() < MIN_BINARY_SIZE) {
    return fail(fmt::format("downloaded file too small ({} bytes < {})", bytes.size(), MIN_BINARY_SIZE));
  }
  return {};
}

}  // namespace

Status check_pe_binary(std::span<const uint8_t> bytes) {
  if (auto size = check_size(bytes); !size) return size;
  if (bytes[0] != 'M' || bytes[1] != 'Z') return fail("downloaded file is not a PE binary (missing MZ header)");
  // Computed in 64 bits: a header offset near 4 GiB must not wrap around.
  const uint64_t header = read_u32_le(bytes, 60);
  // The magic is read at header + 24 and is two bytes wide, so header + 26 bytes must exist; for a
  // header at 128 the file needs at least 154 bytes.
  if (bytes.size() < header + 26) return fail("truncated PE header");
  if (bytes[header] != 'P' || bytes[header + 1] != 'E' || bytes[header + 2] != 0 || bytes[header + 3] != 0) {
    return fail("invalid PE signature");
  }
  const uint16_t magic = read_u16_le(bytes, header + 24);
  if (magic != 0x20B) return fail(fmt::format("expected PE32+ (0x20b), got {:#x}", magic));
  return {};
}

Status check_elf_binary(std::span<const uint8_t> bytes) {
  constexpr std::size_t ELF64_HEADER_SIZE = 64;
  constexpr uint16_t ET_EXEC = 2, ET_DYN = 3, EM_X86_64 = 0x3e;

  if (auto size = check_size(bytes); !size) return size;
  if (bytes[0] != 0x7f || bytes[1] != 'E' || bytes[2] != 'L' || bytes[3] != 'F') {
    return fail("downloaded file is not an ELF binary (missing ELF header)");
  }
  if (bytes[4] != 2 || bytes[5] != 1) {
    return fail(fmt::format("expected ELF64 little-endian (class 2, data 1), got class {}, data {}", bytes[4], bytes[5]));
  }
  // The program headers must lie inside the file, or the loader could not map it.
  const uint64_t program_headers = read_u64_le(bytes, 32);
  const uint64_t entry_size = read_u16_le(bytes, 54);
  const uint64_t entry_count = read_u16_le(bytes, 56);
  // The conditions run left to right, so program_headers is known to be at most bytes.size()
  // before the subtraction, which therefore cannot wrap. The product of two 16-bit counts fits
  // easily in 64 bits.
  if (entry_count == 0 || program_headers < ELF64_HEADER_SIZE || program_headers > bytes.size() ||
      entry_size * entry_count > bytes.size() - program_headers) {
    return fail("truncated ELF header");
  }
  const uint16_t type = read_u16_le(bytes, 16);
  if (type != ET_EXEC && type != ET_DYN) return fail(fmt::format("expected an ELF executable (type 2 or 3), got {}", type));
  const uint16_t machine = read_u16_le(bytes, 18);
  if (machine != EM_X86_64) return fail(fmt::format("expected x86-64 (0x3e), got {:#x}", machine));
  return {};
}

}  // namespace mero::updater
