#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/regular_file.h"

namespace mero::platform {
namespace {

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

TakenFile refused(std::string reason) { return {TakenFile::Kind::Refused, {}, std::move(reason)}; }

}  // namespace

TakenFile take_regular_file(const std::filesystem::path& path, std::size_t max_bytes) {
  // The name is opened and later unlinked relative to its folder's descriptor, so a folder renamed
  // or swapped for a link in between does not move either step somewhere else.
  const Descriptor folder(::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) return {};
  const std::string name = path.filename().string();
  // O_NOFOLLOW refuses a link at the name itself; O_NONBLOCK keeps a FIFO from waiting for a writer.
  const Descriptor fd(::openat(folder.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return errno == ELOOP ? refused("a link") : TakenFile{};
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return {};
  if (S_ISDIR(info.st_mode)) return refused("a folder");
  if (!S_ISREG(info.st_mode)) return refused("a device or pipe");
  if (info.st_nlink > 1) return refused("a file with " + std::to_string(info.st_nlink) + " names");

  TakenFile taken{TakenFile::Kind::Taken, std::string(max_bytes, '\0'), {}};
  std::size_t used = 0;
  while (used < max_bytes) {
    const ssize_t n = ::read(fd.get(), taken.text.data() + used, max_bytes - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {};
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  taken.text.resize(used);

  // Only the file that was read loses its name: one put in its place since is left alone.
  struct stat now {};
  if (::fstatat(folder.get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == info.st_dev &&
      now.st_ino == info.st_ino) {
    if (::unlinkat(folder.get(), name.c_str(), 0) != 0 && errno != ENOENT) return refused("a file that cannot be deleted");
  }
  return taken;
}

}  // namespace mero::platform
