#include <fcntl.h>
#include <ifaddrs.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/host.h"
#include "platform/test_setting.h"
#include "util/utf8.h"

namespace mero::platform {
namespace {

// The fixed folder, or the folder a test build is given in the test setting `name`.
std::filesystem::path fixed_dir(const char* name, const char* fallback) {
  if (auto v = test_setting(name); v && !v->empty()) return *v;
  return fallback;
}

}  // namespace

std::optional<std::string> env_var(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

std::optional<std::filesystem::path> env_path(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::filesystem::path(v);
}

std::string path_text(const std::filesystem::path& path) { return path.native(); }

Status fill_random(std::span<uint8_t> buffer) {
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    const ssize_t n = ::getrandom(buffer.data() + filled, buffer.size() - filled, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(std::string(std::strerror(errno)) + " (os error " + std::to_string(errno) + ")");
    filled += static_cast<std::size_t>(n);
  }
  return {};
}

std::filesystem::path brenix_dir() { return fixed_dir("MERO_BRENIX_DIR", "/var/lib/brenix"); }

std::filesystem::path program_data_dir() { return fixed_dir("MERO_PROGRAMDATA_DIR", "/var/lib/mero"); }

std::optional<uint32_t> default_route_ipv4() {
  // /proc/net/route: Iface Destination Gateway Flags RefCnt Use Metric Mask ...
  std::ifstream routes("/proc/net/route");
  if (!routes) return std::nullopt;
  std::string line;
  std::getline(routes, line);  // header
  std::string best_iface;
  long best_metric = -1;
  while (std::getline(routes, line)) {
    std::istringstream fields(line);
    std::string iface, destination, gateway, flags, refcnt, use, metric, mask;
    if (!(fields >> iface >> destination >> gateway >> flags >> refcnt >> use >> metric >> mask)) continue;
    const unsigned long flag_bits = std::strtoul(flags.c_str(), nullptr, 16);
    if (destination != "00000000" || mask != "00000000" || (flag_bits & 0x1) == 0) continue;
    const long m = std::strtol(metric.c_str(), nullptr, 10);
    if (best_metric < 0 || m < best_metric) {
      best_metric = m;
      best_iface = iface;
    }
  }
  if (best_iface.empty()) return std::nullopt;

  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::optional<uint32_t> found;
  for (ifaddrs* p = list; p != nullptr; p = p->ifa_next) {
    if (p->ifa_addr == nullptr || p->ifa_addr->sa_family != AF_INET) continue;
    if (best_iface != p->ifa_name) continue;
    found = ntohl(reinterpret_cast<const sockaddr_in*>(p->ifa_addr)->sin_addr.s_addr);
    break;
  }
  ::freeifaddrs(list);
  return found;
}

std::optional<std::filesystem::path> current_executable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return p;
}

std::optional<FileIdentity> file_identity(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

bool delete_at_next_restart(const std::filesystem::path&) { return false; }

InstanceGuard acquire_single_instance_guard() {
  // One agent per machine, whichever account runs it: an exclusively locked file in the
  // world-writable lock folder. A lock needs only a descriptor open for reading, so the file is
  // made readable by all and any account can lock it, whoever made it. An existing file is opened
  // without O_CREAT, which a sticky folder may refuse for another account's file. The descriptor
  // is never closed; the lock goes with the process.
  const std::string path = fixed_dir("MERO_RUNTIME_DIR", "/run/lock").string() + "/mero-agent.lock";
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) {
      (void)::fchmod(fd, 0644);  // whatever the umask took away
    } else if (errno == EEXIST) {
      fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);  // another agent made it meanwhile
    }
  }
  if (fd < 0) return InstanceGuard::Unavailable;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const bool held = (errno == EWOULDBLOCK);
    ::close(fd);
    return held ? InstanceGuard::AlreadyRunning : InstanceGuard::Unavailable;
  }
  return InstanceGuard::Acquired;
}

void make_dpi_aware() {}

// glibc keeps freed blocks in its arenas (the thresholds for returning them rise with every large
// block freed), and the arena of a thread that has ended is only reused, never shrunk.
void release_free_memory() { malloc_trim(0); }

// glibc's own starting threshold, fixed: left to itself it rises to the largest block freed so
// far, after which a zeroed block comes from reused memory and has every page written.
void give_back_large_blocks() { mallopt(M_MMAP_THRESHOLD, 128 * 1024); }

}  // namespace mero::platform
