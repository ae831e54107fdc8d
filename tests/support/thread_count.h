// How many threads this process has right now, for tests that check that work they stopped
// left no thread of its own behind.
#pragma once

#include <cstddef>

namespace mero::test {

std::size_t running_thread_count();

}  // namespace mero::test
