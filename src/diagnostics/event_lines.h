// Recent error events as report lines: "{date} {source} {id}: {description}". The text reader
// for the event-log tool's plain-text rendering lives here; the system journal's reader builds
// its lines with format_event_line too.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace mero::diagnostics {

inline constexpr std::size_t EVENT_LINE_CHARS = 320;
inline constexpr std::size_t EVENT_DATE_CHARS = 19;
inline constexpr std::size_t EVENT_DESCRIPTION_PARTS = 3;
inline constexpr std::size_t MAX_REPORT_EVENTS = 20;

// The first 19 characters of the date, the source, the id, ": " and the description parts joined
// by single spaces; the whole line cut to 320 characters.
std::string format_event_line(std::string_view date, std::string_view source, std::string_view event_id,
                              const std::vector<std::string_view>& description_parts);

// Critical (1) and error (2) events of the last 24 hours.
inline constexpr std::string_view EVENT_QUERY_XPATH =
    "*[System[(Level=1 or Level=2) and TimeCreated[timediff(@SystemTime) <= 86400000]]]";

// The event-log tool's arguments for one log: the newest first, critical and error events of
// the last 24 hours, as XML with each event's message (labels of the plain-text rendering are
// translated on localised Windows, the XML's are not).
std::vector<std::string> event_tool_args(std::string_view log_name, unsigned max_events);

// The reader of the tool's plain-text rendering (English labels): one line per "Event[" chunk
// that names a source or has a description, in chunk order.
std::vector<std::string> parse_event_tool_text(std::string_view text);

// System lines then application lines, newest first by comparing their bytes, at most 20.
std::vector<std::string> merge_event_lines(std::vector<std::string> system_lines,
                                           std::vector<std::string> application_lines);

}  // namespace mero::diagnostics
