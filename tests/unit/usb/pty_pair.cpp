/*
 * Opens a pseudo-terminal master, grants and unlocks its slave, and keeps the slave's name for the
 * code under test to open as a port. The test plays the device on the master: write retries until
 * every byte is written, read_exactly polls against a deadline, and silent_for checks that nothing
 * arrives. Only the master descriptor is owned and closed.
 */
#include "pty_pair.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>

namespace mero::usb::test_support {

PtyPair::PtyPair() {
  master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  EXPECT_GE(master_, 0) << "posix_openpt: " << errno;
  // On failure master_ stays -1 and slave_name_ stays empty, and the destructor then skips the
  // close.
  if (master_ < 0) return;
  EXPECT_EQ(::grantpt(master_), 0);
  EXPECT_EQ(::unlockpt(master_), 0);
  const char* name = ::ptsname(master_);
  EXPECT_NE(name, nullptr);
  if (name != nullptr) slave_name_ = name;
}

PtyPair::~PtyPair() {
  if (master_ >= 0) ::close(master_);
}

void PtyPair::write(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
    // A write interrupted by a signal is retried. Any other failure ends the test's write with a
    // fatal assertion, leaving the bytes already written in place.
    if (n < 0 && errno == EINTR) continue;
    ASSERT_GT(n, 0) << "pty write: " << errno;
    done += static_cast<std::size_t>(n);
  }
}

std::string PtyPair::read_exactly(std::size_t n, std::chrono::milliseconds limit) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buffer[65536];
  while (out.size() < n) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd p{master_, POLLIN, 0};
    // A poll timeout or error loops back so the deadline check ends the loop. Each read is capped
    // by the remaining count, so at most n bytes are returned.
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    const ssize_t got = ::read(master_, buffer, std::min(sizeof buffer, n - out.size()));
    if (got <= 0) break;
    out.append(buffer, static_cast<std::size_t>(got));
  }
  return out;
}

bool PtyPair::silent_for(std::chrono::milliseconds d) {
  pollfd p{master_, POLLIN, 0};
  // poll returns 0 only when d passes with nothing readable; data or an error both give false.
  return ::poll(&p, 1, static_cast<int>(d.count())) == 0;
}

}  // namespace mero::usb::test_support
