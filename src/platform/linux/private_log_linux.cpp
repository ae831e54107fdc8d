#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/private_log.h"

namespace mero::platform {
namespace {

// The log opened for writing as a plain file with a single name.
int open_plain(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  struct stat st {};
  if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1) return fd;
  if (fd < 0 && errno != ELOOP) return -1;
  if (fd >= 0) ::close(fd);
  if (::unlink(path.c_str()) != 0) return -1;
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
}

}  // namespace

bool append_private_log(const std::filesystem::path& path, std::string_view text, std::uintmax_t limit) {
  const int fd = open_plain(path);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0;
  if (ok && static_cast<std::uintmax_t>(st.st_size) > limit) ok = ::ftruncate(fd, 0) == 0;
  ok = ok && ::lseek(fd, 0, SEEK_END) >= 0;
  while (ok && !text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) text.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
  return ok;
}

}  // namespace mero::platform
