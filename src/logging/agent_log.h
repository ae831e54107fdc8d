// The agent's log file: "agent.log" in LOCALAPPDATA\Mero (else the temporary folder's Mero),
// rotated to "agent.log.1" when larger than LOG_ROTATE_BYTES at start-up, and while running
// when it grows past LOG_RUNNING_ROTATE_BYTES.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace mero::log {

inline constexpr std::uintmax_t LOG_ROTATE_BYTES = 2'000'000;
// The bound for an agent that runs for months without a restart (a till locked all night). It
// lies well above the start-up one, so that a file at the start-up bound is kept and appended to
// and the start-up rule stays what decides a fresh start.
inline constexpr std::uintmax_t LOG_RUNNING_ROTATE_BYTES = 2 * LOG_ROTATE_BYTES;
inline constexpr const char* LOG_FILTER_ENV = "MERO_LOG";
inline constexpr const char* LOG_STYLE_ENV = "MERO_LOG_STYLE";

enum class ColourStyle { Auto, Always, Never };

struct AgentLogEnvironment {
  std::optional<std::string> filter;         // MERO_LOG
  std::optional<std::string> style;          // MERO_LOG_STYLE
  std::optional<std::filesystem::path> local_app_data;  // LOCALAPPDATA, as the system holds it
  std::filesystem::path temp_dir;
};

AgentLogEnvironment read_agent_log_environment();
std::filesystem::path agent_log_folder(const AgentLogEnvironment& env);
ColourStyle parse_colour_style(const std::optional<std::string>& text);

// Renames agent.log to agent.log.1 when it is larger than LOG_ROTATE_BYTES; errors are ignored.
void rotate_agent_log(const std::filesystem::path& folder);

// Sets up filter, output and format and installs the process-wide logger. Never fails: without a
// log file, records go to standard error.
void init_agent_log();
void init_agent_log(const AgentLogEnvironment& env);

}  // namespace mero::log
