// The log filter: which records of which target are written.
//
// Text form: comma-separated directives, optionally followed by one "/" and a regular expression
// that the message text must match. A directive is a level alone (every target), a target alone
// (every level of it) or target=level. A target matches every target that begins with it; the
// longest matching directive decides. Bad parts are reported through `warn` and ignored.
#pragma once

#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

namespace mero::log {

enum class Level : int { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::optional<Level> parse_level(std::string_view text);  // any letter case; "off" included
const char* level_label(Level level);                     // "ERROR" ... "TRACE"

struct Directive {
  std::string target;  // empty: every target
  Level level;
};

class LogFilter {
 public:
  static LogFilter parse(std::string_view text,
                         const std::function<void(const std::string&)>& warn);

  // Most verbose level any directive enables (Off when none).
  Level max_level() const { return max_level_; }
  bool enabled(Level level, std::string_view target) const;
  bool message_matches(std::string_view message) const;

 private:
  std::vector<Directive> directives_;
  std::optional<std::regex> message_regex_;
  Level max_level_ = Level::Off;
};

}  // namespace mero::log
