/*
 * Parses the filter's text form into directives and an optional message regex, and answers whether
 * a level of a target passes. parse splits off the regex at the first '/', reads the
 * comma-separated directives and records their most verbose level. enabled picks the matching
 * directive with the longest target prefix.
 */
#include "logging/log_filter.h"

#include <algorithm>
#include <cctype>

namespace mero::log {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char keeps tolower defined for bytes above 127; isspace in trim does the
  // same.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<Level> parse_level(std::string_view text) {
  const std::string l = lower(text);
  if (l == "off") return Level::Off;
  if (l == "error") return Level::Error;
  if (l == "warn") return Level::Warn;
  if (l == "info") return Level::Info;
  if (l == "debug") return Level::Debug;
  if (l == "trace") return Level::Trace;
  return std::nullopt;
}

const char* level_label(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
    case Level::Off: break;
  }
  return "OFF";
}

LogFilter LogFilter::parse(std::string_view text,
                           const std::function<void(const std::string&)>& warn) {
  LogFilter filter;
  std::string_view directives_text = text;
  std::optional<std::string_view> regex_text;
  if (const auto slash = text.find('/'); slash != std::string_view::npos) {
    directives_text = text.substr(0, slash);
    std::string_view rest = text.substr(slash + 1);
    // A second '/' drops the regex but keeps the directives before the first one, so "info/a/b"
    // still enables info.
    if (rest.find('/') != std::string_view::npos) {
      warn("warning: invalid logging spec '" + std::string(text) +
           "', ignoring the message filter (too many '/'s)");
    } else {
      regex_text = rest;
    }
  }

  std::size_t pos = 0;
  // Running to size() inclusive, and stepping past the end after the last part, lets the final
  // segment be read. Empty segments are skipped, so "a,,b" yields a and b.
  while (pos <= directives_text.size()) {
    const std::size_t comma = directives_text.find(',', pos);
    const std::string_view part = trim(directives_text.substr(
        pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
    pos = (comma == std::string_view::npos) ? directives_text.size() + 1 : comma + 1;
    if (part.empty()) continue;

    const std::size_t eq = part.find('=');
    if (eq == std::string_view::npos) {
      // A bare level applies to every target ("debug"); any other bare word is a target enabled at
      // Trace.
      if (const auto level = parse_level(part)) {
        filter.directives_.push_back({"", *level});
      } else {
        filter.directives_.push_back({std::string(part), Level::Trace});
      }
      continue;
    }
    const std::string_view target = trim(part.substr(0, eq));
    const std::string_view level_text = trim(part.substr(eq + 1));
    // "target=" alone also means Trace. Parts such as "=info", "x=loud" or "a=b=c" are rejected
    // with a warning.
    const auto level = level_text.empty() ? std::optional<Level>(Level::Trace) : parse_level(level_text);
    if (target.empty() || !level || level_text.find('=') != std::string_view::npos) {
      warn("warning: invalid logging spec '" + std::string(part) + "', ignoring it");
      continue;
    }
    filter.directives_.push_back({std::string(target), *level});
  }

  if (regex_text) {
    try {
      // A bad expression is only reported and leaves no message filter, so every message passes.
      filter.message_regex_.emplace(std::string(*regex_text), std::regex::ECMAScript);
    } catch (const std::regex_error& e) {
      warn("warning: invalid regex filter - " + std::string(e.what()));
    }
  }

  for (const auto& d : filter.directives_) {
    filter.max_level_ = std::max(filter.max_level_, d.level);
  }
  return filter;
}

bool LogFilter::enabled(Level level, std::string_view target) const {
  // The longest matching target decides; among equally long ones the later directive wins.
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    // Plain character-prefix match: "mero" also matches "mero_usb::manager", and the empty target
    // matches all.
    if (target.substr(0, d.target.size()) != d.target) continue;
    if (best == nullptr || d.target.size() >= best->target.size()) best = &d;
  }
  // With directives info and mero_usb=trace, Debug for mero_usb::usbip passes through the longer
  // match, while Debug for mero_agent_win fails under info. A target with no match is disabled.
  return best != nullptr && level != Level::Off && static_cast<int>(level) <= static_cast<int>(best->level);
}

bool LogFilter::message_matches(std::string_view message) const {
  if (!message_regex_) return true;
  // Finds the pattern anywhere in the message; it need not match the whole text.
  return std::regex_search(message.begin(), message.end(), *message_regex_);
}

}  // namespace mero::log
