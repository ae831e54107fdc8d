// Starting the agent's worker threads. Every thread has an owner: the std::jthread returned here
// asks its body to stop (a body may take a std::stop_token as its first argument) and joins it
// when it goes. A thread that cannot be had ends the process, as memory that cannot be had does:
// the line "cannot start the <what> thread: <reason>" on standard error, then abort (a non-zero
// status).
#pragma once

#include <system_error>
#include <thread>
#include <utility>

namespace mero {

[[noreturn]] void worker_thread_failed(const char* what, const std::system_error& error);

template <class Body>
std::jthread start_worker_thread(const char* what, Body&& body) {
  try {
    return std::jthread(std::forward<Body>(body));
  } catch (const std::system_error& e) {
    worker_thread_failed(what, e);
  }
}

}  // namespace mero
