// UTF-8 helpers shared by the modules that handle outside text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace mero {

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The text with every ill-formed sequence replaced by U+FFFD (maximal-subpart rule).
std::string to_utf8_lossy(std::string_view bytes);

// Number of Unicode scalar values in well-formed UTF-8 text.
std::size_t count_scalars(std::string_view utf8);

// Trim Unicode white space (White_Space property) from both ends of UTF-8 text.
std::string_view trim_unicode(std::string_view utf8);

// Trim ASCII white space (space, tab, line feed, carriage return, form feed, vertical tab).
std::string_view trim_ascii(std::string_view text);

}  // namespace mero
