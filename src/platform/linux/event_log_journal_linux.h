// The system journal as the source of the report's error events.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace mero::platform {

// One report line per JSON journal entry (one entry per line of the journal reader's JSON
// output): its UTC time, its identifier, its process id and the first lines of its message.
// Lines that are not JSON objects are skipped.
std::vector<std::string> read_journal_lines(std::string_view json_lines);

}  // namespace mero::platform
