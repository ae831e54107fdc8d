#include "logging/rotating_log_file.h"

#include <system_error>

namespace mero::log {
namespace {

constexpr const char* CURRENT = "agent.log";
constexpr const char* PREVIOUS = "agent.log.1";

}  // namespace

std::unique_ptr<RotatingLogFile> RotatingLogFile::open(const std::filesystem::path& folder, std::uintmax_t limit) {
  auto file = platform::AppendFile::open(folder / CURRENT);
  if (!file) return nullptr;
  return std::unique_ptr<RotatingLogFile>(new RotatingLogFile(folder, limit, std::move(file).value()));
}

RotatingLogFile::RotatingLogFile(std::filesystem::path folder, std::uintmax_t limit, platform::AppendFile file)
    : folder_(std::move(folder)), limit_(limit), file_(std::move(file)), size_(file_.size()), rotate_at_(limit) {}

void RotatingLogFile::write_line(std::string_view line) {
  if (file_.write_all(line)) size_ += line.size();
  if (size_ > rotate_at_) rotate();
}

void RotatingLogFile::rotate() {
  const auto current = folder_ / CURRENT;
  // Another agent starting up may already have renamed the file this one writes to; then only
  // a fresh "agent.log" is needed, and the renamed file must not be replaced.
  if (file_.is_at(current)) {
    std::error_code ec;
    std::filesystem::rename(current, folder_ / PREVIOUS, ec);
    if (ec) {
      // Held open without sharing by some other program: go on in this file and try again
      // after another sixteenth of the limit.
      rotate_at_ = size_ + limit_ / 16;
      return;
    }
  }
  auto fresh = platform::AppendFile::open(current);
  if (!fresh) {
    rotate_at_ = size_ + limit_ / 16;
    return;
  }
  file_ = std::move(fresh).value();
  size_ = file_.size();
  rotate_at_ = limit_;
}

}  // namespace mero::log
