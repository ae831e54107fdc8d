/*
 * Sets up the agent's process-wide logger from the environment. It creates the log folder, rotates
 * an oversized agent.log away, then sends records to a rotating file or, if that cannot be opened,
 * to standard error. Colour in the file needs the Always style; on standard error, Auto follows
 * whether it is a terminal.
 */
#include "logging/agent_log.h"

#include <cstdio>
#include <system_error>

#include "logging/logger.h"
#include "logging/rotating_log_file.h"
#include "platform/append_file.h"
#include "platform/host.h"

namespace mero::log {
namespace {

class StderrSink final : public LogSink {
 public:
  void write_line(std::string_view line) override {
    std::fwrite(line.data(), 1, line.size(), stderr);
    // Flushed per line so records appear at once even when standard error is buffered.
    std::fflush(stderr);
  }
};

void warn_on_stderr(const std::string& text) { std::fprintf(stderr, "%s\n", text.c_str()); }

}  // namespace

AgentLogEnvironment read_agent_log_environment() {
  AgentLogEnvironment e;
  e.filter = platform::env_var(LOG_FILTER_ENV);
  e.style = platform::env_var(LOG_STYLE_ENV);
  e.local_app_data = platform::env_path("LOCALAPPDATA");
  std::error_code ec;
  // On failure the error is swallowed and temp_dir stays empty, so without LOCALAPPDATA the folder
  // becomes a relative "Mero".
  e.temp_dir = std::filesystem::temp_directory_path(ec);
  return e;
}

std::filesystem::path agent_log_folder(const AgentLogEnvironment& env) {
  if (env.local_app_data) return *env.local_app_data / "Mero";
  return env.temp_dir / "Mero";
}

ColourStyle parse_colour_style(const std::optional<std::string>& text) {
  if (text == "always") return ColourStyle::Always;
  if (text == "never") return ColourStyle::Never;
  return ColourStyle::Auto;
}

void rotate_agent_log(const std::filesystem::path& folder) {
  std::error_code ec;
  const auto current = folder / "agent.log";
  const auto size = std::filesystem::file_size(current, ec);
  // A missing file, or one of at most 2'000'000 bytes, stays in place.
  if (ec || size <= LOG_ROTATE_BYTES) return;
  std::filesystem::rename(current, folder / "agent.log.1", ec);
}

void init_agent_log() { init_agent_log(read_agent_log_environment()); }

void init_agent_log(const AgentLogEnvironment& env) {
  LoggerSetup setup;
  // An unset MERO_LOG means info for every target.
  setup.filter = LogFilter::parse(env.filter.value_or("info"), warn_on_stderr);
  const ColourStyle style = parse_colour_style(env.style);

  const auto folder = agent_log_folder(env);
  std::error_code ec;
  // A failure here is not checked; an unusable folder makes the file open fail, and standard error
  // is used instead.
  std::filesystem::create_directories(folder, ec);
  rotate_agent_log(folder);

  if (auto file = RotatingLogFile::open(folder, LOG_RUNNING_ROTATE_BYTES)) {
    setup.sink = std::move(file);
    setup.colour = (style == ColourStyle::Always);
  } else {
    setup.sink = std::make_unique<StderrSink>();
    setup.colour = style == ColourStyle::Always ||
                   (style == ColourStyle::Auto && platform::stderr_is_terminal());
  }
  install(std::move(setup));
}

}  // namespace mero::log
