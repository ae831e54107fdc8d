/*
 * Prints why a worker thread could not start and aborts; the flush keeps the line before abort.
 */
#include "util/worker_thread.h"

#include <cstdio>
#include <cstdlib>

namespace mero {

void worker_thread_failed(const char* what, const std::system_error& error) {
  std::fprintf(stderr, "cannot start the %s thread: %s\n", what, error.what());
  std::fflush(stderr);
  std::abort();
}

}  // namespace mero
