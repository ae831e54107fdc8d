// The agent log's file sink: appends to "agent.log" and, when the file grows past its limit
// while the agent runs, renames it to "agent.log.1" (replacing the older one) and goes on in a
// new "agent.log", so an agent that runs for months keeps at most the two files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

#include "logging/logger.h"
#include "platform/append_file.h"

namespace mero::log {

class RotatingLogFile final : public LogSink {
 public:
  // Opens (or creates) folder/"agent.log"; null when it cannot be opened.
  static std::unique_ptr<RotatingLogFile> open(const std::filesystem::path& folder, std::uintmax_t limit);

  void write_line(std::string_view line) override;

 private:
  RotatingLogFile(std::filesystem::path folder, std::uintmax_t limit, platform::AppendFile file);
  void rotate();

  std::filesystem::path folder_;
  std::uintmax_t limit_;
  platform::AppendFile file_;
  std::uintmax_t size_;
  std::uintmax_t rotate_at_;  // above limit_ after a rotation that could not be done
};

}  // namespace mero::log
