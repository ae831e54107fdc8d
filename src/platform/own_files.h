// Renames and deletes of the program's own files (the executable and its ".new", ".old" and
// write-probe side files), with the system's own error code kept: the Win32 error of MoveFileExW
// or of a delete through a handle on Windows, errno elsewhere. (The C++ library of the MinGW build
// reports every failed rename but an access denial as an input/output error.)
#pragma once

#include <filesystem>
#include <system_error>

namespace mero::platform {

// Renames from to to, replacing a file at to. An empty code on success.
std::error_code rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to);

// Deletes the file; nothing there is no error.
std::error_code delete_own_file(const std::filesystem::path& path);

// The error may pass in a moment: another program holds the file (a virus scanner reading a fresh
// download: a sharing violation, or an access denial while it is being scanned or deleted).
bool is_file_in_use(const std::error_code& error);

}  // namespace mero::platform
