// POSIX only: the test takes address space away with setrlimit.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <fstream>

#include "util/worker_thread.h"

namespace mero {
namespace {

// Leaves room for small allocations but not for a new thread's stack, then asks for a thread.
[[maybe_unused]] void start_a_thread_without_address_space() {
  std::ifstream statm("/proc/self/statm");
  unsigned long long pages = 0;
  statm >> pages;
  const auto bytes = pages * static_cast<unsigned long long>(::sysconf(_SC_PAGESIZE)) + (1u << 20);
  const rlimit limit{static_cast<rlim_t>(bytes), RLIM_INFINITY};
  ::setrlimit(RLIMIT_AS, &limit);
  start_worker_thread("diagnostics", [] {}).join();
}

TEST(WorkerThreads, AThreadThatCannotBeHadEndsTheProcess) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "an address-space limit does not mix with the sanitizer's shadow memory";
#else
  // A fresh process: one that has run threads before keeps their stacks for reuse.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(start_a_thread_without_address_space(), ::testing::KilledBySignal(SIGABRT),
              "cannot start the diagnostics thread: ");
#endif
}

}  // namespace
}  // namespace mero
