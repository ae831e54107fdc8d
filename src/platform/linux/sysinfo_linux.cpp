/*
 * Gathers the Linux system snapshot from /proc, statvfs and the clocks, passing the raw /proc
 * texts to the parsers in sysinfo_proc_linux. take_system_snapshot combines memory figures, each
 * process's resident memory and each disk volume's free space.
 */
#include <dirent.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <cstdio>
#include "platform/linux/sysinfo_proc_linux.h"
#include "platform/sysinfo.h"
#include "util/utf8.h"

namespace mero::platform {
namespace {

// The start of a /proc file (they report a size of 0, so read until the end or the cap).
std::string read_proc_file(const std::string& path, std::size_t cap = 1 << 20) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string text;
  char buffer[4096];
  // Reading goes in 4096-byte blocks, so the text can pass cap by part of a block and is cut back
  // to it. A file that cannot be opened gives empty text.
  while (text.size() < cap && in.read(buffer, sizeof buffer).gcount() > 0) {
    text.append(buffer, static_cast<std::size_t>(in.gcount()));
  }
  if (text.size() > cap) text.resize(cap);
  return text;
}

bool all_digits(const char* s) {
  if (*s == '\0') return false;
  for (; *s != '\0'; ++s) {
    if (*s < '0' || *s > '9') return false;
  }
  return true;
}

std::vector<ProcessMemory> list_processes() {
  std::vector<ProcessMemory> processes;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return processes;
  // statm counts pages, so resident pages are multiplied by the page size, or by 4096 when sysconf
  // fails: 1000 resident pages become 4096000 bytes.
  const long page = ::sysconf(_SC_PAGESIZE);
  while (const dirent* entry = ::readdir(proc)) {
    if (!all_digits(entry->d_name)) continue;
    const std::string dir = std::string("/proc/") + entry->d_name;
    const std::string statm = read_proc_file(dir + "/statm", 256);
    unsigned long long size_pages = 0, resident_pages = 0;
    if (std::sscanf(statm.c_str(), "%llu %llu", &size_pages, &resident_pages) != 2) continue;  // gone meanwhile
    const std::string comm = read_proc_file(dir + "/comm", 256);
    const std::string cmdline = read_proc_file(dir + "/cmdline", 4096);
    processes.push_back({to_utf8_lossy(process_name(comm, cmdline)),
                         static_cast<uint64_t>(resident_pages) * static_cast<uint64_t>(page > 0 ? page : 4096)});
  }
  ::closedir(proc);
  return processes;
}

std::vector<uint64_t> volume_free_bytes() {
  std::vector<uint64_t> free_bytes;
  for (const auto& point : disk_mount_points(parse_mountinfo(read_proc_file("/proc/self/mountinfo", 4 << 20)))) {
    struct statvfs fs{};
    // A volume reporting 0 blocks is skipped. Free bytes are f_bfree times the fragment size, e.g.
    // 1000 blocks of 4096 give 4096000.
    if (::statvfs(point.c_str(), &fs) != 0 || fs.f_blocks == 0) continue;
    free_bytes.push_back(static_cast<uint64_t>(fs.f_bfree) * static_cast<uint64_t>(fs.f_frsize));
  }
  return free_bytes;
}

}  // namespace

SystemSnapshot take_system_snapshot() {
  SystemSnapshot s;
  const MemoryFigures memory = parse_meminfo(read_proc_file("/proc/meminfo"));
  s.total_memory = memory.total;
  s.available_memory = memory.available;
  s.processes = list_processes();
  s.volume_free_bytes = volume_free_bytes();
  return s;
}

uint64_t milliseconds_since_boot() {
  timespec ts{};
  // CLOCK_BOOTTIME also counts time spent suspended; a failing clock gives 0.
  if (::clock_gettime(CLOCK_BOOTTIME, &ts) != 0) return 0;
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1'000'000;
}

std::optional<std::filesystem::path> user_profile_dir() {
  // USERPROFILE wins over HOME when both are set and non-empty.
  for (const char* name : {"USERPROFILE", "HOME"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return std::filesystem::path(v);
  }
  return std::nullopt;
}

}  // namespace mero::platform
