// How many threads the test process has right now (Linux: the entries of /proc/self/task;
// Windows: the thread snapshot's entries of this process). Tests compare it before and after a
// piece of work to see that every thread the work started has been joined.
#pragma once

#include <cstddef>

std::size_t running_thread_count();
