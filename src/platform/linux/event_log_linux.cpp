#include <time.h>

#include <nlohmann/json.hpp>

#include "diagnostics/event_lines.h"
#include "platform/event_log.h"
#include "diagnostics/text_lines.h"
#include "platform/linux/event_log_journal_linux.h"
#include "util/utf8.h"

namespace mero::platform {
namespace {

// A journal field as text: a string, a byte array (fields that are not UTF-8), or the first of
// several values.
std::string field_text(const nlohmann::json& entry, const char* name) {
  const auto it = entry.find(name);
  if (it == entry.end()) return {};
  const nlohmann::json* value = &*it;
  if (value->is_array() && !value->empty() && !(*value)[0].is_number()) value = &(*value)[0];
  if (value->is_string()) return to_utf8_lossy(value->get_ref<const std::string&>());
  if (value->is_array()) {
    std::string bytes;
    for (const auto& b : *value) {
      if (!b.is_number_unsigned() || b.get<uint64_t>() > 255) return {};
      bytes.push_back(static_cast<char>(b.get<uint64_t>()));
    }
    return to_utf8_lossy(bytes);
  }
  return {};
}

std::string iso_time(const std::string& realtime_microseconds) {
  if (realtime_microseconds.empty() || realtime_microseconds.size() > 19) return {};
  uint64_t us = 0;
  for (char c : realtime_microseconds) {
    if (c < '0' || c > '9') return {};
    us = us * 10 + static_cast<uint64_t>(c - '0');
  }
  const time_t seconds = static_cast<time_t>(us / 1'000'000);
  tm utc{};
  if (::gmtime_r(&seconds, &utc) == nullptr) return {};
  char text[64];
  const std::size_t n = ::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  return std::string(text, n);
}

std::string first_of(const nlohmann::json& entry, const char* a, const char* b) {
  std::string v = field_text(entry, a);
  return v.empty() ? field_text(entry, b) : v;
}

std::vector<std::string> journal_reader(std::string_view output) { return read_journal_lines(output); }

}  // namespace

std::vector<std::string> read_journal_lines(std::string_view json_lines) {
  std::vector<std::string> lines;
  for (std::string_view line : diagnostics::split_lines(json_lines)) {
    const auto entry = nlohmann::json::parse(line, nullptr, false);
    if (!entry.is_object()) continue;
    const std::string message = field_text(entry, "MESSAGE");
    std::vector<std::string_view> parts;
    for (std::string_view m : diagnostics::split_lines(message)) {
      if (parts.size() >= diagnostics::EVENT_DESCRIPTION_PARTS) break;
      m = trim_unicode(m);
      if (!m.empty()) parts.push_back(m);
    }
    const std::string source = first_of(entry, "SYSLOG_IDENTIFIER", "_COMM");
    if (source.empty() && parts.empty()) continue;
    lines.push_back(diagnostics::format_event_line(iso_time(field_text(entry, "__REALTIME_TIMESTAMP")), source,
                                                   first_of(entry, "SYSLOG_PID", "_PID"), parts));
  }
  return lines;
}

}  // namespace mero::platform

namespace mero::diagnostics {

// "System" is the journal of the system and its services, "Application" the journal of the
// signed-in user's own programs.
// The journal has no reader of its own here: journalctl is run.
std::optional<std::vector<std::string>> read_event_log_directly(std::string_view, unsigned, std::chrono::milliseconds) {
  return std::nullopt;
}

std::optional<EventLogTool> event_log_tool(std::string_view log_name, unsigned max_events) {
  std::string scope;
  if (log_name == "System") {
    scope = "--system";
  } else if (log_name == "Application") {
    scope = "--user";
  } else {
    return std::nullopt;
  }
  return EventLogTool{"journalctl",
                      {scope, "--priority=0..3", "--since=-24h", "--reverse", "--lines=" + std::to_string(max_events),
                       "--output=json", "--no-pager", "--quiet"},
                      platform::journal_reader};
}

}  // namespace mero::diagnostics
