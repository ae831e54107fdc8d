// The "{:?}" (debug) form of texts in log lines: Some("...") or None, the text in double quotes
// with the characters that would not show escaped.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace mero {

// The text in double quotes: \" \\ \t \r \n and \0 as such, every other character that does not
// print (controls, DEL, format characters, separators other than the space, private use,
// noncharacters) as \u{hex}. Ill-formed UTF-8 shows as U+FFFD.
std::string debug_quoted(std::string_view text);

// None, or Some(...) around the quoted text.
std::string debug_optional(const std::optional<std::string>& value);

}  // namespace mero
