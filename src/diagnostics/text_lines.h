// Line and character helpers for the text the report is built from.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace mero::diagnostics {

// Splits at line feeds, dropping a carriage return right before one. A last line without a line
// feed counts; no empty line is made after a final line feed.
std::vector<std::string_view> split_lines(std::string_view text);

// The first `count` Unicode scalar values of well-formed UTF-8 text.
std::string_view first_scalars(std::string_view utf8, std::size_t count);

}  // namespace mero::diagnostics
