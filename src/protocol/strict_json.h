// A strict JSON reader for outside input: one value, then only whitespace (a NUL byte anywhere
// and a leading byte-order mark are errors too); no member given twice in an object; nesting
// bounded. Number kinds are kept as written (a fraction or exponent stays a float), so integer
// fields can refuse them.
#pragma once

#include <string>
#include <string_view>

#include "util/json_fields.h"
#include "util/json_text.h"
#include "util/result.h"

namespace mero {

inline constexpr std::size_t STRICT_JSON_MAX_DEPTH = 128;

// On failure the text describes the problem and ends with " at line L column C".
// With repeated given and an object read, a member given twice inside one of the object's members
// (or that member itself given twice) is noted there instead of refused: a reader that ignores
// the member need not care, and one that reads it reports the repetition (JsonFieldReader).
Result<Json> parse_strict_json(std::string_view text, RepeatedMembers* repeated = nullptr);

// " at line L column C" for the byte offset in text (1-based line and column, column in bytes).
std::string json_position(std::string_view text, std::size_t offset);

}  // namespace mero
