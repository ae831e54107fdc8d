// The page <-> console messages of page_protocol.json: the C++ names of its messages and fields
// (generated page_protocol_names.h) and a check of one message against the table.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "page_protocol_names.h"

namespace console {

enum class PageDirection { ToConsole, ToPage };

// What makes the message differ from the table (an unknown type, a field missing, of another
// type or not in the table); nothing when it matches.
std::optional<std::string> page_message_problem(PageDirection direction, const nlohmann::json& message);
// The same for a record of the table's "records" section (such as one row of "agents").
std::optional<std::string> page_record_problem(std::string_view record, const nlohmann::json& value);

}  // namespace console
