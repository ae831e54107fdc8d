#include "diagnostics/event_lines.h"

#include <algorithm>
#include <functional>

#include "diagnostics/text_lines.h"
#include "util/utf8.h"

namespace mero::diagnostics {
namespace {

bool take_field(std::string_view line, std::string_view label, std::string& value) {
  if (!line.starts_with(label)) return false;
  value = std::string(trim_unicode(line.substr(label.size())));
  return true;
}

struct EventChunk {
  std::string date, source, event_id;
  std::vector<std::string_view> parts;
  bool has_source = false;
};

EventChunk read_chunk(std::string_view chunk) {
  EventChunk event;
  bool in_description = false;
  for (std::string_view raw : split_lines(chunk)) {
    const std::string_view line = trim_unicode(raw);
    if (in_description) {
      if (event.parts.size() >= EVENT_DESCRIPTION_PARTS) break;
      if (!line.empty()) event.parts.push_back(line);
      continue;
    }
    if (take_field(line, "Date:", event.date)) continue;
    if (take_field(line, "Source:", event.source)) {
      event.has_source = true;
      continue;
    }
    if (take_field(line, "Event ID:", event.event_id)) continue;
    if (line.starts_with("Description:")) {
      in_description = true;
      const std::string_view rest = trim_unicode(line.substr(std::string_view("Description:").size()));
      if (!rest.empty()) event.parts.push_back(rest);
    }
  }
  return event;
}

}  // namespace

std::string format_event_line(std::string_view date, std::string_view source, std::string_view event_id,
                              const std::vector<std::string_view>& description_parts) {
  std::string line(first_scalars(date, EVENT_DATE_CHARS));
  line += ' ';
  line += source;
  line += ' ';
  line += event_id;
  line += ": ";
  for (std::size_t i = 0; i < description_parts.size(); ++i) {
    if (i > 0) line += ' ';
    line += description_parts[i];
  }
  line.resize(first_scalars(line, EVENT_LINE_CHARS).size());
  return line;
}

std::vector<std::string> event_tool_args(std::string_view log_name, unsigned max_events) {
  return {"qe", std::string(log_name), "/q:" + std::string(EVENT_QUERY_XPATH), "/c:" + std::to_string(max_events),
          "/rd:true", "/f:RenderedXml"};
}

std::vector<std::string> parse_event_tool_text(std::string_view text) {
  std::vector<std::string> lines;
  constexpr std::string_view MARK = "Event[";
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t next = text.find(MARK, start);
    const std::string_view chunk =
        text.substr(start, next == std::string_view::npos ? std::string_view::npos : next - start);
    const EventChunk event = read_chunk(chunk);
    if (event.has_source || !event.parts.empty()) {
      lines.push_back(format_event_line(event.date, event.source, event.event_id, event.parts));
    }
    if (next == std::string_view::npos) break;
    start = next + MARK.size();
  }
  return lines;
}

std::vector<std::string> merge_event_lines(std::vector<std::string> system_lines,
                                           std::vector<std::string> application_lines) {
  std::vector<std::string> all = std::move(system_lines);
  all.insert(all.end(), std::make_move_iterator(application_lines.begin()),
             std::make_move_iterator(application_lines.end()));
  std::sort(all.begin(), all.end(), std::greater<>());  // byte order: newest timestamp first
  if (all.size() > MAX_REPORT_EVENTS) all.resize(MAX_REPORT_EVENTS);
  return all;
}

}  // namespace mero::diagnostics
