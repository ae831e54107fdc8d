#include "diagnostics/event_xml.h"

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <optional>
#include <sstream>

#include "diagnostics/event_lines.h"
#include "diagnostics/text_lines.h"
#include "util/utf8.h"

namespace mero::diagnostics {
namespace {

namespace pt = boost::property_tree;

// The next "<Event ...>...</Event>" (or "<Event/>") from `from`; events never nest.
std::optional<std::string_view> next_event(std::string_view xml, std::size_t& from) {
  while (true) {
    const std::size_t open = xml.find("<Event", from);
    if (open == std::string_view::npos) return std::nullopt;
    const std::size_t after = open + 6;
    if (after >= xml.size()) return std::nullopt;
    const char c = xml[after];
    if (c != ' ' && c != '>' && c != '/' && c != '\t' && c != '\r' && c != '\n') {
      from = after;  // <EventData>, <EventID>, <EventRecordID> ...
      continue;
    }
    const std::size_t tag_end = xml.find('>', after);
    if (tag_end == std::string_view::npos) return std::nullopt;
    if (xml[tag_end - 1] == '/') {
      from = tag_end + 1;
      return xml.substr(open, tag_end + 1 - open);
    }
    const std::size_t close = xml.find("</Event>", tag_end);
    if (close == std::string_view::npos) return std::nullopt;
    from = close + 8;
    return xml.substr(open, from - open);
  }
}

// An event's elements nest a few levels deep; the parser recurses per level, so anything much
// deeper is not an event and is not parsed.
constexpr int MAX_EVENT_DEPTH = 32;

bool too_deep(std::string_view xml) {
  int depth = 0;
  for (std::size_t i = 0; i + 1 < xml.size(); ++i) {
    if (xml[i] == '<') {
      const char next = xml[i + 1];
      if (next == '/') {
        --depth;
      } else if (next != '?' && next != '!') {
        if (++depth > MAX_EVENT_DEPTH) return true;
      }
    } else if (xml[i] == '/' && xml[i + 1] == '>') {
      --depth;
    }
  }
  return false;
}

std::optional<std::string> event_line(std::string_view event_xml) {
  if (too_deep(event_xml)) return std::nullopt;
  pt::ptree doc;
  try {
    std::istringstream in{std::string(event_xml)};
    pt::read_xml(in, doc);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  const auto root = doc.get_child_optional("Event");
  if (!root) return std::nullopt;
  const pt::ptree& event = *root;
  // Character references may spell what is not UTF-8 (a lone surrogate): every text is made
  // well-formed before it is cut and joined.
  const std::string date = to_utf8_lossy(event.get("System.TimeCreated.<xmlattr>.SystemTime", ""));
  std::string source = event.get("System.Provider.<xmlattr>.Name", "");
  if (source.empty()) source = event.get("System.Provider.<xmlattr>.EventSourceName", "");
  source = to_utf8_lossy(source);
  const std::string id(trim_unicode(to_utf8_lossy(event.get("System.EventID", ""))));
  const std::string message = to_utf8_lossy(event.get("RenderingInfo.Message", ""));

  std::vector<std::string_view> parts;
  for (const std::string_view raw : split_lines(message)) {
    if (parts.size() >= EVENT_DESCRIPTION_PARTS) break;
    const std::string_view line = trim_unicode(raw);
    if (!line.empty()) parts.push_back(line);
  }
  if (source.empty() && parts.empty()) return std::nullopt;
  return format_event_line(trim_unicode(date), trim_unicode(source), id, parts);
}

}  // namespace

std::vector<std::string> parse_event_xml(std::string_view utf8_xml) {
  std::vector<std::string> lines;
  std::size_t from = 0;
  while (auto event = next_event(utf8_xml, from)) {
    if (auto line = event_line(*event)) lines.push_back(std::move(*line));
  }
  return lines;
}

std::vector<std::string> read_event_tool_output(std::string_view utf8_text) {
  std::size_t from = 0;
  if (next_event(utf8_text, from)) return parse_event_xml(utf8_text);
  return parse_event_tool_text(utf8_text);
}

}  // namespace mero::diagnostics
