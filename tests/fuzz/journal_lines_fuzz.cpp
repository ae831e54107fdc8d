// Feeds the reader of the system journal's JSON lines arbitrary text: lines that are not JSON
// objects are skipped, and every report line stays within the report's line length.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "diagnostics/event_lines.h"
#include "util/utf8.h"
#include "platform/linux/event_log_journal_linux.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto lines = mero::platform::read_journal_lines(std::string_view(reinterpret_cast<const char*>(data), size));
  for (const auto& line : lines) {
    if (mero::count_scalars(line) > mero::diagnostics::EVENT_LINE_CHARS) __builtin_trap();
  }
  return 0;
}
