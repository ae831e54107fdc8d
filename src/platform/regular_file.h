// Reading a small file that other local accounts may have put in place: only a regular file is
// read, a symbolic link at the path is not followed, and opening never blocks (on a FIFO or a
// device, say).
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace mero::platform {

// The first max_bytes bytes of the regular file at path (all of it when shorter); nullopt when
// nothing is there, it is not a regular file, or it cannot be read.
std::optional<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes);

}  // namespace mero::platform
