// POSIX only: agents stand in as forked processes running as other accounts.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "platform/host.h"

namespace mero {
namespace {

// An agent process standing in: takes the guard as the account uid, reports the outcome, and
// holds the guard until told to go.
class GuardHolder {
 public:
  explicit GuardHolder(uid_t uid) {
    int report[2], release[2];
    EXPECT_EQ(::pipe(report), 0);
    EXPECT_EQ(::pipe(release), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(report[0]);
      ::close(release[1]);
      if (uid != 0 && (::setgid(uid) != 0 || ::setuid(uid) != 0)) ::_exit(2);
      const char outcome = static_cast<char>(platform::acquire_single_instance_guard());
      (void)!::write(report[1], &outcome, 1);
      char go = 0;
      (void)!::read(release[0], &go, 1);
      ::_exit(0);
    }
    ::close(report[1]);
    ::close(release[0]);
    char outcome = -1;
    EXPECT_EQ(::read(report[0], &outcome, 1), 1);
    ::close(report[0]);
    outcome_ = static_cast<platform::InstanceGuard>(outcome);
    release_ = release[1];
  }
  ~GuardHolder() {
    ::close(release_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  platform::InstanceGuard outcome() const { return outcome_; }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  platform::InstanceGuard outcome_{};
};

TEST(SingleInstance, RootAndAnOrdinaryAccountTurnEachOtherAway) {
  // The lock folder is world-writable and sticky, as /run/lock is. Whoever made the lock file, an
  // agent of root and one of "nobody" exclude each other, in both orders.
  const auto dir = std::filesystem::temp_directory_path() / ("mero-lock-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::filesystem::permissions(dir, std::filesystem::perms(01777));
  ::setenv("MERO_RUNTIME_DIR", dir.c_str(), 1);
  constexpr uid_t NOBODY = 65534;
  const struct {
    uid_t maker, first, second;
  } cases[] = {{0, 0, NOBODY}, {0, NOBODY, 0}, {NOBODY, NOBODY, 0}, {NOBODY, 0, NOBODY}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.maker) + " made the file, " + std::to_string(c.first) + " holds it, " +
                 std::to_string(c.second) + " comes second");
    std::filesystem::remove(dir / "mero-agent.lock");
    { GuardHolder maker(c.maker); }
    ASSERT_TRUE(std::filesystem::exists(dir / "mero-agent.lock"));
    GuardHolder first(c.first);
    EXPECT_EQ(first.outcome(), platform::InstanceGuard::Acquired);
    GuardHolder second(c.second);
    EXPECT_EQ(second.outcome(), platform::InstanceGuard::AlreadyRunning);
  }
  ::unsetenv("MERO_RUNTIME_DIR");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace mero
