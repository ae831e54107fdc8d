// Feeds both executable-format checks a downloaded file's first bytes. The first input byte
// chooses whether the file is padded with zeros to the smallest size the checks accept (so the
// header checks are reached) or checked as it is.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "updater/executable_checks.h"
#include "updater/update_settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::vector<uint8_t> file(data + 1, data + size);
  if (data[0] & 1) file.resize(std::max(file.size(), mero::updater::MIN_BINARY_SIZE + (data[0] >> 1)), 0);
  const auto pe = mero::updater::check_pe_binary(file);
  const auto elf = mero::updater::check_elf_binary(file);
  // No file is both; a short one is neither.
  if ((pe.ok() && elf.ok()) || (file.size() < mero::updater::MIN_BINARY_SIZE && (pe.ok() || elf.ok()))) {
    __builtin_trap();
  }
  return 0;
}
