#include "diagnostics/app_log.h"

#include <fstream>

#include "diagnostics/text_lines.h"
#include "platform/sysinfo.h"
#include "util/utf8.h"

namespace mero::diagnostics {

std::filesystem::path app_log_path(const std::filesystem::path& profile_dir) {
  return profile_dir / "Documents" / "brenix-devlog.txt";
}

std::vector<std::string> read_app_log_tail(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  if (size < 0) return {};
  const auto length = static_cast<uint64_t>(size);
  const uint64_t window = std::min<uint64_t>(length, APP_LOG_WINDOW);
  std::string bytes(static_cast<std::size_t>(window), '\0');
  in.seekg(static_cast<std::streamoff>(length - window), std::ios::beg);
  if (!in.read(bytes.data(), static_cast<std::streamsize>(window))) return {};

  const std::string text = to_utf8_lossy(bytes);
  std::vector<std::string_view> lines = split_lines(text);
  if (length > APP_LOG_WINDOW && lines.size() >= 2) lines.erase(lines.begin());
  const std::size_t first = lines.size() > APP_LOG_LINES ? lines.size() - APP_LOG_LINES : 0;
  std::vector<std::string> tail;
  for (std::size_t i = first; i < lines.size(); ++i) tail.emplace_back(first_scalars(lines[i], APP_LOG_LINE_CHARS));
  return tail;
}

std::vector<std::string> read_app_log_tail() {
  const auto profile = platform::user_profile_dir();
  if (!profile) return {};
  return read_app_log_tail(app_log_path(*profile));
}

}  // namespace mero::diagnostics
