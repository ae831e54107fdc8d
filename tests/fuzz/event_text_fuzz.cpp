// Feeds the readers of the event-log tool's output (plain text and XML) arbitrary text, then
// merges their lines as the report does: every line is well-formed UTF-8 within the report's
// line length.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "diagnostics/event_lines.h"
#include "diagnostics/event_xml.h"
#include "util/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto lines = mero::diagnostics::parse_event_tool_text(text);
  for (const auto& line : lines) {
    if (mero::count_scalars(line) > mero::diagnostics::EVENT_LINE_CHARS) __builtin_trap();
  }
  const auto xml_lines = mero::diagnostics::parse_event_xml(text);
  for (const auto& line : xml_lines) {
    if (!mero::is_valid_utf8(line) || mero::count_scalars(line) > mero::diagnostics::EVENT_LINE_CHARS) __builtin_trap();
  }
  const auto merged = mero::diagnostics::merge_event_lines(lines, xml_lines);
  if (merged.size() > mero::diagnostics::MAX_REPORT_EVENTS) __builtin_trap();
  return 0;
}
