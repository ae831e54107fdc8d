/*
 * Turns the texts of /proc/meminfo, /proc/self/mountinfo and a process's comm and cmdline into
 * figures and names, and reads no files itself. parse_mountinfo's entries feed disk_mount_points,
 * which filters them by file system type through is_disk_fs and keeps one mount per device.
 */
#include "platform/linux/sysinfo_proc_linux.h"

#include <algorithm>
#include <array>
#include <set>
#include <sstream>

namespace mero::platform {
namespace {

// Skips leading spaces and reads digits up to the first other character, so "   16318604 kB" gives
// 16318604. Once the value passes (UINT64_MAX >> 10) / 10 before another digit, UINT64_MAX >> 10
// is returned; callers shift the result left by 10 to get bytes.
uint64_t kib_value(std::string_view rest) {
  uint64_t v = 0;
  std::size_t i = 0;
  while (i < rest.size() && rest[i] == ' ') ++i;
  for (; i < rest.size() && rest[i] >= '0' && rest[i] <= '9'; ++i) {
    if (v > (UINT64_MAX >> 10) / 10) return UINT64_MAX >> 10;
    v = v * 10 + static_cast<uint64_t>(rest[i] - '0');
  }
  return v;
}

// mountinfo writes a space, tab, newline or backslash in a path as a backslash and three octal
// digits, so "/mnt/a\040b" becomes "/mnt/a b". A backslash without three octal digits after it is
// kept.
std::string unescape_octal(std::string_view s) {
  const auto octal = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && octal(s[i + 1]) && octal(s[i + 2]) && octal(s[i + 3])) {
      out.push_back(static_cast<char>(((s[i + 1] - '0') << 6) | ((s[i + 2] - '0') << 3) | (s[i + 3] - '0')));
      i += 3;
      continue;
    }
    out.push_back(s[i]);
  }
  return out;
}

bool is_disk_fs(std::string_view type) {
  static constexpr std::array<std::string_view, 40> NOT_DISKS = {
      "proc",     "sysfs",     "devtmpfs", "devpts",     "tmpfs",      "ramfs",     "cgroup",   "cgroup2",
      "securityfs", "debugfs", "tracefs",  "configfs",   "fusectl",    "mqueue",    "hugetlbfs", "pstore",
      "bpf",      "autofs",    "binfmt_misc", "efivarfs", "nsfs",      "rpc_pipefs", "selinuxfs", "overlay",
      "squashfs", "iso9660",   "nfs",      "nfs4",       "cifs",       "smb3",      "smbfs",    "9p",
      "ceph",     "glusterfs", "afs",      "virtiofs",   "zram",       "devfs",     "none",     "rootfs"};
  // FUSE mounts, typed "fuse" or "fuse.<name>", do not count as disks either.
  if (type.starts_with("fuse.") || type == "fuse") return false;
  return std::find(NOT_DISKS.begin(), NOT_DISKS.end(), type) == NOT_DISKS.end();
}

}  // namespace

MemoryFigures parse_meminfo(std::string_view text) {
  MemoryFigures m;
  uint64_t free_kib = 0;
  bool have_available = false;
  std::size_t start = 0;
  // Lines are matched by prefix, and the offsets 9, 8 and 13 are the lengths of "MemTotal:",
  // "MemFree:" and "MemAvailable:". Values are in KiB and are shifted left by 10 to give bytes.
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (line.starts_with("MemTotal:")) m.total = kib_value(line.substr(9)) << 10;
    if (line.starts_with("MemFree:")) free_kib = kib_value(line.substr(8));
    if (line.starts_with("MemAvailable:")) {
      m.available = kib_value(line.substr(13)) << 10;
      have_available = true;
    }
  }
  // With no MemAvailable line, MemFree is used, or 0 when that is missing too.
  if (!have_available) m.available = free_kib << 10;
  return m;
}

std::vector<MountEntry> parse_mountinfo(std::string_view text) {
  // id parent major:minor root mount-point options [optional fields...] - type source super-options
  std::vector<MountEntry> mounts;
  std::istringstream lines{std::string(text)};
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string id, parent, device, root, mount_point, options, field;
    // Lines with fewer than six fields are skipped. The optional fields vary in number, so the
    // scan looks for the lone "-" and takes the next field as the type; a line lacking either is
    // dropped.
    if (!(fields >> id >> parent >> device >> root >> mount_point >> options)) continue;
    bool separator = false;
    while (fields >> field) {
      if (field == "-") {
        separator = true;
        break;
      }
    }
    std::string type;
    if (!separator || !(fields >> type)) continue;
    mounts.push_back({device, unescape_octal(mount_point), type});
  }
  return mounts;
}

std::vector<std::string> disk_mount_points(const std::vector<MountEntry>& mounts) {
  std::vector<std::string> points;
  std::set<std::string> devices;
  for (const auto& m : mounts) {
    if (!is_disk_fs(m.fs_type)) continue;
    // The first mount of a device wins, so a later bind mount of the same device adds no second
    // entry.
    if (!devices.insert(m.device).second) continue;
    points.push_back(m.mount_point);
  }
  return points;
}

std::string process_name(std::string_view comm, std::string_view cmdline) {
  while (!comm.empty() && (comm.back() == '\n' || comm.back() == '\0')) comm.remove_suffix(1);
  // Below 15 bytes comm was not cut and is used as it is. For comm "systemd-journal" and cmdline
  // "/usr/lib/systemd/systemd-journald", the last path part is longer and starts with comm, giving
  // "systemd-journald". A program name that does not start with comm leaves comm.
  if (comm.size() < 15) return std::string(comm);
  std::string_view program = cmdline.substr(0, cmdline.find('\0'));
  if (const auto slash = program.rfind('/'); slash != std::string_view::npos) program.remove_prefix(slash + 1);
  if (program.size() > comm.size() && program.starts_with(comm)) return std::string(program);
  return std::string(comm);
}

}  // namespace mero::platform
