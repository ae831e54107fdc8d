// Taking a small file that other local accounts may have put in place (the update request): it is
// opened once, without following links and without blocking (on a FIFO or a device, say), read
// and deleted through that one open, so what is read and what is deleted are the same file.
// Anything but a plain file with one name is left where it is, untouched.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace mero::platform {

struct TakenFile {
  enum class Kind {
    Missing,     // nothing at the path (or it could not be opened or read)
    Taken,       // read and deleted; text holds its first max_bytes bytes
    Refused,     // not a plain file with one name, or one that cannot be deleted (it would be acted
                 // on again and again); left alone, reason says what it is
  };
  Kind kind = Kind::Missing;
  std::string text;
  // "a link", "a folder", "a device or pipe", "a file with 2 names", "a file that cannot be deleted"
  std::string reason;
};

TakenFile take_regular_file(const std::filesystem::path& path, std::size_t max_bytes);

}  // namespace mero::platform
