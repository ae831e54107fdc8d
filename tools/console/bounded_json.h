// JSON from outside (agents and pages) read with bounded cost: nesting deeper than
// MAX_JSON_DEPTH is refused before any value is built, checking takes time linear in the text,
// and where only a few members matter, the others are skipped rather than stored.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace console {

inline constexpr std::size_t MAX_JSON_DEPTH = 64;

// What is wrong with the text as one JSON value (invalid, truncated, nested too deep, followed by
// more than whitespace); nothing when it is sound. Builds no value.
std::optional<std::string> json_problem(std::string_view text);

// The whole value, once json_problem finds nothing. Objects keep their members sorted (a map), so
// many members cost n log n, not n².
mero::Result<nlohmann::json> parse_bounded_json(std::string_view text);

// Only the listed members of a top-level object; every other member is skipped unbuilt. Fails
// like parse_bounded_json, and when the value is no object.
mero::Result<nlohmann::json> parse_members(std::string_view text, std::initializer_list<std::string_view> keys);

}  // namespace console
