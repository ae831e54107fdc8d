// Events in their XML form, as the Event Log API renders them with their message
// (EvtFormatMessage with EvtFormatMessageXml) and as "wevtutil qe /f:RenderedXml" prints them:
// a run of <Event> elements. Unlike the tool's plain text, the XML has no translated labels, so
// it reads the same on a German, French or Spanish till.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace mero::diagnostics {

// One report line per <Event> that names a provider or has a message, in document order: the
// first 19 characters of System/TimeCreated/@SystemTime, the provider's name, System/EventID,
// and the first three non-empty lines of RenderingInfo/Message. An event that cannot be read as
// XML is skipped; the others still count.
std::vector<std::string> parse_event_xml(std::string_view utf8_xml);

// The reader for the event tool's output: XML when it holds events in that form, otherwise the
// plain-text rendering.
std::vector<std::string> read_event_tool_output(std::string_view utf8_text);

}  // namespace mero::diagnostics
