#include "console_output.h"

#include <cstdio>
#include <mutex>

namespace console {

namespace {
std::mutex g_output_lock;
}

void print_line(const std::string& line) {
  std::lock_guard guard(g_output_lock);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void event(const std::string& text) {
  std::lock_guard guard(g_output_lock);
  std::fprintf(stderr, "mero-console: %s\n", text.c_str());
  std::fflush(stderr);
}

}  // namespace console
