// The tail of the point-of-sale application's own log file.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace mero::diagnostics {

inline constexpr std::size_t APP_LOG_WINDOW = 65536;
inline constexpr std::size_t APP_LOG_LINES = 40;
inline constexpr std::size_t APP_LOG_LINE_CHARS = 300;

// <profile>/Documents/brenix-devlog.txt
std::filesystem::path app_log_path(const std::filesystem::path& profile_dir);

// The last 40 lines of the file's last 64 KiB, oldest first, each cut to 300 characters. The
// first line of the window is dropped when the file is longer than the window (it may begin
// mid-line), unless it is the only one. No lines when the file cannot be read.
std::vector<std::string> read_app_log_tail(const std::filesystem::path& file);
// The same for the signed-in user's log; no lines without a profile folder.
std::vector<std::string> read_app_log_tail();

}  // namespace mero::diagnostics
