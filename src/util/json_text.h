// Compact JSON text of a message. Object-form messages are nlohmann::json values (members kept
// sorted by key bytes); record-form messages are nlohmann::ordered_json values (members in the
// order they were added). Strings that are not valid UTF-8 are written with U+FFFD in place of
// the bad bytes instead of failing.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace mero {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

std::string to_compact_json(const Json& value);
std::string to_compact_json(const OrderedJson& value);

}  // namespace mero
