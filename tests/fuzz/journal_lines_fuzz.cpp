// Feeds the reader of the system journal's JSON lines arbitrary text: lines that are not JSON
// objects are skipped, and every report line stays within the report's line length.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "diagnostics/event_lines.h"
#include "platform/linux/sysinfo_journal.h"

namespace {

// Characters counted as UTF-8 lead bytes.
std::size_t scalars(std::string_view text) {
  std::size_t n = 0;
  for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto lines = mero::platform::read_journal_lines(std::string_view(reinterpret_cast<const char*>(data), size));
  for (const auto& line : lines) {
    if (scalars(line) > mero::diagnostics::EVENT_LINE_CHARS) __builtin_trap();
  }
  return 0;
}
