// Health figures through the system's own calls: GlobalMemoryStatusEx, every process with its
// working set from one NtQuerySystemInformation(SystemProcessInformation) call, and the free
// space of every fixed volume (GetDiskFreeSpaceExW).
//
// The process list needs no handle on any process, so the services a standard user may not open
// (the point-of-sale database, antivirus, other users' programs) count with their real working
// sets. A Toolhelp snapshot with GetProcessMemoryInfo is only the fallback when the call fails.
#include <windows.h>
#include <psapi.h>
#include <tlhelp32.h>
#include <winternl.h>

#include <algorithm>

#include "platform/host.h"
#include "platform/sysinfo.h"
#include "platform/win32/win32_support.h"

namespace mero::platform {
namespace {

constexpr NTSTATUS STATUS_INFO_LENGTH_MISMATCH_CODE = static_cast<NTSTATUS>(0xC0000004L);

std::optional<std::vector<ProcessMemory>> list_processes_from_kernel() {
  std::vector<unsigned char> buffer(512 * 1024);
  for (int attempt = 0; attempt < 6; ++attempt) {
    ULONG needed = 0;
    const NTSTATUS status = ::NtQuerySystemInformation(SystemProcessInformation, buffer.data(),
                                                       static_cast<ULONG>(buffer.size()), &needed);
    if (status == STATUS_INFO_LENGTH_MISMATCH_CODE) {
      // Processes come and go between the calls: ask for some more than was needed.
      buffer.resize(std::max<std::size_t>(buffer.size() * 2, needed + 64 * 1024));
      continue;
    }
    if (status < 0) return std::nullopt;
    std::vector<ProcessMemory> processes;
    std::size_t offset = 0;
    while (offset + sizeof(SYSTEM_PROCESS_INFORMATION) <= buffer.size()) {
      const auto* info = reinterpret_cast<const SYSTEM_PROCESS_INFORMATION*>(buffer.data() + offset);
      std::string name;
      if (info->ImageName.Buffer != nullptr && info->ImageName.Length > 0) {
        name = win32::to_utf8(std::wstring_view(info->ImageName.Buffer, info->ImageName.Length / sizeof(wchar_t)));
      } else if (info->UniqueProcessId == nullptr) {
        name = "[System Process]";  // the idle process, named as Toolhelp names it
      }
      processes.push_back({std::move(name), info->VirtualMemoryCounters.WorkingSetSize});
      if (info->NextEntryOffset == 0) break;
      offset += info->NextEntryOffset;
    }
    return processes;
  }
  return std::nullopt;
}

std::vector<ProcessMemory> list_processes() {
  if (auto processes = list_processes_from_kernel()) return std::move(*processes);
  std::vector<ProcessMemory> processes;
  win32::UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return processes;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more; more = ::Process32NextW(snapshot.get(), &entry)) {
    // Processes this account may not open (system processes, other users') count with 0 bytes here.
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
  return env_path("USERPROFILE");
}

}  // namespace mero::platform
