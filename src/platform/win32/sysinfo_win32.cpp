// Health figures through the system's own calls: GlobalMemoryStatusEx, a Toolhelp process
// snapshot with each process's working set (GetProcessMemoryInfo), and the free space of every
// fixed volume (GetDiskFreeSpaceExW).
#include <windows.h>
#include <psapi.h>
#include <tlhelp32.h>

#include "platform/host.h"
#include "platform/sysinfo.h"
#include "platform/win32/win32_support.h"

namespace mero::platform {
namespace {

std::vector<ProcessMemory> list_processes() {
  std::vector<ProcessMemory> processes;
  win32::UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return processes;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more; more = ::Process32NextW(snapshot.get(), &entry)) {
    // Processes this account may not open (system processes, other users') count with 0 bytes.
    ProcessMemory p{win32::to_utf8(entry.szExeFile), 0};
    win32::UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID));
    PROCESS_MEMORY_COUNTERS counters{};
    if (process && ::GetProcessMemoryInfo(process.get(), &counters, sizeof counters)) {
      p.resident_bytes = counters.WorkingSetSize;
    }
    processes.push_back(std::move(p));
  }
  return processes;
}

std::vector<uint64_t> volume_free_bytes() {
  std::vector<uint64_t> free_bytes;
  wchar_t drives[512] = {};
  const DWORD n = ::GetLogicalDriveStringsW(static_cast<DWORD>(std::size(drives) - 1), drives);
  if (n == 0 || n >= std::size(drives)) return free_bytes;
  for (const wchar_t* root = drives; *root != L'\0'; root += wcslen(root) + 1) {
    if (::GetDriveTypeW(root) != DRIVE_FIXED) continue;
    ULARGE_INTEGER available{}, total{}, total_free{};
    if (!::GetDiskFreeSpaceExW(root, &available, &total, &total_free) || total.QuadPart == 0) continue;
    free_bytes.push_back(total_free.QuadPart);
  }
  return free_bytes;
}

}  // namespace

SystemSnapshot take_system_snapshot() {
  SystemSnapshot s;
  MEMORYSTATUSEX memory{};
  memory.dwLength = sizeof memory;
  if (::GlobalMemoryStatusEx(&memory)) {
    s.total_memory = memory.ullTotalPhys;
    s.available_memory = memory.ullAvailPhys;
  }
  s.processes = list_processes();
  s.volume_free_bytes = volume_free_bytes();
  return s;
}

uint64_t milliseconds_since_boot() { return ::GetTickCount64(); }

std::optional<std::filesystem::path> user_profile_dir() {
  if (auto v = env_var("USERPROFILE"); v && !v->empty()) return std::filesystem::path(win32::to_wide(*v));
  return std::nullopt;
}

}  // namespace mero::platform
