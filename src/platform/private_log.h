// A log file of a privileged process kept in a folder that other accounts could once reach: it is
// never written through a link. A symbolic link, junction or hard link in its place is removed
// (the name only, never what it points to) and a new file made; a file past its limit is emptied
// through its own handle instead of being deleted and made again by name.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace mero::platform {

// Appends the text in one write; false when the line could not be written.
bool append_private_log(const std::filesystem::path& path, std::string_view text, std::uintmax_t limit);

}  // namespace mero::platform
