/*
 * Writes the console's lines under one lock shared by standard output and standard error, escaping
 * text before taking the lock and flushing before releasing it, so one thread's line is not split
 * by another's.
 */
#include "console_output.h"

#include <cstdio>
#include <mutex>

#include "terminal_text.h"

namespace console {

namespace {
std::mutex g_output_lock;
}

void print_line(const std::string& line) {
  const std::string safe = terminal_safe(line);
  std::lock_guard guard(g_output_lock);
  std::fwrite(safe.data(), 1, safe.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void event(const std::string& text) {
  const std::string safe = terminal_safe(text);
  std::lock_guard guard(g_output_lock);
  std::fprintf(stderr, "mero-console: %s\n", safe.c_str());
  std::fflush(stderr);
}

}  // namespace console
